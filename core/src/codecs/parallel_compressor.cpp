// parallel_compressor.cpp - block compression on the pool, ordered output.
//
// DEFLATE blocks are compressed whole by libdeflate (more than twice as fast
// as a streaming encoder at the same size). libdeflate always ends a stream
// with a final block, so an inner block is made non-final afterwards: zlib
// inflates it block by block (Z_BLOCK stops at every block boundary and says
// how many bits of the last byte are unused), which locates the last block's
// header bit and its end; the bit is cleared and an empty stored block (three
// zero bits, padding, 00 00 FF FF) is appended: exactly a sync flush.
#include "codecs/parallel_compressor.h"

#include <bzlib.h>
#include <libdeflate.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <optional>

#include "codecs/deflate_buffer.h"

namespace varmo::codecs {
namespace {

constexpr unsigned kMaxDeflateLevel = 9;
constexpr unsigned kMaxBzip2Level = 9;
constexpr int kBzip2WorkFactor = 30;
constexpr std::size_t kBzip2Staging = 32768;
constexpr int kRawDeflateWindowBits = -15;

// The empty stored block of a sync flush, after its three header bits.
constexpr std::uint8_t kSyncMarker[] = {0x00, 0x00, 0xFF, 0xFF};
// Header bits plus padding byte at most, then the marker.
constexpr std::size_t kSyncMarkerRoom = 1 + sizeof(kSyncMarker);

IoError deflate_error(std::string_view detail = {}) {
    if (detail.empty()) return IoError::make(IoErrorKind::Other, "deflate compression error");
    return IoError::make(IoErrorKind::Other, "deflate compression error: " + std::string(detail));
}

// ---------------------------------------------------------------------------
// DEFLATE: a finished stream made non-final
// ---------------------------------------------------------------------------

struct InflateGuard {
    z_stream s{};
    bool live = false;
    ~InflateGuard() {
        if (live) inflateEnd(&s);
    }
};

// Clears the final-block bit of a complete raw DEFLATE stream and appends an
// empty stored block, so that another stream can follow it.
IoResult<void> make_non_final(std::vector<std::uint8_t>& stream) {
    InflateGuard g;
    if (inflateInit2(&g.s, kRawDeflateWindowBits) != Z_OK) return deflate_error("cannot start the block walk");
    g.live = true;
    g.s.next_in = stream.data();
    g.s.avail_in = static_cast<uInt>(stream.size());

    // Where the header of the block being decoded starts: its BFINAL bit.
    std::size_t header_byte = 0;
    std::uint8_t header_mask = 0x01;
    std::vector<std::uint8_t> scratch(std::size_t{64} << 10);
    for (;;) {
        g.s.next_out = scratch.data();
        g.s.avail_out = static_cast<uInt>(scratch.size());
        const int ret = inflate(&g.s, Z_BLOCK);
        if (ret != Z_OK && ret != Z_BUF_ERROR) return deflate_error("the compressed block does not decode");
        if (ret == Z_BUF_ERROR && g.s.avail_in == 0) return deflate_error("the compressed block ends early");
        // Bit 7: stopped right after a block's end code; bits 0-2: unused
        // bits of the last byte consumed.
        if ((g.s.data_type & 128) == 0) continue;
        const std::size_t end = static_cast<std::size_t>(g.s.next_in - stream.data());
        const unsigned unused = static_cast<unsigned>(g.s.data_type & 7);
        if (stream[header_byte] & header_mask) {
            stream[header_byte] = static_cast<std::uint8_t>(stream[header_byte] & ~header_mask);
            stream.resize(end);
            if (unused > 0) {
                // Keep the used low bits; the new header's zero bits follow.
                stream[end - 1] = static_cast<std::uint8_t>(stream[end - 1] & ((1u << (8 - unused)) - 1));
            }
            // BFINAL 0 and BTYPE 00 need three bits; when the last byte has
            // fewer free ones they spill into a byte of their own.
            if (unused < 3) stream.push_back(0);
            stream.insert(stream.end(), std::begin(kSyncMarker), std::end(kSyncMarker));
            return {};
        }
        if (unused > 0) {
            header_byte = end - 1;
            header_mask = static_cast<std::uint8_t>(0x100u >> unused);
        } else {
            header_byte = end;
            header_mask = 0x01;
        }
        if (header_byte >= stream.size()) return deflate_error("the compressed block has no final block");
    }
}

IoResult<std::vector<std::uint8_t>> deflate_block(unsigned level, std::span<const std::uint8_t> bytes, bool is_last) {
    auto packed = deflate_buffer(bytes, std::min(level, kMaxDeflateLevel), kSyncMarkerRoom);
    if (!packed) return deflate_error();
    if (!is_last) VARMO_TRY(make_non_final(*packed));
    return std::move(*packed);
}

// ---------------------------------------------------------------------------
// bzip2: a complete stream per block
// ---------------------------------------------------------------------------

struct Bzip2Guard {
    bz_stream s{};
    bool live = false;
    ~Bzip2Guard() {
        if (live) BZ2_bzCompressEnd(&s);
    }
};

IoResult<std::vector<std::uint8_t>> bzip2_block(unsigned level, std::span<const std::uint8_t> bytes, bool is_last) {
    std::vector<std::uint8_t> out;
    if (bytes.empty() && !is_last) return out;
    out.reserve(bytes.size() / 3);
    Bzip2Guard g;
    const int block = static_cast<int>(std::clamp(level, 1u, kMaxBzip2Level));
    if (BZ2_bzCompressInit(&g.s, block, 0, kBzip2WorkFactor) != BZ_OK)
        return IoError::make(IoErrorKind::OutOfMemory, "bzip2 compression error: cannot start the encoder");
    g.live = true;
    std::vector<char> staging(kBzip2Staging);
    // The encoder takes at most 4 GiB per call; blocks are far smaller.
    g.s.next_in = const_cast<char*>(reinterpret_cast<const char*>(bytes.data()));
    g.s.avail_in = static_cast<unsigned>(bytes.size());
    int action = BZ_RUN;
    for (;;) {
        if (action == BZ_RUN && g.s.avail_in == 0) action = BZ_FINISH;
        g.s.next_out = staging.data();
        g.s.avail_out = static_cast<unsigned>(staging.size());
        const int ret = BZ2_bzCompress(&g.s, action);
        if (ret != BZ_RUN_OK && ret != BZ_FINISH_OK && ret != BZ_STREAM_END)
            return IoError::make(IoErrorKind::Other, "bzip2 compression error");
        const std::size_t n = staging.size() - g.s.avail_out;
        out.insert(out.end(), staging.begin(), staging.begin() + static_cast<std::ptrdiff_t>(n));
        if (ret == BZ_STREAM_END) return out;
    }
}

// The threads of the arena the caller runs in (the default one outside any
// pool); it follows the process's CPU mask.
std::uint64_t pool_threads() {
    return static_cast<std::uint64_t>(std::max(1, oneapi::tbb::this_task_arena::max_concurrency()));
}

}  // namespace

std::uint64_t block_size_for(BlockMode mode, unsigned level) noexcept {
    if (mode != BlockMode::Bzip2) return kDeflateBlockSize;
    const std::uint64_t units = level == 0 ? 1 : level;
    return units * kBzip2BlockUnit - kBzip2BlockSlack;
}

IoResult<std::vector<std::uint8_t>> compress_block(BlockMode mode, unsigned level,
                                                   std::span<const std::uint8_t> bytes, bool is_last) {
    if (mode == BlockMode::Bzip2) return bzip2_block(level, bytes, is_last);
    return deflate_block(level, bytes, is_last);
}

// ---------------------------------------------------------------------------
// ParallelCompressor
// ---------------------------------------------------------------------------

ParallelCompressor::ParallelCompressor(Writer& sink, BlockMode mode, unsigned level, std::uint64_t threads)
    : sink_(sink),
      mode_(mode),
      level_(level),
      block_size_(block_size_for(mode, level)),
      // More pending blocks than threads to compress them only cost memory
      // (a huge --threads would otherwise gather gigabytes first).
      pending_limit_(2 * std::clamp<std::uint64_t>(threads, 1, pool_threads())) {
    current_ = new_block();
}

std::vector<std::uint8_t> ParallelCompressor::new_block() const {
    std::vector<std::uint8_t> b;
    b.reserve(static_cast<std::size_t>(block_size_));
    return b;
}

IoResult<std::size_t> ParallelCompressor::write(std::span<const std::uint8_t> buf) {
    crc_ = libdeflate_crc32(crc_, buf.data(), buf.size());
    bytes_in_ += buf.size();
    std::span<const std::uint8_t> rest = buf;
    while (!rest.empty()) {
        const std::size_t room = static_cast<std::size_t>(block_size_) - current_.size();
        const std::size_t n = std::min(room, rest.size());
        current_.insert(current_.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n));
        rest = rest.subspan(n);
        if (current_.size() == block_size_) {
            pending_.push_back(std::move(current_));
            current_ = new_block();
            if (pending_.size() >= pending_limit_) VARMO_TRY(flush_blocks(false));
        }
    }
    return buf.size();
}

