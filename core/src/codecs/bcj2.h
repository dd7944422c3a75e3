// bcj2.h - decoder of the 7z BCJ2 filter (x86 branch conversion, 4 streams).
//
// BCJ2 splits x86 code into four streams: the main stream (the code with the
// 32-bit targets of converted CALL, JMP and Jcc instructions taken out), the
// call stream (big-endian absolute targets of converted E8 calls), the jump
// stream (the same for E9 and 0F 80..8F), and a range-coded stream of one
// bit per candidate opcode saying whether it was converted. The decoder
// interleaves them back into the original bytes.
//
// The decoder is a pull stream over four Readers and needs the output size
// (the 7z folder records it): the format decides whether an opcode at the very
// end carries a bit by whether more output follows. Memory is a few small
// input buffers. A stream that ends too early fails with InvalidData
// "BCJ2 data is cut off"; the error is sticky.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "varmo/io.h"

namespace varmo::codecs {

class Bcj2Reader final : public Reader {
public:
    // Index of each input in the 7z coder's in-stream order.
    enum Input : std::size_t { kMain = 0, kCall = 1, kJump = 2, kRangeCoder = 3, kNumInputs = 4 };

    Bcj2Reader(std::unique_ptr<Reader> main, std::unique_ptr<Reader> call, std::unique_ptr<Reader> jump,
               std::unique_ptr<Reader> range_coder, std::uint64_t output_size);
    ~Bcj2Reader() override;
    Bcj2Reader(const Bcj2Reader&) = delete;
    Bcj2Reader& operator=(const Bcj2Reader&) = delete;

    // Decoded bytes; 0 once output_size bytes have been delivered. Errors of
    // the inner readers pass unchanged.
    IoResult<std::size_t> read(std::span<std::uint8_t> buf) override;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace varmo::codecs
