// catalog.cpp - list_archive and build_catalog: the shared fields and the
// dispatch by format.
//
// Each format's builder lives in a catalog_<format>.cpp of its own. The
// formats whose readers are not part of varmo_core yet are answered in one
// place below, with an error that names the format, so that a listing is
// never faked; each reader, when it lands, takes its format out of that
// place.
#include "varmo/catalog.h"

#include <limits>
#include <system_error>

#include "catalog_formats.h"
#include "varmo/detect.h"

namespace varmo {

using namespace catalog_detail;

namespace {

// ---------------------------------------------------------------------------
// Formats without a reader yet. The 7z, CAB, disc-image, RAR, ALZ and EGG
// readers replace these cases with their own builders.
// ---------------------------------------------------------------------------

ArchiveError reader_not_available(ArchiveFormat format) {
    return ArchiveError::unsupported_method(
        std::string(format_key(format)) + " archives cannot be listed yet (no reader for this format)");
}

}  // namespace

// Sizes come from hostile headers: a sum that would wrap stays at the maximum.
std::uint64_t catalog_detail::saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The sum of the sizes of the volume files the file system reports; a volume
// whose size cannot be read adds nothing.
std::uint64_t catalog_detail::volume_files_size(const std::vector<std::filesystem::path>& volumes) {
    std::uint64_t total = 0;
    for (const auto& volume : volumes) {
        std::error_code ec;
        const std::uintmax_t size = std::filesystem::file_size(volume, ec);
        if (!ec) total = saturating_add(total, size);
    }
    return total;
}

Result<ArchiveCatalog> build_catalog(const DetectedArchive& archive, const OpenOptions& options) {
    ArchiveCatalog catalog;
    catalog.path = archive.path;
    catalog.volumes = archive.volumes;
    catalog.format = archive.format;

    switch (archive.format) {
        case ArchiveFormat::Zip:
            VARMO_TRY(build_zip_catalog(archive, options, catalog));
            break;
        case ArchiveFormat::Tar:
        case ArchiveFormat::TarGz:
        case ArchiveFormat::TarBz2:
        case ArchiveFormat::TarXz:
        case ArchiveFormat::TarZst:
        case ArchiveFormat::TarLz4:
            VARMO_TRY(build_tar_catalog(archive, options, catalog));
            break;
        case ArchiveFormat::Gz:
        case ArchiveFormat::Bz2:
        case ArchiveFormat::Xz:
        case ArchiveFormat::Zst:
        case ArchiveFormat::Lz4:
        case ArchiveFormat::Lzma:
            VARMO_TRY(build_single_stream_catalog(archive, catalog));
            break;
        // Readers not built yet: see reader_not_available.
        case ArchiveFormat::SevenZip:
        case ArchiveFormat::Rar:
        case ArchiveFormat::Egg:
        case ArchiveFormat::Alz:
        case ArchiveFormat::Cab:
        case ArchiveFormat::Iso:
            return reader_not_available(archive.format);
        default:
            return ArchiveError::unsupported_format();
    }

    for (const CatalogEntry& entry : catalog.entries) catalog.total_size = saturating_add(catalog.total_size, entry.size);
    catalog.archive_size = volume_files_size(archive.volumes);
    return catalog;
}

Result<ArchiveCatalog> list_archive(const std::filesystem::path& path, const OpenOptions& options) {
    VARMO_TRY_ASSIGN(DetectedArchive archive, detect_archive(path));
    return build_catalog(archive, options);
}

}  // namespace varmo
