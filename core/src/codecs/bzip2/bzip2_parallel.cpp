// bzip2_parallel.cpp - bzip2 streams decoded block by block on every core.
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
#include <condition_variable>
#include <deque>
#include <new>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>
#include <optional>

#include "codecs/bzip2/bzip2_internal.h"

namespace varmo::bzip2 {

using namespace detail;

namespace {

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
        if (streams_ > 0) {
            // Zero bytes after a stream are padding, as tape and block
            // devices leave it (bzip2 reads past it too): no stream starts
            // with one.
            for (;;) {
                VARMO_TRY_ASSIGN(bool more, have_bits(pos_ + 8));
                if (!more || *bits_at(pos_, 8) != 0) break;
                pos_ += 8;
            }
        }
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

}  // namespace

std::unique_ptr<Reader> make_decoder(std::unique_ptr<Reader> input, std::size_t chunk_size, Mode mode) {
    if (mode != Mode::Parallel) return make_serial_decoder(std::move(input), chunk_size, mode == Mode::OneStream);
    return std::make_unique<ParallelDecoder>(std::move(input), chunk_size);
}

}  // namespace varmo::bzip2
