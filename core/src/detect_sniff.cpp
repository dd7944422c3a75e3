// detect_sniff.cpp - format sniffing: signatures, compressed TAR, ISO 9660,
// uncompressed TAR, self-extracting programs and LZMA-alone.
//
// The content decides wherever it can: one 4096-byte head read answers the
// signature tests, one decoded 512-byte block tells tar.gz from gz, five
// bytes at sector 16 find a disc image. The name is consulted only for
// LZMA-alone (which has no signature), when a compressed stream cannot be
// decoded far enough to look at its first block, and for content of zero
// bytes only (an empty TAR archive or zero-filled data). Errors of those
// probes are never reported: they only make that test fail.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string_view>

#include "varmo/detect.h"
#include "formats/stream/stream_branch.h"
#include "formats/tar/tar_reader.h"

namespace varmo {

namespace {

// ---------------------------------------------------------------------------
// Constants of the formats
// ---------------------------------------------------------------------------

constexpr std::size_t kHeadSize = 4096;

constexpr std::uint8_t kZipLocal[] = {0x50, 0x4B, 0x03, 0x04};
constexpr std::uint8_t kZipEnd[] = {0x50, 0x4B, 0x05, 0x06};
constexpr std::uint8_t kZipSpanning[] = {0x50, 0x4B, 0x07, 0x08};
constexpr std::uint8_t kZipPk00[] = {0x50, 0x4B, 0x30, 0x30, 0x50, 0x4B, 0x03, 0x04};
constexpr std::uint8_t k7zSignature[] = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};
constexpr std::uint8_t kRarSignature[] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07};
constexpr std::uint8_t kEggSignature[] = {'E', 'G', 'G', 'A'};
constexpr std::uint8_t kAlzSignature[] = {0x41, 0x4C, 0x5A, 0x01};
constexpr std::uint8_t kCabSignature[] = {'M', 'S', 'C', 'F', 0, 0, 0, 0};
constexpr std::uint8_t kGzipSignature[] = {0x1F, 0x8B};
constexpr std::uint8_t kBzip2Signature[] = {'B', 'Z', 'h'};
constexpr std::size_t kBzip2MinLength = 4;  // "BZh" and the block-size digit
constexpr std::uint8_t kXzSignature[] = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};
constexpr std::uint8_t kZstdSignature[] = {0x28, 0xB5, 0x2F, 0xFD};
constexpr std::uint8_t kLz4Signature[] = {0x04, 0x22, 0x4D, 0x18};
constexpr std::uint8_t kLz4LegacySignature[] = {0x02, 0x21, 0x4C, 0x18};  // `lz4 -l`
constexpr std::uint8_t kMzSignature[] = {'M', 'Z'};

// ISO 9660: the standard identifier of the volume descriptor at sector 16.
// A UDF image without ISO 9660 descriptors starts its volume recognition
// sequence there instead, with the extended area's "BEA01".
constexpr std::uint64_t kIsoIdentifierOffset = 32769;
constexpr std::uint8_t kIsoIdentifier[] = {'C', 'D', '0', '0', '1'};
constexpr std::uint8_t kUdfRecognitionStart[] = {'B', 'E', 'A', '0', '1'};

// TAR header: "ustar" magic and the checksum field.
constexpr std::size_t kTarChecksumOffset = 148;
constexpr std::size_t kTarChecksumLength = 8;
constexpr std::size_t kTarMagicOffset = 257;
constexpr std::uint8_t kUstarMagic[] = {'u', 's', 't', 'a', 'r'};

// An empty TAR archive is only its end blocks: at least two zero blocks.
// Zero bytes alone cannot tell it from any zero-filled data, so the name
// decides, and at most this much is read to see that nothing else follows.
constexpr std::size_t kTarEndBlocksMin = 2 * kTarBlockSize;
constexpr std::uint64_t kEmptyTarReadLimit = 1048576;
constexpr std::size_t kEmptyTarReadPiece = 16 * kTarBlockSize;

// LZMA-alone: 13-byte header; the largest valid properties byte.
constexpr std::size_t kLzmaHeaderLength = 13;
constexpr std::uint8_t kLzmaMaxPropsByte = 0xE0;

// The program scan of self-extracting archives.
constexpr std::size_t kScanWindow = 1048576;
constexpr std::uint64_t kScanLimit = 64ull * 1024 * 1024;
constexpr std::uint64_t kScanSkip = 1024;         // stub bytes never tested
constexpr std::size_t kScanMinRemaining = 8;      // bytes a tested position needs
constexpr std::size_t kScanOverlap = 7;           // window overlap
constexpr std::uint64_t kZipTailLength = 66000;   // end record and longest comment

