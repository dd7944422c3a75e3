// Tests of the parallel block compressor: block structure (sync-flushed
// DEFLATE blocks, one bzip2 stream per block), flush timing by the pending
// limit, sink failures, and output checked by zlib, pigz, bzip2 and lbzip2
// over random inputs cut into random writes.
#include "codecs/parallel_compressor.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <oneapi/tbb/task_arena.h>
#include <zlib.h>

#include <random>

#include "varmo/testing/support.h"

namespace varmo::codecs {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::run_command;
using testing::shell_quote;
using testing::TempDir;

// Keeps every write apart, so a test can see the blocks; can fail from a
// given write on.
class RecordingSink final : public Writer {
public:
    // Each write is stored as its own vector, so a test counts blocks by counting sink writes.
    std::vector<Bytes> writes;
    std::size_t fail_at = SIZE_MAX;  // index of the first write that fails

    // Once fail_at writes have been recorded, every later write returns an ENOSPC error and keeps
    // nothing. For example, with fail_at = 1 the first write is kept and the second fails.
    IoResult<std::size_t> write(std::span<const std::uint8_t> buf) override {
        if (writes.size() >= fail_at) return IoError::from_errno(ENOSPC);
        writes.emplace_back(buf.begin(), buf.end());
        return buf.size();
    }
    // The recorded writes are joined in order into the whole compressed stream.
    Bytes all() const {
        Bytes out;
        for (const Bytes& w : writes) out.insert(out.end(), w.begin(), w.end());
        return out;
    }
};

struct InflateResult {
    Bytes data;
    bool stream_end = false;  // a final block was reached
    bool ok = false;
};

// Raw DEFLATE is inflated here, with windowBits -15 meaning no zlib or gzip wrapper, into a reused
// 64 KiB buffer. Output is appended after every inflate call until the stream ends or an error
// occurs, so a block cut off after a sync flush can still be decoded on its own.
InflateResult raw_inflate(const Bytes& in) {
    InflateResult r;
    z_stream s{};
    if (inflateInit2(&s, -15) != Z_OK) return r;
    s.next_in = const_cast<Bytef*>(in.data());
    s.avail_in = static_cast<uInt>(in.size());
    Bytes buf(1 << 16);
    int ret = Z_OK;
    while (ret == Z_OK) {
        s.next_out = buf.data();
        s.avail_out = static_cast<uInt>(buf.size());
        ret = inflate(&s, Z_NO_FLUSH);
        r.data.insert(r.data.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(buf.size() - s.avail_out));
        // A buffer error with no input left means the input ran out before a final block. This is
        // the normal end for one inner block, and breaking here stops the loop from spinning on
        // it.
        if (ret == Z_BUF_ERROR && s.avail_in == 0) break;
    }
    r.stream_end = ret == Z_STREAM_END;
    // The result is good when all input was consumed and the inflate either reached the final
    // block or only ran short of input. A data error, or input left over after the final block,
    // leaves ok false.
    r.ok = (ret == Z_STREAM_END || ret == Z_BUF_ERROR) && s.avail_in == 0;
    inflateEnd(&s);
    return r;
}

// This is a CRC-32 started from zero, the value that BlockTotals::crc32 is compared with.
std::uint32_t crc_of(const Bytes& b) { return libdeflate_crc32(0, b.data(), b.size()); }

// A sync flush ends with an empty stored block whose last four bytes are 00 00 FF FF. Every inner
// block must end this way for blocks to be concatenated.
bool ends_with_sync_marker(const Bytes& b) {
    return b.size() >= 4 && b[b.size() - 4] == 0 && b[b.size() - 3] == 0 && b[b.size() - 2] == 0xFF &&
           b[b.size() - 1] == 0xFF;
}

struct Compressed {
    RecordingSink sink;
    BlockTotals totals;
    std::uint64_t flushes = 0;
};

// Compresses `data` with threads = 1 (pending limit 2) in one write.
Compressed compress_all(BlockMode mode, unsigned level, const Bytes& data, std::uint64_t threads = 1) {
    Compressed run;
    ParallelCompressor pc(run.sink, mode, level, threads);
    // The one write may leave a partial block buffered, and finish compresses it. The totals are
    // copied only when finish succeeds.
    EXPECT_TRUE(pc.write(data));
    auto t = pc.finish();
    EXPECT_TRUE(t);
    if (t) run.totals = *t;
    run.flushes = pc.flushes();
    return run;
}

TEST(ParallelCompressor, DeflateBlockStructure) {
    const std::uint64_t mib = kDeflateBlockSize;
    struct Case {
        const char* label;
        std::size_t size;
        std::size_t blocks;  // sink writes
    };
    // Every case gets one write more than its full blocks. For exactly 3 MiB, three full blocks
    // are sync-flushed, and a fourth write carries the final block even though no data is left for
    // it. Empty input still produces one write.
    const Case cases[] = {
        {"empty", 0, 1}, {"one byte", 1, 1}, {"2.5 MiB", static_cast<std::size_t>(mib * 5 / 2), 3},
        {"exactly 3 MiB", static_cast<std::size_t>(3 * mib), 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Bytes data = testing::pseudo_random_bytes(c.size, 11, true);
        Compressed run = compress_all(BlockMode::Deflate, 7, data);
        ASSERT_EQ(run.sink.writes.size(), c.blocks);
        // Every inner block decodes on its own to exactly one block size, and none of them ends
        // the stream.
        for (std::size_t i = 0; i + 1 < c.blocks; ++i) {
            // Inner blocks: sync marker, no final block, decodable alone.
            EXPECT_TRUE(ends_with_sync_marker(run.sink.writes[i])) << i;
            const InflateResult alone = raw_inflate(run.sink.writes[i]);
            EXPECT_TRUE(alone.ok) << i;
            EXPECT_FALSE(alone.stream_end) << i;
            EXPECT_EQ(alone.data.size(), mib);
        }
        // Only the joined stream reaches a final block. The totals must match the input's CRC and
        // length and the bytes the sink received.
        const InflateResult whole = raw_inflate(run.sink.all());
        EXPECT_TRUE(whole.stream_end);
        EXPECT_EQ(whole.data, data);
        EXPECT_EQ(run.totals.crc32, crc_of(data));
        EXPECT_EQ(run.totals.bytes_in, data.size());
        EXPECT_EQ(run.totals.bytes_out, run.sink.all().size());
    }
}

TEST(ParallelCompressor, Bzip2BlockSizesAndStreams) {
    // Levels 0 and 1 give the same bzip2 block size. DEFLATE's block size does not depend on the
    // level.
    EXPECT_EQ(block_size_for(BlockMode::Bzip2, 0), 98976u);
    EXPECT_EQ(block_size_for(BlockMode::Bzip2, 1), 98976u);
    EXPECT_EQ(block_size_for(BlockMode::Bzip2, 9), 898976u);
    EXPECT_EQ(block_size_for(BlockMode::Deflate, 9), 1048576u);

    struct Case {
        unsigned level;
        std::size_t size;
        std::size_t streams;
        char block_digit;
    };
    // As with DEFLATE, input that fills exactly one block still produces a second stream, so 98976
    // and 98977 bytes both give two streams. Level 0 is written with block digit '1'.
    const Case cases[] = {{0, 0, 1, '1'}, {0, 98976, 2, '1'}, {0, 98977, 2, '1'}, {9, 898976 + 5, 2, '9'}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.level) + "/" + std::to_string(c.size));
        const Bytes data = testing::pseudo_random_bytes(c.size, 12, true);
        Compressed run = compress_all(BlockMode::Bzip2, c.level, data);
        ASSERT_EQ(run.sink.writes.size(), c.streams);
        // Each sink write begins with its own bzip2 header, so every block is a separate stream.
        // bzip2 -d decodes the concatenated streams as one output.
        for (const Bytes& s : run.sink.writes) {
            ASSERT_GE(s.size(), 4u);
            EXPECT_EQ(std::string(s.begin(), s.begin() + 4), std::string("BZh") + c.block_digit);
        }
        EXPECT_EQ(run.totals.crc32, crc_of(data));
        TempDir dir;
        testing::write_file(dir / "out.bz2", run.sink.all());
        testing::write_file(dir / "in", data);
        auto r = run_command("bzip2 -dc " + shell_quote((dir / "out.bz2").string()) + " | cmp - " +
                        shell_quote((dir / "in").string()));
        EXPECT_EQ(r.exit_code, 0) << r.output;
    }
}

