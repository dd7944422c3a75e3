// alz_egg_branch.h - ALZ and EGG archives as the format table calls them:
// catalog, extraction and test.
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

// The listing as catalog entries; ALZ names are CP949 ("encoding").
Result<void> build_alz_egg_catalog(const DetectedArchive& archive, const OpenOptions& options,
                                   ArchiveCatalog& catalog);

// The reader extracts into a ".varmo-XXXXXX" folder inside the destination;
// each produced file is then planned and moved into place.
Result<ExtractReport> extract_alz_egg_archive(const DetectedArchive& archive, const ExtractOptions& options,
                                              std::shared_ptr<ProgressContext> progress, const ExtractHooks& hooks);

// Extracts every entry into a "varmo-test-XXXXXX" folder in the temporary
// directory, which is removed afterwards.
Result<TestReport> test_alz_egg(const DetectedArchive& archive, const OpenOptions& options, ProgressContext& progress);

}  // namespace varmo
