// lzma2_encoder.cpp - see lzma2_encoder.h.
#include "codecs/lzma2_encoder.h"

#include <fmt/format.h>
#include <lzma.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "varmo/platform/process.h"

namespace varmo {

namespace {

constexpr std::uint32_t kKiB = 1024;
constexpr std::uint32_t kMiB = 1024 * 1024;
constexpr unsigned kMaxPreset = 9;
// Cap on the dictionary byte: lzma2_dictionary_byte returns it when no smaller byte covers the
// requested size.
constexpr std::uint8_t kMaxDictionaryByte = 40;
// Shift for dictionary byte 0, so that byte stands for 2 << 11 = 4096 bytes, the smallest LZMA2
// dictionary.
constexpr unsigned kDictionaryBase = 11;
// Spare bytes added to the first output guess; times 16, it is also the smallest size code() grows
// an empty vector to (1024 bytes).
constexpr std::size_t kOutputSlack = 64;
// Size of the stack buffer code_to() fills before each write to the Writer.
constexpr std::size_t kStreamOutBuffer = 65536;
// lc, lp and pb share one property byte: (pb x 5 + lp) x 9 + lc.
constexpr std::uint32_t kLiteralContextValues = 9;
constexpr std::uint32_t kLiteralPositionValues = 5;

// One xz preset level: the options lzma2_preset_options copies over the defaults.
struct PresetRow {
    std::uint32_t dictionary;
    Lzma2Options::Mode mode;
    Lzma2Options::MatchFinder match_finder;
    std::uint32_t nice_length;
    std::uint32_t depth;
};

using M = Lzma2Options::Mode;
using F = Lzma2Options::MatchFinder;
// Indexed by preset number, so row 0 is preset 0; a depth of 0 leaves the search depth to liblzma.
constexpr std::array<PresetRow, kMaxPreset + 1> kPresets{{
    {256 * kKiB, M::Fast, F::Hc4, 128, 4},
    {1 * kMiB, M::Fast, F::Hc4, 128, 8},
    {2 * kMiB, M::Fast, F::Hc4, 273, 24},
    {4 * kMiB, M::Fast, F::Hc4, 273, 48},
    {4 * kMiB, M::Normal, F::Bt4, 16, 0},
    {8 * kMiB, M::Normal, F::Bt4, 32, 0},
    {8 * kMiB, M::Normal, F::Bt4, 64, 0},
    {16 * kMiB, M::Normal, F::Bt4, 64, 0},
    {32 * kMiB, M::Normal, F::Bt4, 64, 0},
    {64 * kMiB, M::Normal, F::Bt4, 64, 0},
}};

// Turns a liblzma return code into an IoError; codes without their own case keep their number in
// the message.
IoError encoder_error(lzma_ret rc) {
    switch (rc) {
    case LZMA_MEM_ERROR: return IoError::make(IoErrorKind::OutOfMemory, "LZMA2 encoder: out of memory");
    case LZMA_OPTIONS_ERROR: return IoError::make(IoErrorKind::InvalidInput, "LZMA2 encoder: options refused");
    default: return IoError::make(IoErrorKind::Other, fmt::format("LZMA2 encoder failed ({})", static_cast<int>(rc)));
    }
}

// Wraps one lzma_stream: start() once, then either code() repeatedly with the same vector (used_
// counts bytes across calls) or code_to() with a Writer, ending with LZMA_FINISH.
class Encoder {
public:
    Encoder() = default;
    ~Encoder() { lzma_end(&strm_); }
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    IoResult<void> start(const Lzma2Options& o, std::span<const std::uint8_t> preset,
                         lzma_vli filter = LZMA_FILTER_LZMA2) {
        // Value-initialised so every field not set below is zero.
        lzma_options_lzma opts{};
        opts.dict_size = o.dictionary_size;
        opts.lc = o.literal_context_bits;
        opts.lp = o.literal_position_bits;
        opts.pb = o.position_bits;
        opts.mode = o.mode == M::Fast ? LZMA_MODE_FAST : LZMA_MODE_NORMAL;
        opts.mf = o.match_finder == F::Hc4 ? LZMA_MF_HC4 : LZMA_MF_BT4;
        opts.nice_len = o.nice_length;
        opts.depth = o.depth;
        // Only the dictionary's worth of the preset can matter.
        if (preset.size() > o.dictionary_size) preset = preset.last(o.dictionary_size);
        // An empty preset leaves the encoder unprimed.
        opts.preset_dict = preset.empty() ? nullptr : preset.data();
        opts.preset_dict_size = static_cast<std::uint32_t>(preset.size());
        // LZMA1EXT without LZMA_LZMA1EXT_ALLOW_EOPM writes no end marker.
        opts.ext_flags = 0;
        // A one-filter chain closed by the LZMA_VLI_UNKNOWN terminator; `filter` is LZMA2 except
        // for lzma_compress_sized, which asks for LZMA1EXT.
        const std::array<lzma_filter, 2> filters{{{filter, &opts}, {LZMA_VLI_UNKNOWN, nullptr}}};
        // A raw encoder writes no container headers, only the filter's own stream.
        if (const lzma_ret rc = lzma_raw_encoder(&strm_, filters.data()); rc != LZMA_OK) return encoder_error(rc);
        return {};
    }

