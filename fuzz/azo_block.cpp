// Fuzz target: one AZO block on arbitrary coded bytes. The first three bytes
// give the unpacked size (1 to 256 KiB); the rest is the coded block.
#include <cstdint>
#include <span>

#include "codecs/azo.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kHeader = 3;
    if (size < kHeader) return 0;
    const std::uint32_t n = 1 + ((data[0] | (data[1] << 8) | (data[2] << 16)) & 0x3FFFF);
    auto out = varmo::codecs::azo_decode_block(std::span<const std::uint8_t>(data + kHeader, size - kHeader), n);
    if (out && out->size() != n) __builtin_trap();
    return 0;
}
