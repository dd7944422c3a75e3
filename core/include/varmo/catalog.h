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

#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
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
    // Not in JSON: decoding the stored name put U+FFFD in place of bytes it
    // could not read (the catalog warns of it). A U+FFFD that the archive
    // validly stores is part of the name and sets nothing.
    bool name_undecodable = false;

    bool operator==(const CatalogEntry&) const = default;
};

// The entries of a catalog, in archive order. An archive may list millions
// of entries, so they are not kept as CatalogEntry records: each row holds
// its numbers, its path lies in one shared text and its method in a table
// of the distinct ones. Reading an entry (by index or by iterating) gives a
// CatalogEntry value, made on each read: keep no pointer or view into one
// beyond the statement (or the loop step) that read it. Entries are added
// with push_back and changed only through the setters.
class CatalogEntries {
public:
    class const_iterator;

    CatalogEntries() = default;
    CatalogEntries(std::initializer_list<CatalogEntry> entries);
    CatalogEntries(const std::vector<CatalogEntry>& entries);  // NOLINT: a list of entries is one
    CatalogEntries& operator=(const std::vector<CatalogEntry>& entries);
    CatalogEntries& operator=(std::initializer_list<CatalogEntry> entries);

    std::size_t size() const noexcept { return rows_.size(); }
    bool empty() const noexcept { return rows_.empty(); }
    const CatalogEntry operator[](std::size_t i) const;
    const CatalogEntry at(std::size_t i) const;  // std::out_of_range past the end
    const CatalogEntry front() const { return (*this)[0]; }
    const CatalogEntry back() const { return (*this)[size() - 1]; }
    const_iterator begin() const noexcept;
    const_iterator end() const noexcept;

    void push_back(const CatalogEntry& entry);
    void reserve(std::size_t n);
    void clear() noexcept;
    // Keeps the first `n` entries, or adds default ones up to `n`.
    void resize(std::size_t n);
    void set_index(std::size_t i, std::uint64_t index) { rows_[i].index = index; }

    std::vector<CatalogEntry> to_vector() const;
    bool operator==(const CatalogEntries& other) const;

private:
    // What no entry has set, in `flags`.
    static constexpr std::uint8_t kHasModified = 1;
    static constexpr std::uint8_t kHasCrc = 2;
    static constexpr std::uint8_t kIsDir = 4;
    static constexpr std::uint8_t kEncrypted = 8;
    static constexpr std::uint8_t kNameUndecodable = 16;
    struct Row {
        std::uint64_t index = 0;
        std::uint64_t size = 0;
        std::uint64_t packed = 0;
        std::int64_t modified = 0;
        std::uint64_t path_offset = 0;  // in paths_
        std::uint32_t path_size = 0;
        std::uint32_t method = 0;  // in methods_
        std::uint32_t crc = 0;
        std::uint8_t flags = 0;
    };
    std::uint32_t method_id(const std::string& method);

    std::vector<Row> rows_;
    std::string paths_;
    std::vector<std::string> methods_;
    std::unordered_map<std::string, std::uint32_t> method_ids_;
};

class CatalogEntries::const_iterator {
public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = CatalogEntry;
    using difference_type = std::ptrdiff_t;
    using reference = const CatalogEntry;
    using pointer = void;

    const_iterator() = default;
    const_iterator(const CatalogEntries* owner, std::size_t at) : owner_(owner), at_(at) {}
    const CatalogEntry operator*() const { return (*owner_)[at_]; }
    const CatalogEntry operator[](difference_type n) const { return (*owner_)[at_ + static_cast<std::size_t>(n)]; }
    const_iterator& operator++() { ++at_; return *this; }
    const_iterator operator++(int) { auto old = *this; ++at_; return old; }
    const_iterator& operator--() { --at_; return *this; }
    const_iterator operator--(int) { auto old = *this; --at_; return old; }
    const_iterator& operator+=(difference_type n) { at_ += static_cast<std::size_t>(n); return *this; }
    const_iterator& operator-=(difference_type n) { at_ -= static_cast<std::size_t>(n); return *this; }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
        return static_cast<difference_type>(a.at_) - static_cast<difference_type>(b.at_);
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.at_ == b.at_; }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.at_ <=> b.at_; }

private:
    const CatalogEntries* owner_ = nullptr;
    std::size_t at_ = 0;
};

inline CatalogEntries::const_iterator CatalogEntries::begin() const noexcept { return {this, 0}; }
inline CatalogEntries::const_iterator CatalogEntries::end() const noexcept { return {this, rows_.size()}; }

// The listing of one archive; owns everything it holds.
struct ArchiveCatalog {
    std::filesystem::path path;                  // "path": the detected archive's path
    CatalogEntries entries;                      // "entries": in archive order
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
    // Beside `truncated`: the damage lies inside an archive whose end is
    // whole (nothing is missing at the end), which the warnings say; the
    // archive is not said to be cut short.
    bool ends_whole = false;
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
