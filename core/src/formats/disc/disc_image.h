// disc_image.h - what reading a disc image (ISO 9660 or UDF) produces: a flat
// list of files and folders, each file carrying the byte ranges of the image
// that hold its data, and the reader that walks those ranges.
//
// Nothing on a disc image is compressed, so a file is read by positioned
// reads of its extents; any number of files can be read at once on any
// threads. Entries hold offsets only, never buffers or handles.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varmo/error.h"
#include "varmo/io.h"
#include "varmo/platform/find_data.h"
#include "varmo/source.h"

namespace varmo::disc {

// At most this many entries per image: a hostile directory cannot make the
// list grow without end.
inline constexpr std::size_t kMaxDiscEntries = 2'000'000;
// and at most this many bytes of entry paths in all: deep trees of long
// names cannot make the paths outgrow memory either.
inline constexpr std::uint64_t kMaxDiscPathBytes = std::uint64_t{1} << 30;

// One piece of a file: bytes of the source, or a hole of zeros (start -1).
struct DiscExtent {
    std::int64_t start = 0;
    std::uint64_t length = 0;

    bool is_hole() const noexcept { return start < 0; }
    bool operator==(const DiscExtent&) const = default;
};

inline constexpr std::int64_t kHole = -1;

struct DiscEntry {
    std::optional<std::int64_t> modified;  // Unix seconds
    std::string path;                      // components joined by '/', none empty, ".", ".."
    std::vector<DiscExtent> extents;       // empty for folders and empty files
    std::uint64_t size = 0;                // sum of the extent lengths; 0 for folders
    bool is_dir = false;
    // Rock Ridge only. A symbolic link is listed but never written as a
    // file. A zisofs file ("ZF") holds its data compressed, which is not
    // decoded: its extents are the compressed bytes, `unpacked_size` the
    // size the entry records for the file itself.
    bool is_link = false;
    bool zisofs = false;
    std::uint64_t unpacked_size = 0;
    // A named pipe, socket or device (Rock Ridge or UDF file type): listed,
    // never written as a file.
    platform::SpecialFile special = platform::SpecialFile::None;
    // Decoding the path put U+FFFD in place of what it could not read
    // (invalid UTF-8, a lone surrogate, a byte of no character). The tree
    // readers set it for the entry's own name; spread_undecodable_names
    // carries a folder's to the entries below it.
    bool name_undecodable = false;
};

struct DiscImage {
    std::vector<DiscEntry> entries;  // each folder's children together, depth first
    std::optional<std::string> label;
    std::string_view method;  // "UDF", "RockRidge", "Joliet" or "ISO9660"
    // Damage beside the tree that was read: a volume descriptor that is no
    // descriptor, a tree that could not be read while another gave the
    // files. The files are there, but the image is damaged and every report
    // says so.
    std::vector<ArchiveError> damage;
    // The image is shorter than its volume descriptor (or a UDF partition)
    // says it is: data is missing at its end, beside any damage within.
    // Files whose data lay there are listed; their reader meets the end.
    bool cut_short = false;
};

// Appends an entry, adding its path's length to `path_bytes` (the walk's
// total); Corrupt "disc image lists too many entries" once the list holds
// kMaxDiscEntries, "disc image entry paths are too long in all" past
// kMaxDiscPathBytes.
Result<void> push_disc_entry(std::vector<DiscEntry>& entries, std::uint64_t& path_bytes, DiscEntry entry);

// Appends an extent, merging it into the last one when both are holes or the
// new data continues the last data directly (and the sum fits 64 bits). A
// zero length adds nothing.
void push_extent(std::vector<DiscExtent>& extents, std::int64_t start, std::uint64_t length);

// The last step of every name decoding: '/' and NUL become '_'; an empty
// result, "." and ".." are refused (nothing).
std::optional<std::string> sanitize_disc_name(std::string_view name);

// Marks every entry below a folder whose name is undecodable: its path holds
// that folder's U+FFFD.
void spread_undecodable_names(std::vector<DiscEntry>& entries);

// Big-endian UTF-16 to UTF-8; unpaired surrogates become U+FFFD (`lossy`,
// when given, is set to whether one did), an odd last byte is ignored.
std::string decode_utf16be_lossy(std::span<const std::uint8_t> bytes, bool* lossy = nullptr);

// UTF-8 with every invalid sequence replaced by U+FFFD; `lossy` (when given)
// is set when something was replaced.
std::string utf8_lossy(std::span<const std::uint8_t> bytes, bool* lossy = nullptr);

// Seconds since 1970 of a proleptic Gregorian date and time; nothing when
// the date does not exist, the hour is above 23 or the minute above 59. A
// second above 59 counts as 59 (leap seconds).
std::optional<std::int64_t> civil_seconds(std::int64_t year, unsigned month, unsigned day, unsigned hour,
                                          unsigned minute, unsigned second);

// The path of a child: "parent/name", or the name alone at the top.
std::string child_path(std::string_view parent, std::string_view name);

// Sequential reader of one file's extents over its own view of the source.
// Holes read as zeros without touching the source. I/O errors: InvalidData
// "extent offset overflow", UnexpectedEof "unexpected end of disc image"
// (the source ended inside an extent), or the source's own.
class ExtentReader final : public Reader {
public:
    ExtentReader(std::vector<DiscExtent> extents, SourceReader source)
        : extents_(std::move(extents)), source_(std::move(source)) {}

    IoResult<std::size_t> read(std::span<std::uint8_t> buf) override;

private:
    std::vector<DiscExtent> extents_;
    SourceReader source_;
    std::size_t index_ = 0;
    std::uint64_t offset_ = 0;
};

}  // namespace varmo::disc
