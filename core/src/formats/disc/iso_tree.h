// iso_tree.h - the directory trees of an ISO 9660 image: the plain tree of
// the primary volume descriptor, the same tree with Rock Ridge names, and the
// Joliet tree of a supplementary descriptor (UCS-2 names).
//
// Only what listing and reading files needs is read: names, folder flags,
// extents and recording times, and which Rock Ridge entries are symbolic
// links or zisofs-compressed files (neither is written as a plain file).
// Path tables, extended attribute records, permissions, link targets and
// Rock Ridge times are passed over.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "formats/disc/disc_image.h"

namespace varmo::disc {

inline constexpr std::size_t kDescriptorSize = 2048;

enum class IsoScheme { RockRidge, Joliet, Iso9660 };

// The method text of a tree: "RockRidge", "Joliet", "ISO9660".
std::string_view iso_scheme_text(IsoScheme scheme) noexcept;

// One tree to try: its volume descriptor, its scheme and, for Rock Ridge,
// the number of system-use bytes to skip in every record.
struct IsoTree {
    std::vector<std::uint8_t> descriptor;
    IsoScheme scheme = IsoScheme::Iso9660;
    std::uint8_t skip = 0;
};

// A record the walk read past without an entry: an associated file, a
// Rock Ridge record moved elsewhere ("RE"), a name refused ("." or "..").
struct IsoSkippedRecord {
    std::int64_t start = 0;  // its extent, in bytes of the source
    std::uint64_t length = 0;
    bool is_dir = false;
    bool relocated = false;  // a Rock Ridge record marked moved elsewhere ("RE")
};

struct IsoTreeEntries {
    std::vector<DiscEntry> entries;
    // Beside `entries`, one for each: where its record points, in bytes of
    // the source (a file's extent, also when it holds no data, a folder's
    // directory). What the image's other tree is held against.
    std::vector<std::int64_t> starts;
    std::vector<IsoSkippedRecord> skipped;
    // Where the ".." records of the Rock Ridge relocated directories lead,
    // in bytes of the source: the folder that holds them. A writer may mark
    // that folder's own record moved elsewhere ("RE") to hide it, as it
    // holds nothing but the relocated directories.
    std::vector<std::int64_t> relocation_folders;
    // The paths of folders whose records lead to one directory (a writer
    // that followed a link to a folder), both of each pair: its entries are
    // listed under each.
    std::vector<std::string> second_folders;
    // The directories read: offset and size in bytes.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> directories;
    std::uint32_t block_size = 0;
    // Folders that lead to a directory shown already show what it holds
    // again, but only up to a bound (nested, they would multiply the list
    // without end): past it, what such folders hold is not listed. Every
    // directory is still listed whole once. Said here when it happened, with
    // the folders not shown whole; the paths of those folders, for the
    // comparison with the image's other tree (at most kMaxCutFolders; a tree
    // with more is not compared folder by folder).
    std::optional<ArchiveError> left_out;
    std::vector<std::string> cut_folders;
    bool many_cut_folders = false;
    // Damage of a directory that the walk went past (a block without
    // records among used ones, a first record of the wrong length): the
    // first one met. Entries may be missing.
    std::optional<ArchiveError> damage;
    // A record no writer makes, which the walk reads past: one longer than
    // its name and system use entries need, the bytes left over beginning
    // with what reads as a directory record (the mark of a length that grew
    // to swallow the record after it, which the walk cannot see when it
    // lands on the next record's start); or one whose Rock Ridge entries
    // make a link, pipe, socket or device of a file that holds data (those
    // hold none, so the data would be dropped in silence). The first one
    // met; the image's other tree, if any, shows the files.
    std::optional<ArchiveError> record_damage;
};

// The logical block size of a descriptor: 512, 1024 or 2048 (0 read as
// 2048); anything else is Corrupt "unsupported ISO 9660 block size {n}".
Result<std::uint32_t> iso_block_size(std::span<const std::uint8_t> descriptor);

// The length in bytes of the volume a descriptor describes (its volume
// space size in logical blocks); 0 for a block size that is not read.
std::uint64_t iso_volume_end(std::span<const std::uint8_t> descriptor);

// The skip length when the root of the primary descriptor announces Rock
// Ridge (an "SP" entry in its first record), nothing otherwise or on any
// error: a failed probe only means no Rock Ridge candidate.
std::optional<std::uint8_t> probe_rock_ridge(std::span<const std::uint8_t> primary, const SourceReader& source);

// Reads one whole tree. A problem that leaves the walk lost fails it (no
// partial list); damage confined to a block of a directory is noted in
// `damage` and the walk goes on. A file's data may run past the end of the
// source as far as the volume's end (an image cut short): the file is
// listed, and its reader meets the early end.
// Rock Ridge names are UTF-8 as a rule. A tree that holds one that is not
// (as older systems wrote names in their legacy code page) is read in one
// code page chosen over its names as TAR names are (detect_name_encoding,
// from Unix), each name as encoding_of_name says: the tree is read twice.
Result<IsoTreeEntries> read_iso_tree(const IsoTree& tree, const SourceReader& source);

// The most entries a tree lists again under further folders that lead to a
// directory shown already.
inline constexpr std::uint64_t kMaxShownAgain = 250'000;
inline constexpr std::size_t kMaxCutFolders = 4096;

// Sets another bound on entries shown again for the trees read on the
// calling thread while it lives (tests reach it with small images). Nests.
class ScopedShownAgainBound {
public:
    explicit ScopedShownAgainBound(std::uint64_t bound);
    ~ScopedShownAgainBound();
    ScopedShownAgainBound(const ScopedShownAgainBound&) = delete;
    ScopedShownAgainBound& operator=(const ScopedShownAgainBound&) = delete;

private:
    std::uint64_t previous_;
};

// Whether the bytes at `offset` read as the own record of a directory that
// starts there: the mark of a folder record whose directory flag was lost,
// read as a file. False on any read error.
bool reads_as_own_directory(const SourceReader& source, std::uint64_t offset, std::uint32_t block_size);

// The volume label of a descriptor (trailing spaces and NUL removed);
// nothing when empty.
std::optional<std::string> iso_label(std::span<const std::uint8_t> descriptor, IsoScheme scheme);

// Name bytes of a plain record: UTF-8 when valid, else strict EUC-KR
// (CP949), else windows-1252. `undecodable`, when given, is set to whether a
// byte of no character became U+FFFD.
std::string decode_iso_name(std::span<const std::uint8_t> bytes, bool* undecodable = nullptr);

// Cuts a ";digits" version (also ";" alone) and then one trailing '.' of a
// name of at least two bytes: "README.TXT;1" -> "README.TXT", "FILE.;1" ->
// "FILE", "A;B" unchanged.
std::string strip_iso_version(std::string name);

// The recording time of a record (its 7 bytes at offset 18), in Unix
// seconds; nothing for zeros or an impossible date.
std::optional<std::int64_t> iso_record_time(std::span<const std::uint8_t> seven);

}  // namespace varmo::disc
