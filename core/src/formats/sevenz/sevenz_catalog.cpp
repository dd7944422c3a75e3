// sevenz_catalog.cpp - listing a 7z archive.
#include <optional>
#include <string>
#include <vector>

#include "formats/sevenz/sevenz_archive.h"
#include "formats/sevenz/sevenz_branch.h"

namespace varmo {

namespace {

// The method shown for a link, as for the other formats.
constexpr std::string_view kLinkMethod = "Link";

// Maps the header's entries into the catalog as they are read.
class CatalogSink final : public sevenz::EntrySink {
public:
    explicit CatalogSink(ArchiveCatalog& catalog) : catalog_(catalog) {}

    void expect(std::size_t count) override { catalog_.entries.reserve(count); }

    void add(const sevenz::ArchiveRecord& rec, std::size_t i, const sevenz::Entry& e) override {
        if (e.is_anti) return;  // deletion markers are not entries; the numbering keeps them
        CatalogEntry& c = entry_;
        c.index = i;
        c.path = normalize_7z_name(e.name);
        c.name_undecodable = e.name_undecodable;
        c.modified = sevenz_unix_time(e);
        c.crc = e.crc();
        c.size = e.size;
        c.packed = rec.entry_packed_size(i, e);
        c.is_dir = e.is_dir;
        c.encrypted = false;
        c.method.clear();
        if (const auto f = e.folder()) {
            c.method = e.is_link ? std::string(kLinkMethod) : method_of(rec, *f);
            c.encrypted = rec.folders[*f].has_aes();
        } else if (e.is_link) {
            c.method = kLinkMethod;
        }
        catalog_.encrypted = catalog_.encrypted || c.encrypted;
        catalog_.entries.push_back(c);
    }

private:
    const std::string& method_of(const sevenz::ArchiveRecord& rec, std::size_t folder) {
        if (methods_.size() < rec.folders.size()) methods_.resize(rec.folders.size());
        if (!methods_[folder]) methods_[folder] = sevenz::folder_method_text(rec.folders[folder]);
        return *methods_[folder];
    }

    ArchiveCatalog& catalog_;
    CatalogEntry entry_;  // reused, so that its method text keeps its room
    std::vector<std::optional<std::string>> methods_;  // per folder, made when first needed
};

}  // namespace

Result<void> build_sevenz_catalog(const DetectedArchive& archive, const OpenOptions& options,
                                  ArchiveCatalog& catalog) {
    // The entries go straight from the header into the catalog: the reader
    // keeps no records of its own for a listing.
    CatalogSink sink(catalog);
    VARMO_TRY_ASSIGN(SevenZArchive opened, open_7z(archive, options, &sink));
    const sevenz::ArchiveRecord& rec = opened.record;
    catalog.header_encrypted = rec.header_encrypted;
    catalog.encrypted = catalog.encrypted || rec.header_encrypted;
    catalog.solid = rec.solid();
    for (const std::string& damage : rec.damage) {
        catalog.warnings.push_back(ArchiveError::corrupt(damage).message());
        catalog.truncated = true;
    }
    return {};
}

unsigned sevenz_threads_per_block(unsigned threads, std::size_t blocks) {
    const std::size_t b = std::max<std::size_t>(blocks, 1);
    if (b < threads) return std::max<unsigned>(1, static_cast<unsigned>(threads / b));
    return 1;
}

}  // namespace varmo
