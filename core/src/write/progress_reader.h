// progress_reader.h - the reader through which writers stream a large input
// file.
//
// Every read first honours the operation's controls (it waits while paused
// and fails with the cancellation marker once cancelled), so a long file
// never delays a Ctrl-C by more than one buffer; the bytes it delivers are
// added to the done-byte counter.
//
// Given the size an input had when it was gathered, the reader delivers no
// more than that (a log that grows, or a file replaced by a link to an
// endless device, cannot keep a writer reading) and tells afterwards
// whether the file turned out shorter or longer.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "varmo/io.h"
#include "varmo/platform/file.h"
#include "varmo/progress.h"

namespace varmo {

// The buffer of the large files of every writer.
inline constexpr std::size_t kLargeFileReadBuffer = std::size_t{1} << 20;

// How an input's data compared with the size it was gathered with.
enum class SizeChange { None, Shrank, Grew };

class ProgressReader final : public Reader {
public:
    // `limit`, when given, is the most this reader delivers.
    ProgressReader(platform::File file, ProgressContext& progress, std::size_t buffer_size = kLargeFileReadBuffer,
                   std::optional<std::uint64_t> limit = std::nullopt);

    IoResult<std::size_t> read(std::span<std::uint8_t> buf) override;

    // Once a read has returned 0: Shrank when the file ended before the
    // limit, Grew when a byte lies past it, else None (also without limit).
    SizeChange size_change() const noexcept { return change_; }
    // Bytes delivered so far.
    std::uint64_t delivered() const noexcept { return delivered_; }

private:
    IoResult<std::size_t> read_file(std::span<std::uint8_t> buf);

    platform::File file_;
    ProgressContext& progress_;
    std::vector<std::uint8_t> buffer_;
    std::size_t buffer_size_;
    std::size_t pos_ = 0;   // next unread byte in buffer_
    std::size_t fill_ = 0;  // bytes held in buffer_
    std::uint64_t offset_ = 0;  // of the next file read
    std::optional<std::uint64_t> limit_;
    SizeChange change_ = SizeChange::None;
    bool ended_ = false;  // the file or the limit has been reached
    std::uint64_t delivered_ = 0;
};

}  // namespace varmo
