// ppmd8.h - decoder of PPMd variant I (revision 1) as ZIP method 98 uses it.
//
// Variant I predicts each byte from the contexts of up to 16 preceding
// bytes, like variant H (ppmd7.h), but codes with the carry-less range coder,
// keeps per-context flags that steer its escape estimates, and, when the
// model's memory is exhausted, either starts over (restoration 0) or cuts
// the model down to its older, shorter contexts (restoration 1). Decoding
// rebuilds the encoder's model step by step, so the model and its
// sub-allocator follow the encoder's rules exactly.
//
// ZIP data start with a little-endian property word (order, memory size in
// MiB, restoration method); the decoder is a pull stream over the bytes after
// it and stops after the entry's uncompressed size. The model's memory (up to
// 256 MiB) is reserved when the reader is opened, after the properties have
// been checked, and is only touched as the model grows. Damaged data fails
// with an InvalidData IoError whose text starts with "PPMd data"; the error
// is sticky.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "varmo/error.h"
#include "varmo/io.h"

namespace varmo::codecs {

inline constexpr std::size_t kPpmd8PropsSize = 2;
inline constexpr unsigned kPpmd8MinOrder = 2;
inline constexpr unsigned kPpmd8MaxOrder = 16;
inline constexpr std::uint32_t kPpmd8MaxMemory = 256u << 20;
// The property word names 1 MiB at least; smaller models are accepted from
// callers that want the model to fill up quickly (the fuzz target).
inline constexpr std::uint32_t kPpmd8MinMemory = 1u << 16;

enum class Ppmd8Restore : std::uint8_t {
    Restart = 0,  // the model starts over
    CutOff = 1,   // the model drops its newest, longest contexts
};

struct Ppmd8Props {
    unsigned order = 6;
    std::uint32_t memory_size = 16u << 20;
    Ppmd8Restore restore = Ppmd8Restore::Restart;
};

// Reads the little-endian property word: order = (v & 0xF) + 1, memory =
// ((v >> 4) & 0xFF) + 1 MiB, restoration = v >> 12. Corrupt "invalid PPMd
// properties" for fewer than two bytes, an order below 2 or a restoration
// method above 2; UnsupportedMethod "PPMd restoration method 2" for the
// freezing method, which no common encoder writes.
Result<Ppmd8Props> parse_ppmd8_props(std::span<const std::uint8_t> props);

class Ppmd8Reader final : public Reader {
public:
    // Memory granted to one decoder unless the caller says otherwise: every
    // size the property word can name.
    static constexpr std::uint64_t kDefaultMemoryLimit = kPpmd8MaxMemory;

    // Reserves the model's memory and reads the range coder's first bytes.
    // Corrupt "invalid PPMd properties" for an order or memory size out of
    // range, TooLarge when the memory size exceeds `memory_limit`, Other when
    // the memory cannot be had, Corrupt "invalid PPMd data" when the range
    // coder does not start as it must, Io for errors of `inner`.
    static Result<std::unique_ptr<Ppmd8Reader>> open(std::unique_ptr<Reader> inner, Ppmd8Props props,
                                                     std::uint64_t output_size,
                                                     std::uint64_t memory_limit = kDefaultMemoryLimit);
    ~Ppmd8Reader() override;

    // Decoded bytes; 0 once output_size bytes have been delivered.
    IoResult<std::size_t> read(std::span<std::uint8_t> buf) override;

    struct Impl;

private:
    explicit Ppmd8Reader(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace varmo::codecs
