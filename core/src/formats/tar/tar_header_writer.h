// tar_header_writer.h - our TAR header writer: GNU headers, GNU long names,
// PAX path records, padding and the end of the archive.
//
// The writer puts out the headers that surround each entry's data; the data
// itself is written by the caller straight into the same stream, followed by
// append_padding(). Headers are GNU headers (magic "ustar ") so that sizes
// from 8 GiB can use the base-256 form; a name longer than 100 bytes gets a
// GNU long-name entry, and a name that is not plain short ASCII also gets a
// PAX "path" record, which readers that do not know the GNU form take as the
// name's UTF-8 text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "formats/tar/tar_records.h"
#include "varmo/io.h"

namespace varmo {

using TarBlock = std::array<std::uint8_t, tar_layout::kBlockSize>;

struct TarHeaderFields {
    std::string_view name;  // as stored: folders end in '/'
    std::uint8_t type = '0';
    std::uint32_t mode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime = 0;  // Unix seconds; below 0 is written as 0
};

// Modes written: the execute bit and owners are not kept.
inline constexpr std::uint32_t kTarFileMode = 0644;
inline constexpr std::uint32_t kTarReadOnlyFileMode = 0444;
inline constexpr std::uint32_t kTarFolderMode = 0755;

// Sizes from this value on are written in base-256 (11 octal digits end
// just below it).
inline constexpr std::uint64_t kTarBase256From = std::uint64_t{1} << 33;

// Whether a name gets a PAX path record: a byte of 0x80 or above, or 100
// bytes or more.
bool tar_needs_pax_path(std::string_view name) noexcept;

// The PAX record "<len> path=<name>\n"; <len> counts the whole record,
// its own digits included.
std::string tar_pax_path_record(std::string_view name);
// Any PAX record "<len> <key>=<value>\n".
std::string tar_pax_record(std::string_view key, std::string_view value);

// Sets the checksum field of a header block from its other bytes.
void tar_set_checksum(TarBlock& block) noexcept;

// The longest prefix of `name` of at most `limit` bytes that does not end
// inside a UTF-8 character.
std::string_view tar_cut_at_character(std::string_view name, std::size_t limit) noexcept;

// One GNU header block with the name field holding the first 100 bytes of
// the name (cut back to a whole character when longer) and the checksum set.
TarBlock tar_gnu_header(const TarHeaderFields& fields);

class TarHeaderWriter {
public:
    // Borrows the stream, which must outlive the writer.
    explicit TarHeaderWriter(Writer& out) : out_(out) {}

    // Writes the PAX path header, its record and padding when the name needs
    // one (tar_needs_pax_path); otherwise nothing.
    IoResult<void> append_pax_path(std::string_view name);

    // Writes a PAX extended header ('x') holding `records` (whole records,
    // as tar_pax_record makes them), and its padding.
    IoResult<void> append_pax_records(std::string_view records);

    // Writes the GNU long-name entry of `name` when it is longer than 100
    // bytes; otherwise nothing.
    IoResult<void> append_long_name(std::string_view name);

    // Writes one header block as it is.
    IoResult<void> append_block(const TarBlock& block);

    // Writes the GNU long-name entry when the name is longer than 100 bytes,
    // then the entry's header. A name that is empty or holds a NUL byte is
    // refused (InvalidInput) before anything is written.
    IoResult<void> append_header(const TarHeaderFields& fields);

    // Zeros from the end of `data_size` bytes of data to the next block.
    IoResult<void> append_padding(std::uint64_t data_size);

    // The two zero blocks, once; later calls write nothing.
    IoResult<void> finish();
    bool finished() const noexcept { return finished_; }

private:
    Writer& out_;
    bool finished_ = false;
};

}  // namespace varmo
