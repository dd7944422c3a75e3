// lzma2_encoder.h - raw LZMA2 compression of a buffer into memory
// (liblzma), with an optional preset dictionary.
//
// An encoder given a preset dictionary starts as if those bytes had just
// been coded: its first chunk resets the state and sets new properties but
// keeps the dictionary, so its matches reach back into the preset bytes.
// That is what lets independently compressed pieces of one stream be joined:
// each output without its end byte, one after the other, then a single 00.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "varmo/io.h"

namespace varmo {

struct Lzma2Options {
    enum class Mode : std::uint8_t { Fast, Normal };
    enum class MatchFinder : std::uint8_t { Hc4, Bt4 };

    std::uint32_t dictionary_size = std::uint32_t{8} << 20;
    std::uint32_t literal_context_bits = 3;
    std::uint32_t literal_position_bits = 0;
    std::uint32_t position_bits = 2;
    Mode mode = Mode::Normal;
    MatchFinder match_finder = MatchFinder::Bt4;
    std::uint32_t nice_length = 64;
    std::uint32_t depth = 0;  // 0: the encoder's own choice
};

// The options of the xz presets 0..9 (a larger number is taken as 9).
Lzma2Options lzma2_preset_options(unsigned preset);

// The LZMA2 property byte of a dictionary size: the smallest d in 0..40
// with (2 | (d & 1)) << (d / 2 + 11) >= size, 40 when there is none.
std::uint8_t lzma2_dictionary_byte(std::uint64_t dictionary_size);

// Called after each piece of input with its length; an error stops the
// encoder and is returned (how a cancellation gets in).
using Lzma2PieceHook = std::function<IoResult<void>(std::size_t fed)>;

// Encoder input is fed in pieces of this size.
inline constexpr std::size_t kLzma2FeedPiece = std::size_t{1} << 20;

// `data` as one LZMA2 stream, ending with its end byte 00. `preset` (may be
// empty) primes the dictionary. Errors: InvalidInput for options liblzma
// refuses, OutOfMemory, Other for any other encoder failure, and whatever
// `hook` returns.
IoResult<std::vector<std::uint8_t>> lzma2_compress(std::span<const std::uint8_t> data, const Lzma2Options& options,
                                                   std::span<const std::uint8_t> preset = {},
                                                   const Lzma2PieceHook& hook = {});

}  // namespace varmo
