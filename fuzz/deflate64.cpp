// Fuzz target: the Deflate64 decoder (and its plain-DEFLATE variant) on
// arbitrary packed bytes. Output is capped so a valid bomb ends quickly.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "codecs/deflate64.h"
#include "varmo/io.h"

namespace {

constexpr std::uint64_t kMaxOutput = 64 * 1024 * 1024;

void drain(varmo::codecs::InflateVariant variant, const std::uint8_t* data, std::size_t size) {
    auto input = std::make_unique<varmo::SpanReader>(std::span<const std::uint8_t>(data, size));
    varmo::codecs::Deflate64Reader reader(std::move(input), variant);
    std::vector<std::uint8_t> buf(64 * 1024);
    std::uint64_t total = 0;
    while (total < kMaxOutput) {
        auto n = reader.read(buf);
        if (!n || *n == 0) return;
        total += *n;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    drain(varmo::codecs::InflateVariant::Deflate64, data, size);
    drain(varmo::codecs::InflateVariant::Deflate, data, size);
    return 0;
}
