// catalog_single_stream.cpp - the catalog of a gz, bz2, xz, zst, lz4 or lzma
// file: exactly one entry, the decompressed stream.
//
// Nothing is decompressed to list it: the size is the gzip trailer's size
// field for gz (the only one of these formats that stores it in a fixed
// place) and 0 for the others.
#include <chrono>
#include <filesystem>
#include <system_error>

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
    entry.size = archive.gzip_size_hint();
    // A split file's stream spans all its volumes, not only the first.
    entry.packed = archive.volumes.size() > 1 ? catalog_detail::volume_files_size(archive.volumes) : file_size;
    catalog.entries.push_back(std::move(entry));
    return {};
}

}  // namespace varmo