    // Runs `action` over `in`, growing `out` as needed.
    IoResult<void> code(std::span<const std::uint8_t> in, lzma_action action, std::vector<std::uint8_t>& out) {
        strm_.next_in = in.data();
        strm_.avail_in = in.size();
        for (;;) {
            // Grows only when the vector is full, doubling it but never to less than 1024 bytes,
            // so a zero-sized vector still gets room.
            if (out.size() == used_) out.resize(std::max<std::size_t>(out.size() * 2, kOutputSlack * 16));
            // next_out is set on every pass because the resize above may move the vector's
            // storage.
            strm_.next_out = out.data() + used_;
            strm_.avail_out = out.size() - used_;
            const lzma_ret rc = lzma_code(&strm_, action);
            // used_ is derived from what liblzma left unfilled, so it stays right across calls
            // that reuse the same vector.
            used_ = out.size() - strm_.avail_out;
            if (rc == LZMA_STREAM_END) return {};
            if (rc != LZMA_OK) return encoder_error(rc);
            // With LZMA_RUN the call ends once all input is taken, even if the encoder still holds
            // output; LZMA_FINISH loops until LZMA_STREAM_END flushes everything.
            if (action == LZMA_RUN && strm_.avail_in == 0) return {};
        }
    }

    // Runs `action` over `in`, handing every full output buffer to `out`.
    IoResult<void> code_to(std::span<const std::uint8_t> in, lzma_action action, Writer& out) {
        // Left uninitialised; only the n bytes the encoder produced are written.
        std::array<std::uint8_t, kStreamOutBuffer> buf;
        strm_.next_in = in.data();
        strm_.avail_in = in.size();
        for (;;) {
            strm_.next_out = buf.data();
            strm_.avail_out = buf.size();
            const lzma_ret rc = lzma_code(&strm_, action);
            if (rc != LZMA_OK && rc != LZMA_STREAM_END) return encoder_error(rc);
            const std::size_t n = buf.size() - strm_.avail_out;
            if (n > 0) VARMO_TRY(out.write_all(std::span(buf.data(), n)));
            if (rc == LZMA_STREAM_END) return {};
            // A full buffer means more output may be waiting, so LZMA_RUN returns only when the
            // input is used up and the last pass left room.
            if (action == LZMA_RUN && strm_.avail_in == 0 && strm_.avail_out != 0) return {};
        }
    }

