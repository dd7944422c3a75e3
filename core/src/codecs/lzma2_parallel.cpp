// lzma2_parallel.cpp - raw LZMA2 decoded run by run on every core.
//
// An LZMA2 stream is a row of chunks, each with a small header that gives
// its sizes. A chunk that resets the dictionary (control 0x01, or 0xE0 and
// up) starts a run that needs nothing before it, and multithreaded encoders
// write such a reset every few dozen MiB. So the reader walks the chunk
// headers on its own thread, cuts the stream into segments at those resets
// (runs joined until a segment is big enough to be worth a task), and lets
// liblzma decode each segment, closed by an end byte, on the oneTBB pool
// into a buffer of the size the headers add up to. The output goes back in
// order.
//
// The segment the reader needs next, when no worker has begun it, is
// decoded on the reader's thread straight into the caller's buffers, so
// output flows from the start while the pool works on the segments after.
//
// Memory stays bounded: at most two segments per pool thread are in flight
// and no new one is started while the decoded bytes waiting exceed a
// budget. A run too long for one segment is not held whole: it is decoded
// on the reader's thread as it is read, like the serial decoder does.
//
// Errors are those of the serial decoder: "corrupt LZMA2 data" for damage,
// "LZMA2 data ends early" for a cut stream. A failed segment gives none of
// its output; the segments before it are handed out first.
#include <fmt/format.h>
#include <lzma.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "codecs/codec_parts.h"
#include "codecs/lzma2_parallel.h"

namespace varmo::codec_parts {

namespace {

constexpr std::uint8_t kEnd = 0x00;
constexpr std::uint8_t kStoredReset = 0x01;
constexpr std::uint8_t kStored = 0x02;
constexpr std::uint8_t kLzmaFirst = 0x80;
constexpr std::uint8_t kLzmaDictReset = 0xE0;
constexpr std::uint8_t kLzmaProps = 0xC0;
constexpr std::size_t kMaxHeader = 6;
constexpr std::uint32_t kMinDict = 4096;

constexpr std::size_t kSegmentsPerThread = 2;
// Workers decode in steps so a cancel stops them soon.
constexpr std::size_t kDecodeStep = 4U << 20;
constexpr std::size_t kInputBuffer = 1U << 20;

IoError corrupt() { return invalid_data("corrupt LZMA2 data"); }
IoError cut() { return early_end("LZMA2 data"); }

IoError lzma_failure(lzma_ret rc) {
    switch (rc) {
    case LZMA_MEM_ERROR: return out_of_memory("LZMA2");
    case LZMA_MEMLIMIT_ERROR: return IoError::make(IoErrorKind::OutOfMemory, "LZMA2 needs too much memory");
    case LZMA_OPTIONS_ERROR: return invalid_data("unsupported LZMA2 options");
    case LZMA_DATA_ERROR: return corrupt();
    case LZMA_BUF_ERROR: return cut();
    default: return invalid_data(fmt::format("LZMA2 decoder error {}", static_cast<int>(rc)));
    }
}

IoResult<void> start_decoder(lzma_stream& strm, std::uint32_t dict) {
    lzma_options_lzma options{};
    options.dict_size = std::max(dict, kMinDict);
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    const lzma_ret rc = lzma_raw_decoder(&strm, filters);
    if (rc == LZMA_MEM_ERROR) return out_of_memory("LZMA2");
    if (rc != LZMA_OK) return invalid_data("unsupported LZMA2 properties");
    return {};
}

// One chunk as the walker found it: its header and data bytes.
struct Chunk {
    std::uint8_t control = kEnd;
    std::uint64_t unpacked = 0;
    std::vector<std::uint8_t> bytes;
    bool resets() const { return control == kStoredReset || control >= kLzmaDictReset; }
};

struct Segment {
    std::vector<std::uint8_t> packed;  // chunks, then the end byte
    std::uint64_t unpacked = 0;
    bool streamed = false;  // too long: decoded by the reader as it reads on
    std::uint32_t dict = 0;

    std::atomic<bool> claimed{false};
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::unique_ptr<std::uint8_t[]> out;
    std::size_t out_size = 0;
    std::optional<IoError> error;

    void run(const std::atomic<bool>& cancelled) {
        try {
            error = decode(cancelled);
        } catch (const std::bad_alloc&) {
            error = out_of_memory("LZMA2");
        }
        packed = {};
        {
            std::lock_guard lock(mutex);
            done = true;
        }
        cv.notify_all();
    }

