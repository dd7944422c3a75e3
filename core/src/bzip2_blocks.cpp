// bzip2_blocks.cpp - bzip2 streams decoded block by block on every core.
//
// libbz2 decodes one stream on one thread. Its blocks are independent, but
// they start at any bit position and nothing records where, so the input is
// scanned for the 48-bit block and end-of-stream magics. Every block (from
// its magic to the next magic) becomes a one-block stream of its own: "BZh"
// and the stream's level digit, the block's bits shifted to byte alignment,
// the end-of-stream magic and, as combined CRC, the block's own CRC. libbz2
// decodes those on the oneTBB pool and checks each block's CRC; the reader
// hands the output back in order and checks each stream's combined CRC at
// its end-of-stream mark.
//
// The magic can also occur by chance inside compressed data. Such a split
// block fails to decode, so a failed block is joined with the segments after
// it and decoded again, as long as the join can still be one block (see
// max_block_bits and kMaxJoins). A failure that libbz2 reports before the
// last byte of the segment, or output it gives before then (the block ended
// early), can never be mended by a longer segment (the decoder has not seen
// the bytes after), so that is the stream's error at once, as it is for the
// serial decoder. A failed block gives no output.
//
// Memory stays bounded: at most four blocks per pool thread are in flight,
// the compressed read-ahead is bounded by what those blocks can span, and a
// block whose output is larger than kJobOutputCap (long runs expand a block
// up to about 45 MB) is only verified on the pool and decoded again, in
// pieces, when its turn comes.
#include "varmo/bzip2_blocks.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bzlib.h>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fmt/format.h>
#include <mutex>
#include <new>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>
#include <optional>
#include <utility>
#include <vector>

#include "varmo/platform/memory.h"

