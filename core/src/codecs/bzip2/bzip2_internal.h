// bzip2_internal.h - what the parts of the bzip2 decoders share: format
// constants, failure texts, the buffer pool and libbz2's stream state, and
// the segments that the parallel decoder cuts blocks into (private to
// codecs/bzip2/).
#pragma once

#include <bzlib.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "codecs/bzip2/bzip2.h"
#include "varmo/platform/memory.h"

namespace varmo::bzip2::detail {

// ---------------------------------------------------------------------------
// Format constants
// ---------------------------------------------------------------------------

inline constexpr std::uint8_t kSignature[3] = {'B', 'Z', 'h'};
inline constexpr std::uint64_t kHeaderBits = 32;  // "BZh" and the level digit
inline constexpr int kMinLevel = 1;
inline constexpr int kMaxLevel = 9;
inline constexpr unsigned kCrcBits = 32;
inline constexpr std::uint64_t kMagicMask = (1ULL << kMagicBits) - 1;

// A block of level L holds at most L * 100000 symbols before the BWT; libbz2
// takes Huffman codes of up to 20 bits, and a block has one symbol per byte
// at most, plus the end-of-block symbol.
inline constexpr std::uint64_t kBlockUnit = 100000;
inline constexpr std::uint64_t kMaxCodeBits = 20;
// Everything else in a block: magic, CRC, flags, origin pointer (105 bits),
// the symbol map (272), table and selector counts (18), 32767 selectors of at
// most 7 bits (229369) and six code-length tables of 258 lengths written
// with monotone steps, as every encoder writes them (60402). Rounded up.
inline constexpr std::uint64_t kBlockOverheadBits = 300000;

inline constexpr std::uint64_t max_block_bits(int level) {
    return (kBlockUnit * static_cast<std::uint64_t>(level) + 1) * kMaxCodeBits + kBlockOverheadBits;
}

// A chance magic inside a block is a 2^-47 event per bit; a block needing
// more joins than this is treated as damaged.
inline constexpr std::size_t kMaxJoins = 16;
// Output kept per block on the pool; larger blocks are decoded again later.
inline constexpr std::size_t kJobOutputCap = 4u << 20;
// Output piece per libbz2 call.
inline constexpr std::size_t kDecodeStep = 1u << 20;
// Blocks in flight per pool thread, and how the limit ramps up from one
// block per thread.
inline constexpr unsigned kJobsPerThread = 4;
inline constexpr std::size_t kTargetGrowth = 4;
// The scanner reports a magic once this many bytes after it are read.
inline constexpr std::uint64_t kLookAheadBytes = 16;

inline IoError invalid_data(std::string text) { return IoError::make(IoErrorKind::InvalidData, std::move(text)); }
inline IoError not_bzip2() { return invalid_data("not a bzip2 stream"); }
inline IoError corrupt_data() { return invalid_data("corrupt bzip2 data (a block failed its CRC or structure check)"); }
inline IoError early_end() { return IoError::make(IoErrorKind::UnexpectedEof, "bzip2 stream ends early"); }
inline IoError setup_failed() { return IoError::make(IoErrorKind::OutOfMemory, "cannot set up the bzip2 decoder"); }
inline IoError no_memory() { return IoError::make(IoErrorKind::OutOfMemory, "out of memory in the bzip2 decoder"); }

inline IoError error_of(int rc) {
    switch (rc) {
    case BZ_DATA_ERROR_MAGIC: return not_bzip2();
    case BZ_DATA_ERROR: return corrupt_data();
    case BZ_MEM_ERROR: return no_memory();
    default: return invalid_data(fmt::format("bzip2 decoder error {}", rc));
    }
}

inline unsigned clamp_uint(std::size_t n) { return static_cast<unsigned>(std::min<std::size_t>(n, UINT_MAX)); }

inline std::uint32_t rotl1(std::uint32_t v) { return v << 1 | v >> 31; }

// Large buffers (libbz2's tables of 0.4 to 3.6 MB, block outputs) are
// recycled between blocks, since fresh pages cost the kernel a fault each,
// and sit on huge pages where the system has them: the inverse BWT reads its
// table at random. Together about a sixth of the CPU time.
class BufferPool {
public:
    BufferPool() = default;
    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;
    ~BufferPool() {
        for (auto& [p, size] : sizes_) platform::free_large_buffer(p);
    }

