// file.h - an owned file descriptor with positioned reads and writes.
//
// Positioned I/O (pread/pwrite) carries its own offset, so any number of
// threads may read one open file without sharing a file position.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "varmo/io.h"
#include "varmo/io_error.h"

namespace varmo::platform {

class File final : public Writer {
public:
    File() = default;
    explicit File(int fd) noexcept : fd_(fd) {}
    File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)), pos_(other.pos_) {}
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() override;

    // An existing file, read only.
    static IoResult<File> open_read(const std::filesystem::path& path);
    // Creates or truncates a file for reading and writing.
    static IoResult<File> create(const std::filesystem::path& path);
    // Creates a file that must not exist yet (O_EXCL): claims a name.
    static IoResult<File> create_new(const std::filesystem::path& path);
    // Creates or truncates a file, but never through a symbolic link: a link
    // under the name fails (ELOOP) instead of truncating what it points to.
    static IoResult<File> create_no_follow(const std::filesystem::path& path);
    // Creates a new file only its owner can read (mode 0600), never through
    // a link: a temporary copy of someone's archive.
    static IoResult<File> create_private(const std::filesystem::path& path);
    // An existing file for reading and writing, not truncated.
    static IoResult<File> open_read_write(const std::filesystem::path& path);

    bool is_open() const noexcept { return fd_ >= 0; }
    int fd() const noexcept { return fd_; }
    void close() noexcept;

    IoResult<std::uint64_t> size() const;
    // Reads at an absolute offset; 0 at the end of the file. EINTR is retried.
    IoResult<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const;
    // Writes all of buf at an absolute offset.
    IoResult<void> write_all_at(std::uint64_t offset, std::span<const std::uint8_t> buf) const;
    IoResult<void> set_len(std::uint64_t len) const;
    IoResult<void> sync() const;

    // Sequential writes from the file's own position (the Writer interface).
    IoResult<std::size_t> write(std::span<const std::uint8_t> buf) override;
    // Moves the position of write() (positioned calls do not use it).
    void set_position(std::uint64_t pos) noexcept { pos_ = pos; }
    std::uint64_t position() const noexcept { return pos_; }

private:
    int fd_ = -1;
    std::uint64_t pos_ = 0;
};

}  // namespace varmo::platform