namespace varmo::bzip2 {

namespace {

// ---------------------------------------------------------------------------
// Format constants
// ---------------------------------------------------------------------------

constexpr std::uint8_t kSignature[3] = {'B', 'Z', 'h'};
constexpr std::uint64_t kHeaderBits = 32;  // "BZh" and the level digit
constexpr int kMinLevel = 1;
constexpr int kMaxLevel = 9;
constexpr unsigned kCrcBits = 32;
constexpr std::uint64_t kMagicMask = (1ULL << kMagicBits) - 1;

// A block of level L holds at most L * 100000 symbols before the BWT; libbz2
// takes Huffman codes of up to 20 bits, and a block has one symbol per byte
// at most, plus the end-of-block symbol.
constexpr std::uint64_t kBlockUnit = 100000;
constexpr std::uint64_t kMaxCodeBits = 20;
// Everything else in a block: magic, CRC, flags, origin pointer (105 bits),
// the symbol map (272), table and selector counts (18), 32767 selectors of at
// most 7 bits (229369) and six code-length tables of 258 lengths written
// with monotone steps, as every encoder writes them (60402). Rounded up.
constexpr std::uint64_t kBlockOverheadBits = 300000;

constexpr std::uint64_t max_block_bits(int level) {
    return (kBlockUnit * static_cast<std::uint64_t>(level) + 1) * kMaxCodeBits + kBlockOverheadBits;
}

// A chance magic inside a block is a 2^-47 event per bit; a block needing
// more joins than this is treated as damaged.
constexpr std::size_t kMaxJoins = 16;
// Output kept per block on the pool; larger blocks are decoded again later.
constexpr std::size_t kJobOutputCap = 4u << 20;
// Output piece per libbz2 call.
constexpr std::size_t kDecodeStep = 1u << 20;
// Blocks in flight per pool thread, and how the limit ramps up from one
// block per thread.
constexpr unsigned kJobsPerThread = 4;
constexpr std::size_t kTargetGrowth = 4;
// The scanner reports a magic once this many bytes after it are read.
constexpr std::uint64_t kLookAheadBytes = 16;

IoError invalid_data(std::string text) { return IoError::make(IoErrorKind::InvalidData, std::move(text)); }
IoError not_bzip2() { return invalid_data("not a bzip2 stream"); }
IoError corrupt_data() { return invalid_data("corrupt bzip2 data (a block failed its CRC or structure check)"); }
IoError early_end() { return IoError::make(IoErrorKind::UnexpectedEof, "bzip2 stream ends early"); }
IoError setup_failed() { return IoError::make(IoErrorKind::OutOfMemory, "cannot set up the bzip2 decoder"); }
IoError no_memory() { return IoError::make(IoErrorKind::OutOfMemory, "out of memory in the bzip2 decoder"); }

IoError error_of(int rc) {
    switch (rc) {
    case BZ_DATA_ERROR_MAGIC: return not_bzip2();
    case BZ_DATA_ERROR: return corrupt_data();
    case BZ_MEM_ERROR: return no_memory();
    default: return invalid_data(fmt::format("bzip2 decoder error {}", rc));
    }
}

unsigned clamp_uint(std::size_t n) { return static_cast<unsigned>(std::min<std::size_t>(n, UINT_MAX)); }

std::uint32_t rotl1(std::uint32_t v) { return v << 1 | v >> 31; }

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
constexpr std::size_t kPooledMin = 64u << 10;

void* bz_alloc(void* opaque, int items, int size) {
    const std::size_t n = static_cast<std::size_t>(items) * static_cast<std::size_t>(size);
    if (opaque && n >= kPooledMin) return static_cast<BufferPool*>(opaque)->take(n);
    return std::malloc(n);
}

void bz_free(void* opaque, void* p) {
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
// Serial decoder: libbz2 on the whole input
// ---------------------------------------------------------------------------

class SerialDecoder final : public Reader {
public:
    SerialDecoder(std::unique_ptr<Reader> input, std::size_t chunk_size)
        : input_(std::move(input)), buf_(std::max<std::size_t>(chunk_size, 1)) {}

    IoResult<std::size_t> read(std::span<std::uint8_t> buf) override {
        if (buf.empty() || done_) return std::size_t{0};
        for (;;) {
            VARMO_TRY_ASSIGN(bool more, fill());
            if (!more && !bz_.live() && streams_ > 0) {
                done_ = true;
                return std::size_t{0};
            }
            if (!bz_.live() && !bz_.init()) return setup_failed();
            bz_->next_in = reinterpret_cast<char*>(buf_.data() + pos_);
            bz_->avail_in = more ? clamp_uint(end_ - pos_) : 0;
            bz_->next_out = reinterpret_cast<char*>(buf.data());
            bz_->avail_out = clamp_uint(buf.size());
            const unsigned in_before = bz_->avail_in;
            const int rc = BZ2_bzDecompress(bz_.get());
            pos_ += in_before - bz_->avail_in;
            const std::size_t produced = clamp_uint(buf.size()) - bz_->avail_out;
            if (rc == BZ_STREAM_END) {
                // Further input starts another stream.
                bz_.end();
                ++streams_;
            } else if (rc != BZ_OK) {
                return error_of(rc);
            }
            if (produced > 0) return produced;
            if (!more && rc != BZ_STREAM_END) return early_end();
        }
    }

private:
    IoResult<bool> fill() {
        if (pos_ < end_) return true;
        pos_ = end_ = 0;
        for (;;) {
            auto n = input_->read(buf_);
            if (!n) {
                if (n.error().kind == IoErrorKind::Interrupted) continue;
                return std::move(n).error();
            }
            end_ = *n;
            return *n > 0;
        }
    }

    std::unique_ptr<Reader> input_;
    std::vector<std::uint8_t> buf_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    BzStream bz_;
    std::uint64_t streams_ = 0;
    bool done_ = false;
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

// Copies input bytes [first, first + count) out of `chunks`, which cover them.
void copy_bytes(const std::vector<ChunkRef>& chunks, std::uint64_t first, std::size_t count, std::uint8_t* out) {
    for (const ChunkRef& c : chunks) {
        if (count == 0) return;
        if (c->end() <= first || c->base > first) continue;
        const std::size_t off = static_cast<std::size_t>(first - c->base);
        const std::size_t n = std::min<std::size_t>(count, c->bytes.size() - off);
        std::memcpy(out, c->bytes.data() + off, n);
        out += n;
        first += n;
        count -= n;
    }
}

// One block's bits [start, end) of the input. `terminated`: end is the bit
// of the next magic; otherwise it is the end of the input.
struct Segment {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool terminated = true;
    int level = kMaxLevel;
    std::vector<ChunkRef> chunks;
};

// Writes the low `n` bits of `value` at bit `pos` of `out`, first bit first.
void put_bits(std::vector<std::uint8_t>& out, std::uint64_t pos, std::uint64_t value, unsigned n) {
    for (unsigned i = 0; i < n; ++i, ++pos) {
        const unsigned bit = static_cast<unsigned>(value >> (n - 1 - i)) & 1u;
        std::uint8_t& byte = out[static_cast<std::size_t>(pos / 8)];
        const unsigned shift = 7 - static_cast<unsigned>(pos % 8);
        byte = static_cast<std::uint8_t>((byte & ~(1u << shift)) | (bit << shift));
    }
}

// The segment as a stream of its own (see the top of the file). An
// unterminated segment gets no end mark and loses its last partial byte, so
// libbz2 sees exactly the bits the whole stream would have given it.
std::vector<std::uint8_t> standalone_stream(const Segment& seg) {
    const std::uint64_t nbits = seg.end - seg.start;
    const std::uint64_t first = seg.start / 8;
    const std::size_t src_count = static_cast<std::size_t>((seg.end + 7) / 8 - first);
    const unsigned shift = static_cast<unsigned>(seg.start % 8);
    const std::size_t header = kHeaderBits / 8;
    std::vector<std::uint8_t> out(header + 1 + src_count + (kMagicBits + kCrcBits) / 8 + 2, 0);
    out[0] = kSignature[0];
    out[1] = kSignature[1];
    out[2] = kSignature[2];
    out[3] = static_cast<std::uint8_t>('0' + seg.level);
    // Copy one byte further on, then shift down in place.
    std::uint8_t* src = out.data() + header + 1;
    copy_bytes(seg.chunks, first, src_count, src);
    const std::size_t shifted = static_cast<std::size_t>((nbits + 7) / 8);
    std::uint8_t* dst = out.data() + header;
    if (shift == 0) {
        std::memmove(dst, src, shifted);
    } else {
        for (std::size_t k = 0; k < shifted; ++k)
            dst[k] = static_cast<std::uint8_t>(src[k] << shift | src[k + 1] >> (8 - shift));
    }
    const std::uint64_t tail = kHeaderBits + nbits;
    if (!seg.terminated) {
        out.resize(static_cast<std::size_t>(tail / 8));
        return out;
    }
    // The block's CRC follows its magic.
    std::uint32_t crc = 0;
    if (nbits >= kMagicBits + kCrcBits) {
        for (unsigned i = 0; i < kCrcBits / 8; ++i) crc = crc << 8 | dst[kMagicBits / 8 + i];
    }
    // Clear what the shift brought in after the block, then the end mark.
    std::fill(out.begin() + static_cast<std::ptrdiff_t>((tail + 7) / 8), out.end(), 0);
    put_bits(out, tail, 0, static_cast<unsigned>((8 - tail % 8) % 8));
    put_bits(out, tail, kEndMagic, kMagicBits);
    put_bits(out, tail + kMagicBits, crc, kCrcBits);
    out.resize(static_cast<std::size_t>((tail + kMagicBits + kCrcBits + 7) / 8));
    return out;
}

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

// Decodes the segment's one-block stream, keeping up to kJobOutputCap bytes
// of output. The stream is given to libbz2 in two parts: all but the last
// byte or two of the block first. If libbz2 fails, or starts giving output
// (so the block's last symbol is behind it), on that part alone, the block
// ends or breaks before the segment does, and a longer segment cannot help.
Outcome decode_segment(const Segment& seg, const std::shared_ptr<BufferPool>& pool) {
    Outcome o;
    o.output = OutBuf(pool);
    std::vector<std::uint8_t> stream = standalone_stream(seg);
    const std::size_t block_bytes = static_cast<std::size_t>((kHeaderBits + seg.end - seg.start) / 8);
    const std::size_t first_part = std::clamp<std::size_t>(block_bytes > 0 ? block_bytes - 1 : 0, kHeaderBits / 8,
                                                           stream.size());
    BzStream bz(pool.get());
    if (!bz.init()) {
        o.error = setup_failed();
        return o;
    }
    // Output goes straight into the block's buffer, sized for a block
    // without runs; past kJobOutputCap it is dropped into `spill`.
    std::unique_ptr<std::uint8_t[]> spill;
    const std::size_t expected = static_cast<std::size_t>(kBlockUnit) * static_cast<std::size_t>(seg.level) + kDecodeStep / 8;
    if (!o.output.reserve_more(std::min(expected, kJobOutputCap))) {
        o.error = no_memory();
        return o;
    }
    bz->next_in = reinterpret_cast<char*>(stream.data());
    bz->avail_in = clamp_uint(first_part);
    bool second_part = false;
    bool output_early = false;
    for (;;) {
        std::uint8_t* to = nullptr;
        std::size_t room = 0;
        if (!o.overflowed) {
            if (o.output.room() == 0 && o.output.size() < kJobOutputCap &&
                !o.output.reserve_more(std::min(o.output.size(), kJobOutputCap - o.output.size()))) {
                o.error = no_memory();
                return o;
            }
            room = o.output.room();
            to = o.output.tail();
            if (room == 0) {
                o.overflowed = true;
                o.output.release();
            }
        }
        if (o.overflowed) {
            if (!spill) spill = std::make_unique_for_overwrite<std::uint8_t[]>(kDecodeStep);
            to = spill.get();
            room = kDecodeStep;
        }
        bz->next_out = reinterpret_cast<char*>(to);
        bz->avail_out = clamp_uint(room);
        const unsigned in_before = bz->avail_in;
        const int rc = BZ2_bzDecompress(bz.get());
        const std::size_t produced = clamp_uint(room) - bz->avail_out;
        if (produced > 0) {
            if (!second_part) output_early = true;
            if (!o.overflowed) o.output.grow(produced);
        }
        if (rc == BZ_STREAM_END) {
            o.status = Status::Ok;
            return o;
        }
        if (rc != BZ_OK) {
            if (rc == BZ_DATA_ERROR || rc == BZ_DATA_ERROR_MAGIC) {
                o.status = Status::DataError;
            } else {
                o.status = Status::Failed;
                o.error = error_of(rc);
            }
            o.definitive = !second_part || output_early;
            return o;
        }
        const bool progress = produced > 0 || bz->avail_in != in_before;
        if (bz->avail_in == 0 && produced == 0) {
            if (second_part || first_part >= stream.size()) {
                o.status = Status::Incomplete;
                o.definitive = output_early;
                return o;
            }
            second_part = true;
            bz->next_in = reinterpret_cast<char*>(stream.data() + first_part);
            bz->avail_in = clamp_uint(stream.size() - first_part);
        } else if (!progress) {
            o.status = Status::Incomplete;
            o.definitive = output_early;
            return o;
        }
    }
}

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

// ---------------------------------------------------------------------------
// Blocks on the pool
// ---------------------------------------------------------------------------

struct Job {
    Segment seg;
    std::shared_ptr<BufferPool> pool;
    bool oversize = false;  // no magic within the largest block: not decoded
    bool submitted = false;  // handed to the pool (else run when its turn comes)
    std::atomic<bool> claimed{false};
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    Outcome outcome;

    void run() {
        try {
            outcome = decode_segment(seg, pool);
        } catch (const std::bad_alloc&) {
            outcome = Outcome{};
            outcome.error = no_memory();
        }
        seg.chunks.clear();  // the input stays with the reader
        {
            std::lock_guard lock(mutex);
            done = true;
        }
        cv.notify_all();
    }

    bool finished() {
        std::lock_guard lock(mutex);
        return done;
    }
};

class ParallelDecoder final : public Reader {
public:
    ParallelDecoder(std::unique_ptr<Reader> input, std::size_t chunk_size)
        : input_(std::move(input)),
          chunk_size_(std::max<std::size_t>(chunk_size, 1)),
          scanner_([this](MagicScanner::Hit h) { on_hit(h); }) {
        const unsigned threads = static_cast<unsigned>(std::max(1, tbb::this_task_arena::max_concurrency()));
        max_jobs_ = threads * kJobsPerThread;
        target_jobs_ = threads;
        max_read_ahead_ = (max_jobs_ + 2) * (max_block_bits(kMaxLevel) / 8);
    }

    ~ParallelDecoder() override {
        cancelled_->store(true);
        try {
            group_->cancel();
            group_->wait();
        } catch (...) {
        }
    }

    IoResult<std::size_t> read(std::span<std::uint8_t> buf) override {
        if (buf.empty()) return std::size_t{0};
        try {
            return read_some(buf);
        } catch (const std::bad_alloc&) {
            error_ = no_memory();
            return *error_;
        }
    }

private:
    enum class Phase { Header, Magic, Done };

    IoResult<std::size_t> read_some(std::span<std::uint8_t> buf) {
        for (;;) {
            if (out_pos_ < out_.size()) {
                const std::size_t n = std::min(buf.size(), out_.size() - out_pos_);
                std::memcpy(buf.data(), out_.data() + out_pos_, n);
                out_pos_ += n;
                return n;
            }
            if (streamer_) {
                out_pos_ = 0;
                VARMO_TRY(streamer_->next(out_));
                if (out_.size() == 0) streamer_.reset();
                continue;
            }
            if (error_) return *error_;
            if (phase_ == Phase::Done) return std::size_t{0};
            out_.release();
            out_pos_ = 0;
            if (auto r = advance(); !r) {
                error_ = std::move(r).error();
                if (out_.size() == 0) return *error_;
            }
        }
    }

    // ---- input and scanning -------------------------------------------

    // Reads one more chunk and scans it. False at the end of the input.
    IoResult<bool> read_chunk() {
        if (input_done_) return false;
        auto chunk = std::make_shared<Chunk>();
        chunk->base = input_end_;
        chunk->bytes.resize(chunk_size_);
        std::size_t got = 0;
        while (got < chunk->bytes.size()) {
            auto n = input_->read(std::span<std::uint8_t>(chunk->bytes).subspan(got));
            if (!n) {
                if (n.error().kind == IoErrorKind::Interrupted) continue;
                return std::move(n).error();
            }
            if (*n == 0) {
                input_done_ = true;
                break;
            }
            got += *n;
        }
        chunk->bytes.resize(got);
        if (got > 0) {
            chunk->bytes.shrink_to_fit();
            input_end_ += got;
            window_.push_back(chunk);
            scanner_.feed(chunk->bytes);
        }
        if (input_done_) {
            scanner_.finish();
            if (open_) {
                make_job(open_start_, input_end_ * 8, false, open_level_);
                open_ = false;
            }
        } else if (open_ && input_end_ * 8 - open_start_ > max_block_bits(kMaxLevel) + 8 * kMagicBits) {
            // No magic within the largest block: damaged, whatever follows.
            auto job = std::make_shared<Job>();
            job->seg.start = open_start_;
            job->oversize = true;
            jobs_.push_back(std::move(job));
            open_ = false;
        }
        return got > 0 || !input_done_;
    }

    void on_hit(MagicScanner::Hit h) {
        if (open_) {
            make_job(open_start_, h.bit, true, open_level_);
            open_ = false;
        }
        hits_.push_back(h);
        if (h.end_of_stream) {
            // The next stream's header, byte aligned after the combined CRC.
            header_guess_ = (h.bit + kMagicBits + kCrcBits + 7) / 8;
            return;
        }
        if (header_guess_) {
            const std::uint64_t at = *header_guess_;
            if (at * 8 + kHeaderBits <= h.bit) {
                if (auto digit = level_digit_at(at)) spec_level_ = *digit;
                header_guess_.reset();
            }
        }
        open_ = true;
        open_start_ = h.bit;
        open_level_ = spec_level_;
    }

    std::optional<int> level_digit_at(std::uint64_t byte) const {
        for (unsigned i = 0; i < 3; ++i) {
            auto b = bits_at(byte * 8 + 8 * i, 8);
            if (!b || *b != kSignature[i]) return std::nullopt;
        }
        auto d = bits_at(byte * 8 + 24, 8);
        if (!d || *d < '0' + kMinLevel || *d > '0' + kMaxLevel) return std::nullopt;
        return static_cast<int>(*d - '0');
    }

    std::vector<ChunkRef> chunks_for(std::uint64_t first, std::uint64_t end) const {
        std::vector<ChunkRef> out;
        for (const ChunkRef& c : window_) {
            if (c->end() > first && c->base < end) out.push_back(c);
        }
        return out;
    }

    Segment segment(std::uint64_t start, std::uint64_t end, bool terminated, int level) const {
        Segment s;
        s.start = start;
        s.end = end;
        s.terminated = terminated;
        s.level = level;
        s.chunks = chunks_for(start / 8, (end + 7) / 8);
        return s;
    }

    void make_job(std::uint64_t start, std::uint64_t end, bool terminated, int level) {
        auto job = std::make_shared<Job>();
        job->pool = pool_;
        job->seg = segment(start, end, terminated, level);
        jobs_.push_back(std::move(job));
    }

    // `n` (at most 32) bits at input bit `bit`, if the input has them.
    std::optional<std::uint32_t> bits_at(std::uint64_t bit, unsigned n) const {
        if ((bit + n + 7) / 8 > input_end_ || window_.empty() || bit / 8 < window_.front()->base) return std::nullopt;
        std::uint64_t v = 0;
        const std::uint64_t first = bit / 8;
        const std::uint64_t last = (bit + n - 1) / 8;
        auto it = std::upper_bound(window_.begin(), window_.end(), first,
                                   [](std::uint64_t b, const ChunkRef& c) { return b < c->base; });
        --it;
        for (std::uint64_t b = first; b <= last; ++b) {
            while ((*it)->end() <= b) ++it;
            v = v << 8 | (*it)->bytes[static_cast<std::size_t>(b - (*it)->base)];
        }
        const unsigned extra = static_cast<unsigned>((last - first + 1) * 8 - (bit % 8) - n);
        return static_cast<std::uint32_t>((v >> extra) & ((1ULL << n) - 1));
    }

    // Reads until input bit `bit` is known. False when the input ends first.
    IoResult<bool> have_bits(std::uint64_t bit) {
        while ((bit + 7) / 8 > input_end_) {
            VARMO_TRY_ASSIGN(bool more, read_chunk());
            if (!more) return (bit + 7) / 8 <= input_end_;
        }
        return true;
    }

    // Keeps the pool busy: reads ahead while fewer blocks than the limit
    // are waiting and the read-ahead is within its bound, and hands the
    // first of them to the pool. The limit starts at one block per thread,
    // so the first round keeps every core busy, and grows fourfold with each
    // block taken. A caller that reads only the start (format detection)
    // waits for no more than the first round: blocks not yet started are
    // cancelled when the decoder goes.
    IoResult<void> fill_pipeline() {
        while (!input_done_ && jobs_.size() < target_jobs_ && input_end_ - pos_ / 8 < max_read_ahead_) {
            VARMO_TRY(read_chunk());
        }
        const std::size_t n = std::min<std::size_t>(jobs_.size(), target_jobs_);
        for (std::size_t i = 0; i < n; ++i) {
            Job& j = *jobs_[i];
            if (j.submitted || j.oversize) continue;
            j.submitted = true;
            group_->run([job = jobs_[i], cancelled = cancelled_] {
                if (cancelled->load()) return;
                if (!job->claimed.exchange(true)) job->run();
            });
        }
        return {};
    }

    // Drops what lies before the reader's position.
    void trim() {
        const std::uint64_t keep = std::min(pos_, open_ ? open_start_ : pos_) / 8;
        while (!window_.empty() && window_.front()->end() <= keep) window_.pop_front();
        while (!hits_.empty() && hits_.front().bit < pos_) hits_.pop_front();
        while (!jobs_.empty() && jobs_.front()->seg.start < pos_) jobs_.pop_front();
    }

    // ---- the streams, in order ----------------------------------------

    // Produces the next output into out_ (or streamer_), or ends the input.
    // An error may come with output that goes before it.
    IoResult<void> advance() {
        for (;;) {
            if (phase_ == Phase::Header) {
                VARMO_TRY(read_header());
                if (phase_ == Phase::Done) return {};
                continue;
            }
            // A block or the end of the stream, as libbz2 tells them apart:
            // by the first byte, then the other five.
            VARMO_TRY_ASSIGN(bool first, have_bits(pos_ + 8));
            if (!first) return early_end();
            const std::uint32_t b0 = *bits_at(pos_, 8);
            std::uint64_t magic = 0;
            if (b0 == (kBlockMagic >> 40)) {
                magic = kBlockMagic;
            } else if (b0 == (kEndMagic >> 40)) {
                magic = kEndMagic;
            } else {
                return corrupt_data();
            }
            for (unsigned i = 1; i < kMagicBits / 8; ++i) {
                VARMO_TRY_ASSIGN(bool more, have_bits(pos_ + 8 * (i + 1)));
                if (!more) return early_end();
                if (*bits_at(pos_ + 8 * i, 8) != ((magic >> (40 - 8 * i)) & 0xFF)) return corrupt_data();
            }
            if (magic == kEndMagic) {
                for (unsigned i = 0; i < kCrcBits / 8; ++i) {
                    VARMO_TRY_ASSIGN(bool more, have_bits(pos_ + kMagicBits + 8 * (i + 1)));
                    if (!more) return early_end();
                }
                if (*bits_at(pos_ + kMagicBits, kCrcBits) != combined_) return corrupt_data();
                pos_ = (pos_ + kMagicBits + kCrcBits + 7) / 8 * 8;
                ++streams_;
                phase_ = Phase::Header;
                trim();
                continue;
            }
            return decode_block();
        }
    }

    IoResult<void> read_header() {
        const std::uint64_t at = pos_;
        for (unsigned i = 0; i < kHeaderBits / 8; ++i) {
            VARMO_TRY_ASSIGN(bool more, have_bits(at + 8 * (i + 1)));
            if (!more) {
                if (i == 0 && streams_ > 0) {
                    phase_ = Phase::Done;
                    return {};
                }
                return early_end();
            }
            const std::uint32_t b = *bits_at(at + 8 * i, 8);
            if (i < 3 ? b != kSignature[i] : (b < '0' + kMinLevel || b > '0' + kMaxLevel)) return not_bzip2();
            if (i == 3) level_ = static_cast<int>(b - '0');
        }
        combined_ = 0;
        pos_ = at + kHeaderBits;
        phase_ = Phase::Magic;
        return {};
    }

    // The job of the block at pos_, scanning on until it exists.
    IoResult<std::shared_ptr<Job>> job_at_pos() {
        for (;;) {
            while (!jobs_.empty() && jobs_.front()->seg.start < pos_) jobs_.pop_front();
            if (!jobs_.empty()) {
                if (jobs_.front()->seg.start == pos_) return jobs_.front();
                break;
            }
            VARMO_TRY_ASSIGN(bool more, read_chunk());
            if (!more && jobs_.empty()) break;
        }
        // The magic at pos_ was seen, so the scan has it.
        return IoError::make(IoErrorKind::Other, "bzip2 block scan lost its place");
    }

    IoResult<void> decode_block() {
        VARMO_TRY(fill_pipeline());
        VARMO_TRY_ASSIGN(std::shared_ptr<Job> job, job_at_pos());
        if (job->oversize) {
            jobs_.pop_front();
            return corrupt_data();
        }
        Outcome& first = wait_for(*job);
        Segment seg{job->seg.start, job->seg.end, job->seg.terminated, level_, {}};
        Outcome redo;
        Outcome* o = &first;
        if (job->seg.level != level_) {
            // The scan guessed the stream's level wrong.
            seg = segment(seg.start, seg.end, seg.terminated, level_);
            redo = decode_segment(seg, pool_);
            o = &redo;
        }
        jobs_.pop_front();
        if (o->status == Status::Ok) return accept(seg, *o);
        if (o->status == Status::Failed) return o->error;
        if (o->definitive || !seg.terminated) return fail(*o, seg.terminated);

        // Perhaps a chance magic cut the block: join the segments after it.
        std::uint64_t end = seg.end;
        for (std::size_t joins = 0; joins < kMaxJoins; ++joins) {
            VARMO_TRY_ASSIGN(std::optional<std::uint64_t> next, hit_after(end, seg.start + max_block_bits(level_)));
            Segment longer;
            if (next) {
                longer = segment(seg.start, *next, true, level_);
            } else if (input_done_ && input_end_ * 8 - seg.start <= max_block_bits(level_)) {
                longer = segment(seg.start, input_end_ * 8, false, level_);
            } else {
                break;
            }
            Outcome attempt = decode_segment(longer, pool_);
            if (attempt.status == Status::Ok) return accept(longer, attempt);
            if (attempt.status == Status::Failed) return attempt.error;
            if (attempt.definitive || !longer.terminated) return fail(attempt, longer.terminated);
            end = longer.end;
        }
        return corrupt_data();
    }

    // Runs the job here unless the pool took it already; while the pool
    // decodes it, this thread decodes a later block rather than sleep.
    Outcome& wait_for(Job& job) {
        for (;;) {
            if (!job.claimed.exchange(true)) {
                job.run();
                return job.outcome;
            }
            if (job.finished()) return job.outcome;
            Job* other = nullptr;
            const std::size_t n = std::min<std::size_t>(jobs_.size(), target_jobs_);
            for (std::size_t i = 1; i < n && !other; ++i) {
                Job& j = *jobs_[i];
                if (j.submitted && !j.claimed.load() && !j.claimed.exchange(true)) other = &j;
            }
            if (!other) break;
            other->run();
        }
        std::unique_lock lock(job.mutex);
        job.cv.wait(lock, [&] { return job.done; });
        return job.outcome;
    }

    // The first magic after bit `after` and no later than `limit`.
    IoResult<std::optional<std::uint64_t>> hit_after(std::uint64_t after, std::uint64_t limit) {
        for (;;) {
            for (const auto& h : hits_) {
                if (h.bit > limit) return std::optional<std::uint64_t>{};
                if (h.bit > after) return std::optional<std::uint64_t>{h.bit};
            }
            // Hits are reported once the bytes after them are read.
            if (input_end_ * 8 > limit + 2 * 8 * (kMagicBits + kLookAheadBytes)) return std::optional<std::uint64_t>{};
            VARMO_TRY_ASSIGN(bool more, read_chunk());
            if (!more) return std::optional<std::uint64_t>{};
        }
    }

    IoResult<void> accept(const Segment& seg, Outcome& o) {
        const std::uint32_t crc = *bits_at(seg.start + kMagicBits, kCrcBits);
        combined_ = rotl1(combined_) ^ crc;
        target_jobs_ = std::min(max_jobs_, target_jobs_ * kTargetGrowth);
        if (o.overflowed) {
            streamer_ = std::make_unique<BlockStreamer>(segment(seg.start, seg.end, seg.terminated, seg.level), pool_);
        } else {
            out_ = std::move(o.output);
            out_pos_ = 0;
        }
        pos_ = seg.end;
        trim();
        return {};
    }

    // A block that cannot be decoded: the error, and none of its output
    // (libbz2 on the whole stream hands out most of it, as much as fits the
    // caller's reads, before its CRC check fails).
    static IoResult<void> fail(const Outcome& o, bool terminated) {
        if (o.status == Status::Incomplete && !terminated) return early_end();
        return corrupt_data();
    }

    std::unique_ptr<Reader> input_;
    std::size_t chunk_size_;
    MagicScanner scanner_;
    std::shared_ptr<BufferPool> pool_ = std::make_shared<BufferPool>();
    std::size_t max_jobs_ = 1;
    std::size_t target_jobs_ = 1;
    std::uint64_t max_read_ahead_ = 0;

    // Input and scan state.
    std::deque<ChunkRef> window_;
    std::uint64_t input_end_ = 0;  // bytes read
    bool input_done_ = false;
    std::deque<MagicScanner::Hit> hits_;
    std::deque<std::shared_ptr<Job>> jobs_;
    bool open_ = false;  // a block magic waits for the next one
    std::uint64_t open_start_ = 0;
    int open_level_ = kMaxLevel;
    int spec_level_ = kMaxLevel;
    std::optional<std::uint64_t> header_guess_{0};

    // The reader's place in the streams.
    Phase phase_ = Phase::Header;
    std::uint64_t pos_ = 0;  // bit
    int level_ = kMaxLevel;
    std::uint32_t combined_ = 0;
    std::uint64_t streams_ = 0;
    OutBuf out_;
    std::size_t out_pos_ = 0;
    std::unique_ptr<BlockStreamer> streamer_;
    std::optional<IoError> error_;

    std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
    // Behind a pointer: its destructor may throw, ours may not (it waits
    // first, so it never does).
    std::unique_ptr<tbb::task_group> group_ = std::make_unique<tbb::task_group>();
};

// ---------------------------------------------------------------------------
// Magic scanner
// ---------------------------------------------------------------------------

// Each magic, wherever it starts, covers a whole 16-bit word at an even
// byte offset; the first such word takes one of 32 values. Only the words
// in this set are looked at closely.
struct WordFilter {
    std::array<std::uint64_t, 1024> bits{};
    WordFilter() {
        for (std::uint64_t magic : {kBlockMagic, kEndMagic}) {
            for (unsigned r = 0; r < 16; ++r) {
                const unsigned word_bit = r == 0 ? 0 : 16;  // first even byte at or after bit r
                const unsigned from = word_bit - r;       // its offset inside the magic
                const auto w = static_cast<unsigned>((magic >> (kMagicBits - from - 16)) & 0xFFFF);
                bits[w / 64] |= 1ULL << (w % 64);
            }
        }
    }
    bool has(unsigned w) const noexcept { return bits[w / 64] >> (w % 64) & 1; }
};

const WordFilter& word_filter() {
    static const WordFilter filter;
    return filter;
}

// Bytes a candidate word needs before and after it: the magic may start up
// to 32 bits before the word and reaches 48 bits past its start.
constexpr std::uint64_t kLookBehind = 4;
constexpr std::uint64_t kLookAhead = 6;
constexpr std::size_t kCarry = 16;

}  // namespace

void MagicScanner::check_word(const std::uint8_t* data, std::size_t size, std::uint64_t base, std::uint64_t word) {
    const std::uint64_t end_bit = (base + size) * 8;
    const std::uint64_t lo = word * 8 >= 32 ? word * 8 - 32 : 0;
    for (std::uint64_t p = std::max<std::uint64_t>(lo, base * 8); p <= word * 8; ++p) {
        if (last_hit_ != UINT64_MAX && p <= last_hit_) continue;
        if (p + kMagicBits > end_bit) break;
        std::uint64_t v = 0;
        const std::uint64_t b = p / 8 - base;
        for (std::uint64_t i = 0; i < 7; ++i) v = v << 8 | (b + i < size ? data[b + i] : 0);
        v = (v >> (8 - p % 8)) & kMagicMask;
        if (v == kBlockMagic || v == kEndMagic) {
            last_hit_ = p;
            sink_(Hit{p, v == kEndMagic});
        }
    }
}

void MagicScanner::scan(const std::uint8_t* data, std::size_t size, std::uint64_t base, bool final) {
    const WordFilter& filter = word_filter();
    const std::uint64_t end = base + size;
    std::uint64_t i = next_word_;
    // Words whose surroundings this view holds; at the end of the input,
    // every word.
    const std::uint64_t stop = final ? (end >= 2 ? end - 1 : 0) : (end >= kLookAhead ? end - kLookAhead + 1 : 0);
    if (!final && base != 0 && i < base + kLookBehind) return;
    for (; i < stop; i += 2) {
        const std::size_t k = static_cast<std::size_t>(i - base);
        if (filter.has(static_cast<unsigned>(data[k] << 8 | data[k + 1]))) check_word(data, size, base, i);
    }
    next_word_ = std::max(next_word_, i);
}

void MagicScanner::feed(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    const std::uint64_t base = fed_;
    // Words near the start of the piece need the bytes before it.
    std::uint8_t joined[kCarry * 2];
    const std::size_t head = std::min(bytes.size(), kCarry);
    std::memcpy(joined, carry_, carry_size_);
    std::memcpy(joined + carry_size_, bytes.data(), head);
    const std::size_t joined_size = carry_size_ + head;
    {
        const std::uint64_t joined_base = carry_base_;
        const std::uint64_t end = joined_base + joined_size;
        const std::uint64_t stop = std::min(end >= kLookAhead ? end - kLookAhead + 1 : 0, base + kLookBehind);
        const WordFilter& filter = word_filter();
        std::uint64_t i = next_word_;
        for (; i < stop; i += 2) {
            const std::size_t k = static_cast<std::size_t>(i - joined_base);
            if (filter.has(static_cast<unsigned>(joined[k] << 8 | joined[k + 1])))
                check_word(joined, joined_size, joined_base, i);
        }
        next_word_ = std::max(next_word_, i);
    }
    fed_ += bytes.size();
    if (next_word_ >= base + kLookBehind || base == 0) scan(bytes.data(), bytes.size(), base, false);
    // Keep the last bytes for the next piece.
    if (bytes.size() >= kCarry) {
        std::memcpy(carry_, bytes.data() + bytes.size() - kCarry, kCarry);
        carry_size_ = kCarry;
    } else {
        const std::size_t keep = std::min(joined_size, kCarry);
        std::memmove(carry_, joined + joined_size - keep, keep);
        carry_size_ = keep;
    }
    carry_base_ = fed_ - carry_size_;
}

void MagicScanner::finish() { scan(carry_, carry_size_, carry_base_, true); }

std::unique_ptr<Reader> make_decoder(std::unique_ptr<Reader> input, std::size_t chunk_size, Mode mode) {
    if (mode == Mode::Serial) return std::make_unique<SerialDecoder>(std::move(input), chunk_size);
    return std::make_unique<ParallelDecoder>(std::move(input), chunk_size);
}

}  // namespace varmo::bzip2