    // At least `size` bytes, or nullptr.
    void* take(std::size_t size) {
        {
            std::lock_guard lock(mutex_);
            auto best = free_.end();
            for (auto it = free_.begin(); it != free_.end(); ++it) {
                if (it->second >= size && it->second <= 2 * size && (best == free_.end() || it->second < best->second))
                    best = it;
            }
            if (best != free_.end()) {
                void* p = best->first;
                free_.erase(best);
                return p;
            }
        }
        void* p = platform::allocate_large_buffer(size);
        if (!p) return nullptr;
        std::lock_guard lock(mutex_);
        try {
            sizes_.emplace_back(p, size);
        } catch (...) {
            platform::free_large_buffer(p);
            return nullptr;
        }
        return p;
    }

    void give(void* p) {
        if (!p) return;
        std::lock_guard lock(mutex_);
        auto it = std::find_if(sizes_.begin(), sizes_.end(), [&](const auto& e) { return e.first == p; });
        if (it == sizes_.end()) {
            std::free(p);
            return;
        }
        if (free_.size() < kMaxFree) {
            free_.emplace_back(*it);
        } else {
            platform::free_large_buffer(p);
            *it = sizes_.back();
            sizes_.pop_back();
        }
    }

private:
    static constexpr std::size_t kMaxFree = 64;
    std::mutex mutex_;
    std::vector<std::pair<void*, std::size_t>> sizes_;  // every buffer of the pool
    std::vector<std::pair<void*, std::size_t>> free_;
};

// Smaller allocations of libbz2 go to malloc.
inline constexpr std::size_t kPooledMin = 64u << 10;

inline void* bz_alloc(void* opaque, int items, int size) {
    const std::size_t n = static_cast<std::size_t>(items) * static_cast<std::size_t>(size);
    if (opaque && n >= kPooledMin) return static_cast<BufferPool*>(opaque)->take(n);
    return std::malloc(n);
}

inline void bz_free(void* opaque, void* p) {
    if (opaque) {
        static_cast<BufferPool*>(opaque)->give(p);
    } else {
        std::free(p);
    }
}

// A block's output in a pooled buffer.
class OutBuf {
public:
    OutBuf() = default;
    explicit OutBuf(std::shared_ptr<BufferPool> pool) : pool_(std::move(pool)) {}
    OutBuf(OutBuf&& o) noexcept { *this = std::move(o); }
    OutBuf& operator=(OutBuf&& o) noexcept {
        if (this != &o) {
            release();
            pool_ = std::move(o.pool_);
            data_ = std::exchange(o.data_, nullptr);
            size_ = std::exchange(o.size_, 0);
            cap_ = std::exchange(o.cap_, 0);
        }
        return *this;
    }
    ~OutBuf() { release(); }

    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    std::uint8_t* tail() noexcept { return data_ + size_; }
    std::size_t room() const noexcept { return cap_ - size_; }
    void grow(std::size_t n) noexcept { size_ += n; }

    // Room for at least `n` more bytes; false when memory is short.
    bool reserve_more(std::size_t n) {
        if (room() >= n) return true;
        const std::size_t want = std::max(size_ + n, cap_ * 2);
        auto* p = static_cast<std::uint8_t*>(pool_ ? pool_->take(want) : std::malloc(want));
        if (!p) return false;
        if (size_ > 0) std::memcpy(p, data_, size_);
        const std::size_t keep = size_;
        release();
        data_ = p;
        size_ = keep;
        cap_ = want;
        return true;
    }

    void release() noexcept {
        if (data_) {
            if (pool_) {
                pool_->give(data_);
            } else {
                std::free(data_);
            }
        }
        data_ = nullptr;
        size_ = cap_ = 0;
    }

private:
    std::shared_ptr<BufferPool> pool_;
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t cap_ = 0;
};

// libbz2's stream state, freed with its owner.
class BzStream {
public:
    explicit BzStream(BufferPool* pool = nullptr) : pool_(pool) { std::memset(&bz_, 0, sizeof bz_); }
    ~BzStream() {
        if (live_) BZ2_bzDecompressEnd(&bz_);
    }
    BzStream(const BzStream&) = delete;
    BzStream& operator=(const BzStream&) = delete;

