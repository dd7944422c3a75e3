// ppmd7.h - decoder of PPMd variant H as the 7z format uses it.
//
// PPMd predicts each byte from the contexts of up to `order` preceding bytes
// and codes it with a range coder; the 7z flavour (method 03 04 01) uses its
// own range coder and stores the order and the model's memory size in five
// property bytes. Decoding rebuilds the encoder's model step by step, so the
// model and its sub-allocator must match the encoder's exactly, including
// when the memory fills up and the model starts over.
//
// The decoder is a pull stream over the packed bytes and needs the unpacked
// size, which the 7z folder records. The model's memory (the size the
// properties name, up to 4 GiB) is allocated when the reader is opened, after
// the size has been checked against a caller-given limit. Damaged data fails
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

inline constexpr std::size_t kPpmd7PropsSize = 5;
inline constexpr unsigned kPpmd7MinOrder = 2;
inline constexpr unsigned kPpmd7MaxOrder = 64;
inline constexpr std::uint32_t kPpmd7MinMemory = 1u << 11;
inline constexpr std::uint32_t kPpmd7MaxMemory = 0xFFFFFFFFu - 12 * 3;

struct Ppmd7Props {
    unsigned order = 6;
    std::uint32_t memory_size = 1u << 24;
};

// Reads the 7z coder properties: the order byte and the little-endian memory
// size. Corrupt "invalid PPMd properties" when the length or a value is out of
// range.
Result<Ppmd7Props> parse_ppmd7_props(std::span<const std::uint8_t> props);

class Ppmd7Reader final : public Reader {
public:
    // Memory granted to one decoder unless the caller says otherwise.
    static constexpr std::uint64_t kDefaultMemoryLimit = std::uint64_t{1} << 30;

    // Allocates the model's memory and reads the range coder's first bytes.
    // TooLarge when the memory size exceeds `memory_limit`, Other when the
    // memory cannot be had, Corrupt "invalid PPMd data" when the range coder
    // does not start as it must, Io for errors of `inner`.
    static Result<std::unique_ptr<Ppmd7Reader>> open(std::unique_ptr<Reader> inner, Ppmd7Props props,
                                                     std::uint64_t output_size,
                                                     std::uint64_t memory_limit = kDefaultMemoryLimit);
    ~Ppmd7Reader() override;

    // Decoded bytes; 0 once output_size bytes have been delivered.
    IoResult<std::size_t> read(std::span<std::uint8_t> buf) override;

    struct Impl;

private:
    explicit Ppmd7Reader(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace varmo::codecs
