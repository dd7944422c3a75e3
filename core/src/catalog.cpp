// catalog.cpp - list_archive and build_catalog: the shared fields, and the
// entries from the builder in the format's row of the handler table (each
// format's builder lives in its folder under formats/). A format without a
// reader is answered with an error that names it, so a listing is never
// faked.
#include "varmo/catalog.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <new>
#include <system_error>

#include "catalog_detail.h"
#include "formats/format.h"
#include "names/undecodable_names.h"
#include "varmo/detect.h"

namespace varmo {

using namespace catalog_detail;

// ---------------------------------------------------------------------------
// CatalogEntries
// ---------------------------------------------------------------------------

CatalogEntries::CatalogEntries(std::initializer_list<CatalogEntry> entries) {
    reserve(entries.size());
    for (const CatalogEntry& e : entries) push_back(e);
}

CatalogEntries::CatalogEntries(const std::vector<CatalogEntry>& entries) {
    reserve(entries.size());
    for (const CatalogEntry& e : entries) push_back(e);
}

CatalogEntries& CatalogEntries::operator=(const std::vector<CatalogEntry>& entries) {
    *this = CatalogEntries(entries);
    return *this;
}

CatalogEntries& CatalogEntries::operator=(std::initializer_list<CatalogEntry> entries) {
    *this = CatalogEntries(entries);
    return *this;
}

const CatalogEntry CatalogEntries::operator[](std::size_t i) const {
    const Row& r = rows_[i];
    CatalogEntry e;
    if (r.flags & kHasModified) e.modified = r.modified;
    e.path.assign(paths_, static_cast<std::size_t>(r.path_offset), r.path_size);
    e.method = methods_[r.method];
    if (r.flags & kHasCrc) e.crc = r.crc;
    e.index = r.index;
    e.size = r.size;
    e.packed = r.packed;
    e.is_dir = (r.flags & kIsDir) != 0;
    e.encrypted = (r.flags & kEncrypted) != 0;
    e.name_undecodable = (r.flags & kNameUndecodable) != 0;
    return e;
}

const CatalogEntry CatalogEntries::at(std::size_t i) const {
    if (i >= rows_.size()) throw std::out_of_range("catalog entry index");
    return (*this)[i];
}

std::uint32_t CatalogEntries::method_id(const std::string& method) {
    // Entries come in runs of one method, and an archive has few of them.
    if (!rows_.empty() && methods_[rows_.back().method] == method) return rows_.back().method;
    auto [at, added] = method_ids_.try_emplace(method, static_cast<std::uint32_t>(methods_.size()));
    if (added) methods_.push_back(method);
    return at->second;
}

void CatalogEntries::push_back(const CatalogEntry& e) {
    Row r;
    r.index = e.index;
    r.size = e.size;
    r.packed = e.packed;
    if (e.modified) {
        r.modified = *e.modified;
        r.flags |= kHasModified;
    }
    if (e.crc) {
        r.crc = *e.crc;
        r.flags |= kHasCrc;
    }
    if (e.is_dir) r.flags |= kIsDir;
    if (e.encrypted) r.flags |= kEncrypted;
    if (e.name_undecodable) r.flags |= kNameUndecodable;
    // No reader makes a name of 4 GiB; the longest ones are a few KiB.
    const std::size_t size = std::min<std::size_t>(e.path.size(), std::numeric_limits<std::uint32_t>::max());
    r.path_offset = paths_.size();
    r.path_size = static_cast<std::uint32_t>(size);
    r.method = method_id(e.method);
    paths_.append(e.path, 0, size);
    rows_.push_back(r);
}

void CatalogEntries::reserve(std::size_t n) { rows_.reserve(n); }

void CatalogEntries::clear() noexcept {
    rows_.clear();
    paths_.clear();
    methods_.clear();
    method_ids_.clear();
}

void CatalogEntries::resize(std::size_t n) {
    if (n <= rows_.size()) {
        rows_.resize(n);
        paths_.resize(rows_.empty() ? 0 : static_cast<std::size_t>(rows_.back().path_offset) + rows_.back().path_size);
        return;
    }
    while (rows_.size() < n) push_back(CatalogEntry{});
}

std::vector<CatalogEntry> CatalogEntries::to_vector() const { return {begin(), end()}; }

bool CatalogEntries::operator==(const CatalogEntries& other) const {
    if (size() != other.size()) return false;
    for (std::size_t i = 0; i < size(); ++i)
        if ((*this)[i] != other[i]) return false;
    return true;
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

namespace {

// Whatever the format, a name that its decoding could not read whole is
// said, after what the reader itself warned of.
void warn_of_undecodable_names(ArchiveCatalog& catalog) {
    std::size_t found = 0;
    for (const CatalogEntry& entry : catalog.entries) {
        if (!entry.name_undecodable) continue;
        if (++found <= kUndecodableNamesWarned) catalog.warnings.push_back(undecodable_name_warning(entry.path));
    }
    if (found > kUndecodableNamesWarned)
        catalog.warnings.push_back(undecodable_names_warning(found - kUndecodableNamesWarned));
}

}  // namespace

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

    warn_of_undecodable_names(catalog);
    for (const CatalogEntry& entry : catalog.entries) catalog.total_size = saturating_add(catalog.total_size, entry.size);
    catalog.archive_size = volume_files_size(archive.volumes);
    return catalog;
}

Result<ArchiveCatalog> list_archive(const std::filesystem::path& path, const OpenOptions& options) {
    VARMO_TRY_ASSIGN(DetectedArchive archive, detect_archive(path));
    return build_catalog(archive, options);
}

}  // namespace varmo
