// Fuzz target: an arbitrary AZO stream, decoded with two blocks in flight
// and at most 1 MiB of output, so that every input stays quick.
#include <cstdint>
#include <span>
#include <vector>

#include "codecs/azo.h"
#include "varmo/io.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::uint64_t kMaxOutput = std::uint64_t{1} << 20;
    std::vector<std::uint8_t> out;
    varmo::VectorWriter w(out);
    auto crc = varmo::codecs::decode_azo_stream(std::span<const std::uint8_t>(data, size), w, kMaxOutput, 2);
    if (out.size() > kMaxOutput) __builtin_trap();
    (void)crc;
    return 0;
}