// The pending limit is two blocks per usable thread, and usable threads are capped by the arena.
// Input of exactly limit blocks makes one write flush all of them. One byte fewer leaves the last
// block incomplete, so nothing is flushed until finish.
TEST(ParallelCompressor, PendingLimitTriggersOneFlush) {
    const std::uint64_t threads = 2;
    const std::uint64_t pool = static_cast<std::uint64_t>(oneapi::tbb::this_task_arena::max_concurrency());
    const std::uint64_t limit = 2 * std::min(threads, pool);
    const Bytes data = testing::pseudo_random_bytes(static_cast<std::size_t>(limit * kDeflateBlockSize), 13, true);
    for (const bool one_fewer : {false, true}) {
        RecordingSink sink;
        ParallelCompressor pc(sink, BlockMode::Deflate, 1, threads);
        EXPECT_EQ(pc.pending_limit(), limit);
        const std::span<const std::uint8_t> in(data.data(), data.size() - (one_fewer ? 1 : 0));
        ASSERT_TRUE(pc.write(in));
        EXPECT_EQ(pc.flushes(), one_fewer ? 0u : 1u);
        EXPECT_EQ(sink.writes.size(), one_fewer ? 0u : limit);
        ASSERT_TRUE(pc.finish());
        EXPECT_EQ(raw_inflate(sink.all()).data, Bytes(in.begin(), in.end()));
    }
    // A huge thread count does not gather more blocks than the pool compresses.
    RecordingSink sink;
    // A thread count far above the pool is cut to the pool size, giving a limit of 2 * pool.
    ParallelCompressor huge(sink, BlockMode::Deflate, 1, 1000000);
    EXPECT_EQ(huge.pending_limit(), 2 * pool);
}

