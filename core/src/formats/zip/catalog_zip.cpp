// catalog_zip.cpp - the catalog of a ZIP archive, from its central directory
// (or from the recovery scan over its local headers, which marks the catalog
// truncated with its warning).
#include <fmt/format.h>

#include <array>
#include <utility>

#include "catalog_detail.h"
#include "formats/zip/zip_branch.h"
#include "formats/zip/zip_records.h"
#include "varmo/fsutil.h"
#include "varmo/source.h"
#include "formats/zip/zip_catalog.h"

namespace varmo {
namespace {

// Shown as the method of every entry marked is_link, in place of its compression method.
constexpr std::string_view kLinkMethod = "Link";


// Method numbers of the ZIP format (APPNOTE 4.4.5) with the names users see.
constexpr std::array<std::pair<std::uint16_t, std::string_view>, 12> kZipMethodNames{{
    {0, "Store"},
    {1, "Shrink"},
    {6, "Implode"},
    {8, "Deflate"},
    {9, "Deflate64"},
    {12, "BZip2"},
    {14, "LZMA"},
    {93, "Zstandard"},
    {95, "XZ"},
    {96, "JPEG"},
    {97, "WavPack"},
    {98, "PPMd"},
}};

}  // namespace

std::string zip_method_text(std::uint16_t method, bool aes, std::uint16_t aes_method, bool encrypted) {
    // For an AES entry, the method inside the WinZip AES extra field is named, not the header's
    // method field.
    const std::uint16_t number = aes ? aes_method : method;
    for (const auto& [id, name] : kZipMethodNames) {
        if (id != number) continue;
        // Examples: AES with method 8 gives "Deflate AES", ZipCrypto with method 0 gives "Store
        // ZipCrypto", and an unencrypted 12 gives "BZip2".
        if (aes) return fmt::format("{} AES", name);
        if (encrypted) return fmt::format("{} ZipCrypto", name);
        return std::string(name);
    }
    // A number missing from the table, such as 7, gives "Method 7". In that case no encryption
    // word is added.
    return fmt::format("Method {}", number);
}

Result<void> build_zip_catalog(const DetectedArchive& archive, const OpenOptions& options,
                                               ArchiveCatalog& catalog) {
    VARMO_TRY_ASSIGN(SourceReader source, open_source(archive));
    VARMO_TRY_ASSIGN(ZipCatalog zip, read_zip_central_directory(source, options));

    catalog.entries.reserve(zip.entries.size());
    // Indexes into zip.overlapping, which holds ascending entry indices like those
    // overlapping_zip_entries returns. A single forward pass can therefore skip each refused entry
    // as i reaches it.
    std::size_t next_refused = 0;
    for (std::size_t i = 0; i < zip.entries.size(); ++i) {
        // Overlapping entries are left out; the warning below says why.
        if (next_refused < zip.overlapping.size() && zip.overlapping[next_refused] == i) {
            ++next_refused;
            continue;
        }
        ZipEntry& e = zip.entries[i];
        const bool encrypted = (e.flags & zip::kFlagEncrypted) != 0;
        CatalogEntry entry;
        entry.index = i;
        entry.path = std::move(e.name);
        entry.name_undecodable = e.name_undecodable;
        entry.is_dir = e.is_dir;
        entry.size = e.uncompressed_size;
        entry.packed = e.compressed_size;
        // A time taken from the extra fields wins. When e.modified tests false, the DOS date and
        // time fields are converted instead.
        entry.modified = e.modified ? e.modified : dos_time_to_unix(e.dos_date, e.dos_time);
        // Folders keep no CRC.
        if (!e.is_dir) entry.crc = e.crc32;
        entry.encrypted = encrypted;
        entry.method = e.is_link ? std::string(kLinkMethod) : zip_method_text(e.method, e.aes, e.aes_method, encrypted);
        // The catalog counts as encrypted once any kept entry is.
        catalog.encrypted = catalog.encrypted || encrypted;
        catalog.entries.push_back(std::move(entry));
    }
    catalog.warnings = std::move(zip.warnings);
    // An empty encoding from the directory leaves the catalog's earlier encoding in place.
    if (!zip.encoding.empty()) catalog.encoding = std::move(zip.encoding);
    catalog.comment = std::move(zip.comment);
    catalog.truncated = zip.incomplete;
    // Leaving out overlapping entries also marks the catalog truncated, even when the directory
    // itself was read whole.
    if (!zip.overlapping.empty()) {
        catalog.warnings.emplace_back(kOverlappingEntries);
        catalog.truncated = true;
    }
    return {};
}

}  // namespace varmo