    std::optional<IoError> decode(const std::atomic<bool>& cancelled) {
        // One byte more than the headers say, so an overlong run shows.
        const auto capacity = static_cast<std::size_t>(unpacked) + 1;
        auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
        lzma_stream strm = LZMA_STREAM_INIT;
        // Matches never reach before the segment's first reset.
        const auto d = static_cast<std::uint32_t>(std::min<std::uint64_t>(dict, std::max<std::uint64_t>(unpacked, kMinDict)));
        if (auto r = start_decoder(strm, d); !r) return std::move(r).error();
        strm.next_in = packed.data();
        strm.avail_in = packed.size();
        std::size_t produced = 0;
        std::optional<IoError> err;
        for (;;) {
            if (cancelled.load(std::memory_order_relaxed)) {
                err = IoError::make(IoErrorKind::Other, "LZMA2 decoding cancelled");
                break;
            }
            if (produced == capacity) {
                err = corrupt();
                break;
            }
            const std::size_t step = std::min(kDecodeStep, capacity - produced);
            strm.next_out = buffer.get() + produced;
            strm.avail_out = step;
            const lzma_ret rc = lzma_code(&strm, LZMA_FINISH);
            produced += step - strm.avail_out;
            if (rc == LZMA_STREAM_END) {
                // The headers said how much; the data must agree to the byte.
                if (produced != unpacked || strm.avail_in != 0) err = corrupt();
                break;
            }
            if (rc != LZMA_OK) {
                // No progress with all the input given: the data stops short.
                err = lzma_failure(rc == LZMA_BUF_ERROR ? LZMA_DATA_ERROR : rc);
                break;
            }
        }
        lzma_end(&strm);
        if (!err) {
            out = std::move(buffer);
            out_size = static_cast<std::size_t>(unpacked);
        }
        return err;
    }

    bool finished() {
        std::lock_guard lock(mutex);
        return done;
    }
};

class ParallelLzma2Decoder final : public Reader {
public:
    ParallelLzma2Decoder(std::unique_ptr<Reader> input, std::uint32_t dict, bool props_ok,
                         std::optional<std::uint64_t> size, const Lzma2Limits& limits)
        : in_(std::move(input), kInputBuffer), dict_(dict), props_ok_(props_ok), size_(size),
          min_segment_(limits.min_segment), max_segment_(std::max<std::uint64_t>(limits.max_segment, 1)) {
        const auto threads = static_cast<std::uint64_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
        max_segments_ = static_cast<std::size_t>(threads) * kSegmentsPerThread;
        budget_ = std::max(max_segment_, std::min(lzma_physmem() / 4, (threads + 1) * limits.budget_per_thread));
    }

    ~ParallelLzma2Decoder() override {
        cancelled_->store(true);
        try {
            group_->cancel();
            group_->wait();
        } catch (...) {
        }
        if (streaming_) lzma_end(&strm_);
    }

    IoResult<std::size_t> read(std::span<std::uint8_t> buf) override {
        if (buf.empty()) return std::size_t{0};
        try {
            return read_some(buf);
        } catch (const std::bad_alloc&) {
            error_ = out_of_memory("LZMA2");
            return *error_;
        }
    }

private:
    IoResult<std::size_t> read_some(std::span<std::uint8_t> buf) {
        if (!props_ok_) return invalid_data("bad LZMA2 properties");
        for (;;) {
            if (error_) return *error_;
            if (current_ && out_pos_ < current_->out_size) {
                const std::size_t n = std::min(buf.size(), current_->out_size - out_pos_);
                std::memcpy(buf.data(), current_->out.get() + out_pos_, n);
                out_pos_ += n;
                return n;
            }
            if (current_) {
                waiting_bytes_ -= current_->unpacked;
                current_.reset();
            }
            if (streaming_) {
                auto n = stream_some(buf);
                if (!n) {
                    error_ = std::move(n).error();
                    return *error_;
                }
                if (*n > 0) return *n;
                continue;
            }
            if (auto r = fill_pipeline(); !r) {
                // The walk stops for good; segments cut before the failure
                // come first.
                walk_ended_ = true;
                if (segments_.empty()) {
                    error_ = std::move(r).error();
                    return *error_;
                }
                walk_error_ = std::move(r).error();
            }
            if (segments_.empty()) {
                if (walk_error_) {
                    error_ = *walk_error_;
                    return *error_;
                }
                return std::size_t{0};
            }
            std::shared_ptr<Segment> next = segments_.front();
            segments_.pop_front();
            // A segment no worker has begun is decoded here, straight into
            // the caller's buffers, so its output flows at once.
            if (next->streamed || !next->claimed.exchange(true)) {
                waiting_bytes_ -= next->unpacked;
                if (auto r = start_streaming(*next); !r) {
                    error_ = std::move(r).error();
                    return *error_;
                }
                continue;
            }
            wait_for(*next);
            if (next->error) {
                error_ = *next->error;
                return *error_;
            }
            current_ = std::move(next);
            out_pos_ = 0;
        }
    }

