// Tests of the LZMA2 encoder: chunks compressed apart, each primed with the
// bytes before it, join into one stream that a standard raw decoder reads
// at the declared dictionary size.
#include <gtest/gtest.h>
#include <lzma.h>

#include <array>

#include "codecs/lzma2_encoder.h"
#include "varmo/testing/support.h"

namespace varmo {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Control bytes of an LZMA2 chunk that reset the dictionary.
bool resets_dictionary(std::uint8_t control) { return control == 0x01 || control >= 0xE0; }

Bytes raw_decode(const Bytes& stream, std::uint32_t dictionary, std::size_t size) {
    lzma_options_lzma opts{};
    lzma_lzma_preset(&opts, 6);
    opts.dict_size = dictionary;
    const std::array<lzma_filter, 2> filters{{{LZMA_FILTER_LZMA2, &opts}, {LZMA_VLI_UNKNOWN, nullptr}}};
    lzma_stream strm = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_raw_decoder(&strm, filters.data()), LZMA_OK);
    Bytes out(size + 16);
    strm.next_in = stream.data();
    strm.avail_in = stream.size();
    strm.next_out = out.data();
    strm.avail_out = out.size();
    const lzma_ret rc = lzma_code(&strm, LZMA_FINISH);
    EXPECT_EQ(rc, LZMA_STREAM_END);
    out.resize(out.size() - strm.avail_out);
    lzma_end(&strm);
    return out;
}

TEST(Lzma2Encoder, PrimedChunksJoinIntoOneStream) {
    const Bytes data = testing::pseudo_random_bytes(1 << 20, 3, true);
    constexpr std::size_t kChunk = 131072;
    constexpr std::size_t kLookback = 65536;
    Lzma2Options options = lzma2_preset_options(6);
    options.dictionary_size = kChunk + kLookback;
    const std::span<const std::uint8_t> all(data);
    Bytes stream;
    for (std::size_t c = 0; c < data.size(); c += kChunk) {
        const std::size_t from = c >= kLookback ? c - kLookback : 0;
        auto out = lzma2_compress(all.subspan(c, std::min(kChunk, data.size() - c)), options, all.subspan(from, c - from));
        ASSERT_TRUE(out);
        ASSERT_GE(out->size(), 2u);
        EXPECT_EQ(out->back(), 0x00);  // the end byte, dropped when joining
        EXPECT_EQ(resets_dictionary(out->front()), c == 0) << c;
        stream.insert(stream.end(), out->begin(), out->end() - 1);
    }
    stream.push_back(0x00);
    EXPECT_EQ(raw_decode(stream, options.dictionary_size, data.size()), data);
}

TEST(Lzma2Encoder, EmptyInputAndRefusedOptions) {
    auto empty = lzma2_compress({}, lzma2_preset_options(1));
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, Bytes{0x00});
    Lzma2Options bad = lzma2_preset_options(1);
    bad.literal_context_bits = 9;
    auto refused = lzma2_compress(Bytes(10, 1), bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, IoErrorKind::InvalidInput);
}

}  // namespace
}  // namespace varmo
