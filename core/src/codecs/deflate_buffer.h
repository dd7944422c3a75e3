// deflate_buffer.h - whole-buffer raw DEFLATE compression (libdeflate).
//
// Small ZIP entries are compressed in one piece in memory; libdeflate does
// that faster and tighter than a streaming encoder. Each thread keeps one
// compressor for the last level it used, so a batch of entries at one level
// allocates it once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace varmo {

// Levels 0 to 12 (9 is taken as libdeflate's 10); above 12 gives nothing.
inline constexpr unsigned kMaxDeflateBufferLevel = 12;

// The buffer as raw DEFLATE, or nothing when the level is out of range, the
// compressor cannot be made, or the output would not fit libdeflate's bound.
// `spare` bytes of capacity are kept beyond the bound, so a caller can append
// to the stream without reallocating.
std::optional<std::vector<std::uint8_t>> deflate_buffer(std::span<const std::uint8_t> data, unsigned level,
                                                        std::size_t spare = 0);

}  // namespace varmo
