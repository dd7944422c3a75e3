// rar_branch.h - RAR archives: catalog, extraction and test, as the format
// table calls them, and open_rar, the one walk they all start from.
#pragma once

#include <memory>
#include <string>
#include <vector>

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

// What extraction needs of an entry beyond its catalog entry: its
// redirection kind (0 none) and target (normal form), whether its name
// was made up (see kUnnamedEntry), and its name as spelt
// (RarEntryNames::stored).
struct RarEntryLink {
    std::uint32_t redirect = 0;
    std::string target;
    bool unnamed = false;
    std::string stored;
    // What the entry's header shows wrong by itself (rar_header_damage).
    std::optional<ArchiveError> damage;

    bool is_link() const noexcept { return redirect >= kRarRedirUnixSymlink && redirect <= kRarRedirJunction; }
    bool is_hard_copy() const noexcept { return redirect == kRarRedirHardlink || redirect == kRarRedirFileCopy; }
};

// RAR 2.9 (3.0): the first compression version that is not RAR 1.5-2.x;
// and the method byte of stored data.
inline constexpr std::uint32_t kRarFirst29Version = 29;
inline constexpr std::uint32_t kRarMethodStore = 0x30;

// The catalog of open_rar with the links of its entries (same order).
struct RarListing {
    ArchiveCatalog catalog;
    std::vector<RarEntryLink> links;
    // Some entry holds RAR 1.5-2.x compressed data: a handle decodes that
    // from its own in-memory copy of the archive, so the archive is read by
    // one handle, never by many at once.
    bool old_compression = false;
    // The walk ended cleanly, but without the end-of-archive record: entries
    // may be missing, and a test or extraction that reaches the same end
    // reports it (kRarIncompleteWarning).
    bool incomplete = false;
    // The walk passed over headers of a type no reader here knows, or main
    // archive headers after a volume's own one: what they hold (a file, for
    // all anyone can tell) is missing. Every use of the listing reports
    // each: a warning of the catalog, an issue of the test and of every way
    // of extracting.
    std::vector<ArchiveError> passed_headers;
};
Result<RarListing> list_rar(const DetectedArchive& archive, const OpenOptions& options);

// A hard link or file copy (the entry at `index` of the listing) whose
// source no archive can give: a folder, no file before it, or a file of
// another size than the link declares. Nothing when the last earlier file
// entry of the source's name has the link's size.
std::optional<ArchiveError> rar_link_source_damage(const RarListing& listing, std::size_t index);

// The damage an entry's header shows by itself, which no decoding would
// find: a folder that holds data, or an entry split before or after in an
// archive of one volume. The entry is never tested or written, but reported
// with this, by the test and by every way of extracting.
std::optional<ArchiveError> rar_header_damage(const RarHeader& header);

// The path the library is opened on: the set's first volume.
std::string rar_archive_path(const DetectedArchive& archive);

// An entry's name in normal form: UTF-8 names as they are; a name stored in
// a legacy code page is decoded by the options' label, else by detection;
// a name that comes to nothing ("", "/", ".", "./", a lone backslash) is kUnnamedEntry,
// which extraction reports among the repaired names.
std::string rar_entry_name(const RarHeader& header, const std::optional<std::string>& encoding);

// An entry's name (rar_entry_name) and the same name as spelt, for an edit
// or a conversion to name its file after: decoded alike, '/' as the only
// separator, but without NFC (empty for an entry without a name). The name
// is decoded once for both.
struct RarEntryNames {
    std::string name;
    std::string stored;
    bool unnamed = false;  // the name is kUnnamedEntry, made up
    bool undecodable = false;  // decoding put U+FFFD for what it could not read
};
RarEntryNames rar_entry_names(const RarHeader& header, const std::optional<std::string>& encoding);

// The method text of a method byte ("Store" ... "Best", else "RAR").
std::string rar_method_text(std::uint32_t method);

// Whether the tail of a last volume ends with an end-of-archive record.
bool rar_tail_has_end_record(const std::uint8_t* tail, std::size_t n);

Result<void> build_rar_catalog(const DetectedArchive& archive, const OpenOptions& options, ArchiveCatalog& catalog);


// The text of entries a failed entry of a solid stream leaves untested.
inline constexpr const char* kRarSolidUntestedText = "not tested: an earlier entry of the solid stream failed";

// Walks the entries with one handle and tests each; a failing entry is an
// Issue and the walk goes on after it, but for a solid stream, which ends
// there (each entry left an Issue too, as extraction reports them). An
// error that ends the test hands the issues before it to
// OpenOptions::on_test_stopped.
Result<TestReport> test_rar(const DetectedArchive& archive, const OpenOptions& options, ProgressContext& progress);

// Extracts a RAR archive: in parallel for a non-solid single-volume archive
// with many files, else in one library walk into an empty destination, else
// entry by entry. Holds rar_library_lock() throughout.
Result<ExtractReport> extract_rar(const DetectedArchive& archive, const ExtractOptions& options,
                                  std::shared_ptr<ProgressContext> progress, const ExtractHooks& hooks);

}  // namespace varmo