template <std::size_t N>
bool starts_with(std::span<const std::uint8_t> bytes, const std::uint8_t (&sig)[N]) {
    return bytes.size() >= N && std::memcmp(bytes.data(), sig, N) == 0;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Fills `buf` from `offset` with repeated positioned reads until it is full
// or the source ends; returns the count.
IoResult<std::size_t> fill_at(const SourceReader& src, std::uint64_t offset, std::span<std::uint8_t> buf) {
    std::size_t got = 0;
    while (got < buf.size()) {
        auto n = src.read_at(offset + got, buf.subspan(got));
        if (!n) return std::move(n).error();
        if (*n == 0) break;
        got += *n;
    }
    return got;
}

bool looks_like_tar(std::span<const std::uint8_t> block) {
    if (block.size() < kTarBlockSize) return false;
    auto magic = block.subspan(kTarMagicOffset, sizeof kUstarMagic);
    if (std::equal(magic.begin(), magic.end(), std::begin(kUstarMagic))) return true;
    return is_tar_header(block.first<kTarBlockSize>());
}

bool all_zero(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// Whether bytes that began with `first` zero bytes (`next` reading on from
// there) are nothing but TAR end blocks: zeros in whole blocks, at least two
// of them, up to the end or to the read limit. A read error says no.
template <typename ReadNext>
bool only_end_blocks(std::uint64_t first, ReadNext&& next) {
    std::array<std::uint8_t, kEmptyTarReadPiece> buf{};
    std::uint64_t total = first;
    while (total < kEmptyTarReadLimit) {
        const IoResult<std::size_t> n = next(std::span<std::uint8_t>(buf));
        if (!n) return false;
        if (*n == 0) return total >= kTarEndBlocksMin && total % kTarBlockSize == 0;
        if (!all_zero(std::span<const std::uint8_t>(buf.data(), *n))) return false;
        total += *n;
    }
    return true;
}

bool name_says_tar(std::string_view name) {
    return name.find(".tar.") != std::string_view::npos || ends_with(name, ".tgz") || ends_with(name, ".tbz") ||
           ends_with(name, ".tbz2") || ends_with(name, ".txz") || ends_with(name, ".tzst") ||
           ends_with(name, ".tlz4");
}

// tar.gz or gz: decode the first block of the stream. A stream of zeros is
// an emptied TAR archive when its name says so and it holds end blocks only.
SniffedFormat compressed_tar_test(const SourceReader& source, ArchiveFormat stream_kind, std::string_view name) {
    const ArchiveFormat tar_kind = tar_of_stream(stream_kind).value_or(stream_kind);
    const bool tar_name = name_says_tar(name);
    // A fresh view from offset 0 leaves the caller's source untouched.
    auto decoder = open_stream_decoder(stream_kind, source.subview(0, source.length()));
    if (!decoder) return {tar_name ? tar_kind : stream_kind, 0};
    std::array<std::uint8_t, kTarBlockSize> block{};
    std::size_t got = 0;
    while (got < block.size()) {
        auto n = (*decoder)->read(std::span<std::uint8_t>(block).subspan(got));
        if (!n) return {tar_name ? tar_kind : stream_kind, 0};
        if (*n == 0) break;
        got += *n;
    }
    if (got < block.size()) return {stream_kind, 0};
    if (looks_like_tar(block)) return {tar_kind, 0};
    if (tar_name && all_zero(block) &&
        only_end_blocks(got, [&](std::span<std::uint8_t> buf) { return (*decoder)->read(buf); }))
        return {tar_kind, 0};
    return {stream_kind, 0};
}

// A plain file of zeros named ".tar": an archive whose entries were all
// deleted, as TAR writers leave it.
bool is_empty_plain_tar(const SourceReader& source, std::span<const std::uint8_t> head, std::string_view name) {
    if (!ends_with(name, ".tar") || head.size() < kTarEndBlocksMin || !all_zero(head)) return false;
    std::uint64_t at = head.size();
    return only_end_blocks(at, [&](std::span<std::uint8_t> buf) -> IoResult<std::size_t> {
        auto n = fill_at(source, at, buf);
        if (n) at += *n;
        return n;
    });
}

}  // namespace

static bool is_unicode_white_space(unsigned char c) {
    // White_Space among U+0000..U+00FF: TAB..CR, SPACE, NEL, NO-BREAK SPACE.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0;
}

// ---------------------------------------------------------------------------
// is_tar_header
// ---------------------------------------------------------------------------

bool is_tar_header(std::span<const std::uint8_t, kTarBlockSize> block) {
    if (block[0] == 0) return false;
    // What the TAR reader takes (old writers pad the field with leading
    // spaces) is TAR here too.
    if (tar_checksum_matches(block)) return true;
    // The field up to its first NUL or space, trimmed of white space.
    std::size_t end = 0;
    while (end < kTarChecksumLength && block[kTarChecksumOffset + end] != 0x00 &&
           block[kTarChecksumOffset + end] != 0x20)
        ++end;
    std::size_t begin = 0;
    while (begin < end && is_unicode_white_space(block[kTarChecksumOffset + begin])) ++begin;
    while (end > begin && is_unicode_white_space(block[kTarChecksumOffset + end - 1])) --end;
    if (begin < end && block[kTarChecksumOffset + begin] == '+') ++begin;
    if (begin == end) return false;
    std::uint64_t stored = 0;
    for (std::size_t i = begin; i < end; ++i) {
        std::uint8_t c = block[kTarChecksumOffset + i];
        if (c < '0' || c > '7') return false;
        stored = stored * 8 + (c - '0');
        if (stored > UINT32_MAX) return false;
    }
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < kTarBlockSize; ++i) {
        bool in_field = i >= kTarChecksumOffset && i < kTarChecksumOffset + kTarChecksumLength;
        sum += in_field ? 0x20 : block[i];
    }
    return stored == sum;
}

