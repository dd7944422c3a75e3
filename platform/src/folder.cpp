// folder.cpp - Folder on POSIX directory descriptors (openat and friends).
#include "varmo/platform/folder.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace varmo::platform {
namespace {

// Before the umask narrows it.
constexpr mode_t kNewFolderMode = 0777;
constexpr mode_t kNewFileMode = 0666;
constexpr mode_t kWriteBits = S_IWUSR | S_IWGRP | S_IWOTH;

// Retries opens interrupted by a signal; mode matters only with O_CREAT.
int open_at(int dir, const char* name, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::openat(dir, name, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

IoResult<File> file_at(int dir, const std::string& name, int flags) {
    const int fd = open_at(dir, name.c_str(), flags, kNewFileMode);
    if (fd < 0) return IoError::last_os_error();
    return File(fd);
}

// Also false when the name cannot be stat'ed.
bool is_link_at(int dir, const char* name) noexcept {
    struct stat st;
    return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

Folder& Folder::operator=(Folder&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Folder::~Folder() {
    if (fd_ >= 0) ::close(fd_);
}

// Follows links, including a final one; open_no_follow refuses that final link.
IoResult<Folder> Folder::open(const std::filesystem::path& path) {
    const int fd = open_at(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return IoError::last_os_error();
    return Folder(fd);
}

IoResult<Folder> Folder::open_no_follow(const std::filesystem::path& path) {
    const int fd = open_at(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0) return IoError::last_os_error();
    return Folder(fd);
}

// true when this descriptor now holds the exclusive lock, false when another holder has it. The
// lock is released when this descriptor is closed.
IoResult<bool> Folder::try_lock() const {
    int r;
    do {
        r = ::flock(fd_, LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    return IoError::last_os_error();
}

// lstat means a link at path never matches, and the folder must also belong to the effective user.
bool Folder::is_own_folder_at(const std::filesystem::path& path) const noexcept {
    struct stat mine;
    struct stat there;
    if (::fstat(fd_, &mine) != 0 || ::lstat(path.c_str(), &there) != 0) return false;
    return S_ISDIR(there.st_mode) && mine.st_dev == there.st_dev && mine.st_ino == there.st_ino &&
           mine.st_uid == ::geteuid();
}

IoResult<Folder> Folder::child(const std::string& name, bool create) const {
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;
    int fd = open_at(fd_, name.c_str(), kFlags);
    // Creates only when the name is missing; any other failure goes straight to the error mapping
    // below.
    if (fd < 0 && errno == ENOENT && create) {
        // Another worker may make the same folder at the same moment.
        if (::mkdirat(fd_, name.c_str(), kNewFolderMode) != 0 && errno != EEXIST) return IoError::last_os_error();
        // Reopened with O_NOFOLLOW, so a link placed under the name after mkdirat is refused too.
        fd = open_at(fd_, name.c_str(), kFlags);
    }
    if (fd >= 0) return Folder(fd);
    const int code = errno;
    // Depending on the kernel a link answers ELOOP or ENOTDIR here.
    if ((code == ELOOP || code == ENOTDIR) && is_link_at(fd_, name.c_str())) {
        // Both answers become ELOOP with kind NotADirectory, which is what is_link_refusal tests
        // for.
        IoError e = IoError::from_errno(ELOOP);
        e.kind = IoErrorKind::NotADirectory;
        return e;
    }
    return IoError::from_errno(code);
}

IoResult<File> Folder::create_new(const std::string& name) const {
    // O_EXCL fails on any existing name, a link included.
    return file_at(fd_, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW);
}

IoResult<File> Folder::create_no_follow(const std::string& name) const {
    return file_at(fd_, name, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW);
}

// Does not follow links, so a dangling link still counts as existing.
bool Folder::entry_exists(const std::string& name) const noexcept {
    struct stat st;
    return ::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

IoResult<void> Folder::rename_replace(const std::string& from, const std::string& to) const {
    // renameat replaces an existing target in one step.
    if (::renameat(fd_, from.c_str(), fd_, to.c_str()) != 0) return IoError::last_os_error();
    return {};
}

IoResult<void> Folder::remove_file(const std::string& name) const {
    // With flags 0, a folder name fails instead of being removed.
    if (::unlinkat(fd_, name.c_str(), 0) != 0) return IoError::last_os_error();
    return {};
}

IoResult<void> Folder::set_read_only(const std::string& name, bool read_only) const {
    // fchmodat cannot refuse links on Linux: open the file itself instead.
    const int fd = open_at(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW);
    if (fd < 0) return IoError::last_os_error();
    struct stat st;
    IoResult<void> result;
    if (::fstat(fd, &st) != 0) {
        result = IoError::last_os_error();
    } else {
        // Making a file read-only clears all three write bits; undoing it adds back only the
        // owner's. Mode 0664 becomes 0444, and undoing that gives 0644.
        const mode_t mode = read_only ? (st.st_mode & ~kWriteBits) : (st.st_mode | S_IWUSR);
        // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits
        // that st_mode carries.
        if (::fchmod(fd, mode & 07777) != 0) result = IoError::last_os_error();
    }
    ::close(fd);
    return result;
}

// Matches the errors child builds for links, and any other result carrying ELOOP.
bool is_link_refusal(const IoError& e) noexcept { return e.os_code && *e.os_code == ELOOP; }

}  // namespace varmo::platform
