// progress_reader.cpp - see progress_reader.h.
#include "write/progress_reader.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "varmo/error.h"

namespace varmo {
namespace {

// How often a paused read wakes to look at the pause and cancel flags, so a cancel during a pause
// is seen within about this interval.
constexpr auto kPauseStep = std::chrono::milliseconds(50);

}  // namespace

// A buffer size of 0 is raised to 1, since a buffer that holds nothing would fill with zero bytes
// and read as the end of the file.
ProgressReader::ProgressReader(platform::File file, ProgressContext& progress, std::size_t buffer_size,
                               std::optional<std::uint64_t> limit)
    : file_(std::move(file)), progress_(progress), buffer_size_(std::max<std::size_t>(buffer_size, 1)),
      limit_(limit) {}

IoResult<std::size_t> ProgressReader::read_file(std::span<std::uint8_t> buf) {
    // ended_ stays set, so reads after the end or the limit return 0 without touching the file
    // again.
    if (ended_) return std::size_t{0};
    if (limit_) {
        if (offset_ >= *limit_) {
            // At the limit: one byte more tells a file that grew.
            std::uint8_t probe = 0;
            VARMO_TRY_ASSIGN(const std::size_t more, file_.read_at(offset_, std::span(&probe, 1)));
            if (more != 0) change_ = SizeChange::Grew;
            ended_ = true;
            return std::size_t{0};
        }
        // The request is cut to what is left below the limit: with limit 100, offset 90 and a
        // 64-byte buffer, only 10 bytes are read.
        buf = buf.first(static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), *limit_ - offset_)));
    }
    VARMO_TRY_ASSIGN(const std::size_t n, file_.read_at(offset_, buf));
    if (n == 0) {
        if (limit_ && offset_ < *limit_) change_ = SizeChange::Shrank;
        ended_ = true;
    }
    offset_ += n;
    return n;
}

IoResult<std::size_t> ProgressReader::read(std::span<std::uint8_t> buf) {
    while (progress_.paused.load(std::memory_order_relaxed) && !progress_.is_cancelled())
        std::this_thread::sleep_for(kPauseStep);
    if (progress_.is_cancelled()) return cancelled_io_error();
    if (buf.empty()) return std::size_t{0};

    std::size_t n = 0;
    // Buffered bytes must go out first to keep their order, so only an empty buffer lets a large
    // request skip the copy.
    if (pos_ == fill_ && buf.size() >= buffer_size_) {
        // A large request with nothing buffered goes straight to the file.
        VARMO_TRY_ASSIGN(n, read_file(buf));
    } else {
        if (pos_ == fill_) {
            if (buffer_.size() < buffer_size_) buffer_.resize(buffer_size_);
            VARMO_TRY_ASSIGN(fill_, read_file(buffer_));
            pos_ = 0;
        }
        n = std::min(buf.size(), fill_ - pos_);
        if (n > 0) std::memcpy(buf.data(), buffer_.data() + pos_, n);
        pos_ += n;
    }
    // Progress counts bytes as they reach the caller, not when they are read into the buffer.
    progress_.add_done_bytes(n);
    delivered_ += n;
    return n;
}

}  // namespace varmo
