// Fuzz target: the single-stream decoders on arbitrary bytes. The first byte
// picks the codec (gz, bz2, xz, zst, lz4, lzma); output is capped so a valid
// bomb ends quickly. bzip2 is decoded both block-parallel and serially: the
// two must agree on success and output (errors may differ only between a cut
// and damage when the damage sits in the last bits of a cut stream). A first
// byte of 0xF0 or more picks raw LZMA2, decoded run by run in parallel (with
// small segments, so every path is taken) and serially: again the two must
// agree.
#include <array>
#include <cstdlib>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "codecs/bzip2/bzip2.h"
#include "codecs/lzma2_parallel.h"
#include "varmo/io.h"
#include "codecs/decoders.h"

namespace {

constexpr std::uint64_t kMaxOutput = 64 * 1024 * 1024;
constexpr std::size_t kFuzzInputBuffer = 4096;  // small, so refills happen
// LZMA-alone decodes without a memory limit, and liblzma reserves the whole
// dictionary the header names (up to 4 GiB, committed only as it is
// written). That is the codec's contract, not a fault; headers asking for
// more than this are left out so the fuzzer's malloc limit does not fire.
constexpr std::uint32_t kMaxFuzzLzmaDict = 256u << 20;

constexpr std::array kCodecs = {varmo::Codec::Gzip, varmo::Codec::Bzip2File, varmo::Codec::Xz,
                                varmo::Codec::Zstd, varmo::Codec::Lz4,       varmo::Codec::LzmaAlone};

struct Result {
    std::vector<std::uint8_t> out;
    bool ok = false;
};

Result drain(varmo::Reader& decoder) {
    Result r;
    std::vector<std::uint8_t> buf(32 * 1024);
    while (r.out.size() < kMaxOutput) {
        auto n = decoder.read(buf);
        if (!n) return r;
        if (*n == 0) {
            r.ok = true;
            return r;
        }
        r.out.insert(r.out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    r.out.resize(kMaxOutput);
    r.ok = true;
    return r;
}

void compare_bzip2(std::span<const std::uint8_t> data) {
    auto serial = varmo::bzip2::make_decoder(std::make_unique<varmo::SpanReader>(data), kFuzzInputBuffer,
                                             varmo::bzip2::Mode::Serial);
    auto parallel = varmo::bzip2::make_decoder(std::make_unique<varmo::SpanReader>(data), kFuzzInputBuffer,
                                               varmo::bzip2::Mode::Parallel);
    Result s = drain(*serial);
    Result p = drain(*parallel);
    if (s.ok != p.ok || (s.ok && s.out != p.out)) std::abort();
}

constexpr std::uint8_t kLzma2Pick = 0xF0;

void compare_lzma2(std::span<const std::uint8_t> data) {
    static const std::uint8_t dict = 16;  // 1 MiB
    varmo::DecoderParams params;
    params.properties = std::span<const std::uint8_t>(&dict, 1);
    params.input_buffer_size = kFuzzInputBuffer;
    auto serial = varmo::make_decoder(varmo::Codec::Lzma2, std::make_unique<varmo::SpanReader>(data), params);
    if (!serial) std::abort();
    const varmo::codec_parts::Lzma2Limits small{64 * 1024, 1024 * 1024, 1024 * 1024};
    auto parallel = varmo::codec_parts::make_lzma2_parallel_decoder(std::make_unique<varmo::SpanReader>(data), params, small);
    Result s = drain(**serial);
    Result p = drain(*parallel);
    // At the output cap the serial decoder may stop inside a run that the
    // parallel one finds damaged as a whole.
    if (s.out.size() >= kMaxOutput || p.out.size() >= kMaxOutput) return;
    if (s.ok != p.ok || (s.ok && s.out != p.out)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    if (data[0] >= kLzma2Pick) {
        compare_lzma2(std::span<const std::uint8_t>(data + 1, size - 1));
        return 0;
    }
    const varmo::Codec codec = kCodecs[data[0] % kCodecs.size()];
    if (codec == varmo::Codec::LzmaAlone && size >= 6) {
        std::uint32_t dict = static_cast<std::uint32_t>(data[2]) | static_cast<std::uint32_t>(data[3]) << 8 |
                             static_cast<std::uint32_t>(data[4]) << 16 | static_cast<std::uint32_t>(data[5]) << 24;
        if (dict > kMaxFuzzLzmaDict) return 0;
    }
    if (codec == varmo::Codec::Bzip2File) {
        compare_bzip2(std::span<const std::uint8_t>(data + 1, size - 1));
        return 0;
    }
    auto input = std::make_unique<varmo::SpanReader>(std::span<const std::uint8_t>(data + 1, size - 1));
    varmo::DecoderParams params;
    params.input_buffer_size = kFuzzInputBuffer;
    auto decoder = varmo::make_decoder(codec, std::move(input), params);
    if (!decoder) return 0;
    std::vector<std::uint8_t> buf(32 * 1024);
    std::uint64_t total = 0;
    while (total < kMaxOutput) {
        auto n = (*decoder)->read(buf);
        if (!n || *n == 0) break;
        total += *n;
    }
    return 0;
}