// ---------------------------------------------------------------------------
// find_embedded_archive
// ---------------------------------------------------------------------------

Result<std::optional<SniffedFormat>> find_embedded_archive(const SourceReader& source) {
    const std::uint64_t length = source.length();
    const std::uint64_t scan_end = std::min(length, kScanLimit);
    // Only what is read is filled: most inputs are far smaller than the
    // window, and zeroing a whole window for each would cost more than the scan.
    const auto window_size = static_cast<std::size_t>(std::min<std::uint64_t>(scan_end, kScanWindow));
    const std::unique_ptr<std::uint8_t[]> storage(new std::uint8_t[window_size]);
    const std::span<std::uint8_t> window(storage.get(), window_size);
    std::uint64_t start = 0;
    while (start < scan_end) {
        auto got = fill_at(source, start, window);
        if (!got) return ArchiveError::io(std::move(got).error());
        if (*got < kScanMinRemaining) break;
        for (std::size_t p = 0; p + kScanMinRemaining <= *got; ++p) {
            if (start + p < kScanSkip) continue;
            std::span<const std::uint8_t> at(storage.get() + p, *got - p);
            if (starts_with(at, k7zSignature)) return std::optional<SniffedFormat>({ArchiveFormat::SevenZip, start + p});
            if (starts_with(at, kRarSignature)) return std::optional<SniffedFormat>({ArchiveFormat::Rar, start + p});
        }
        // Overlap so a signature across the boundary is seen whole once.
        start += *got - kScanOverlap;
    }

    if (length == 0) return std::optional<SniffedFormat>{};
    const std::uint64_t tail_len = std::min(length, kZipTailLength);
    VARMO_TRY_ASSIGN(auto tail, source.read_exact_at(length - tail_len, tail_len));
    if (length >= sizeof kZipEnd &&
        std::search(tail.begin(), tail.end(), std::begin(kZipEnd), std::end(kZipEnd)) != tail.end())
        return std::optional<SniffedFormat>({ArchiveFormat::Zip, 0});
    return std::optional<SniffedFormat>{};
}

// ---------------------------------------------------------------------------
// A ZIP behind leading bytes that are not a program (a shell-script
// self-extractor, a prepended header)
// ---------------------------------------------------------------------------

