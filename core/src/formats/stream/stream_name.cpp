// catalog_stream_name.cpp - the name of the one entry of a single-stream file.
//
// A gzip member header may store the original file name; every other
// single-stream format stores none, so the name comes from the archive's own
// file name with its compression suffix removed. Only the gzip member header
// is parsed here (nothing is decompressed): it is small, fully described by
// RFC 1952, and its header CRC-16 is checked like a decoder would check it,
// so a damaged header never names the output.
//
// RFC 1952 prescribes ISO 8859-1 for the stored name, while many tools write
// UTF-8: valid UTF-8 is taken as UTF-8, anything else as ISO 8859-1 (every
// byte is its own code point there, so the decoding never fails).
#include <libdeflate.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "names/unicode_text.h"
#include "varmo/catalog.h"
#include "names/codepage.h"
#include "names/names.h"
#include "varmo/platform/text.h"
#include "varmo/source.h"

namespace varmo {
namespace {

// ---------------------------------------------------------------------------
// gzip member header (RFC 1952)
// ---------------------------------------------------------------------------

constexpr std::size_t kHeaderReadBuffer = 8192;
constexpr std::uint8_t kGzipId1 = 0x1F;
constexpr std::uint8_t kGzipId2 = 0x8B;
constexpr std::uint8_t kGzipMethodDeflate = 8;
constexpr std::uint8_t kFlagHeaderCrc = 0x02;  // FHCRC
constexpr std::uint8_t kFlagExtra = 0x04;      // FEXTRA
constexpr std::uint8_t kFlagName = 0x08;       // FNAME
constexpr std::uint8_t kFlagComment = 0x10;    // FCOMMENT
constexpr std::uint8_t kFlagReserved = 0xE0;
constexpr std::size_t kFixedHeaderSize = 10;   // ID1 ID2 CM FLG MTIME(4) XFL OS
constexpr std::size_t kFlagOffset = 3;
constexpr std::uint32_t kCrc16Mask = 0xFFFF;
// A stored name longer than this is no file name; the header is not used.
constexpr std::size_t kMaxStoredName = 65536;

// Reads header bytes in order and keeps the CRC-32 of everything read.
class HeaderBytes {
public:
    explicit HeaderBytes(Reader& in) : in_(in) {}

    bool read(std::span<std::uint8_t> out) {
        std::size_t done = 0;
        while (done < out.size()) {
            auto n = in_.read(out.subspan(done));
            if (!n || *n == 0) return false;
            done += *n;
        }
        crc_ = libdeflate_crc32(crc_, out.data(), out.size());
        return true;
    }

    std::optional<std::uint8_t> byte() {
        std::uint8_t b = 0;
        if (!read(std::span<std::uint8_t>(&b, 1))) return std::nullopt;
        return b;
    }

    // A zero-terminated field; `keep` receives at most `limit` bytes of it.
    // False when the input ends first or the field is longer than `limit`
    // while kept.
    bool zero_terminated(std::string* keep, std::size_t limit) {
        for (;;) {
            auto b = byte();
            if (!b) return false;
            if (*b == 0) return true;
            if (keep) {
                if (keep->size() >= limit) return false;
                keep->push_back(static_cast<char>(*b));
            }
        }
    }

    std::uint32_t crc() const noexcept { return crc_; }

private:
    Reader& in_;
    std::uint32_t crc_ = 0;
};

// The file name stored in the first member header, when the header is whole
// and valid and stores one.
std::optional<std::string> stored_gzip_name(const DetectedArchive& archive) {
    auto source = open_source(archive);
    if (!source) return std::nullopt;
    auto buffered = make_buffered_section(*source, 0, source->length(), kHeaderReadBuffer);
    HeaderBytes in(*buffered);

    std::array<std::uint8_t, kFixedHeaderSize> fixed{};
    if (!in.read(fixed)) return std::nullopt;
    const std::uint8_t flags = fixed[kFlagOffset];
    if (fixed[0] != kGzipId1 || fixed[1] != kGzipId2 || fixed[2] != kGzipMethodDeflate) return std::nullopt;
    if ((flags & kFlagReserved) != 0) return std::nullopt;

    if (flags & kFlagExtra) {
        std::array<std::uint8_t, 2> xlen{};
        if (!in.read(xlen)) return std::nullopt;
        std::size_t left = static_cast<std::size_t>(xlen[0] | (xlen[1] << 8));
        std::array<std::uint8_t, 256> skip{};
        while (left > 0) {
            const std::size_t n = std::min(left, skip.size());
            if (!in.read(std::span<std::uint8_t>(skip.data(), n))) return std::nullopt;
            left -= n;
        }
    }
    std::string name;
    const bool has_name = (flags & kFlagName) != 0;
    if (has_name && !in.zero_terminated(&name, kMaxStoredName)) return std::nullopt;
    if ((flags & kFlagComment) && !in.zero_terminated(nullptr, 0)) return std::nullopt;
    if (flags & kFlagHeaderCrc) {
        const std::uint32_t expected = in.crc() & kCrc16Mask;
        std::array<std::uint8_t, 2> stored{};
        if (!in.read(stored)) return std::nullopt;
        if ((static_cast<std::uint32_t>(stored[0]) | (static_cast<std::uint32_t>(stored[1]) << 8)) != expected)
            return std::nullopt;
    }
    if (!has_name) return std::nullopt;
    return name;
}

// ISO 8859-1: every byte is the code point of the same value.
std::string decode_latin1(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) names_detail::append_utf8(text, b);
    return names_detail::to_nfc(text);
}

// The last safe component of the stored name, or nothing when it is refused.
std::optional<std::string> name_from_header(const DetectedArchive& archive) {
    auto raw = stored_gzip_name(archive);
    if (!raw) return std::nullopt;
    std::string text = platform::is_valid_utf8(*raw) ? decode_name_bytes(*raw, true, NameEncoding::utf8())
                                                      : decode_latin1(*raw);
    auto split = split_safe_entry_path(text);
    if (!split || split->components.empty()) return std::nullopt;
    return std::move(split->components.back());
}

// ---------------------------------------------------------------------------
// Name from the archive path
// ---------------------------------------------------------------------------

// Tested in this order; the first that ends the name (and leaves something
// before it) is cut off.
constexpr std::string_view kStreamSuffixes[] = {".gz", ".bz2", ".xz", ".zst", ".lz4", ".lzma", ".z"};
constexpr std::string_view kNoSuffixEnding = ".out";

std::string name_from_path(const std::filesystem::path& path) {
    std::string name = platform::lossy_utf8(path.filename().native());
    std::string lower = name;
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (std::string_view suffix : kStreamSuffixes) {
        if (lower.size() > suffix.size() && std::string_view(lower).ends_with(suffix))
            return name.substr(0, name.size() - suffix.size());
    }
    return name + std::string(kNoSuffixEnding);
}

}  // namespace

std::string single_stream_entry_name(const DetectedArchive& archive) {
    if (archive.format == ArchiveFormat::Gz) {
        if (auto stored = name_from_header(archive)) return std::move(*stored);
    }
    return name_from_path(archive.path);
}

}  // namespace varmo
