// rar_branch.h - RAR archives: catalog, extraction and test, as the format
// table calls them, and open_rar, the one walk they all start from.
#pragma once

#include <memory>
#include <string>

#include "formats/rar/rar_binding.h"
#include "varmo/archive_format.h"
#include "varmo/catalog.h"
#include "varmo/error.h"
#include "varmo/extract/engine.h"
#include "varmo/extract/records.h"
#include "varmo/extract/test_archive.h"
#include "varmo/progress.h"

namespace varmo {

// The warning of a last volume without an end-of-archive record.
inline constexpr const char* kRarIncompleteWarning = "the archive is incomplete (no end-of-archive record)";

// Opens the archive, walks every header once and returns its complete
// catalog. A failure during the walk that is not about the password gives
// the entries read so far, one warning and `truncated`. The caller holds
// rar_library_lock().
Result<ArchiveCatalog> open_rar(const DetectedArchive& archive, const OpenOptions& options);

// The path the library is opened on: the set's first volume.
std::string rar_archive_path(const DetectedArchive& archive);

// An entry's name in normal form: UTF-8 names as they are; a name stored in
// a legacy code page is decoded by the options' label, else by detection.
std::string rar_entry_name(const RarHeader& header, const std::optional<std::string>& encoding);

// The method text of a method byte ("Store" ... "Best", else "RAR").
std::string rar_method_text(std::uint32_t method);

// Whether the tail of a last volume ends with an end-of-archive record.
bool rar_tail_has_end_record(const std::uint8_t* tail, std::size_t n);

Result<void> build_rar_catalog(const DetectedArchive& archive, const OpenOptions& options, ArchiveCatalog& catalog);


// Walks the entries with one handle and tests each; a failing entry ends
// the walk (its Issue is the last thing reported).
Result<TestReport> test_rar(const DetectedArchive& archive, const OpenOptions& options, ProgressContext& progress);

}  // namespace varmo