// The input is one and a half blocks, so the write buffers one full block without flushing. finish
// then sends two blocks: the first is accepted and the second hits ENOSPC. bytes_out counts only
// the accepted write.
TEST(ParallelCompressor, SinkFailingOnTheSecondBlockKeepsTheFirst) {
    for (BlockMode mode : {BlockMode::Deflate, BlockMode::Bzip2}) {
        const Bytes data = testing::pseudo_random_bytes(static_cast<std::size_t>(block_size_for(mode, 1) * 3 / 2), 14);
        RecordingSink sink;
        sink.fail_at = 1;
        ParallelCompressor pc(sink, mode, 1, 1);
        ASSERT_TRUE(pc.write(data));  // one full block: no flush yet
        auto r = pc.finish();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, IoErrorKind::StorageFull);
        ASSERT_EQ(sink.writes.size(), 1u);
        EXPECT_EQ(pc.bytes_out(), sink.writes[0].size());
    }
}

// There are four rounds alternating DEFLATE and bzip2. Each picks a random level from 0 to 9, a
// size up to 2600000 bytes, 1 to 4 threads, and writes of 1 to 300000 bytes, so block boundaries
// fall inside writes.
TEST(ParallelCompressor, RandomInputsInRandomWritesCheckedByTools) {
    VARMO_REQUIRE_TOOL("pigz");
    VARMO_REQUIRE_TOOL("lbzip2");
    VARMO_REQUIRE_TOOL("bzip2");
    std::mt19937 rng(2024);
    TempDir dir;
    for (int round = 0; round < 4; ++round) {
        const BlockMode mode = round % 2 ? BlockMode::Bzip2 : BlockMode::Deflate;
        const unsigned level = std::uniform_int_distribution<unsigned>(0, 9)(rng);
        const std::size_t size = std::uniform_int_distribution<std::size_t>(0, 2600000)(rng);
        Bytes data = testing::pseudo_random_bytes(size, static_cast<std::uint32_t>(round), round < 2);
        SCOPED_TRACE("round " + std::to_string(round) + " level " + std::to_string(level));

        RecordingSink sink;
        ParallelCompressor pc(sink, mode, level, std::uniform_int_distribution<std::uint64_t>(1, 4)(rng));
        std::size_t at = 0;
        while (at < data.size()) {
            const std::size_t n = std::min(data.size() - at, std::uniform_int_distribution<std::size_t>(1, 300000)(rng));
            ASSERT_TRUE(pc.write(std::span(data).subspan(at, n)));
            at += n;
        }
        auto totals = pc.finish();
        ASSERT_TRUE(totals);
        EXPECT_EQ(totals->crc32, crc_of(data));
        const Bytes out = sink.all();
        testing::write_file(dir / "in", data);
        if (mode == BlockMode::Deflate) {
            EXPECT_EQ(raw_inflate(out).data, data);
            // Behind a gzip header and trailer the stream is a gzip member.
            Bytes gz = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
            gz.insert(gz.end(), out.begin(), out.end());
            // The trailer is the CRC followed by the input size, each as four little-endian bytes.
            // Only the low 32 bits of bytes_in are kept.
            for (std::uint64_t v : {std::uint64_t{totals->crc32}, totals->bytes_in})
                for (int i = 0; i < 4; ++i) gz.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
            testing::write_file(dir / "out.gz", gz);
            const std::string q = shell_quote((dir / "out.gz").string());
            auto r = run_command("pigz -t " + q + " && gzip -dc " + q + " | cmp - " + shell_quote((dir / "in").string()));
            EXPECT_EQ(r.exit_code, 0) << r.output;
        } else {
            testing::write_file(dir / "out.bz2", out);
            const std::string q = shell_quote((dir / "out.bz2").string());
            auto r = run_command("bzip2 -t " + q + " && lbzip2 -t " + q + " && bzip2 -dc " + q + " | cmp - " +
                                 shell_quote((dir / "in").string()));
            EXPECT_EQ(r.exit_code, 0) << r.output;
        }
    }
}

// The owning form holds its sink by value. The shared buffer lets the test read the output after
// the sink has been moved in, and finish must be called on an rvalue.
TEST(ParallelCompressor, OwningFormHandsItsSinkBack) {
    auto out = std::make_shared<Bytes>();
    struct Sink final : Writer {
        std::shared_ptr<Bytes> out;
        explicit Sink(std::shared_ptr<Bytes> o) : out(std::move(o)) {}
        IoResult<std::size_t> write(std::span<const std::uint8_t> b) override {
            out->insert(out->end(), b.begin(), b.end());
            return b.size();
        }
    };
    const Bytes data = testing::pseudo_random_bytes(300000, 15, true);
    OwningParallelCompressor<Sink> pc(Sink(out), BlockMode::Deflate, 6, 2);
    ASSERT_TRUE(pc.write(data));
    auto done = std::move(pc).finish();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->totals.bytes_out, out->size());
    EXPECT_EQ(raw_inflate(*out).data, data);
}

}  // namespace
}  // namespace varmo::codecs
