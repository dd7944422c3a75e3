// archive_format.cpp - key texts and family tests of ArchiveFormat.
#include "varmo/archive_format.h"

#include <array>

namespace varmo {
namespace {

// Position i holds the key of the ArchiveFormat whose value is i, so this order must follow the
// enum's order exactly, with one key per format.
constexpr std::array<std::string_view, kArchiveFormatCount> kKeys = {
    "zip", "7z",     "rar",     "egg",    "alz",     "tar",     "tar.gz", "tar.bz2", "tar.xz", "tar.zst",
    "tar.lz4", "gz", "bz2",     "xz",     "zst",     "lz4",     "lzma",   "cab",     "iso",
};

int index_of(ArchiveFormat f) { return static_cast<int>(f); }

}  // namespace

std::string_view format_key(ArchiveFormat f) noexcept {
    int i = index_of(f);
    // Values at or past kArchiveFormatCount give "?" instead of reading past the array.
    return i < kArchiveFormatCount ? kKeys[static_cast<std::size_t>(i)] : std::string_view("?");
}

// Each dot becomes a dash, so "tar.gz" gives "tar-gz".
std::string format_json_name(ArchiveFormat f) {
    std::string s(format_key(f));
    for (char& c : s)
        if (c == '.') c = '-';
    return s;
}

// A linear scan with exact, case-sensitive comparison; any text that is not a listed key gives
// nullopt.
std::optional<ArchiveFormat> format_from_key(std::string_view key) noexcept {
    for (int i = 0; i < kArchiveFormatCount; ++i)
        if (kKeys[static_cast<std::size_t>(i)] == key) return static_cast<ArchiveFormat>(i);
    return std::nullopt;
}

// These three tests treat formats as contiguous ranges of enum values, so a new format must be
// inserted inside the right range.
bool is_compressed_tar(ArchiveFormat f) noexcept { return f >= ArchiveFormat::TarGz && f <= ArchiveFormat::TarLz4; }
bool is_tar_family(ArchiveFormat f) noexcept { return f >= ArchiveFormat::Tar && f <= ArchiveFormat::TarLz4; }
bool is_single_stream(ArchiveFormat f) noexcept { return f >= ArchiveFormat::Gz && f <= ArchiveFormat::Lzma; }

std::optional<ArchiveFormat> stream_of_tar(ArchiveFormat f) noexcept {
    if (!is_compressed_tar(f)) return std::nullopt;
    return static_cast<ArchiveFormat>(index_of(f) + kTarToStreamDistance);
}

std::optional<ArchiveFormat> tar_of_stream(ArchiveFormat f) noexcept {
    // Only Gz to Lz4 have a TAR kind, so Lzma gives nullopt even though it is a single-stream
    // format.
    if (f < ArchiveFormat::Gz || f > ArchiveFormat::Lz4) return std::nullopt;
    return static_cast<ArchiveFormat>(index_of(f) - kTarToStreamDistance);
}

}  // namespace varmo
