// disc_branch.h - disc images (ISO 9660, Joliet, Rock Ridge, UDF): opening,
// catalog, extraction and test, as the format table calls them.
#pragma once

#include <memory>

#include "formats/disc/disc_image.h"
#include "varmo/archive_format.h"
#include "varmo/catalog.h"
#include "varmo/extract/records.h"
#include "varmo/extract/test_archive.h"
#include "varmo/progress.h"

namespace varmo {

namespace disc {

// Reads the directory structure of an image on the calling thread: UDF when
// the image carries it (or nothing else), then the Rock Ridge, Joliet and
// plain ISO 9660 trees, the first that reads whole winning. Rock Ridge
// names that are not UTF-8 are read in their legacy code page.
// Errors: the first tree's error when none reads; a read error of the
// descriptor scan at once.
Result<DiscImage> open_disc_image(const SourceReader& source);

// The normal form of a disc entry's path: NFC, then normalize_entry_name.
std::string disc_entry_name(const DiscEntry& entry);

}  // namespace disc

Result<void> build_disc_catalog(const DetectedArchive& archive, ArchiveCatalog& catalog);

// Folders on the calling thread, then one job per file on a pool of the
// thread option's size. No free-space check: a full disk ends the run at
// the first file that cannot be written. Rock Ridge links go to
// skipped_links and zisofs files become UnsupportedMethod "zisofs" issues;
// neither is written.
Result<ExtractReport> extract_disc_image(const DetectedArchive& archive, const ExtractOptions& options,
                                         std::shared_ptr<ProgressContext> progress);

// Reads every file to its end on the calling thread; a file whose data
// stops early is an Issue "truncated", a zisofs file an UnsupportedMethod
// "zisofs" issue. Links are passed over.
Result<TestReport> test_disc_image(const DetectedArchive& archive, ProgressContext& progress);

}  // namespace varmo