    bool init() {
        std::memset(&bz_, 0, sizeof bz_);
        if (pool_) {
            bz_.bzalloc = bz_alloc;
            bz_.bzfree = bz_free;
            bz_.opaque = pool_;
        }
        live_ = BZ2_bzDecompressInit(&bz_, 0, 0) == BZ_OK;
        return live_;
    }
    void end() {
        if (live_) BZ2_bzDecompressEnd(&bz_);
        live_ = false;
    }
    bool live() const noexcept { return live_; }
    bz_stream* operator->() noexcept { return &bz_; }
    bz_stream* get() noexcept { return &bz_; }

private:
    BufferPool* pool_;
    bz_stream bz_;
    bool live_ = false;
};

// ---------------------------------------------------------------------------
// Compressed input: chunks shared with the blocks being decoded
// ---------------------------------------------------------------------------

struct Chunk {
    std::uint64_t base = 0;  // offset of bytes[0] in the input
    std::vector<std::uint8_t> bytes;
    std::uint64_t end() const noexcept { return base + bytes.size(); }
};
using ChunkRef = std::shared_ptr<const Chunk>;


// One block's bits [start, end) of the input. `terminated`: end is the bit
// of the next magic; otherwise it is the end of the input.
struct Segment {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool terminated = true;
    int level = kMaxLevel;
    std::vector<ChunkRef> chunks;
};



// ---------------------------------------------------------------------------
// Decoding one segment
// ---------------------------------------------------------------------------

enum class Status { Ok, DataError, Incomplete, Failed };

struct Outcome {
    Status status = Status::Failed;
    IoError error;        // for Failed
    bool definitive = false;  // failed before the segment's end: no join can mend it
    bool overflowed = false;  // output over kJobOutputCap: not kept
    OutBuf output;
};

// Copies input bytes [first, first + count) out of `chunks`, which cover them.
void copy_bytes(const std::vector<ChunkRef>& chunks, std::uint64_t first, std::size_t count, std::uint8_t* out);

// The segment as a stream of its own: "BZh" and the level digit, the block's
// bits shifted to byte alignment, the end-of-stream magic and the block's CRC
// as the combined CRC.
std::vector<std::uint8_t> standalone_stream(const Segment& seg);

// Decodes the segment's one-block stream, keeping up to kJobOutputCap bytes
// of output (see bzip2_segments.cpp).
Outcome decode_segment(const Segment& seg, const std::shared_ptr<BufferPool>& pool);

// A verified block decoded again, piece by piece (its output was too large
// to keep).
class BlockStreamer {
public:
    BlockStreamer(const Segment& seg, std::shared_ptr<BufferPool> pool)
        : stream_(standalone_stream(seg)), pool_(std::move(pool)), bz_(pool_.get()) {}

    // The next piece of output into `out`; an empty piece at the end.
    IoResult<void> next(OutBuf& out) {
        out = OutBuf(pool_);
        if (done_) return {};
        if (!bz_.live()) {
            if (!bz_.init()) return setup_failed();
            bz_->next_in = reinterpret_cast<char*>(stream_.data());
            bz_->avail_in = clamp_uint(stream_.size());
        }
        if (!out.reserve_more(kDecodeStep)) return no_memory();
        while (true) {
            bz_->next_out = reinterpret_cast<char*>(out.tail());
            bz_->avail_out = clamp_uint(out.room());
            const unsigned room = bz_->avail_out;
            const int rc = BZ2_bzDecompress(bz_.get());
            out.grow(room - bz_->avail_out);
            if (rc == BZ_STREAM_END) {
                done_ = true;
                bz_.end();
                return {};
            }
            if (rc != BZ_OK) return error_of(rc);
            if (out.size() > 0) return {};
            if (bz_->avail_in == 0) return corrupt_data();  // cannot happen: the block was verified
        }
    }

private:
    std::vector<std::uint8_t> stream_;
    std::shared_ptr<BufferPool> pool_;
    BzStream bz_;
    bool done_ = false;
};

// libbz2 on the whole input, on the calling thread. `one_stream`: stop at the
// end of the first stream and never read what follows as data; otherwise
// further input starts another stream.
std::unique_ptr<Reader> make_serial_decoder(std::unique_ptr<Reader> input, std::size_t chunk_size, bool one_stream);

}  // namespace varmo::bzip2::detail