namespace {

// The end record: 22 bytes and a comment of at most 65535.
constexpr std::uint64_t kZipEndSize = 22;
constexpr std::uint64_t kZipEndSearch = kZipEndSize + 65535;
constexpr std::size_t kZipEndDirSize = 12;
constexpr std::size_t kZipEndCommentLength = 20;
constexpr std::uint8_t kZipCentral[] = {'P', 'K', 1, 2};
constexpr std::uint8_t kZip64Locator[] = {'P', 'K', 6, 7};
constexpr std::uint64_t kZip64LocatorSize = 20;

std::uint32_t le32_at(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// Whether an end record in the file's tail points at a central directory
// that is really there: its first header where the directory size says the
// directory begins (so offsets shifted by the leading bytes still match), or
// a Zip64 locator right before the record.
bool has_checked_zip_directory(const SourceReader& source) {
    const std::uint64_t length = source.length();
    if (length < kZipEndSize) return false;
    const std::uint64_t tail_len = std::min(length, kZipEndSearch);
    const std::uint64_t tail_start = length - tail_len;
    std::vector<std::uint8_t> tail(static_cast<std::size_t>(tail_len));
    auto got = fill_at(source, tail_start, tail);
    if (!got || *got != tail.size()) return false;
    for (std::size_t p = tail.size() - kZipEndSize + 1; p-- > 0;) {
        const std::span<const std::uint8_t> at(tail.data() + p, tail.size() - p);
        if (!starts_with(at, kZipEnd)) continue;
        // The comment must fit in the file.
        if (p + kZipEndSize + (at[kZipEndCommentLength] | at[kZipEndCommentLength + 1] << 8) > tail.size()) continue;
        const std::uint64_t end_pos = tail_start + p;
        if (end_pos >= kZip64LocatorSize) {
            std::array<std::uint8_t, sizeof kZip64Locator> loc{};
            auto n = fill_at(source, end_pos - kZip64LocatorSize, loc);
            if (n && *n == loc.size() && std::equal(loc.begin(), loc.end(), std::begin(kZip64Locator))) return true;
        }
        const std::uint64_t dir_size = le32_at(at, kZipEndDirSize);
        if (dir_size == 0 || dir_size > end_pos) continue;
        std::array<std::uint8_t, sizeof kZipCentral> head{};
        auto n = fill_at(source, end_pos - dir_size, head);
        if (n && *n == head.size() && std::equal(head.begin(), head.end(), std::begin(kZipCentral))) return true;
    }
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// sniff_format
// ---------------------------------------------------------------------------

Result<SniffedFormat> sniff_format(const SourceReader& source, std::string_view name) {
    std::array<std::uint8_t, kHeadSize> head_buf{};
    auto n = fill_at(source, 0, head_buf);
    if (!n) return ArchiveError::io(std::move(n).error());
    const std::span<const std::uint8_t> head(head_buf.data(), *n);

    // 1. Signatures at offset 0.
    if (starts_with(head, kZipLocal) || starts_with(head, kZipEnd) || starts_with(head, kZipSpanning) ||
        starts_with(head, kZipPk00))
        return SniffedFormat{ArchiveFormat::Zip, 0};
    if (starts_with(head, k7zSignature)) return SniffedFormat{ArchiveFormat::SevenZip, 0};
    if (starts_with(head, kRarSignature)) return SniffedFormat{ArchiveFormat::Rar, 0};
    if (starts_with(head, kEggSignature)) return SniffedFormat{ArchiveFormat::Egg, 0};
    if (starts_with(head, kAlzSignature)) return SniffedFormat{ArchiveFormat::Alz, 0};
    if (starts_with(head, kCabSignature)) return SniffedFormat{ArchiveFormat::Cab, 0};
    if (starts_with(head, kGzipSignature)) return compressed_tar_test(source, ArchiveFormat::Gz, name);
    if (head.size() >= kBzip2MinLength && starts_with(head, kBzip2Signature) && head[3] >= '1' && head[3] <= '9')
        return compressed_tar_test(source, ArchiveFormat::Bz2, name);
    if (starts_with(head, kXzSignature)) return compressed_tar_test(source, ArchiveFormat::Xz, name);
    if (starts_with(head, kZstdSignature)) return compressed_tar_test(source, ArchiveFormat::Zst, name);
    if (starts_with(head, kLz4Signature) || starts_with(head, kLz4LegacySignature))
        return compressed_tar_test(source, ArchiveFormat::Lz4, name);

    // 2. ISO 9660; a failed probe only fails this test.
    if (source.length() > kIsoIdentifierOffset + sizeof kIsoIdentifier) {
        std::array<std::uint8_t, sizeof kIsoIdentifier> id{};
        auto got = fill_at(source, kIsoIdentifierOffset, id);
        if (got && *got == id.size() &&
            (std::equal(id.begin(), id.end(), std::begin(kIsoIdentifier)) ||
             std::equal(id.begin(), id.end(), std::begin(kUdfRecognitionStart))))
            return SniffedFormat{ArchiveFormat::Iso, 0};
    }

    // 3. Uncompressed TAR, an empty one included.
    if (looks_like_tar(head) || is_empty_plain_tar(source, head, name)) return SniffedFormat{ArchiveFormat::Tar, 0};

    // 4. An archive behind a program stub.
    if (starts_with(head, kMzSignature)) {
        VARMO_TRY_ASSIGN(auto found, find_embedded_archive(source));
        if (found) return *found;
    }

    // 5. LZMA-alone has no signature: the name and a plausible header decide.
    if (ends_with(name, ".lzma") && head.size() >= kLzmaHeaderLength &&
        head[0] <= kLzmaMaxPropsByte)
        return SniffedFormat{ArchiveFormat::Lzma, 0};

    // 6. A ZIP whose directory checks out, whatever bytes come before it;
    // the directory reader finds the prefix as it does behind a program.
    if (has_checked_zip_directory(source)) return SniffedFormat{ArchiveFormat::Zip, 0};

    return ArchiveError::unsupported_format();
}

}  // namespace varmo
