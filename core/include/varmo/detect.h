// detect.h - from a user's path to a DetectedArchive: volume sets by name,
// format by content.
//
// detect_archive finds the volumes of a split archive purely from file names
// (numbered .001 sets, split ZIP .z01 .. .zip, RAR .partN.rar and .rar/.r00,
// ALZ .alz/.a00, EGG .volN.egg) and leaves the content test to sniff_format,
// which recognises every format by its signature, tells a compressed TAR
// from a plain compressed stream by decoding its first block, finds ISO 9660
// images and uncompressed TAR, and looks behind self-extracting program
// stubs.
//
// Name rules test the file name with ASCII letters lower-cased; candidate
// volume names are built from the stem as the user typed it. Linux names are
// case-sensitive, so a candidate also counts as present when exactly one file
// of its folder has that name up to ASCII letter case (DATA.Z01 is found when
// DATA.z01 is looked for); the name found on disk is then used. Each folder
// is read at most once per detection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varmo/archive_format.h"
#include "varmo/error.h"
#include "varmo/source.h"

namespace varmo {

// The format of an archive source and where its data begins.
struct SniffedFormat {
    ArchiveFormat format = ArchiveFormat::Zip;
    std::uint64_t data_offset = 0;

    bool operator==(const SniffedFormat&) const = default;
};

// Size of a TAR header block, as is_tar_header takes it.
inline constexpr std::size_t kTarBlockSize = 512;

// Decides the format of `source` (read from its start; the source's own
// position is not used or moved) from its content, using the lower-cased
// file name `lower_name` only where the content leaves it open. Nothing
// recognised gives UnsupportedFormat; a failed read gives Io.
Result<SniffedFormat> sniff_format(const SourceReader& source, std::string_view lower_name);

// Whether a 512-byte block is a TAR header by its checksum field.
bool is_tar_header(std::span<const std::uint8_t, kTarBlockSize> block);

// Looks for an archive behind a program stub: a 7z or RAR signature at or
// after offset 1024 in the first 64 MiB, else a ZIP end-of-directory record
// in the last 66000 bytes (ZIP at offset 0). Nothing, the find, or Io.
Result<std::optional<SniffedFormat>> find_embedded_archive(const SourceReader& source);

// Detects the archive that `path` names (any volume of a split set).
// A missing path gives Io (kind NotFound) "{path} not found"; a numbered
// set with a gap (name.001 and name.003 without name.002) gives
// MissingVolume with the first missing volume's path.
Result<DetectedArchive> detect_archive(const std::filesystem::path& path);

// Names a volume that the set's own records show to be missing where the
// names alone could not: the .zNN parts below the disk a ZIP end record is
// on, the .zip that ends a split ZIP set, the part after the last of a
// numbered 7z set whose header lies beyond it. MissingVolume with that
// path, or nothing; damaged records are left to the format's reader.
Result<void> check_volume_set(const DetectedArchive& archive);

// A RAR volume set: the path that names it and its volumes in order.
struct RarVolumes {
    std::filesystem::path path;
    std::vector<std::filesystem::path> volumes;
};

// The RAR set that `path` belongs to by its name (".partN.rar", ".rar" with
// ".r00".., or ".rNN" beside a ".rar"), or nothing. `lower_name` is
// lowercase_file_name(path).
std::optional<RarVolumes> find_rar_volumes(const std::filesystem::path& path, std::string_view lower_name);

// The file-name part of `path` as text, ASCII A-Z lower-cased, invalid
// UTF-8 replaced by U+FFFD; empty when the path has no file name.
std::string lowercase_file_name(const std::filesystem::path& path);

}  // namespace varmo
