// archive_format.h - format kinds and the records every reader receives.
//
// ArchiveFormat is one byte whose order is stored and compared; each
// compressed-TAR kind sits exactly 5 below the single-stream kind of its
// compression, which sniffing uses to turn a stream kind into its TAR kind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varmo {

enum class ArchiveFormat : std::uint8_t {
    Zip = 0,
    SevenZip = 1,
    Rar = 2,
    Egg = 3,
    Alz = 4,
    Tar = 5,
    TarGz = 6,
    TarBz2 = 7,
    TarXz = 8,
    TarZst = 9,
    TarLz4 = 10,
    Gz = 11,
    Bz2 = 12,
    Xz = 13,
    Zst = 14,
    Lz4 = 15,
    Lzma = 16,
    Cab = 17,
    Iso = 18,
};

inline constexpr int kArchiveFormatCount = 19;
// Distance between a compressed-TAR kind and its single-stream kind.
inline constexpr int kTarToStreamDistance = 5;

// "zip", "7z", ..., "tar.gz", ..., "iso".
std::string_view format_key(ArchiveFormat f) noexcept;
// The JSON form: the key with '.' written as '-' ("tar-gz").
std::string format_json_name(ArchiveFormat f);
// Parses a key text; nothing for an unknown one.
std::optional<ArchiveFormat> format_from_key(std::string_view key) noexcept;

bool is_compressed_tar(ArchiveFormat f) noexcept;   // TarGz .. TarLz4
bool is_tar_family(ArchiveFormat f) noexcept;       // Tar .. TarLz4
bool is_single_stream(ArchiveFormat f) noexcept;    // Gz .. Lzma
// The single-stream kind of a compressed-TAR kind (TarGz -> Gz), if any.
std::optional<ArchiveFormat> stream_of_tar(ArchiveFormat f) noexcept;
// The compressed-TAR kind of a single-stream kind (Gz -> TarGz); Lzma has none.
std::optional<ArchiveFormat> tar_of_stream(ArchiveFormat f) noexcept;

// What detection found for a path, and what every later operation opens.
struct DetectedArchive {
    // The volume that names the set (for a single file, the path given).
    std::filesystem::path path;
    // Volume paths in reading order (at least one).
    std::vector<std::filesystem::path> volumes;
    // Where the archive's data begins (non-zero behind a program stub).
    std::uint64_t data_offset = 0;
    // Whether the volumes are read as one concatenated byte range.
    bool joined = false;
    ArchiveFormat format = ArchiveFormat::Zip;

    // The gzip trailer's size field (modulo 2^32, last member only) of a gz
    // file; 0 for other formats or when it cannot be read.
    std::uint32_t gzip_size_hint() const;
};

// Whether a label ("euc-kr", "cp949", "shift_jis", "latin1", ...) names a
// legacy name encoding the library can decode: the same lookup every reader
// makes, so the command line can refuse a label no reader would take.
bool is_known_name_encoding(std::string_view label);

struct TestReport;

// Reading options that every reader of an archive's entries receives.
struct OpenOptions {
    std::optional<std::string> password;
    // Label of a legacy encoding for names not flagged as UTF-8 ("euc-kr", ...).
    std::optional<std::string> encoding;
    // Called by a test that ends in an error after it began testing entries,
    // with the report of what it found until then (the entries that failed
    // before it), so a caller can show it beside the error, as extraction's
    // on_stopped does. Empty: absent.
    std::function<void(const TestReport&)> on_test_stopped = {};
};

}  // namespace varmo