IoResult<void> ParallelCompressor::flush_blocks(bool final) {
    if (pending_.empty()) return {};
    ++flushes_;
    const std::size_t n = pending_.size();
    std::vector<std::optional<IoResult<std::vector<std::uint8_t>>>> results(n);
    std::atomic<bool> failed{false};
    oneapi::tbb::parallel_for(
        oneapi::tbb::blocked_range<std::size_t>(0, n),
        [&](const oneapi::tbb::blocked_range<std::size_t>& r) {
            for (std::size_t i = r.begin(); i != r.end(); ++i) {
                // No new block after the first failure.
                if (failed.load(std::memory_order_relaxed)) return;
                results[i] = compress_block(mode_, level_, pending_[i], final && i == n - 1);
                if (!*results[i]) failed.store(true, std::memory_order_relaxed);
            }
        },
        oneapi::tbb::static_partitioner());

    for (std::size_t i = 0; i < n; ++i) {
        if (!results[i] || !*results[i]) {
            // A block skipped after a failure elsewhere: report that failure.
            for (auto& r : results)
                if (r && !*r) return std::move(*r).error();
            return deflate_error();
        }
        const std::vector<std::uint8_t>& bytes = **results[i];
        VARMO_TRY(sink_.write_all(bytes));
        bytes_out_ += bytes.size();
        results[i].reset();
    }
    pending_.clear();
    return {};
}

IoResult<BlockTotals> ParallelCompressor::finish() {
    pending_.push_back(std::move(current_));
    current_ = {};
    VARMO_TRY(flush_blocks(true));
    return BlockTotals{bytes_in_, crc_, bytes_out_};
}

}  // namespace varmo::codecs
