// deflate64.h - streaming decoder for Deflate64 ("enhanced deflate") data.
//
// Deflate64 is DEFLATE with a 64 KiB window: length code 285 carries 16 extra
// bits on a base of 3 (instead of meaning 258), and distance codes 30 and 31
// reach back 32769 and 49153 bytes with 14 extra bits. Everything else is
// plain DEFLATE, so the same decoder also reads plain raw DEFLATE when asked
// for that variant.
//
// The decoder is a pull stream over another Reader of packed bytes. Memory is
// bounded (the 64 KiB window, one input buffer and two code tables),
// whatever the input says. Damaged input fails with an InvalidData IoError
// whose text starts with "Deflate64 data" (or "deflate data" for the plain
// variant); the error is sticky. After the final block the reader reports the
// end of data and never reads the inner stream again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "varmo/io.h"

namespace varmo::codecs {

enum class InflateVariant {
    Deflate,    // RFC 1951: 32 KiB window, code 285 = length 258
    Deflate64,  // 64 KiB window, code 285 = 3 + 16 bits, distance codes 30 and 31
};

class Deflate64Reader final : public Reader {
public:
    // The input buffer the ZIP and 7z readers give the decoder.
    static constexpr std::size_t kDefaultInputBufferSize = 8 * 1024;

    // Takes ownership of `inner`, which yields the compressed bytes. Bytes
    // after the final block may be read into the input buffer but are never
    // interpreted.
    explicit Deflate64Reader(std::unique_ptr<Reader> inner,
                             InflateVariant variant = InflateVariant::Deflate64,
                             std::size_t input_buffer_size = kDefaultInputBufferSize);
    ~Deflate64Reader() override;
    Deflate64Reader(const Deflate64Reader&) = delete;
    Deflate64Reader& operator=(const Deflate64Reader&) = delete;

    // Decoded bytes; 0 once the final block has been delivered. Errors of the
    // inner reader are passed on unchanged.
    IoResult<std::size_t> read(std::span<std::uint8_t> buf) override;

    // True once the final block has been decoded and every byte delivered.
    bool finished() const noexcept;

    // Decoded bytes delivered so far.
    std::uint64_t total_out() const noexcept;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace varmo::codecs
