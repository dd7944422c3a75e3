// find_data.cpp - find-data records from statx (see find_data.h).
#include "varmo/platform/find_data.h"

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace varmo::platform {
namespace {

// Unix times count from 1970, the find-data times from 1601, in ticks of kNanosecondsPerTick
// nanoseconds.
constexpr std::int64_t kSecondsFrom1601To1970 = 11644473600LL;
constexpr std::uint32_t kNanosecondsPerTick = 100;
constexpr mode_t kAllWriteBits = S_IWUSR | S_IWGRP | S_IWOTH;

std::uint64_t filetime_of(const struct statx_timestamp& t) noexcept {
    return filetime_from_unix(t.tv_sec, t.tv_nsec);
}

}  // namespace

std::uint64_t filetime_from_unix(std::int64_t seconds, std::uint32_t nanoseconds) noexcept {
    // Times before 1601 have no tick value and become 0. At exactly seconds = -11644473600,
    // since_1601 is 0, so 250 nanoseconds give 2 ticks.
    if (seconds < -kSecondsFrom1601To1970) return 0;
    const auto since_1601 = static_cast<std::uint64_t>(seconds + kSecondsFrom1601To1970);
    // Saturates instead of wrapping; the bound keeps one spare second of ticks for the added
    // fraction.
    if (since_1601 > (std::numeric_limits<std::uint64_t>::max() - kFiletimeTicksPerSecond) / kFiletimeTicksPerSecond) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return since_1601 * kFiletimeTicksPerSecond + nanoseconds / kNanosecondsPerTick;
}

namespace {

IoResult<FindData> statx_find_data(int dir_fd, const char* path, int flags) {
    struct statx st {};
    // AT_NO_AUTOMOUNT keeps a stat of an automount point from mounting it.
    if (::statx(dir_fd, path, flags | AT_NO_AUTOMOUNT, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
        return IoError::last_os_error();
    }
    FindData d;
    const mode_t mode = st.stx_mode;
    if (S_ISLNK(mode)) {
        // Links get the reparse-point attribute and symlink tag, which is how the walker tells
        // them apart.
        d.attributes |= kAttributeReparsePoint;
        d.reparse_tag = kReparseTagSymlink;
    } else if (S_ISDIR(mode)) {
        d.attributes |= kAttributeDirectory;
    } else if (S_ISFIFO(mode)) {
        d.special = SpecialFile::Fifo;
    } else if (S_ISSOCK(mode)) {
        d.special = SpecialFile::Socket;
    } else if (S_ISCHR(mode)) {
        d.special = SpecialFile::CharacterDevice;
    } else if (S_ISBLK(mode)) {
        d.special = SpecialFile::BlockDevice;
    }
    // Read-only means no write bit at all for owner, group or others; links are never marked.
    if (!S_ISLNK(mode) && (mode & kAllWriteBits) == 0) d.attributes |= kAttributeReadOnly;
    d.size = st.stx_size;
    d.last_write_time = filetime_of(st.stx_mtime);
    d.last_access_time = filetime_of(st.stx_atime);
    // When the file system gives no birth time, the last write time stands in as creation time.
    d.creation_time = (st.stx_mask & STATX_BTIME) != 0 ? filetime_of(st.stx_btime) : d.last_write_time;
    // Combines statx's separate major and minor numbers into one device value, so identities
    // compare like stat's st_dev.
    d.device = makedev(st.stx_dev_major, st.stx_dev_minor);
    d.inode = st.stx_ino;
    return d;
}

}  // namespace

// find_data and find_data_at describe a link itself; find_data_following describes its target.
IoResult<FindData> find_data(const std::filesystem::path& p) {
    return statx_find_data(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW);
}

IoResult<FindData> find_data_following(const std::filesystem::path& p) {
    return statx_find_data(AT_FDCWD, p.c_str(), 0);
}

IoResult<FindData> find_data_at(int dir_fd, const char* name) {
    return statx_find_data(dir_fd, name, AT_SYMLINK_NOFOLLOW);
}

}  // namespace varmo::platform
