// catalog.h - the one format-independent listing of an archive.
//
// build_catalog asks the reader of a detected archive's format for its
// entries and maps them into CatalogEntry records, together with the
// archive-wide facts (volumes, sizes, encryption, solidity, damage, name
// encoding, comment, warnings). list_archive first detects the archive from a
// path. The list and info commands print an ArchiveCatalog as text or JSON
// and editing reads it, so every field is a plain value: the JSON key of each
// field is given beside it.
//
// Damage a reader survives is reported in the catalog (truncated, warnings),
// never raised; every other failure of detection or of the reader is the
// returned error, and nothing is partly listed then.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "varmo/archive_format.h"
#include "varmo/error.h"

namespace varmo {

// One listed entry.
struct CatalogEntry {
    std::optional<std::int64_t> modified;  // "modified": Unix seconds
    std::string path;                      // "path": normal form, '/' separators
    std::string method;                    // "method": as shown to the user, may be empty
    std::optional<std::uint32_t> crc;      // "crc": the stored CRC-32
    std::uint64_t index = 0;               // "index": position in the archive's own numbering
    std::uint64_t size = 0;                // "size": uncompressed bytes
    std::uint64_t packed = 0;              // "packed": stored bytes
    bool is_dir = false;                   // "isDir"
    bool encrypted = false;                // "encrypted"

    bool operator==(const CatalogEntry&) const = default;
};

// The listing of one archive; owns everything it holds.
struct ArchiveCatalog {
    std::filesystem::path path;                  // "path": the detected archive's path
    std::vector<CatalogEntry> entries;           // "entries": in archive order
    std::vector<std::filesystem::path> volumes;  // "volumes": in reading order
    std::vector<std::string> warnings;           // "warnings": English texts
    std::optional<std::string> encoding;         // "encoding": label of the name encoding used
    std::optional<std::string> comment;          // "comment"
    std::uint64_t total_size = 0;                // "totalSize": sum of the entries' sizes
    std::uint64_t archive_size = 0;              // "archiveSize": sum of the volume files' sizes
    bool encrypted = false;                      // "encrypted"
    bool header_encrypted = false;               // "headerEncrypted": the directory itself is encrypted
    bool solid = false;                          // "solid"
    bool truncated = false;                      // "truncated": damaged or incomplete, entries may be missing
    ArchiveFormat format = ArchiveFormat::Zip;   // "format": format_json_name gives its JSON text
};

// Detects the archive that `path` names (detect_archive, its error passed
// on) and builds its catalog.
Result<ArchiveCatalog> list_archive(const std::filesystem::path& path, const OpenOptions& options);

// The catalog of a detected archive. Takes no progress context and cannot be
// cancelled. The first error of the format's reader is returned as it comes.
Result<ArchiveCatalog> build_catalog(const DetectedArchive& archive, const OpenOptions& options);

// The method text of a ZIP entry: the AES field's real method when `aes` is
// set, else `method`, named "Store", "Shrink", "Implode", "Deflate",
// "Deflate64", "BZip2", "LZMA", "Zstandard", "XZ", "JPEG", "WavPack" or
// "PPMd", followed by " AES" (aes) or " ZipCrypto" (flag bit 0 only). A number
// without a name gives "Method {number}" and no suffix.
std::string zip_method_text(std::uint16_t method, bool aes, std::uint16_t aes_method, bool encrypted);

// The name under which the content of a single-stream archive (gz, bz2, xz,
// zst, lz4, lzma) is listed and extracted. For gz the file name stored in the
// gzip member header, when it is readable and safe (its last component, as
// UTF-8 when valid, otherwise ISO 8859-1 as the gzip format prescribes);
// otherwise the archive path's file name without its compression suffix
// (".gz", ".bz2", ".xz", ".zst", ".lz4", ".lzma", ".z", any ASCII case), or
// with ".out" appended when none applies. Never fails.
std::string single_stream_entry_name(const DetectedArchive& archive);

}  // namespace varmo
