// zip_branch.h - the ZIP catalog, extraction and test branches, as the
// format table calls them (private to varmo_core).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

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

}  // namespace varmo