    // Bytes of the vector given to code() that hold encoder output.
    std::size_t used() const noexcept { return used_; }

private:
    lzma_stream strm_ = LZMA_STREAM_INIT;
    std::size_t used_ = 0;
};

}  // namespace

// Presets above 9 take row 9; lc, lp and pb keep the Lzma2Options defaults.
Lzma2Options lzma2_preset_options(unsigned preset) {
    const PresetRow& row = kPresets[std::min(preset, kMaxPreset)];
    Lzma2Options o;
    o.dictionary_size = row.dictionary;
    o.mode = row.mode;
    o.match_finder = row.match_finder;
    o.nice_length = row.nice_length;
    o.depth = row.depth;
    return o;
}

std::uint8_t lzma2_dictionary_byte(std::uint64_t dictionary_size) {
    for (std::uint8_t d = 0; d < kMaxDictionaryByte; ++d) {
        // Sizes alternate 2 and 3 times a power of two: d = 0 gives 4096, d = 1 gives 6144, d = 2
        // gives 8192; 8 MiB is 2 << 22, so it gets d = 22.
        const std::uint64_t size = std::uint64_t{2u | (d & 1u)} << (d / 2 + kDictionaryBase);
        if (size >= dictionary_size) return d;
    }
    // Reached only when the size exceeds byte 39's, which is 3 << 30.
    return kMaxDictionaryByte;
}

IoResult<std::vector<std::uint8_t>> lzma2_compress(std::span<const std::uint8_t> data, const Lzma2Options& options,
                                                   std::span<const std::uint8_t> preset, const Lzma2PieceHook& hook) {
    Encoder encoder;
    VARMO_TRY(encoder.start(options, preset));
    // A first guess of half the input; code() doubles the vector whenever it fills.
    std::vector<std::uint8_t> out(data.size() / 2 + kOutputSlack);
    while (!data.empty()) {
        // Input goes in pieces of at most kLzma2FeedPiece, so the hook runs between pieces and can
        // stop the encoder early.
        const std::size_t n = std::min(data.size(), kLzma2FeedPiece);
        VARMO_TRY(encoder.code(data.first(n), LZMA_RUN, out));
        data = data.subspan(n);
        // The hook is told the length of the piece just coded; its error is returned before
        // LZMA_FINISH, so no partial stream comes out.
        if (hook) VARMO_TRY(hook(n));
    }
    // Finishing with no input flushes the encoder and writes the end byte 00.
    VARMO_TRY(encoder.code({}, LZMA_FINISH, out));
    // Trims the spare room left by the doubling.
    out.resize(encoder.used());
    return out;
}

// ---------------------------------------------------------------------------
// Streaming
// ---------------------------------------------------------------------------

struct Lzma2Writer::Impl {
    Writer* out = nullptr;
    Encoder encoder;
    // Set by finish(); every later write or finish is refused.
    bool finished = false;
};

Lzma2Writer::Lzma2Writer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Lzma2Writer::~Lzma2Writer() = default;

IoResult<std::unique_ptr<Lzma2Writer>> Lzma2Writer::create(Writer& out, const Lzma2Options& options) {
    auto impl = std::make_unique<Impl>();
    impl->out = &out;
    // Streams get no preset dictionary.
    VARMO_TRY(impl->encoder.start(options, {}));
    return std::unique_ptr<Lzma2Writer>(new Lzma2Writer(std::move(impl)));
}

IoResult<std::size_t> Lzma2Writer::write(std::span<const std::uint8_t> buf) {
    if (impl_->finished) return IoError::make(IoErrorKind::InvalidInput, "LZMA2 encoder already finished");
    // An empty write returns 0 without calling the encoder.
    if (buf.empty()) return std::size_t{0};
    VARMO_TRY(impl_->encoder.code_to(buf, LZMA_RUN, *impl_->out));
    // code_to() takes all of buf, so the whole length is reported as written.
    return buf.size();
}

IoResult<void> Lzma2Writer::finish() {
    if (impl_->finished) return IoError::make(IoErrorKind::InvalidInput, "LZMA2 encoder already finished");
    // Set before coding, so a finish that fails cannot be repeated either.
    impl_->finished = true;
    return impl_->encoder.code_to({}, LZMA_FINISH, *impl_->out);
}

// ---------------------------------------------------------------------------
// Chunks on threads of their own
// ---------------------------------------------------------------------------

namespace {

constexpr const char* kChunkThreadName = "lzma2-chunk";
// How often the caller looks at the cancel flag while the chunks are coded.
constexpr std::chrono::milliseconds kChunkWaitStep{50};

// What the encoder threads of one call share with it; it lives as long as
// the last of them, so a call that returns on a cancellation leaves them
// nothing dangling.
struct ChunkWork {
    // Held by the shared work, so the input outlives a caller that returned on a cancellation.
    std::shared_ptr<const std::vector<std::uint8_t>> data;
    std::vector<Lzma2ChunkRange> chunks;
    Lzma2Options options;
    CancelFlag cancel;
    std::vector<IoResult<std::vector<std::uint8_t>>> outputs;
    // Index of the next chunk to hand out; fetch_add gives each chunk to exactly one thread.
    std::atomic<std::size_t> next{0};
    // Worker threads add to it and the caller's report() takes it with exchange(0).
    std::atomic<std::uint64_t> fed{0};  // coded input not yet reported
    std::mutex mutex;
    std::condition_variable all_done;
    std::size_t done = 0;  // under mutex
};

void code_chunks(const std::shared_ptr<ChunkWork>& work) {
    const std::span<const std::uint8_t> all(*work->data);
    // Between pieces it adds the coded length to `fed` and turns a set cancel flag into an error
    // that ends that chunk's encoder.
    const Lzma2PieceHook hook = [&work](std::size_t fed) -> IoResult<void> {
        work->fed.fetch_add(fed, std::memory_order_relaxed);
        if (work->cancel.is_cancelled()) return cancelled_io_error();
        return {};
    };
    // Each thread keeps claiming chunk indices until they run past the end, so any number of
    // threads covers all chunks.
    for (std::size_t i; (i = work->next.fetch_add(1)) < work->chunks.size();) {
        const Lzma2ChunkRange& c = work->chunks[i];
        // After a cancellation no new encoder is started: each would
        // allocate its dictionary and prime it before its first look.
        IoResult<std::vector<std::uint8_t>> out = cancelled_io_error();
        if (!work->cancel.is_cancelled())
            out = lzma2_compress(all.subspan(c.start, c.end - c.start), work->options,
                                 all.subspan(c.dictionary_start, c.start - c.dictionary_start), hook);
        // The lock orders each output store before the caller sees `done` reach the chunk count.
        std::lock_guard lock(work->mutex);
        work->outputs[i] = std::move(out);
        // Only the thread finishing the last chunk wakes the caller.
        if (++work->done == work->chunks.size()) work->all_done.notify_all();
    }
}

}  // namespace

IoResult<std::vector<std::vector<std::uint8_t>>> lzma2_compress_chunks(
    std::shared_ptr<const std::vector<std::uint8_t>> data, std::vector<Lzma2ChunkRange> chunks,
    const Lzma2Options& options, unsigned workers, const CancelFlag& cancel,
    const std::function<void(std::uint64_t)>& progress) {
    // No chunks: an empty result and no threads.
    if (chunks.empty()) return std::vector<std::vector<std::uint8_t>>{};
    auto work = std::make_shared<ChunkWork>();
    work->data = std::move(data);
    work->chunks = std::move(chunks);
    work->options = options;
    work->cancel = cancel;
    // One slot per chunk, each filled by whichever thread codes it.
    work->outputs.resize(work->chunks.size(), std::vector<std::uint8_t>{});

    // At least one thread and no more than chunks: 0 workers and 3 chunks give 1 thread, 8 workers
    // and 3 chunks give 3.
    const std::size_t count = std::min<std::size_t>(std::max(workers, 1u), work->chunks.size());
    std::vector<std::thread> threads;
    threads.reserve(count);
    for (std::size_t t = 0; t < count; ++t) {
        try {
            // The lambda holds its own copy of `work`, which keeps the shared state alive after a
            // detach.
            threads.emplace_back([work] {
                platform::set_current_thread_name(kChunkThreadName);
                code_chunks(work);
            });
        } catch (const std::system_error& e) {
            // Fewer threads do the same work; none at all is an error.
            if (threads.empty())
                return IoError::make(IoErrorKind::Other,
                                     fmt::format("cannot start the compression threads: {}", e.what()));
            // The started threads share out all chunks through `next`, so stopping here loses no
            // work.
            break;
        }
    }

    // Passes on the bytes coded since the last report, on this thread.
    auto report = [&] {
        if (const std::uint64_t fed = work->fed.exchange(0, std::memory_order_relaxed); fed > 0 && progress)
            progress(fed);
    };
    bool finished = false;
    while (!finished) {
        {
            std::unique_lock lock(work->mutex);
            // Wakes at least every kChunkWaitStep, so progress is reported and the cancel flag
            // read even while no chunk finishes.
            finished = work->all_done.wait_for(lock, kChunkWaitStep, [&] { return work->done == work->chunks.size(); });
        }
        report();
        // A cancellation after every chunk is done still returns the outputs.
        if (!finished && cancel.is_cancelled()) {
            // Detached threads finish their current chunk and start no other, keeping `work` alive
            // until they end.
            for (std::thread& t : threads) t.detach();
            return cancelled_io_error();
        }
    }
    for (std::thread& t : threads) t.join();

    std::vector<std::vector<std::uint8_t>> streams;
    streams.reserve(work->outputs.size());
    for (auto& out : work->outputs) {
        // Scanned in chunk order, so the earliest failing chunk's error is returned.
        if (!out) return std::move(out).error();
        streams.push_back(std::move(*out));
    }
    return streams;
}

// chunk and workers are raised to at least 1, which keeps each round of write() from being empty.
ParallelLzma2Writer::ParallelLzma2Writer(Writer& out, const Lzma2Options& options, std::size_t chunk,
                                         std::size_t lookback, unsigned workers, CancelFlag cancel)
    : out_(out), options_(options), chunk_(std::max<std::size_t>(chunk, 1)), lookback_(lookback),
      workers_(std::max(workers, 1u)), cancel_(std::move(cancel)),
      held_(std::make_shared<std::vector<std::uint8_t>>()) {}

IoResult<std::size_t> ParallelLzma2Writer::write(std::span<const std::uint8_t> buf) {
    if (finished_) return IoError::make(IoErrorKind::InvalidInput, "LZMA2 encoder already finished");
    if (cancel_.is_cancelled()) return cancelled_io_error();
    std::vector<std::uint8_t>& held = *held_;
    // One round is the carry plus a chunk per worker: with chunk 8 MiB, 4 workers and a 4 MiB
    // carry it is 36 MiB, and the first round, with no carry, 32 MiB.
    const std::size_t round = carry_ + chunk_ * workers_;
    // Takes only what fits in the round, so the count returned may be less than buf.size().
    const std::size_t n = std::min(buf.size(), round - held.size());
    held.insert(held.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    // A full round is compressed before returning, and held is cut back to the carry.
    if (held.size() == round) VARMO_TRY(compress_held(false));
    return n;
}

IoResult<void> ParallelLzma2Writer::finish() {
    if (finished_) return IoError::make(IoErrorKind::InvalidInput, "LZMA2 encoder already finished");
    if (cancel_.is_cancelled()) return cancelled_io_error();
    finished_ = true;
    // With nothing new held, no chunks are made and only the end byte is written, so empty input
    // gives the stream 00.
    return compress_held(true);
}

IoResult<void> ParallelLzma2Writer::compress_held(bool last) {
    std::vector<std::uint8_t>& held = *held_;
    std::vector<Lzma2ChunkRange> chunks;
    // Chunks start after the carry; each is primed with up to lookback bytes before it, from 0
    // when fewer exist: carry 4 MiB, chunk 8 MiB and lookback 4 MiB give [4, 12) primed with [0,
    // 4), then [12, 20) primed with [8, 12).
    for (std::size_t c = carry_; c < held.size(); c += chunk_)
        chunks.push_back(Lzma2ChunkRange{c - std::min(c, lookback_), c, std::min(c + chunk_, held.size())});
    VARMO_TRY_ASSIGN(auto outputs, lzma2_compress_chunks(held_, std::move(chunks), options_, workers_, cancel_));
    for (const auto& out : outputs) {
        // Joined chunks: only the stream's end carries the end byte.
        VARMO_TRY(out_.write_all(std::span(out).first(out.size() - 1)));
    }
    if (last) {
        // The single end byte that closes the joined stream.
        const std::uint8_t end_byte = 0;
        return out_.write_all(std::span(&end_byte, 1));
    }
    // The last lookback bytes stay as the carry that primes the next round's first chunk.
    const std::size_t keep = std::min(lookback_, held.size());
    held.erase(held.begin(), held.end() - static_cast<std::ptrdiff_t>(keep));
    carry_ = keep;
    return {};
}

// ---------------------------------------------------------------------------
// LZMA
// ---------------------------------------------------------------------------

std::array<std::uint8_t, kLzmaPropsSize> lzma_properties(const Lzma2Options& o) {
    std::array<std::uint8_t, kLzmaPropsSize> p{};
    // With the defaults lc 3, lp 0, pb 2 this is (2 x 5 + 0) x 9 + 3 = 93, that is 0x5D.
    p[0] = static_cast<std::uint8_t>((o.position_bits * kLiteralPositionValues + o.literal_position_bits) *
                                         kLiteralContextValues +
                                     o.literal_context_bits);
    // Little-endian: an 8 MiB dictionary gives bytes 00 00 80 00.
    for (std::size_t i = 0; i < 4; ++i) p[1 + i] = static_cast<std::uint8_t>(o.dictionary_size >> (8 * i));
    return p;
}

IoResult<std::vector<std::uint8_t>> lzma_compress_sized(std::span<const std::uint8_t> data,
                                                        const Lzma2Options& options) {
    Encoder encoder;
    // LZMA1EXT with ext_flags 0 gives a raw LZMA stream with no end marker and no preset.
    VARMO_TRY(encoder.start(options, {}, LZMA_FILTER_LZMA1EXT));
    std::vector<std::uint8_t> out(data.size() / 2 + kOutputSlack);
    // The whole input in one LZMA_RUN call, so no hook and no pieces.
    VARMO_TRY(encoder.code(data, LZMA_RUN, out));
    VARMO_TRY(encoder.code({}, LZMA_FINISH, out));
    out.resize(encoder.used());
    return out;
}

}  // namespace varmo
