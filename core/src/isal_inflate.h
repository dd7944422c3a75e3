// isal_inflate.h - one step of ISA-L's inflate over a caller's input and
// output, and the words for its failures: shared by every DEFLATE stream
// decoder built on it (ZIP entries, gzip streams).
#pragma once

#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>

namespace varmo {

inline std::string_view isal_error_text(int rc) noexcept {
    switch (rc) {
        case ISAL_INVALID_BLOCK: return "invalid block";
        case ISAL_INVALID_SYMBOL: return "invalid code";
        case ISAL_INVALID_LOOKBACK: return "invalid distance too far back";
        case ISAL_INVALID_WRAPPER: return "invalid header";
        case ISAL_UNSUPPORTED_METHOD: return "unknown compression method";
        case ISAL_INCORRECT_CHECKSUM: return "incorrect check value";
        default: return "data error";
    }
}

struct InflateStep {
    int rc = ISAL_DECOMP_OK;    // negative on damaged data
    std::size_t consumed = 0;   // input bytes taken
    std::size_t produced = 0;   // output bytes written
    bool finished = false;      // the stream (or gzip member) has ended
};

// Runs the decoder once over `in` into `out` (each served up to 4 GiB at a
// time, ISA-L's counters being 32-bit).
inline InflateStep isal_inflate_step(inflate_state& state, std::span<const std::uint8_t> in,
                                     std::span<std::uint8_t> out) noexcept {
    const auto offered = static_cast<std::uint32_t>(std::min<std::size_t>(in.size(), UINT32_MAX));
    const auto room = static_cast<std::uint32_t>(std::min<std::size_t>(out.size(), UINT32_MAX));
    state.next_in = const_cast<std::uint8_t*>(in.data());
    state.avail_in = offered;
    state.next_out = out.data();
    state.avail_out = room;
    InflateStep step;
    step.rc = isal_inflate(&state);
    step.consumed = offered - state.avail_in;
    step.produced = room - state.avail_out;
    step.finished = state.block_state == ISAL_BLOCK_FINISH;
    return step;
}

}  // namespace varmo
