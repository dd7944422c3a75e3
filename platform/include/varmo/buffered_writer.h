// buffered_writer.h - a write buffer in front of any Writer.
//
// Archive writers emit many small pieces (headers, fields, compressed
// blocks); collecting them into large writes keeps system calls few. The
// buffer must be finished with flush(); when it is destroyed unfinished, it
// still writes out what it holds and ignores errors, because a destructor
// has no one to report to (the caller's own error path already failed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "varmo/io.h"

namespace varmo {

// The buffer size of the writers of archive creation and editing.
inline constexpr std::size_t kOutputBufferSize = std::size_t{4} << 20;

class BufferedWriter final : public Writer {
public:
    // Borrows `inner`, which must outlive this writer.
    explicit BufferedWriter(Writer& inner, std::size_t capacity = kOutputBufferSize);
    // Owns `inner`.
    explicit BufferedWriter(std::unique_ptr<Writer> inner, std::size_t capacity = kOutputBufferSize);
    BufferedWriter(const BufferedWriter&) = delete;
    BufferedWriter& operator=(const BufferedWriter&) = delete;
    ~BufferedWriter() override;

    IoResult<std::size_t> write(std::span<const std::uint8_t> buf) override;
    // Writes out the buffer and flushes the inner writer.
    IoResult<void> flush() override;

    Writer& inner() noexcept { return *inner_; }
    std::size_t buffered() const noexcept { return buf_.size(); }

private:
    IoResult<void> write_out();

    std::unique_ptr<Writer> owned_;
    Writer* inner_;
    std::size_t capacity_;
    std::vector<std::uint8_t> buf_;
};

}  // namespace varmo
