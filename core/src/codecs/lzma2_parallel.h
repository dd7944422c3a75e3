// lzma2_parallel.h - the parallel LZMA2 decoder with its segment limits, so
// tests can make small streams take every path.
#pragma once

#include <cstdint>
#include <memory>

#include "codecs/decoders.h"
#include "varmo/io.h"

namespace varmo::codec_parts {

struct Lzma2Limits {
    // Runs are joined until a segment holds `min_segment` decoded bytes; a
    // segment that would grow past `max_segment` (one long run) is decoded
    // on the reader's thread as it is read, so it is never held whole.
    std::uint64_t min_segment = 8ULL << 20;
    std::uint64_t max_segment = 256ULL << 20;
    // Decoded bytes waiting in finished or running segments: this much per
    // pool thread plus one, within a quarter of physical memory.
    std::uint64_t budget_per_thread = 128ULL << 20;
};

std::unique_ptr<Reader> make_lzma2_parallel_decoder(std::unique_ptr<Reader> input, const DecoderParams& params,
                                                    const Lzma2Limits& limits);

}  // namespace varmo::codec_parts