    // ---- the chunk walk -------------------------------------------------

    // The next chunk, header checked; control kEnd at the end of the
    // stream (its end byte, or the known size reached).
    IoResult<Chunk> read_chunk() {
        if (pending_) {
            Chunk c = std::move(*pending_);
            pending_.reset();
            return c;
        }
        Chunk c;
        if (walk_ended_ || (size_ && walked_ == *size_)) {
            walk_ended_ = true;
            return c;
        }
        VARMO_TRY_ASSIGN(bool any, in_.ensure(1));
        if (!any) return cut();
        const std::uint8_t control = in_.data()[0];
        c.control = control;
        if (control == kEnd) {
            in_.consume(1);
            walk_ended_ = true;
            return c;
        }
        std::size_t header = 3;
        if (control >= kLzmaFirst) header = control >= kLzmaProps ? 6 : 5;
        else if (control != kStoredReset && control != kStored) return corrupt();
        VARMO_TRY_ASSIGN(bool whole, in_.ensure(header));
        if (!whole) return cut();
        const std::uint8_t* h = in_.data();
        const std::uint32_t field = (static_cast<std::uint32_t>(h[1]) << 8 | h[2]) + 1;
        std::uint64_t packed = field;
        c.unpacked = field;
        if (control >= kLzmaFirst) {
            c.unpacked = (static_cast<std::uint64_t>(control & 0x1F) << 16) + field;
            packed = (static_cast<std::uint32_t>(h[3]) << 8 | h[4]) + 1;
        }
        if (size_ && c.unpacked > *size_ - walked_) return corrupt();
        c.bytes.resize(header + static_cast<std::size_t>(packed));
        std::memcpy(c.bytes.data(), h, header);
        in_.consume(header);
        VARMO_TRY_ASSIGN(bool body, in_.read_exact(std::span<std::uint8_t>(c.bytes).subspan(header)));
        if (!body) return cut();
        walked_ += c.unpacked;
        return c;
    }

    // Cuts the next segment from the walk, if the stream goes on.
    IoResult<std::shared_ptr<Segment>> cut_segment() {
        auto seg = std::make_shared<Segment>();
        seg->dict = dict_;
        for (;;) {
            VARMO_TRY_ASSIGN(Chunk c, read_chunk());
            if (c.control == kEnd) break;
            if (!seg->packed.empty()) {
                if (c.resets() && seg->unpacked >= min_segment_) {
                    pending_ = std::move(c);
                    break;
                }
                if (seg->unpacked + c.unpacked > max_segment_) {
                    pending_ = std::move(c);
                    seg->streamed = true;
                    break;
                }
            }
            seg->packed.insert(seg->packed.end(), c.bytes.begin(), c.bytes.end());
            seg->unpacked += c.unpacked;
        }
        if (seg->packed.empty()) return std::shared_ptr<Segment>{};
        if (!seg->streamed) seg->packed.push_back(kEnd);
        return seg;
    }

    // Cuts segments and hands them to the pool while the limits allow.
    IoResult<void> fill_pipeline() {
        while (!walk_ended_ && segments_.size() < max_segments_ && waiting_bytes_ < budget_ &&
               (segments_.empty() || !segments_.back()->streamed)) {
            VARMO_TRY_ASSIGN(std::shared_ptr<Segment> seg, cut_segment());
            if (!seg) break;
            waiting_bytes_ += seg->unpacked;
            segments_.push_back(seg);
            if (seg->streamed) break;
            // The reader takes the next segment itself when it has nothing
            // else to hand out.
            if (segments_.size() == 1 && !current_) continue;
            group_->run([seg, cancelled = cancelled_] {
                if (cancelled->load()) return;
                if (!seg->claimed.exchange(true)) seg->run(*cancelled);
            });
        }
        return {};
    }

