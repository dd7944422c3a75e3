// tar_header_writer.cpp - GNU and PAX headers (see tar_header_writer.h).
//
// Numbers are octal text padded with '0' to the field width minus one and
// ended by a NUL, the form every reader accepts. Sizes and times that do not
// fit 11 octal digits take the GNU base-256 form. Owner fields (uid, gid,
// user and group names) stay all zero bytes: archives made here carry no
// owners.
#include "formats/tar/tar_header_writer.h"

#include <algorithm>
#include <cstring>

namespace varmo {
namespace {

using namespace tar_layout;

constexpr std::uint8_t kPaxHeaderType = 'x';
constexpr std::uint8_t kGnuLongNameType = 'L';
constexpr std::uint32_t kLongNameMode = 0644;
constexpr std::string_view kPaxPathKey = "path";
constexpr std::uint8_t kFirstNonAscii = 0x80;

// Octal digits, right-aligned and padded with '0', then a NUL.
void put_octal(TarBlock& block, Field field, std::uint64_t value) {
    std::size_t i = field.offset + field.length - 1;
    block[i] = 0;
    while (i > field.offset) {
        --i;
        block[i] = static_cast<std::uint8_t>('0' + (value & 7));
        value >>= 3;
    }
}

// The GNU base-256 form: flag byte, then the value big-endian.
void put_base256(TarBlock& block, Field field, std::uint64_t value) {
    std::memset(block.data() + field.offset, 0, field.length);
    block[field.offset] = kBase256Flag;
    for (std::size_t i = field.offset + field.length; i > field.offset + 1 && value != 0; value >>= 8)
        block[--i] = static_cast<std::uint8_t>(value & 0xFF);
}

// Octal when it fits the field's digits, else base-256.
void put_number(TarBlock& block, Field field, std::uint64_t value) {
    const std::size_t digits = field.length - 1;
    if (value < (std::uint64_t{1} << (3 * digits))) {
        put_octal(block, field, value);
    } else {
        put_base256(block, field, value);
    }
}

void put_text(TarBlock& block, Field field, std::string_view text) {
    std::memcpy(block.data() + field.offset, text.data(), std::min(text.size(), field.length));
}

void put_checksum(TarBlock& block) {
    std::memset(block.data() + kChecksum.offset, kChecksumBlank, kChecksum.length);
    std::uint64_t sum = 0;
    for (const std::uint8_t b : block) sum += b;
    put_octal(block, kChecksum, sum);
}

IoResult<void> write_block(Writer& out, const TarBlock& block) { return out.write_all(block); }

IoResult<void> write_zeros(Writer& out, std::size_t count) {
    static constexpr TarBlock kZeros{};
    while (count > 0) {
        const std::size_t n = std::min(count, kZeros.size());
        VARMO_TRY(out.write_all(std::span(kZeros.data(), n)));
        count -= n;
    }
    return {};
}

std::size_t padding_for(std::uint64_t size) {
    return static_cast<std::size_t>((kBlockSize - size % kBlockSize) % kBlockSize);
}

std::size_t decimal_digits(std::size_t n) {
    std::size_t d = 1;
    while (n >= 10) {
        n /= 10;
        ++d;
    }
    return d;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

bool tar_needs_pax_path(std::string_view name) noexcept {
    if (name.size() >= kName.length) return true;
    return std::any_of(name.begin(), name.end(),
                       [](char c) { return static_cast<std::uint8_t>(c) >= kFirstNonAscii; });
}

std::string tar_pax_path_record(std::string_view name) { return tar_pax_record(kPaxPathKey, name); }

std::string tar_pax_record(std::string_view key, std::string_view value) {
    // The length counts its own digits: grow it until the digit count agrees.
    const std::size_t rest = 1 + key.size() + 1 + value.size() + 1;  // " key=value\n"
    std::size_t length = rest + 1;
    while (rest + decimal_digits(length) != length) length = rest + decimal_digits(length);
    std::string record = std::to_string(length);
    record += ' ';
    record += key;
    record += '=';
    record += value;
    record += '\n';
    return record;
}

void tar_set_checksum(TarBlock& block) noexcept { put_checksum(block); }

std::string_view tar_cut_at_character(std::string_view name, std::size_t limit) noexcept {
    if (name.size() <= limit) return name;
    std::size_t end = limit;
    // Step back over continuation bytes (10xxxxxx) to the start of the
    // character that the cut would split.
    while (end > 0 && (static_cast<std::uint8_t>(name[end]) & 0xC0) == 0x80) --end;
    return name.substr(0, end);
}

TarBlock tar_gnu_header(const TarHeaderFields& fields) {
    TarBlock block{};
    put_text(block, kName, tar_cut_at_character(fields.name, kName.length));
    put_octal(block, kMode, fields.mode);
    put_number(block, kSize, fields.size);
    put_number(block, kMtime, static_cast<std::uint64_t>(std::max<std::int64_t>(fields.mtime, 0)));
    block[kTypeOffset] = fields.type;
    put_text(block, kMagic, kGnuMagic);
    put_text(block, kVersion, kGnuVersion);
    put_checksum(block);
    return block;
}

IoResult<void> TarHeaderWriter::append_pax_path(std::string_view name) {
    if (!tar_needs_pax_path(name)) return {};
    return append_pax_records(tar_pax_path_record(name));
}

IoResult<void> TarHeaderWriter::append_pax_records(std::string_view records) {
    // A POSIX header: no name, mode or owners, time 0.
    TarBlock block{};
    put_octal(block, kSize, records.size());
    put_octal(block, kMtime, 0);
    block[kTypeOffset] = kPaxHeaderType;
    put_text(block, kMagic, kPosixMagic);
    put_text(block, kVersion, kPosixVersion);
    put_checksum(block);
    VARMO_TRY(write_block(out_, block));
    VARMO_TRY(out_.write_all(bytes_of(records)));
    return append_padding(records.size());
}

IoResult<void> TarHeaderWriter::append_long_name(std::string_view name) {
    if (name.size() <= kName.length) return {};
    TarHeaderFields long_name;
    long_name.name = kGnuLongLinkName;
    long_name.type = kGnuLongNameType;
    long_name.mode = kLongNameMode;
    long_name.size = name.size() + 1;
    VARMO_TRY(write_block(out_, tar_gnu_header(long_name)));
    VARMO_TRY(out_.write_all(bytes_of(name)));
    // The NUL that ends the name is the first byte of the padding.
    return write_zeros(out_, 1 + padding_for(long_name.size));
}

IoResult<void> TarHeaderWriter::append_block(const TarBlock& block) { return write_block(out_, block); }

IoResult<void> TarHeaderWriter::append_header(const TarHeaderFields& fields) {
    if (fields.name.empty() || fields.name.find('\0') != std::string_view::npos)
        return IoError::make(IoErrorKind::InvalidInput, "a TAR entry name must not be empty or hold a NUL byte");
    VARMO_TRY(append_long_name(fields.name));
    return write_block(out_, tar_gnu_header(fields));
}

IoResult<void> TarHeaderWriter::append_padding(std::uint64_t data_size) {
    return write_zeros(out_, padding_for(data_size));
}

IoResult<void> TarHeaderWriter::finish() {
    if (finished_) return {};
    finished_ = true;
    return write_zeros(out_, kEndBlocks * kBlockSize);
}

}  // namespace varmo
