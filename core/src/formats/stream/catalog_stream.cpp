// catalog_single_stream.cpp - the catalog of a gz, bz2, xz, zst, lz4 or lzma
// file: exactly one entry, the decompressed stream.
//
// Nothing is decompressed to list it: the size is the gzip trailer's size
// field for gz (the only one of these formats that stores it in a fixed
// place) and 0 for the others. The one exception is a gz file that ends in
// zero bytes that may be padding after the stream (as tape and block
// devices leave it), moving the trailer: a small stream is decoded then to
// measure it.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <vector>

#include "catalog_detail.h"
#include "formats/byte_view.h"
#include "formats/stream/stream_branch.h"

namespace varmo {
namespace {

std::string_view stream_method_text(ArchiveFormat format) noexcept {
    switch (format) {
        case ArchiveFormat::Gz: return "GZ";
        case ArchiveFormat::Bz2: return "BZ2";
        case ArchiveFormat::Xz: return "XZ";
        case ArchiveFormat::Zst: return "ZST";
        case ArchiveFormat::Lz4: return "LZ4";
        default: return "LZMA";
    }
}

Result<void> file_system_error(const std::error_code& ec) {
    return ArchiveError::io(IoError::from_errno(ec.value()));
}

// The size of a gz file, zero padding or not. Its size field is its last
// four bytes, but tape and block devices leave zero padding after a file,
// which moves the field away from the end; and a field below 2^24 ends in
// zero bytes of its own. So a file that ends in a zero byte may hold its
// field at the end or up to three bytes before, or further before long
// padding. Deflate gives at most kMaxDeflateRatio bytes a byte, which rules
// some out by the file's length; where more than one is left, the stream
// is decoded to measure it (every member of it), as far as kMaxMeasured
// bytes. A longer stream has no size listed (0) rather than a wrong one.
// One that cannot be decoded (testing says why) was damaged, not padded,
// as a rule: its size field is listed, as the trailer holds it.
std::uint32_t gzip_size(const DetectedArchive& archive) {
    const std::uint32_t hint = archive.gzip_size_hint();
    if (archive.format != ArchiveFormat::Gz || (hint >> 24) != 0) return hint;
    auto source = open_source(archive);
    if (!source) return 0;
    constexpr std::size_t kField = 4;
    constexpr std::uint64_t kMaxDeflateRatio = 1032;
    const std::uint64_t length = source->length();
    const std::uint64_t from = length - std::min<std::uint64_t>(length, 2 * kField);
    auto tail = source->read_exact_at(from, length - from);
    if (!tail) return 0;
    const auto nonzero = std::find_if(tail->rbegin(), tail->rend(), [](std::uint8_t b) { return b != 0; });
    const std::size_t zeros = static_cast<std::size_t>(nonzero - tail->rbegin());
    if (zeros < kField) {
        // The fields that end at the last nonzero byte or after it.
        const bool any_size = length > (std::uint64_t{1} << 32) / kMaxDeflateRatio;
        std::vector<std::uint32_t> fields;
        for (std::size_t end = tail->size() - zeros; end <= tail->size(); ++end) {
            if (end < kField) continue;
            const std::uint32_t field = ByteView(std::span<const std::uint8_t>(*tail)).u32(end - kField);
            if (any_size || field <= length * kMaxDeflateRatio) fields.push_back(field);
        }
        if (fields.size() == 1) return fields.front();
    }

    auto decoder = open_stream_decoder(ArchiveFormat::Gz, std::move(*source));
    if (!decoder) return hint;
    constexpr std::uint64_t kMaxMeasured = std::uint64_t{256} << 20;
    std::vector<std::uint8_t> buffer(65536);
    std::uint64_t size = 0;
    for (;;) {
        auto n = (*decoder)->read(buffer);
        if (!n) return hint;
        if (*n == 0) break;
        size += *n;
        if (size > kMaxMeasured) return 0;
    }
    return static_cast<std::uint32_t>(size);
}

}  // namespace

Result<void> build_single_stream_catalog(const DetectedArchive& archive, ArchiveCatalog& catalog) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::file_time_type written = fs::last_write_time(archive.path, ec);
    if (ec) return file_system_error(ec);
    const std::uintmax_t file_size = fs::file_size(archive.path, ec);
    if (ec) return file_system_error(ec);

    CatalogEntry entry;
    entry.index = 0;
    entry.path = single_stream_entry_name(archive);
    entry.method = std::string(stream_method_text(archive.format));
    // duration_cast truncates, so times before 1970 round towards zero too.
    entry.modified = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::file_clock::to_sys(written).time_since_epoch())
                         .count();
    entry.size = gzip_size(archive);
    // A split file's stream spans all its volumes, not only the first.
    entry.packed = archive.volumes.size() > 1 ? catalog_detail::volume_files_size(archive.volumes) : file_size;
    catalog.entries.push_back(std::move(entry));
    return {};
}

}  // namespace varmo
