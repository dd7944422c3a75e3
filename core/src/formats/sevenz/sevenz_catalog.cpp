// sevenz_catalog.cpp - listing a 7z archive.
#include <string>

#include "formats/sevenz/sevenz_archive.h"
#include "formats/sevenz/sevenz_branch.h"

namespace varmo {

namespace {
// The method shown for a link, as for the other formats.
constexpr std::string_view kLinkMethod = "Link";
}  // namespace

Result<void> build_sevenz_catalog(const DetectedArchive& archive, const OpenOptions& options,
                                  ArchiveCatalog& catalog) {
    VARMO_TRY_ASSIGN(SevenZArchive opened, open_7z(archive, options));
    const sevenz::ArchiveRecord& rec = opened.record;
    std::vector<std::string> methods;
    methods.reserve(rec.folders.size());
    for (const sevenz::Folder& f : rec.folders) methods.push_back(sevenz::folder_method_text(f));
    catalog.entries.reserve(rec.entries.size());

    for (std::size_t i = 0; i < rec.entries.size(); ++i) {
        const sevenz::Entry& e = rec.entries[i];
        if (e.is_anti) continue;  // deletion markers are not entries; the numbering keeps them
        CatalogEntry c;
        c.index = i;
        c.path = normalize_7z_name(e.name);
        c.modified = sevenz_unix_time(e);
        c.crc = e.crc;
        c.size = e.size;
        c.packed = e.packed;
        c.is_dir = e.is_dir;
        if (e.folder) {
            c.method = e.is_link ? std::string(kLinkMethod) : methods[*e.folder];
            c.encrypted = rec.folders[*e.folder].has_aes();
        } else if (e.is_link) {
            c.method = kLinkMethod;
        }
        catalog.encrypted = catalog.encrypted || c.encrypted;
        catalog.entries.push_back(std::move(c));
    }
    catalog.header_encrypted = rec.header_encrypted;
    catalog.encrypted = catalog.encrypted || rec.header_encrypted;
    catalog.solid = rec.solid();
    return {};
}

unsigned sevenz_threads_per_block(unsigned threads, std::size_t blocks) {
    const std::size_t b = std::max<std::size_t>(blocks, 1);
    if (b < threads) return std::max<unsigned>(1, static_cast<unsigned>(threads / b));
    return 1;
}

}  // namespace varmo
