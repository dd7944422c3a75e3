// Fuzz target: arbitrary bytes through the test-side AZO encoder and back
// through the decoder must come out unchanged. The first byte picks the x86
// filter (bit 0) and the block size (bits 1-3: 1 KiB << n); the rest is the
// data.
#include <cstdint>
#include <span>
#include <vector>

#include "../core/tests/codecs/azo_test_encoder.h"
#include "codecs/azo.h"
#include "varmo/io.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    varmo::azo_testing::StreamOptions opt;
    opt.x86 = (data[0] & 1) != 0;
    opt.block_size = std::size_t{1024} << ((data[0] >> 1) & 7);
    const std::span<const std::uint8_t> input(data + 1, size - 1);
    const auto stream = varmo::azo_testing::make_stream(input, opt);
    std::vector<std::uint8_t> out;
    varmo::VectorWriter w(out);
    auto crc = varmo::codecs::decode_azo_stream(stream, w, input.size(), 2);
    if (!crc || out.size() != input.size() || !std::equal(out.begin(), out.end(), input.begin())) __builtin_trap();
    return 0;
}
