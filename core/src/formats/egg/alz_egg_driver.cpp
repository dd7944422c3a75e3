// alz_egg_driver.cpp - the listing and the extractor of ALZ and EGG, split
// by format; the pieces both extractors share.
#include "formats/egg/alz_egg_driver.h"

#include "formats/alz/alz_archive.h"
#include "formats/egg/egg_archive.h"
#include "formats/egg/egg_extract.h"
#include "names/names.h"
#include "names/unicode_text.h"
#include "varmo/fsutil.h"

namespace varmo {

namespace {

// Lists and extracts ALZ and EGG archives by dispatching on the detected format. list_alz and
// list_egg open the archive and turn each entry into a CatalogEntry with an NFC-normalized path.
// alz_egg_stored_names opens the archive again to return the raw stored names in entry order,
// which is the form the extractors' selection uses. extract_alz_egg hands the folder, password and
// optional selection to that format's extractor. The shared helpers build a selection set, keep
// non-fatal entry failures, honour a pause between entries, and cap reads at a byte count.
std::string listed_path(std::string_view name) { return normalize_entry_name(names_detail::to_nfc(name)); }

Result<AlzEggListing> list_alz(const DetectedArchive& archive) {
    auto opened = open_alz(archive.path);
    if (!opened) return alz_error_to_archive_error(std::move(opened).error());
    AlzEggListing listing;
    listing.entries.reserve(opened->entries.size());
    for (const AlzEntry& e : opened->entries) {
        CatalogEntry c;
        c.path = listed_path(e.name);
        c.name_undecodable = e.name_undecodable;
        // The 32-bit DOS stamp is split into its high and low 16-bit halves, which are passed in
        // that order.
        c.modified =
            dos_time_to_unix(static_cast<std::uint16_t>(e.dos_time >> 16), static_cast<std::uint16_t>(e.dos_time));
        c.method = alz_method_text(e.method);
        c.crc = e.crc32;
        c.size = e.uncompressed_size;
        c.packed = e.compressed_size;
        c.is_dir = e.is_dir();
        c.encrypted = e.encrypted();
        listing.entries.push_back(std::move(c));
    }
    listing.encrypted = opened->has_encrypted_entries;
    listing.truncated = opened->truncated;
    return listing;
}

Result<AlzEggListing> list_egg(const DetectedArchive& archive) {
    VARMO_TRY_ASSIGN(EggArchive opened, open_egg(archive.path));
    AlzEggListing listing;
    listing.entries.reserve(opened.entries.size());
    for (const EggEntry& e : opened.entries) {
        CatalogEntry c;
        c.path = listed_path(e.name);
        c.name_undecodable = e.name_undecodable;
        // A missing stamp or a zero stamp leaves modified unset rather than converting it.
        if (e.modified && *e.modified != 0) c.modified = windows_time_to_unix(*e.modified);
        // An entry with no blocks is shown as Store; otherwise the first block's method names the
        // whole entry.
        c.method = e.blocks.empty() ? "Store" : egg_method_text(e.blocks.front().method);
        // A CRC is set only for a single-block entry, where that block's CRC covers the whole
        // file.
        if (e.blocks.size() == 1) c.crc = e.blocks.front().crc32;
        c.size = e.size;
        // The packed size is the sum over all blocks; for example, blocks of 100 and 50 packed
        // bytes give 150.
        for (const EggBlock& b : e.blocks) c.packed += b.packed_size;
        c.is_dir = e.is_dir();
        c.encrypted = e.encryption.has_value();
        listing.entries.push_back(std::move(c));
    }
    listing.solid = opened.solid;
    listing.encrypted = opened.encrypted;
    return listing;
}

}  // namespace

Result<AlzEggListing> list_alz_egg(const DetectedArchive& archive) {
    return archive.format == ArchiveFormat::Egg ? list_egg(archive) : list_alz(archive);
}

Result<std::vector<std::string>> alz_egg_stored_names(const DetectedArchive& archive) {
    std::vector<std::string> names;
    if (archive.format == ArchiveFormat::Egg) {
        VARMO_TRY_ASSIGN(EggArchive opened, open_egg(archive.path));
        for (EggEntry& e : opened.entries) names.push_back(std::move(e.name));
    } else {
        auto opened = open_alz(archive.path);
        if (!opened) return alz_error_to_archive_error(std::move(opened).error());
        for (AlzEntry& e : opened->entries) names.push_back(std::move(e.name));
    }
    return names;
}

Result<EntryFailures> extract_alz_egg(const DetectedArchive& archive, const std::filesystem::path& folder,
                                      const std::optional<std::string>& password,
                                      const std::optional<std::vector<std::string>>& selection,
                                      ProgressContext& progress, const DecodeBounds& bounds,
                                      EntryFailures* before_fatal) {
    if (archive.format == ArchiveFormat::Egg)
        return extract_egg(archive.path, folder, password, selection, progress, bounds, before_fatal);
    // The ALZ extractor takes no decode bounds, so bounds apply only to EGG.
    return extract_alz(archive.path, folder, password, selection, progress, before_fatal);
}

std::optional<std::unordered_set<std::string>> selection_set(const std::optional<std::vector<std::string>>& selection) {
    if (!selection) return std::nullopt;
    return std::unordered_set<std::string>(selection->begin(), selection->end());
}

std::optional<ArchiveError> record_entry_failure(EntryFailures& failures, const std::string& name, ArchiveError error) {
    // A checksum error of any kind is replaced by one that names this entry before the fatal
    // check.
    if (error.is(ArchiveError::Kind::Checksum)) error = ArchiveError::checksum(name);
    // A fatal error is handed back to end the run and is not added to the failures.
    if (error.is_fatal()) return error;
    failures.emplace_back(name, std::move(error));
    return std::nullopt;
}

Result<void> between_entries(ProgressContext& progress, const std::string& name) {
    VARMO_TRY(wait_while_paused(progress));
    progress.set_current_item(name);
    return {};
}

IoResult<std::size_t> LimitedReader::read(std::span<std::uint8_t> buf) {
    // With nothing left or an empty buffer, the inner reader is not called and 0 is returned.
    if (left_ == 0 || buf.empty()) return std::size_t{0};
    // For a 4096-byte buffer with 1000 bytes left, at most 1000 bytes are requested.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), left_));
    auto n = inner_.read(buf.first(want));
    // On a failed read, left_ stays unchanged.
    if (!n) return n;
    left_ -= *n;
    return n;
}

}  // namespace varmo
