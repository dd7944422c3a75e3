// Fuzz target: the ZIP PPMd (variant I) decoder. The first byte gives the
// order (2 to 16) and, in bit 4, the restoration method (restart or cut-off);
// the second the model memory (64 KiB to 1 MiB, so that the model fills up
// and is restored often); the next two the output size in KiB; the rest is
// the packed stream after the property word.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "codecs/ppmd8.h"
#include "varmo/io.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kHeader = 4;
    if (size < kHeader) return 0;
    varmo::codecs::Ppmd8Props props;
    props.order = 2 + (data[0] & 0x0F) % 15;
    props.restore = (data[0] & 0x10) != 0 ? varmo::codecs::Ppmd8Restore::CutOff : varmo::codecs::Ppmd8Restore::Restart;
    props.memory_size = varmo::codecs::kPpmd8MinMemory << (data[1] % 5);
    const std::uint64_t out_size = (static_cast<std::uint64_t>(data[2] | (data[3] << 8)) % 1024 + 1) * 1024;
    auto inner = std::make_unique<varmo::SpanReader>(std::span<const std::uint8_t>(data + kHeader, size - kHeader));
    auto reader = varmo::codecs::Ppmd8Reader::open(std::move(inner), props, out_size);
    if (!reader) return 0;
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
        auto n = (*reader)->read(buf);
        if (!n || *n == 0) break;
    }
    return 0;
}
