// rar_catalog.cpp - open_rar: the catalog of a RAR archive from one header
// walk, and the end-of-archive check on its last volume.
#include <fmt/format.h>

#include <fstream>
#include <string_view>

#include "formats/rar/rar_branch.h"
#include "varmo/rarlib.h"
#include "names/codepage.h"
#include "names/names.h"
#include "names/unicode_text.h"
#include "varmo/fsutil.h"
#include "varmo/platform/text.h"

namespace varmo {

namespace {

// The tail of the last volume that the end-record check reads.
constexpr std::size_t kTailBytes = 48;
// A tail shorter than this is never taken to hold an end record, so a volume under 8 bytes counts
// as lacking one.
constexpr std::size_t kMinTail = 8;
// The RAR5 test reads this value four bytes from the end of the tail.
constexpr std::uint8_t kRar5EndSize = 3;
// The RAR5 test reads this value three bytes from the end of the tail, just after the size byte.
constexpr std::uint8_t kRar5EndType = 5;
// For RAR4 this is the byte at offset 2 of a candidate base header.
constexpr std::uint8_t kRar4EndType = 0x7B;
// The RAR4 scan only tries offsets where this many bytes still fit, and a candidate's declared
// size must be at least this.
constexpr std::size_t kRar4BaseHeader = 7;
constexpr std::uint32_t kRarFirstEndRecordVersion = 29;  // RAR 2.9 (3.0) began writing them

// Reads the last volume's tail; nothing when any file step fails.
std::optional<std::vector<std::uint8_t>> read_tail(const std::filesystem::path& path) {
    // Opening at the end lets tellg report the file's size without a separate size query.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return std::nullopt;
    const std::streamoff size = in.tellg();
    if (size < 0) return std::nullopt;
    // A 100-byte volume is read from offset 52, which gives its last 48 bytes, while a 20-byte
    // volume is read whole from offset 0.
    const std::streamoff from = size < static_cast<std::streamoff>(kTailBytes) ? 0 : size - static_cast<std::streamoff>(kTailBytes);
    in.seekg(from);
    std::vector<std::uint8_t> tail(static_cast<std::size_t>(size - from));
    // A short read fails the stream, so a partial tail is never returned.
    if (!in.read(reinterpret_cast<char*>(tail.data()), static_cast<std::streamsize>(tail.size()))) return std::nullopt;
    return tail;
}

}  // namespace

// The first volume names a multi-volume set to the library, and the detected path is used when no
// volumes are listed.
std::string rar_archive_path(const DetectedArchive& archive) {
    return (archive.volumes.empty() ? archive.path : archive.volumes.front()).string();
}

std::string rar_method_text(std::uint32_t method) {
    static constexpr const char* kNames[] = {"Store", "Fastest", "Fast", "Normal", "Good", "Best"};
    // Codes 0x30 to 0x35 index the table, so 0x33 gives "Normal", and every other code shows as
    // "RAR".
    if (method >= 0x30 && method <= 0x35) return kNames[method - 0x30];
    return "RAR";
}

namespace {

// The entry's name decoded as the header spells it, before any normal form:
// UTF-8 as it is, a legacy code page by the options' label, else by
// detection. `undecodable` tells whether U+FFFD took the place of what could
// not be read, here or in the library's wide name.
std::string rar_name_text(const RarHeader& header, const std::optional<std::string>& encoding, bool& undecodable) {
    // Without raw bytes the path is taken as UTF-8 already. It is undecodable when the library
    // flagged a lossy name or the bytes are not valid UTF-8.
    if (!header.raw_bytes) {
        undecodable = header.name_lossy || !platform::is_valid_utf8(header.path);
        return platform::lossy_utf8(header.path);
    }
    // A label the lookup does not know leaves `chosen` empty, so detection runs on this one name
    // as well.
    std::optional<NameEncoding> chosen = encoding ? encoding_for_label(*encoding) : std::nullopt;
    if (!chosen) {
        const std::string_view texts[] = {header.path};
        chosen = detect_name_encoding(texts);
    }
    // The decoder sets `undecodable` itself, and the library's lossy flag is then added on top so
    // neither source is lost.
    std::string text = decode_name_bytes_as_stored(header.path, false, *chosen, &undecodable);
    undecodable = undecodable || header.name_lossy;
    return text;
}

}  // namespace

// An empty path, or one that normalizes to nothing, gets the fixed unnamed name rather than an
// empty string.
std::string rar_entry_name(const RarHeader& header, const std::optional<std::string>& encoding) {
    if (header.path.empty()) return kUnnamedEntry;
    bool undecodable = false;
    std::string name = normalize_entry_name(names_detail::to_nfc(rar_name_text(header, encoding, undecodable)));
    return name_comes_to_nothing(name) ? std::string(kUnnamedEntry) : name;
}

// The catalog name is NFC-normalized, while `stored` keeps the decoded text normalized without
// NFC, as spelt. The unnamed cases return an empty `stored` and never report undecodable.
RarEntryNames rar_entry_names(const RarHeader& header, const std::optional<std::string>& encoding) {
    if (header.path.empty()) return {kUnnamedEntry, {}, true, false};
    bool undecodable = false;
    const std::string text = rar_name_text(header, encoding, undecodable);
    std::string name = normalize_entry_name(names_detail::to_nfc(text));
    if (name_comes_to_nothing(name)) return {kUnnamedEntry, {}, true, false};
    return {std::move(name), normalize_entry_name(text), false, undecodable};
}

// The RAR5 form is checked at fixed offsets from the end. The RAR4 form scans every offset for a
// base header that ends exactly at the tail's end.
bool rar_tail_has_end_record(const std::uint8_t* tail, std::size_t n) {
    if (n < kMinTail) return false;
    if (tail[n - 4] == kRar5EndSize && tail[n - 3] == kRar5EndType) return true;
    for (std::size_t j = 0; j + kRar4BaseHeader <= n; ++j) {
        // The header size is little-endian in bytes 5 and 6, so for n = 48 a header at j = 41 with
        // size 7 ends at 48 and matches.
        const std::size_t size = static_cast<std::size_t>(tail[j + 5] | (tail[j + 6] << 8));
        if (tail[j + 2] == kRar4EndType && size >= kRar4BaseHeader && j + size == n) return true;
    }
    return false;
}

// Returns nothing when `index` is outside either the entries or the links, so callers must check
// before treating an empty result as sound.
std::optional<ArchiveError> rar_link_source_damage(const RarListing& listing, std::size_t index) {
    const auto& entries = listing.catalog.entries;
    if (index >= entries.size() || index >= listing.links.size()) return std::nullopt;
    const std::string& source = listing.links[index].target;
    bool folder = false;
    // The last earlier file of the name: the one a copy is made of.
    std::optional<std::size_t> file;
    // Only entries before `index` are scanned, and a later match replaces an earlier one, so the
    // last earlier file of the name is the source.
    for (std::size_t j = 0; j < index; ++j) {
        const CatalogEntry& e = entries[j];
        if (e.path != source) continue;
        // Links are never taken as a source file, but a folder of the same name is still noted.
        if (!e.is_dir && !listing.links[j].is_link()) file = j;
        folder = folder || e.is_dir;
    }
    if (file) {
        // The copy could never be what the link declares: the link's size
        // and its source's are both in the headers.
        const std::uint64_t declared = entries[index].size;
        const std::uint64_t held = entries[*file].size;
        // Matching sizes mean the headers show nothing wrong, so the copy may proceed.
        if (declared == held) return std::nullopt;
        return ArchiveError::corrupt(fmt::format("a link to {} declares {} bytes, but {} holds {}", source, declared,
                                                 source, held));
    }
    // A folder is only blamed when no earlier file of that name exists.
    if (folder) return ArchiveError::corrupt(fmt::format("a hard link to the folder {}", source));
    return ArchiveError::corrupt(fmt::format("a link to {}, which is no earlier file of the archive", source));
}

// These checks only read header fields, so they can be made before any data is touched.
std::optional<ArchiveError> rar_header_damage(const RarHeader& header) {
    if (header.is_dir() && (header.packed_size != 0 || header.unpacked_size != 0))
        return ArchiveError::corrupt("a folder entry that holds data");
    if (header.flags & (kRarSplitBefore | kRarSplitAfter))
        return ArchiveError::corrupt("an entry split across volumes in an archive of one volume");
    return std::nullopt;
}

// The listing's link records are dropped and only the catalog is returned.
Result<ArchiveCatalog> open_rar(const DetectedArchive& archive, const OpenOptions& options) {
    VARMO_TRY_ASSIGN(RarListing listing, list_rar(archive, options));
    return std::move(listing.catalog);
}

Result<RarListing> list_rar(const DetectedArchive& archive, const OpenOptions& options) {
    RarListing listing;
    ArchiveCatalog& catalog = listing.catalog;
    catalog.path = archive.path;
    catalog.volumes = archive.volumes;
    catalog.format = ArchiveFormat::Rar;

    std::optional<std::string> password;
    // The password goes to the library converted to the ANSI code page.
    if (options.password) password = to_ansi_code_page(*options.password);
    auto opened = RarHandle::open(rar_archive_path(archive), password);
    // Only encrypted headers make a failed read a password question; a
    // damaged plain archive stays damaged whatever password was given.
    if (!opened) return rar_error_to_archive_error(opened.error(), false);
    RarHandle handle = std::move(opened).value();
    // These flags are only known once the archive has been opened.
    const bool headers_encrypted = (handle.archive_flags() & kRarArchiveHeadersEncrypted) != 0;
    // A failed read counts as a password problem only when the headers are encrypted and a
    // password was given.
    const bool password_flag = headers_encrypted && password.has_value();

    std::optional<RarError> failure;
    std::string failed_subject;
    // RAR 1.5-2.x wrote no end-of-archive record: an archive that only
    // holds entries of those versions ends with its last entry's data.
    bool before_end_records = true;
    // `index` is the walk position, which matches each entry's position in `catalog.entries`,
    // because every header read either becomes an entry or ends the walk.
    for (std::uint64_t index = 0;; ++index) {
        auto read = handle.read_header();
        if (!read) {
            failure = std::move(read).error();
            // A header that cannot be read is described by the entry listed before it, or as the
            // first header when nothing has been listed.
            failed_subject = rar_header_subject(
                catalog.entries.empty() ? std::nullopt : std::optional<std::string>(catalog.entries.back().path));
            break;
        }
        // An empty value is the normal end of the walk.
        if (!read.value()) break;
        const RarHeader& h = *read.value();
        // The data must be passed over before the next header can be read, so a failed skip ends
        // the walk and names this entry.
        if (auto skipped = handle.skip_file(); !skipped) {
            failure = std::move(skipped).error();
            failed_subject = rar_entry_name(h, options.encoding);
            break;
        }
        // One entry at version 29 or above is enough to clear the flag for the whole archive.
        if (h.unpack_version >= kRarFirstEndRecordVersion) before_end_records = false;
        // Folders and stored entries never set `old_compression`, because they have nothing to
        // decompress.
        if (!h.is_dir() && h.method != kRarMethodStore && h.unpack_version < kRarFirst29Version)
            listing.old_compression = true;
        RarEntryNames names = rar_entry_names(h, options.encoding);
        CatalogEntry entry;
        entry.index = index;
        entry.path = std::move(names.name);
        entry.name_undecodable = names.undecodable;
        // The packed DOS stamp is passed as its high and low 16-bit halves.
        entry.modified = dos_time_to_unix(static_cast<std::uint16_t>(h.dos_time >> 16),
                                          static_cast<std::uint16_t>(h.dos_time & 0xFFFF));
        entry.size = h.unpacked_size;
        entry.method = rar_method_text(h.method);
        entry.is_dir = h.is_dir();
        // Folders keep no CRC.
        if (!entry.is_dir) entry.crc = h.crc;
        entry.encrypted = h.encrypted();
        catalog.entries.push_back(std::move(entry));
        RarEntryLink link;
        link.unnamed = names.unnamed;
        link.stored = std::move(names.stored);
        link.redirect = h.redirect;
        link.damage = rar_header_damage(h);
        // The target is only decoded for redirect entries, so plain entries keep an empty target.
        if (h.redirect != 0) link.target = decode_entry_name_lossy(std::string_view(h.redirect_target));
        listing.links.push_back(std::move(link));
    }
    // The walk's outcome and header counts are read before the handle is closed.
    const std::uint32_t flags = handle.archive_flags();
    const int walk_end = handle.walk_end();
    const RarHandle::UnknownHeaders unknown = handle.unknown_headers();
    const RarHandle::UnknownHeaders repeated_main = handle.repeated_main_headers();
    handle.close();
    // One unknown header is described by its type and offset, and several are described by their
    // count and the first one's type and offset.
    if (unknown.count != 0) {
        listing.passed_headers.push_back(ArchiveError::unsupported_feature(
            unknown.count == 1
                ? fmt::format("a RAR header of unknown type {} at offset {}, passed over unread", unknown.type,
                              unknown.offset)
                : fmt::format("{} RAR headers of unknown types (the first, of type {}, at offset {}), passed over "
                              "unread",
                              unknown.count, unknown.type, unknown.offset)));
    }
    if (repeated_main.count != 0) {
        // A volume has one main header; another is a header of something
        // else gone wrong (a file's, as likely as not).
        listing.passed_headers.push_back(ArchiveError::corrupt(
            repeated_main.count == 1
                ? fmt::format("a second RAR main archive header at offset {}, passed over unread",
                              repeated_main.offset)
                : fmt::format("{} more RAR main archive headers (the first at offset {}), passed over unread",
                              repeated_main.count, repeated_main.offset)));
    }
    // Each passed header adds a warning and marks the catalog truncated, though the entries are
    // still returned.
    for (const ArchiveError& passed : listing.passed_headers) {
        catalog.warnings.push_back(passed.message());
        catalog.truncated = true;
    }

    // Password errors fail the whole listing. Any other walk failure becomes a warning, and the
    // entries read so far are kept.
    if (failure) {
        ArchiveError error = rar_error_to_archive_error(*failure, password_flag, failed_subject);
        // A password problem is returned as the error itself rather than kept as a warning.
        if (error.is(ArchiveError::Kind::PasswordRequired) || error.is(ArchiveError::Kind::WrongPassword))
            return error;
        catalog.warnings.push_back(error.message());
        catalog.truncated = true;
    } else if (walk_end == RAR_WALK_CUT) {
        // The walk ran out of bytes where a writer of its kind puts the end
        // record (a cut right after a header, or encrypted headers, whose
        // end record no tail check can read).
        listing.incomplete = true;
    } else if (!archive.volumes.empty() && !headers_encrypted && !(before_end_records && !catalog.entries.empty())) {
        // The tail is only checked when volumes are listed, the headers are not encrypted, and the
        // archive is not made entirely of entries from before end records.
        const auto tail = read_tail(archive.volumes.back());
        // A tail that cannot be read leaves `incomplete` false, so a missing end record is only
        // reported once it has actually been looked for.
        listing.incomplete = tail && !rar_tail_has_end_record(tail->data(), tail->size());
    }
    // Whichever branch set the flag, it is reported as one fixed warning.
    if (listing.incomplete) {
        catalog.warnings.emplace_back(kRarIncompleteWarning);
        catalog.truncated = true;
    }
    catalog.header_encrypted = (flags & kRarArchiveHeadersEncrypted) != 0;
    catalog.solid = (flags & kRarArchiveSolid) != 0;
    // The archive counts as encrypted when its headers are, or when any single entry is.
    catalog.encrypted = catalog.header_encrypted;
    for (const CatalogEntry& e : catalog.entries) {
        catalog.encrypted = catalog.encrypted || e.encrypted;
        catalog.total_size += e.size;
    }
    // A volume whose size cannot be read adds nothing, so `archive_size` stays 0 when no volumes
    // are listed.
    for (const auto& volume : archive.volumes) {
        std::error_code ec;
        const std::uintmax_t size = std::filesystem::file_size(volume, ec);
        if (!ec) catalog.archive_size += size;
    }
    return listing;
}

// The library lock is held for the whole listing. Only the entries, warnings and flags are copied
// into `catalog`, so its path, volumes and sizes are left as they were.
Result<void> build_rar_catalog(const DetectedArchive& archive, const OpenOptions& options, ArchiveCatalog& catalog) {
    std::lock_guard lock(rar_library_lock());
    VARMO_TRY_ASSIGN(ArchiveCatalog listed, open_rar(archive, options));
    catalog.entries = std::move(listed.entries);
    catalog.warnings = std::move(listed.warnings);
    catalog.encrypted = listed.encrypted;
    catalog.header_encrypted = listed.header_encrypted;
    catalog.solid = listed.solid;
    catalog.truncated = listed.truncated;
    return {};
}

}  // namespace varmo