    // Waits for a segment the pool has begun; meanwhile this thread decodes
    // a later one rather than sleep.
    void wait_for(Segment& seg) {
        for (;;) {
            if (seg.finished()) return;
            Segment* other = nullptr;
            for (auto& s : segments_) {
                if (!s->streamed && !s->claimed.load() && !s->claimed.exchange(true)) {
                    other = s.get();
                    break;
                }
            }
            if (!other) break;
            other->run(*cancelled_);
        }
        std::unique_lock lock(seg.mutex);
        seg.cv.wait(lock, [&] { return seg.done; });
    }

    // ---- a long run, decoded as it is read ------------------------------

    IoResult<void> start_streaming(Segment& seg) {
        strm_ = LZMA_STREAM_INIT;
        VARMO_TRY(start_decoder(strm_, dict_));
        streaming_ = true;
        stream_in_ = std::move(seg.packed);
        stream_pos_ = 0;
        // A whole segment ends with its end byte; a long run goes on in the input.
        stream_last_ = !seg.streamed;
        stream_first_ = true;
        return {};
    }

    // Output of the long run; 0 when it has ended (the walk goes on).
    IoResult<std::size_t> stream_some(std::span<std::uint8_t> buf) {
        for (;;) {
            if (stream_pos_ == stream_in_.size()) {
                if (stream_last_) return cut();
                VARMO_TRY_ASSIGN(Chunk c, read_chunk());
                // The first chunk after the prefix belongs to the run.
                if (c.control == kEnd || (c.resets() && !stream_first_)) {
                    if (c.control != kEnd) pending_ = std::move(c);
                    stream_in_.assign(1, kEnd);
                    stream_last_ = true;
                } else {
                    stream_in_ = std::move(c.bytes);
                }
                stream_first_ = false;
                stream_pos_ = 0;
            }
            strm_.next_in = stream_in_.data() + stream_pos_;
            strm_.avail_in = stream_in_.size() - stream_pos_;
            strm_.next_out = buf.data();
            strm_.avail_out = buf.size();
            const lzma_ret rc = lzma_code(&strm_, LZMA_RUN);
            stream_pos_ = stream_in_.size() - strm_.avail_in;
            const std::size_t produced = buf.size() - strm_.avail_out;
            if (rc == LZMA_STREAM_END) {
                lzma_end(&strm_);
                streaming_ = false;
                if (stream_pos_ != stream_in_.size()) return corrupt();
                return produced;
            }
            if (rc != LZMA_OK) return lzma_failure(rc == LZMA_BUF_ERROR ? LZMA_DATA_ERROR : rc);
            if (produced > 0) return produced;
        }
    }

    InputBuffer in_;
    std::uint32_t dict_;
    bool props_ok_;
    std::optional<std::uint64_t> size_;
    std::uint64_t min_segment_;
    std::uint64_t max_segment_;
    std::size_t max_segments_ = 1;
    std::uint64_t budget_ = 0;

    std::optional<Chunk> pending_;
    std::uint64_t walked_ = 0;  // unpacked bytes of the chunks read
    bool walk_ended_ = false;
    std::optional<IoError> walk_error_;

    std::deque<std::shared_ptr<Segment>> segments_;
    std::uint64_t waiting_bytes_ = 0;
    std::shared_ptr<Segment> current_;
    std::size_t out_pos_ = 0;
    std::optional<IoError> error_;

    bool streaming_ = false;
    lzma_stream strm_ = LZMA_STREAM_INIT;
    std::vector<std::uint8_t> stream_in_;
    std::size_t stream_pos_ = 0;
    bool stream_last_ = false;
    bool stream_first_ = true;

    std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
    // Behind a pointer: its destructor may throw, ours may not (it waits
    // first, so it never does).
    std::unique_ptr<tbb::task_group> group_ = std::make_unique<tbb::task_group>();
};

}  // namespace

std::unique_ptr<Reader> make_lzma2_parallel_decoder(std::unique_ptr<Reader> input, const DecoderParams& params) {
    return make_lzma2_parallel_decoder(std::move(input), params, Lzma2Limits{});
}

std::unique_ptr<Reader> make_lzma2_parallel_decoder(std::unique_ptr<Reader> input, const DecoderParams& params,
                                                    const Lzma2Limits& limits) {
    const bool props_ok = params.properties.size() == 1 && params.properties[0] <= kLzma2MaxDictByte;
    std::uint32_t dict = props_ok ? lzma2_dict_size(params.properties[0]) : 0;
    if (params.output_size)
        dict = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(dict, kMinDict, std::max<std::uint64_t>(*params.output_size, kMinDict)));
    return std::make_unique<ParallelLzma2Decoder>(std::move(input), dict, props_ok, params.output_size, limits);
}

}  // namespace varmo::codec_parts
