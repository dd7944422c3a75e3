// catalog.h - the ZIP central directory reader and the recovery scan.
//
// read_zip_central_directory is the only way into a ZIP archive: it finds
// the end record in the tail, follows Zip64, works out where the archive
// really starts (behind a program stub, or in a split set joined by the
// archive source), parses every central header with the extra fields later
// steps need, and has the names decoded. When there is no usable end record
// or the directory cannot be read, scan_local_headers rebuilds the entries
// from the local headers instead.
//
// Every count, size and offset comes from a file that may be hostile: none
// sizes an allocation, a loop or a read before it has been checked against
// the source's length.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varmo/archive_format.h"
#include "varmo/error.h"
#include "varmo/source.h"

namespace varmo {

struct ZipEntry {
    // Unix seconds, only from an extended-timestamp or NTFS extra field; the
    // DOS date and time are kept apart and converted by the consumer.
    std::optional<std::int64_t> modified;
    std::string raw_name;                 // the name bytes exactly as stored
    std::string name;                     // decoded and normalised
    std::string stored_name;              // decoded, as spelt (no NFC), '/' as separator
    bool name_undecodable = false;        // decoding put U+FFFD for bytes it could not read
    std::vector<std::uint8_t> extra;      // extra fields kept from the header (whole fields)
    std::optional<std::string> unicode_name;  // from a valid Info-ZIP Unicode Path field
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint64_t local_header_offset = 0;    // absolute in the source view
    // The entry's central header (fixed part, name, extra, comment): where
    // it starts in the source view and its length; 0 for entries rebuilt
    // from local headers. An edit copies it as it stands.
    std::uint64_t central_header_offset = 0;
    std::uint32_t central_header_size = 0;
    bool aes = false;                     // a WinZip AES extra field is present
    std::uint16_t aes_method = 0;         // the real method named by that field
    std::uint32_t crc32 = 0;
    std::uint16_t dos_date = 0;
    std::uint16_t dos_time = 0;
    std::uint32_t external_attributes = 0;
    std::uint16_t method = 0;             // 99 for WinZip AES entries
    std::uint16_t flags = 0;              // bit 0 encrypted, bit 3 data descriptor, bit 11 UTF-8
    std::uint16_t version_made_by = 0;    // host in the high byte: says what the attributes mean
    bool utf8 = false;
    bool is_dir = false;
    // A Unix symbolic link (made on a Unix host, S_IFLNK in the high half of
    // the external attributes): its data is the link's target.
    bool is_link = false;
};

struct ZipCatalog {
    std::vector<ZipEntry> entries;        // in central-directory order
    std::vector<std::string> warnings;    // English
    std::string encoding;                 // "UTF-8", "IBM437", "CP949", ...
    std::optional<std::string> comment;   // absent when empty
    bool incomplete = false;              // rebuilt from local headers
    // Entries whose local header starts inside another entry's header or
    // data (indices into `entries`, ascending): the mark of a zip bomb.
    std::vector<std::size_t> overlapping;
};

// The Corrupt detail for an archive with overlapping entries.
inline constexpr std::string_view kOverlappingEntries = "overlapping entries (possible zip bomb)";

// The entries (indices, ascending) whose local header starts before the end
// of the header and data of an entry placed earlier in the file. The end is
// taken as offset + 30 + the directory's name length + the packed size: a
// lower bound, since the local extra field only adds to it. Of entries that
// share one offset, the first in directory order is kept.
std::vector<std::size_t> overlapping_zip_entries(const std::vector<ZipEntry>& entries);

// Whether the entry's stored name marks a folder: a trailing '/', or a
// trailing backslash as some Windows writers put it, unless the entry holds
// data: a backslash is no separator in ZIP, and a file so named keeps its
// bytes.
bool zip_name_marks_folder(const ZipEntry& entry) noexcept;

// Reads the catalog of a ZIP archive through positioned reads of the source
// view. No end record, or a directory that cannot be read: the result of
// scan_local_headers. A directory size above the source length (or 16 GiB):
// Corrupt "central directory size is impossible". A directory that ends
// early keeps the entries read so far, with a count warning. Entries that
// overlap others are noted in `overlapping`.
Result<ZipCatalog> read_zip_central_directory(const SourceReader& source, const OpenOptions& options);

// Rebuilds the entries by walking the local headers from the start of the
// source; stops at the first entry it cannot place or measure. The catalog
// is marked incomplete, with one warning. Nothing found: UnsupportedFormat.
Result<ZipCatalog> scan_local_headers(const SourceReader& source, const OpenOptions& options);

struct ZipNames {
    std::string encoding;
    std::optional<std::string> comment;
};

// Fills every entry's name (the options' label, or detection over the
// names) and decodes the archive comment. `hosts_known`: the entries come
// from the central directory, whose "version made by" tells on which
// system each was made (which weighs the code pages the detection reads
// the names in); entries recovered from local headers have no such field.
ZipNames decode_zip_entry_names(std::vector<ZipEntry>& entries, std::string_view comment_bytes,
                                const OpenOptions& options, bool hosts_known = true);

}  // namespace varmo
