// zip_branch.h - the ZIP catalog, extraction, test and creation branches, as
// the format table calls them (private to varmo_core).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "write/writer.h"
#include "varmo/archive_format.h"
#include "varmo/catalog.h"
#include "varmo/error.h"
#include "varmo/extract/test_archive.h"
#include "varmo/extract/engine.h"

namespace varmo {

Result<void> build_zip_catalog(const DetectedArchive& archive, const OpenOptions& options, ArchiveCatalog& catalog);

Result<ExtractReport> extract_zip(const DetectedArchive& archive, const ExtractOptions& options,
                                  std::shared_ptr<ProgressContext> progress, const ExtractHooks& hooks);

Result<TestReport> test_zip(const DetectedArchive& archive, const OpenOptions& options, ProgressContext& progress);

// The ZIP writer of the creation pipeline (see write/writer.h): folders as
// headers, batches of small files compressed on a pool of `threads` workers
// and written in input order, larger files streamed. A file that cannot be
// read is left out with an issue unless its error is fatal; fatal errors and
// output errors stop the call.
WriterResult write_zip_archive(std::span<const InputItem> inputs, MultiVolumeWriter output,
                               const CreateOptions& options, ProgressContext& progress, CreateReport& report);

}  // namespace varmo
