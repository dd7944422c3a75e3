// catalog_single_stream.cpp - the catalog of a gz, bz2, xz, zst, lz4 or lzma
// file: exactly one entry, the decompressed stream.
//
// Nothing is decompressed to list it: the size is the gzip trailer's size
// field for gz (the only one of these formats that stores it in a fixed
// place) and 0 for the others. The one exception is a gz file whose last
// four bytes are zeros: zero padding after the stream (as tape and block
// devices leave it) hides the trailer, so the stream is decoded to find it.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <vector>

#include "catalog_detail.h"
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

// The size of a gz file, zero padding or not. A size field of 0 belongs to
// an empty stream (or one of a multiple of 4 GiB), so a 0 read from the
// file's last bytes may as well be padding: then the stream is decoded
// (the decoder passes the padding over), and its length modulo 2^32 is the
// size when it is the size field just before the zeros. It is not when
// the stream has several members (the listed size is the last member's
// field, which decoding the whole does not single out), nor when the
// stream cannot be decoded (testing says why): the size stays 0, not known.
std::uint32_t gzip_size(const DetectedArchive& archive) {
    const std::uint32_t hint = archive.gzip_size_hint();
    if (archive.format != ArchiveFormat::Gz || hint != 0) return hint;
    auto source = open_source(archive);
    if (!source) return 0;
    // The last nonzero byte ends the trailer's size field or lies before
    // it (a size below 2^24 ends in zeros): the field ends within 4 bytes
    // after it, or it is 0.
    constexpr std::uint64_t kWindow = std::uint64_t{1} << 20;
    const std::uint64_t length = source->length();
    const std::uint64_t from = length - std::min(length, kWindow);
    auto tail = source->read_exact_at(from, length - from);
    if (!tail) return 0;
    const auto nonzero = std::find_if(tail->rbegin(), tail->rend(), [](std::uint8_t b) { return b != 0; });
    if (nonzero == tail->rend()) return 0;
    const std::size_t last = static_cast<std::size_t>(tail->rend() - nonzero) - 1;
    std::vector<std::uint32_t> fields{0};
    for (std::size_t end = last + 1; end <= last + 4 && end <= tail->size(); ++end) {
        if (end < 4) continue;
        const std::uint8_t* f = tail->data() + end - 4;
        fields.push_back(static_cast<std::uint32_t>(f[0]) | static_cast<std::uint32_t>(f[1]) << 8 |
                         static_cast<std::uint32_t>(f[2]) << 16 | static_cast<std::uint32_t>(f[3]) << 24);
    }

    auto decoder = open_stream_decoder(ArchiveFormat::Gz, std::move(*source));
    if (!decoder) return 0;
    std::vector<std::uint8_t> buffer(65536);
    std::uint64_t size = 0;
    for (;;) {
        auto n = (*decoder)->read(buffer);
        if (!n) return 0;
        if (*n == 0) break;
        size += *n;
    }
    const auto field = static_cast<std::uint32_t>(size);
    return std::find(fields.begin(), fields.end(), field) != fields.end() ? field : 0;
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
