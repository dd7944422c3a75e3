// cab_branch.h - Microsoft Cabinet archives: catalog, extraction and test,
// as the format table calls them.
#pragma once

#include <memory>

#include "varmo/archive_format.h"
#include "varmo/catalog.h"
#include "varmo/error.h"
#include "varmo/extract/engine.h"
#include "varmo/extract/records.h"
#include "varmo/extract/test_archive.h"
#include "varmo/progress.h"

namespace varmo {

// The files folder by folder; a cabinet is always solid.
Result<void> build_cab_catalog(const DetectedArchive& archive, const OpenOptions& options, ArchiveCatalog& catalog);

// Decodes the selected files in cabinet order on the calling thread, so each
// folder is decoded once. A file whose data cannot be decoded becomes an
// Issue and the next one follows.
Result<ExtractReport> extract_cab(const DetectedArchive& archive, const ExtractOptions& options,
                                  std::shared_ptr<ProgressContext> progress, const ExtractHooks& hooks);

// Decodes every file into nothing; a failing file is an Issue, the rest are
// still tested.
Result<TestReport> test_cab(const DetectedArchive& archive, const OpenOptions& options, ProgressContext& progress);

}  // namespace varmo
