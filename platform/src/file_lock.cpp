// file_lock.cpp - PathLock on flock(2) (see file_lock.h).
#include "varmo/platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace varmo::platform {
namespace {

// A path replaced again and again while it is locked gives up after this
// many tries (busy).
constexpr int kLockAttempts = 16;

int open_for_lock(const std::filesystem::path& path) {
    int fd;
    do {
        // Never waits: a FIFO under the name is opened and refused later.
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// 1 when locked, 0 when another holds it, -1 with errno otherwise.
int flock_now(int fd) {
    int r;
    do {
        r = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r == 0) return 1;
    return errno == EWOULDBLOCK ? 0 : -1;
}

bool no_locks_here(int code) { return code == ENOLCK || code == EOPNOTSUPP || code == EINVAL || code == EBADF; }

}  // namespace

PathLock::PathLock(PathLock&& other) noexcept : fds_(std::exchange(other.fds_, {})) {}

PathLock& PathLock::operator=(PathLock&& other) noexcept {
    if (this != &other) {
        release();
        fds_ = std::exchange(other.fds_, {});
    }
    return *this;
}

PathLock::~PathLock() { release(); }

void PathLock::release() noexcept {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
}

void PathLock::merge(PathLock&& other) {
    if (this == &other) return;
    fds_.insert(fds_.end(), other.fds_.begin(), other.fds_.end());
    other.fds_.clear();
}

IoResult<PathLock> PathLock::try_lock(const std::filesystem::path& path) {
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        const int fd = open_for_lock(path);
        if (fd < 0) return IoError::last_os_error();
        const int locked = flock_now(fd);
        if (locked <= 0) {
            const int code = errno;
            ::close(fd);
            if (locked == 0) return IoError::make(IoErrorKind::ResourceBusy, "the file is locked by another process");
            if (no_locks_here(code)) return PathLock{};
            return IoError::from_errno(code);
        }
        // The lock may have come only after its holder renamed a new file
        // over the path: then this is the old file, and the new one is the
        // one to hold.
        struct stat held {};
        struct stat now {};
        if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
            held.st_ino == now.st_ino) {
            PathLock lock;
            lock.fds_.push_back(fd);
            return lock;
        }
        ::close(fd);
    }
    return IoError::make(IoErrorKind::ResourceBusy, "the file keeps being replaced");
}

IoResult<void> PathLock::add(const std::filesystem::path& path) {
    const int fd = open_for_lock(path);
    if (fd < 0) return IoError::last_os_error();
    const int locked = flock_now(fd);
    if (locked == 1) {
        fds_.push_back(fd);
        return {};
    }
    const int code = errno;
    ::close(fd);
    if (locked == 0) return IoError::make(IoErrorKind::ResourceBusy, "the file is locked by another process");
    if (no_locks_here(code)) return {};
    return IoError::from_errno(code);
}

}  // namespace varmo::platform
