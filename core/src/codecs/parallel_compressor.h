// parallel_compressor.h - one DEFLATE or bzip2 stream compressed in
// independent blocks on the work-stealing pool.
//
// The input is cut into fixed blocks; each is compressed by a fresh
// compressor, so blocks can be compressed at once and still join into one
// stream:
// - DEFLATE (1 MiB blocks): every block but the last ends with a sync-flush
//   marker (an empty stored block, 00 00 FF FF) and no final-block bit; the
//   last one carries it. No back-reference crosses a block, so the pieces
//   are one raw DEFLATE stream that any inflater reads in one pass.
// - bzip2 (level x 100000 - 1024 byte blocks): every block is a complete
//   bzip2 stream; multi-stream readers decode the concatenation as one.
//
// Full blocks wait in a pending list; when it reaches its limit, all pending
// blocks are compressed as one parallel loop in the caller's task arena (the
// default arena for a thread outside any pool) and written to the sink in
// block order from the calling thread. The CRC-32 and the byte counts are
// taken once, in write(). Memory is bounded by the pending limit: twice the
// thread count, never more than twice the threads that actually compress.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "varmo/io.h"

namespace varmo::codecs {

enum class BlockMode : std::uint32_t { Deflate = 0, Bzip2 = 1 };

inline constexpr std::uint64_t kDeflateBlockSize = std::uint64_t{1} << 20;
// bzip2's block unit; a block stays 1024 bytes under the encoder's own so it
// fits one bzip2 block whatever its runs do.
inline constexpr std::uint64_t kBzip2BlockUnit = 100000;
inline constexpr std::uint64_t kBzip2BlockSlack = 1024;

// The input block size of a mode and level (bzip2 level 0 counts as 1 here
// too, without the encoder's clamp at 9).
std::uint64_t block_size_for(BlockMode mode, unsigned level) noexcept;

// One block compressed on its own: raw DEFLATE at min(level, 9) that is
// sync-flushed unless `is_last`, or a complete bzip2 stream (nothing for an
// empty block that is not the last). Pure; runs on pool threads.
IoResult<std::vector<std::uint8_t>> compress_block(BlockMode mode, unsigned level,
                                                   std::span<const std::uint8_t> bytes, bool is_last);

struct BlockTotals {
    std::uint64_t bytes_in = 0;
    std::uint32_t crc32 = 0;  // of all input
    std::uint64_t bytes_out = 0;
};

// The borrowing form: writes into a sink that outlives it (a ZIP entry's
// ZipAesWriter). Used by one thread at a time; after an error it is dropped.
class ParallelCompressor final : public Writer {
public:
    // `threads` >= 1 (the --threads value, or the pool's count for 0).
    ParallelCompressor(Writer& sink, BlockMode mode, unsigned level, std::uint64_t threads);
    ParallelCompressor(const ParallelCompressor&) = delete;
    ParallelCompressor& operator=(const ParallelCompressor&) = delete;

    // Takes all of buf; compresses and writes when the pending list is full.
    IoResult<std::size_t> write(std::span<const std::uint8_t> buf) override;

    // Compresses the rest with the last block marked final and writes it;
    // does not flush the sink. Call once.
    IoResult<BlockTotals> finish();

    std::uint64_t block_size() const noexcept { return block_size_; }
    std::uint64_t pending_limit() const noexcept { return pending_limit_; }
    std::uint64_t bytes_in() const noexcept { return bytes_in_; }
    std::uint64_t bytes_out() const noexcept { return bytes_out_; }
    // Parallel loops run so far (flushes with at least one block).
    std::uint64_t flushes() const noexcept { return flushes_; }

private:
    IoResult<void> flush_blocks(bool final);
    std::vector<std::uint8_t> new_block() const;

    Writer& sink_;
    std::vector<std::vector<std::uint8_t>> pending_;
    std::vector<std::uint8_t> current_;
    BlockMode mode_;
    unsigned level_;
    std::uint32_t crc_ = 0;
    std::uint64_t block_size_;
    std::uint64_t pending_limit_;
    std::uint64_t bytes_in_ = 0;
    std::uint64_t bytes_out_ = 0;
    std::uint64_t flushes_ = 0;
};

// The owning form: a compressor over a sink it owns behind a buffer (the
// creation pipeline's buffered MultiVolumeWriter for tar.gz and tar.bz2).
// finish() flushes the buffer and hands the buffered sink back; dropped
// unfinished, the buffer writes out what it holds and ignores errors.
template <class BufferedOut>
class OwningParallelCompressor {
public:
    OwningParallelCompressor(BufferedOut out, BlockMode mode, unsigned level, std::uint64_t threads)
        : out_(std::make_unique<BufferedOut>(std::move(out))),
          compressor_(std::make_unique<ParallelCompressor>(*out_, mode, level, threads)) {}

    IoResult<std::size_t> write(std::span<const std::uint8_t> buf) { return compressor_->write(buf); }

    struct Finished {
        BufferedOut out;
        BlockTotals totals;
    };
    IoResult<Finished> finish() && {
        VARMO_TRY_ASSIGN(const BlockTotals totals, compressor_->finish());
        compressor_.reset();
        VARMO_TRY(out_->flush());
        return Finished{std::move(*out_), totals};
    }

private:
    // Declared first: the compressor borrows it and goes before it.
    std::unique_ptr<BufferedOut> out_;
    std::unique_ptr<ParallelCompressor> compressor_;
};

}  // namespace varmo::codecs
