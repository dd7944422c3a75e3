// Tests of the zstd stream encoder: frames at the levels where it waits
// inside libzstd and at those where it waits in steps of its own, over
// writes of every size (down to none and one byte), decoded by libzstd; and
// a cancellation, after which nothing more is coded and the encoder can be
// dropped while its workers still hold jobs.
#include <gtest/gtest.h>
#include <zstd.h>

#include <random>

#include "codecs/stream_encoders.h"
#include "varmo/testing/support.h"

namespace varmo::codecs {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes decoded(const Bytes& frame, std::size_t expected_size) {
    Bytes out(expected_size + 1);
    const std::size_t n = ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size());
    EXPECT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
    out.resize(ZSTD_isError(n) ? 0 : n);
    return out;
}

TEST(ZstdEncoder, FramesDecodeWhateverTheLevelWorkersAndWriteSizes) {
    const Bytes text = testing::pseudo_random_bytes(3 << 20, 7, true);
    const struct {
        int level;
        std::uint64_t threads;
    } cases[] = {{3, 1}, {3, 4}, {19, 1}, {19, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE("level " + std::to_string(c.level) + ", threads " + std::to_string(c.threads));
        for (const bool empty : {true, false}) {
            Bytes frame;
            VectorWriter sink(frame);
            auto encoder = make_zstd_encoder(sink, c.level, c.threads);
            ASSERT_TRUE(encoder) << encoder.error().message();
            std::mt19937 rng(c.level);
            std::size_t at = 0;
            while (!empty && at < text.size()) {
                // Pieces of 0 to 256 KiB, one byte now and then.
                std::size_t n = rng() % 4 == 0 ? rng() % 2 : rng() % (256 << 10);
                n = std::min(n, text.size() - at);
                auto w = (*encoder)->write(std::span(text).subspan(at, n));
                ASSERT_TRUE(w) << w.error().text;
                ASSERT_EQ(*w, n);
                at += n;
            }
            auto f = (*encoder)->finish();
            ASSERT_TRUE(f) << f.error().text;
            EXPECT_EQ(decoded(frame, text.size()), empty ? Bytes{} : text);
        }
    }
}

TEST(ZstdEncoder, ACancellationStopsWritesAndFinishAndTheEncoderIsDroppedAtOnce) {
    const Bytes text = testing::pseudo_random_bytes(2 << 20, 8, true);
    for (const int level : {3, 19}) {
        SCOPED_TRACE(level);
        Bytes frame;
        VectorWriter sink(frame);
        CancelFlag cancel;
        auto encoder = make_zstd_encoder(sink, level, 4, cancel);
        ASSERT_TRUE(encoder) << encoder.error().message();
        ASSERT_TRUE((*encoder)->write(std::span(text).first(1 << 20)));
        cancel.cancel();
        auto w = (*encoder)->write(std::span(text).subspan(1 << 20));
        ASSERT_FALSE(w);
        EXPECT_TRUE(is_cancelled_error(w.error()));
        auto f = (*encoder)->finish();
        ASSERT_FALSE(f);
        EXPECT_TRUE(is_cancelled_error(f.error()));
        encoder->reset();  // the jobs still held are freed by a thread of their own
    }
}

}  // namespace
}  // namespace varmo::codecs
