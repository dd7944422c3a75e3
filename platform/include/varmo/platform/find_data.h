// find_data.h - one file's metadata in the shape a Windows directory walk
// reports it.
//
// Creation and editing were designed around the Windows find-data record
// (attribute word, reparse tag, FILETIME stamps). On Linux it is filled from
// statx without following links: a symbolic link is a reparse point with the
// symbolic-link tag, a folder has the directory attribute, "read-only" is the
// absence of every write permission bit. Hidden and system have no meaning.
#pragma once

#include <cstdint>
#include <filesystem>

#include "varmo/io_error.h"

namespace varmo::platform {

// Windows attribute bits and the reparse tag used here.
inline constexpr std::uint32_t kAttributeReadOnly = 0x1;
inline constexpr std::uint32_t kAttributeDirectory = 0x10;
inline constexpr std::uint32_t kAttributeReparsePoint = 0x400;
inline constexpr std::uint32_t kReparseTagSymlink = 0xA000000C;
// Symbolic links and junctions carry this bit in their reparse tag.
inline constexpr std::uint32_t kReparseTagNameSurrogate = 0x20000000;

// FILETIME ticks (100 ns since 1601-01-01 UTC) of the Unix epoch.
inline constexpr std::uint64_t kFiletimeUnixEpoch = 116444736000000000ULL;
inline constexpr std::uint64_t kFiletimeTicksPerSecond = 10000000ULL;

// What a path is when it is neither a regular file, a folder nor a link:
// such a file has no data of its own to archive (reading a FIFO waits for
// a writer, a device may never end), so creation leaves it out unopened.
enum class SpecialFile : std::uint8_t { None, Fifo, Socket, CharacterDevice, BlockDevice };

struct FindData {
    std::uint32_t attributes = 0;
    std::uint32_t reparse_tag = 0;       // meaningful with kAttributeReparsePoint
    std::uint64_t size = 0;              // for a link: the link itself
    std::uint64_t creation_time = 0;     // FILETIME ticks
    std::uint64_t last_access_time = 0;
    std::uint64_t last_write_time = 0;
    // The file's identity (st_dev, st_ino): names differ, files may not.
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    SpecialFile special = SpecialFile::None;
};

// FILETIME ticks of a Unix time; 0 for an instant before 1601.
std::uint64_t filetime_from_unix(std::int64_t seconds, std::uint32_t nanoseconds) noexcept;

// The metadata of the path itself (a link is not followed). The creation time
// is the birth time where the file system records one, else the last write.
IoResult<FindData> find_data(const std::filesystem::path& p);

// The metadata of what the path leads to, links followed (stat).
IoResult<FindData> find_data_following(const std::filesystem::path& p);

// The metadata of `name` inside the open folder `dir_fd`, a link itself not
// followed; the directory walker asks relative to the folder it lists.
IoResult<FindData> find_data_at(int dir_fd, const char* name);

}  // namespace varmo::platform
