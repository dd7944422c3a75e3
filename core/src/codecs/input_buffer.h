// input_buffer.h - the one read buffer between a decoder and its input.
//
// Every stream decoder owns an InputBuffer and hands the codec pointers into
// it, so the codecs see large reads whatever their own granularity and
// nothing is copied twice. The end of the input is sticky: once the source
// has answered 0, fill() answers false without asking it again.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "varmo/io.h"

namespace varmo {

class InputBuffer {
public:
    InputBuffer(std::unique_ptr<Reader> source, std::size_t capacity)
        : source_(std::move(source)), buf_(std::max<std::size_t>(capacity, 1)) {}

    const std::uint8_t* data() const noexcept { return buf_.data() + pos_; }
    std::size_t size() const noexcept { return end_ - pos_; }
    void consume(std::size_t n) noexcept { pos_ += std::min(n, size()); }

    // Makes input available when the buffer is empty; false at the end of
    // the source. Interrupted reads are repeated.
    IoResult<bool> fill() {
        if (size() > 0) return true;
        if (at_end_) return false;
        pos_ = end_ = 0;
        for (;;) {
            auto n = source_->read(buf_);
            if (!n) {
                if (n.error().kind == IoErrorKind::Interrupted) continue;
                return std::move(n).error();
            }
            end_ = std::min(*n, buf_.size());
            at_end_ = end_ == 0;
            return !at_end_;
        }
    }

    // Makes at least `n` bytes (no more than the capacity) available in one
    // piece, moving what is left to the front; false when the input ends
    // first. For headers that are looked at before they are consumed.
    IoResult<bool> ensure(std::size_t n) {
        n = std::min(n, buf_.size());
        if (size() >= n) return true;
        std::memmove(buf_.data(), data(), size());
        end_ = size();
        pos_ = 0;
        while (end_ < n) {
            if (at_end_) return false;
            auto got = source_->read(std::span<std::uint8_t>(buf_).subspan(end_));
            if (!got) {
                if (got.error().kind == IoErrorKind::Interrupted) continue;
                return std::move(got).error();
            }
            at_end_ = *got == 0;
            end_ += std::min(*got, buf_.size() - end_);
        }
        return true;
    }

    // Fills `out` completely (a header); false when the input ends first.
    IoResult<bool> read_exact(std::span<std::uint8_t> out) {
        while (!out.empty()) {
            VARMO_TRY_ASSIGN(bool more, fill());
            if (!more) return false;
            const std::size_t n = std::min(out.size(), size());
            std::memcpy(out.data(), data(), n);
            consume(n);
            out = out.subspan(n);
        }
        return true;
    }

private:
    std::unique_ptr<Reader> source_;
    std::vector<std::uint8_t> buf_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    bool at_end_ = false;
};

}  // namespace varmo
