// catalog_tar.cpp - the catalog of a TAR-family archive (tar, tar.gz,
// tar.bz2, tar.xz, tar.zst, tar.lz4).
//
// The entries are walked in stream order; a walk that fails part way keeps
// what it read and reports the damage as the catalog's one warning, because
// a cut download still shows the user everything before the cut.
#include "catalog_detail.h"
#include "formats/tar/tar_branch.h"
#include "formats/tar/tar_walk.h"
#include "formats/tar/tar_names.h"
#include "formats/tar/tar_reader.h"

namespace varmo {
namespace {

constexpr std::string_view kLinkMethod = "Link";

// The method text of the entries that are not links: the format's name.
std::string_view tar_method_text(ArchiveFormat format) noexcept {
    switch (format) {
        case ArchiveFormat::TarGz: return "TAR.GZ";
        case ArchiveFormat::TarBz2: return "TAR.BZ2";
        case ArchiveFormat::TarXz: return "TAR.XZ";
        case ArchiveFormat::TarZst: return "TAR.ZST";
        case ArchiveFormat::TarLz4: return "TAR.LZ4";
        default: return "TAR";
    }
}

}  // namespace

Result<void> build_tar_catalog(const DetectedArchive& archive, const OpenOptions& options,
                                               ArchiveCatalog& catalog) {
    VARMO_TRY_ASSIGN(TarReader reader, tar::open_tar_walk(archive));
    TarNameContext names(archive, options.encoding);
    const std::string_view method = tar_method_text(archive.format);

    // Every entry the reader returns takes a number, listed or not.
    std::uint64_t count = 0;
    // Damage of an entry (a file continued from another volume, a folder
    // that declares data) lies inside an archive that may end whole; a walk
    // that fails does not reach the end.
    catalog.ends_whole = true;
    for (;;) {
        auto next = reader.next_entry();
        if (!next) {
            catalog.warnings.push_back(ArchiveError::from_io(std::move(next).error()).message());
            catalog.truncated = true;
            catalog.ends_whole = false;
            break;
        }
        if (!*next) break;
        const TarEntry& e = **next;
        const std::uint64_t index = count++;
        if (e.type == tar_type::kGnuVolumeLabel && !catalog.comment) {
            // The label GNU tar gives an archive (tar -V) is the archive's,
            // not a file's: its comment, as the first volume names it.
            const NameEncoding encoding = tar_name_encoding(names, e.path, e.path_is_utf8);
            catalog.comment = decode_name_bytes_as_stored(e.path, encoding.is_utf8(), encoding);
        }
        if (tar::is_metadata_entry(e)) continue;

        CatalogEntry entry;
        entry.index = index;
        entry.path = decode_tar_entry_name(names, e.path, e.path_is_utf8, &entry.name_undecodable);
        for (auto damage : {tar::folder_data_damage(e, entry.path), tar::continuation_damage(e, entry.path)}) {
            if (!damage) continue;
            catalog.warnings.push_back(damage->message());
            catalog.truncated = true;
        }
        entry.modified = e.mtime;
        entry.is_dir = e.is_directory();
        // A dumpdir's data is the listing of its folder, not file content.
        entry.size = e.is_dumpdir() ? 0 : e.size;
        entry.method = std::string(e.is_link() ? kLinkMethod : method);
        catalog.entries.push_back(std::move(entry));
    }
    catalog.encoding = tar_names_report(names);
    catalog.solid = archive.format != ArchiveFormat::Tar;
    return {};
}

}  // namespace varmo
