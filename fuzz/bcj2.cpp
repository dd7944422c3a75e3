// Fuzz target: the BCJ2 decoder on four arbitrary streams. The first eight
// bytes give the lengths of the main, call and jump streams and the output
// size (little-endian 16-bit each); the rest is split in that order and the
// range-coder stream takes what is left.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "codecs/bcj2.h"
#include "varmo/io.h"

namespace {

constexpr std::size_t kHeader = 8;

std::unique_ptr<varmo::Reader> part(const std::uint8_t*& data, std::size_t& size, std::size_t want) {
    const std::size_t n = std::min(want, size);
    auto r = std::make_unique<varmo::SpanReader>(std::span<const std::uint8_t>(data, n));
    data += n;
    size -= n;
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < kHeader) return 0;
    auto le16 = [&](std::size_t at) { return static_cast<std::size_t>(data[at] | (data[at + 1] << 8)); };
    const std::size_t main_len = le16(0), call_len = le16(2), jump_len = le16(4);
    const std::uint64_t out_size = le16(6) * 4;  // up to 256 KiB of output
    data += kHeader;
    size -= kHeader;
    auto main = part(data, size, main_len);
    auto call = part(data, size, call_len);
    auto jump = part(data, size, jump_len);
    auto rc = part(data, size, size);
    varmo::codecs::Bcj2Reader reader(std::move(main), std::move(call), std::move(jump), std::move(rc), out_size);
    std::vector<std::uint8_t> buf(4093);
    for (;;) {
        auto n = reader.read(buf);
        if (!n || *n == 0) break;
    }
    return 0;
}
