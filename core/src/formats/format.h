// format.h - the table of format handlers: what each archive format can do.
//
// build_catalog, extract_opened_archive and test_archive look a detected
// archive's format up here instead of switching over the formats, so a new
// reader is a folder of its own under formats/ and one row of the table in
// format.cpp. A format without a reader keeps its row with empty slots; the
// callers answer those with an error that names the format, so nothing is
// ever faked. Detection keeps its own order of rules (detect.cpp).
#pragma once

#include <memory>

#include "write/writer.h"
#include "varmo/archive_format.h"
#include "varmo/catalog.h"
#include "varmo/error.h"
#include "varmo/extract/engine.h"
#include "varmo/extract/records.h"
#include "varmo/extract/test_archive.h"
#include "varmo/progress.h"

namespace varmo {

struct FormatHandler {
    // Adds the entries and the archive-wide facts to a catalog whose shared
    // fields (path, volumes, format) are set; sizes are summed afterwards.
    using BuildCatalog = Result<void> (*)(const DetectedArchive& archive, const OpenOptions& options,
                                          ArchiveCatalog& catalog);
    using Extract = Result<ExtractReport> (*)(const DetectedArchive& archive, const ExtractOptions& options,
                                              std::shared_ptr<ProgressContext> progress, const ExtractHooks& hooks);
    using Test = Result<TestReport> (*)(const DetectedArchive& archive, const OpenOptions& options,
                                        ProgressContext& progress);

    BuildCatalog build_catalog = nullptr;  // empty: cannot be listed yet
    Extract extract = nullptr;             // empty: cannot be extracted yet
    Test test = nullptr;                   // empty: cannot be tested yet
    ArchiveWriter write = nullptr;         // empty: cannot be created yet
};

// The row of `format`. Every ArchiveFormat has one.
const FormatHandler& format_handler(ArchiveFormat format) noexcept;

// The errors for an empty slot: UnsupportedMethod "{key} archives cannot be
// listed yet (no reader for this format)", "... extracted yet ...",
// "... tested yet ...".
ArchiveError cannot_list_yet(ArchiveFormat format);
ArchiveError cannot_extract_yet(ArchiveFormat format);
ArchiveError cannot_test_yet(ArchiveFormat format);

}  // namespace varmo
