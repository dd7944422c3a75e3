// progress_reader.h - the reader through which writers stream a large input
// file.
//
// Every read first honours the operation's controls (it waits while paused
// and fails with the cancellation marker once cancelled), so a long file
// never delays a Ctrl-C by more than one buffer; the bytes it delivers are
// added to the done-byte counter.
#pragma once

#include <cstdint>
#include <vector>

#include "varmo/io.h"
#include "varmo/platform/file.h"
#include "varmo/progress.h"

namespace varmo {

// The buffer of the large files of every writer.
inline constexpr std::size_t kLargeFileReadBuffer = std::size_t{1} << 20;

class ProgressReader final : public Reader {
public:
    ProgressReader(platform::File file, ProgressContext& progress, std::size_t buffer_size = kLargeFileReadBuffer);

    IoResult<std::size_t> read(std::span<std::uint8_t> buf) override;

private:
    IoResult<std::size_t> read_file(std::span<std::uint8_t> buf);

    platform::File file_;
    ProgressContext& progress_;
    std::vector<std::uint8_t> buffer_;
    std::size_t buffer_size_;
    std::size_t pos_ = 0;   // next unread byte in buffer_
    std::size_t fill_ = 0;  // bytes held in buffer_
    std::uint64_t offset_ = 0;  // of the next file read
};

}  // namespace varmo
