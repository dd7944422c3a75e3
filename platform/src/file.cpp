// file.cpp - File on POSIX descriptors.
#include "varmo/platform/file.h"
#include "varmo/platform/input_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace varmo::platform {
namespace {

// Retries opens interrupted by a signal. 0666 applies only when a flag creates the file, and the
// process umask still narrows it.
IoResult<File> open_with(const std::filesystem::path& path, int flags) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return IoError::last_os_error();
    return File(fd);
}

// What a path that should be a regular file turned out to be.
std::string not_regular_text(mode_t mode) {
    // Any mode none of the tests match keeps this general wording.
    const char* what = "a special file";
    if (S_ISFIFO(mode)) what = "a named pipe";
    else if (S_ISSOCK(mode)) what = "a socket";
    else if (S_ISCHR(mode)) what = "a character device";
    else if (S_ISBLK(mode)) what = "a block device";
    else if (S_ISDIR(mode)) what = "a folder";
    return std::string("not a regular file (") + what + ")";
}

}  // namespace

// This object's own descriptor is closed first. The source is left with -1, so its destructor
// closes nothing.
File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        // pos_ is the position used by write, so it travels with the descriptor.
        pos_ = other.pos_;
    }
    return *this;
}

File::~File() { close(); }

void File::close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

IoResult<File> File::open_read(const std::filesystem::path& path) { return open_with(path, O_RDONLY); }
// create truncates an existing file, create_new fails if the name exists, and create_no_follow
// refuses a link as the final component.
IoResult<File> File::create(const std::filesystem::path& path) { return open_with(path, O_RDWR | O_CREAT | O_TRUNC); }
IoResult<File> File::create_new(const std::filesystem::path& path) { return open_with(path, O_RDWR | O_CREAT | O_EXCL); }
IoResult<File> File::create_no_follow(const std::filesystem::path& path) {
    return open_with(path, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW);
}
IoResult<File> File::create_private(const std::filesystem::path& path) {
    // Owner read and write only. O_EXCL with O_NOFOLLOW means an existing file or link under the
    // name is refused rather than reused.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) return IoError::last_os_error();
    return File(fd);
}
IoResult<File> File::open_read_write(const std::filesystem::path& path) { return open_with(path, O_RDWR); }

IoResult<std::uint64_t> File::size() const {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return IoError::last_os_error();
    return static_cast<std::uint64_t>(st.st_size);
}

// One pread at an absolute offset. The count may be less than buf.size(), 0 means end of file, and
// neither pos_ nor the descriptor's offset moves.
IoResult<std::size_t> File::read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const {
    if (buf.empty()) return std::size_t{0};
    for (;;) {
        ssize_t n = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(offset));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return IoError::last_os_error();
    }
}

// Loops until every byte is written. If 10 bytes are given and pwrite takes 4, the next try writes
// the last 6 at offset + 4.
IoResult<void> File::write_all_at(std::uint64_t offset, std::span<const std::uint8_t> buf) const {
    while (!buf.empty()) {
        ssize_t n = ::pwrite(fd_, buf.data(), buf.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return IoError::last_os_error();
        }
        // A zero count would otherwise repeat forever.
        if (n == 0) return IoError::make(IoErrorKind::WriteZero, "failed to write whole buffer");
        buf = buf.subspan(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

IoResult<void> File::set_len(std::uint64_t len) const {
    // Shrinks or extends the file to exactly len bytes.
    if (::ftruncate(fd_, static_cast<off_t>(len)) != 0) return IoError::last_os_error();
    return {};
}

IoResult<void> File::sync() const {
    if (::fsync(fd_) != 0) return IoError::last_os_error();
    return {};
}

IoResult<File> open_input_file(const std::filesystem::path& path) {
    // O_NONBLOCK makes the open itself return at once for a FIFO; O_NOCTTY
    // keeps a terminal from becoming ours. The flag is cleared again once
    // the file is known to be a regular one.
    VARMO_TRY_ASSIGN(File file, open_with(path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    struct stat st;
    if (::fstat(file.fd(), &st) != 0) return IoError::last_os_error();
    // Checked on the descriptor rather than the path, so the test applies to what was actually
    // opened. A pipe or device is refused before any read could block on it.
    if (!S_ISREG(st.st_mode)) return IoError::make(IoErrorKind::InvalidInput, not_regular_text(st.st_mode));
    const int flags = ::fcntl(file.fd(), F_GETFL);
    if (flags < 0 || ::fcntl(file.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) return IoError::last_os_error();
    return file;
}

// Writes at pos_ with pwrite rather than the descriptor's own offset, and advances pos_ by the
// count written, which may be short.
IoResult<std::size_t> File::write(std::span<const std::uint8_t> buf) {
    if (buf.empty()) return std::size_t{0};
    for (;;) {
        ssize_t n = ::pwrite(fd_, buf.data(), buf.size(), static_cast<off_t>(pos_));
        if (n >= 0) {
            pos_ += static_cast<std::uint64_t>(n);
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) return IoError::last_os_error();
    }
}

}  // namespace varmo::platform
