// Fuzz target: the 7z PPMd (variant H) decoder. The first byte gives the
// order (2 to 64), the second the model memory (64 KiB to 1 MiB, so that
// restarts and the gluing of free blocks happen often), the next two the
// output size in KiB; the rest is the packed stream.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "codecs/ppmd7.h"
#include "varmo/io.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kHeader = 4;
    if (size < kHeader) return 0;
    varmo::codecs::Ppmd7Props props;
    props.order = 2 + data[0] % 63;
    props.memory_size = (1u + data[1] % 16) << 16;
    const std::uint64_t out_size = (static_cast<std::uint64_t>(data[2] | (data[3] << 8)) % 1024 + 1) * 1024;
    auto inner = std::make_unique<varmo::SpanReader>(std::span<const std::uint8_t>(data + kHeader, size - kHeader));
    auto reader = varmo::codecs::Ppmd7Reader::open(std::move(inner), props, out_size);
    if (!reader) return 0;
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
        auto n = (*reader)->read(buf);
        if (!n || *n == 0) break;
    }
    return 0;
}
