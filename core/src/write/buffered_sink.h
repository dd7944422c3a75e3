// buffered_sink.h - a 4 MiB write buffer that owns the sink behind it.
//
// Archive writers own their output while they write and hand it back at the
// end: creation gets its MultiVolumeWriter back to commit the volumes, the
// edit command its temporary file to move into place. The buffer lives in
// front of the sink and is written out by into_inner(); dropped unfinished,
// it writes out what it holds and ignores errors (BufferedWriter's rule).
#pragma once

#include <concepts>
#include <filesystem>
#include <memory>
#include <utility>

#include "varmo/buffered_writer.h"
#include "varmo/io.h"
#include "varmo/platform/file.h"

namespace varmo {

template <class Sink>
    requires std::derived_from<Sink, Writer> && std::move_constructible<Sink>
class BufferedSink final : public Writer {
public:
    explicit BufferedSink(Sink sink, std::size_t capacity = kOutputBufferSize)
        : sink_(std::make_unique<Sink>(std::move(sink))),
          buffer_(std::make_unique<BufferedWriter>(*sink_, capacity)) {}
    BufferedSink(BufferedSink&&) noexcept = default;
    BufferedSink& operator=(BufferedSink&&) noexcept = default;
    ~BufferedSink() override = default;

    IoResult<std::size_t> write(std::span<const std::uint8_t> buf) override { return buffer_->write(buf); }
    IoResult<void> flush() override { return buffer_->flush(); }

    // Writes out the buffer and gives the sink back. When that fails, the
    // buffer and the sink are released (a file handle is closed) and the
    // error is returned.
    IoResult<Sink> into_inner() && {
        auto flushed = buffer_->flush();
        buffer_.reset();
        std::unique_ptr<Sink> sink = std::move(sink_);
        if (!flushed) return std::move(flushed).error();
        return std::move(*sink);
    }

    // After a failure: writes out what the buffer holds (errors ignored) and
    // gives the sink back, so its owner can still delete the partial output.
    Sink abandon() && {
        (void)buffer_->flush();
        buffer_.reset();
        return std::move(*sink_);
    }

    Sink& sink() noexcept { return *sink_; }
    std::size_t buffered() const noexcept { return buffer_->buffered(); }

private:
    // Declared first so the buffer, destroyed before it, can still write out.
    std::unique_ptr<Sink> sink_;
    std::unique_ptr<BufferedWriter> buffer_;
};

// The edit command's output: a buffered temporary file.
using BufferedFileWriter = BufferedSink<platform::File>;

// Passes a result through; when it is an error, first deletes the file at
// `path` (ignoring whether that works), so a failed replacement of an
// archive leaves no temporary file behind.
template <class R>
R remove_output_on_error(R result, const std::filesystem::path& path) {
    if (!result) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
    return result;
}

}  // namespace varmo
