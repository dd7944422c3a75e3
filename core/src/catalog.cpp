// catalog.cpp - list_archive and build_catalog: the shared fields, and the
// entries from the builder in the format's row of the handler table (each
// format's builder lives in its folder under formats/). A format without a
// reader is answered with an error that names it, so a listing is never
// faked.
#include "varmo/catalog.h"

#include <limits>
#include <new>
#include <system_error>

#include "catalog_detail.h"
#include "formats/format.h"
#include "varmo/detect.h"

namespace varmo {

using namespace catalog_detail;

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

    const FormatHandler& handler = format_handler(archive.format);
    if (!handler.build_catalog) return cannot_list_yet(archive.format);
    VARMO_TRY(check_volume_set(archive));
    // A reader that runs out of memory says so; nothing thrown leaves the
    // library.
    try {
        VARMO_TRY(handler.build_catalog(archive, options, catalog));
    } catch (const std::bad_alloc&) {
        return ArchiveError::out_of_memory();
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
