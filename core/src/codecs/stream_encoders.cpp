// stream_encoders.cpp - gzip and bzip2 over the parallel block compressor,
// xz on liblzma's multithreaded encoder, zstd on libzstd's workers, LZ4
// frames on liblz4 (see stream_encoders.h).
#include "codecs/stream_encoders.h"

#include <lz4frame.h>
#include <lzma.h>
// For ZSTD_estimateCStreamSize.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "codecs/parallel_compressor.h"
#include "varmo/error.h"
#include "varmo/platform/process.h"

namespace varmo::codecs {
namespace {

// Output is collected in pieces of this size before it goes to the sink.
constexpr std::size_t kEncoderOutputChunk = 32768;

// The sink must take every byte; one that takes none ends the stream.
IoResult<void> put(Writer& sink, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        auto n = sink.write(bytes);
        if (!n) {
            if (n.error().kind == IoErrorKind::Interrupted) continue;
            return std::move(n).error();
        }
        if (*n == 0) return IoError::make(IoErrorKind::WriteZero, "writer will not accept any more data");
        bytes = bytes.subspan(*n);
    }
    return {};
}

// ---------------------------------------------------------------------------
// gzip and bzip2: the parallel block compressor
// ---------------------------------------------------------------------------

// RFC 1952 member header: ID1 ID2, CM 8 (deflate), FLG 0, MTIME 0, XFL, OS.
constexpr std::uint8_t kGzipId1 = 0x1F;
constexpr std::uint8_t kGzipId2 = 0x8B;
constexpr std::uint8_t kGzipDeflate = 8;
constexpr std::uint8_t kGzipOsNtfs = 11;

void put_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

class GzipEncoder final : public StreamEncoder {
public:
    GzipEncoder(Writer& sink, unsigned level, std::uint64_t threads)
        : sink_(sink), compressor_(sink, BlockMode::Deflate, level, threads) {}

    IoResult<std::size_t> write(std::span<const std::uint8_t> buf) override { return compressor_.write(buf); }

    IoResult<void> finish() override {
        VARMO_TRY_ASSIGN(const BlockTotals totals, compressor_.finish());
        std::array<std::uint8_t, 8> trailer{};
        put_le32(trailer.data(), totals.crc32);
        put_le32(trailer.data() + 4, static_cast<std::uint32_t>(totals.bytes_in));
        return put(sink_, trailer);
    }

private:
    Writer& sink_;
    ParallelCompressor compressor_;
};

class Bzip2Encoder final : public StreamEncoder {
public:
    Bzip2Encoder(Writer& sink, unsigned level, std::uint64_t threads)
        : compressor_(sink, BlockMode::Bzip2, level, threads) {}

    IoResult<std::size_t> write(std::span<const std::uint8_t> buf) override { return compressor_.write(buf); }
    IoResult<void> finish() override {
        VARMO_TRY(compressor_.finish());
        return {};
    }

private:
    ParallelCompressor compressor_;
};

// ---------------------------------------------------------------------------
// xz
// ---------------------------------------------------------------------------

constexpr std::uint64_t kXzMinBlockSize = std::uint64_t{1} << 20;
// How long a call into the encoder waits for a busy worker before it
// returns, so the cancel flag is looked at; the output does not depend on it.
constexpr std::uint32_t kXzWaitMilliseconds = 50;

std::string lzma_text(lzma_ret rc) {
    switch (rc) {
    case LZMA_MEM_ERROR: return "Cannot allocate memory";
    case LZMA_MEMLIMIT_ERROR: return "Memory usage limit reached";
    case LZMA_OPTIONS_ERROR: return "Unsupported options";
    case LZMA_UNSUPPORTED_CHECK: return "Unsupported type of integrity check";
    case LZMA_DATA_ERROR: return "Compressed data is corrupt";
    case LZMA_BUF_ERROR: return "Unexpected end of input";
    case LZMA_PROG_ERROR: return "Internal error (bug)";
    default: return "Unknown error, possibly a bug";
    }
}

// The multithreaded encoder's options for a preset and worker count.
lzma_mt xz_options(std::uint32_t preset, std::uint64_t workers) {
    lzma_mt mt{};
    mt.flags = 0;
    mt.threads = static_cast<std::uint32_t>(workers);
    mt.timeout = kXzWaitMilliseconds;
    mt.preset = preset;
    mt.filters = nullptr;
    mt.check = LZMA_CHECK_CRC64;
    lzma_options_lzma lzma{};
    const std::uint32_t dict = lzma_lzma_preset(&lzma, preset) ? 0 : lzma.dict_size;
    mt.block_size = std::max<std::uint64_t>(dict, kXzMinBlockSize);
    return mt;
}

class XzEncoder final : public StreamEncoder {
public:
    XzEncoder(Writer& sink, lzma_stream strm, CancelFlag cancel)
        : sink_(sink), strm_(strm), out_(kEncoderOutputChunk), cancel_(std::move(cancel)) {
        rewind_out();
    }
    ~XzEncoder() override { lzma_end(&strm_); }
    XzEncoder(const XzEncoder&) = delete;
    XzEncoder& operator=(const XzEncoder&) = delete;

    IoResult<std::size_t> write(std::span<const std::uint8_t> buf) override {
        strm_.next_in = buf.data();
        strm_.avail_in = buf.size();
        while (strm_.avail_in > 0) {
            const lzma_ret rc = lzma_code(&strm_, LZMA_RUN);
            if (rc != LZMA_OK) return coding_error(rc);
            if (strm_.avail_out == 0) VARMO_TRY(write_out());
            if (cancel_.is_cancelled()) return cancelled_io_error();
        }
        return buf.size();
    }

    IoResult<void> finish() override {
        strm_.next_in = nullptr;
        strm_.avail_in = 0;
        for (;;) {
            const lzma_ret rc = lzma_code(&strm_, LZMA_FINISH);
            if (rc != LZMA_OK && rc != LZMA_STREAM_END) return coding_error(rc);
            if (rc == LZMA_STREAM_END || strm_.avail_out == 0) VARMO_TRY(write_out());
            if (rc == LZMA_STREAM_END) return {};
            if (cancel_.is_cancelled()) return cancelled_io_error();
        }
    }

private:
    void rewind_out() {
        strm_.next_out = out_.data();
        strm_.avail_out = out_.size();
    }
    IoResult<void> write_out() {
        VARMO_TRY(put(sink_, std::span(out_.data(), out_.size() - strm_.avail_out)));
        rewind_out();
        return {};
    }
    static IoError coding_error(lzma_ret rc) {
        const IoErrorKind kind = rc == LZMA_MEM_ERROR ? IoErrorKind::OutOfMemory : IoErrorKind::Other;
        return IoError::make(kind, "xz compression failed: " + lzma_text(rc));
    }

    Writer& sink_;
    lzma_stream strm_;
    std::vector<std::uint8_t> out_;
    CancelFlag cancel_;
};

// ---------------------------------------------------------------------------
// zstd
// ---------------------------------------------------------------------------

IoError zstd_error(std::size_t rc) { return IoError::make(IoErrorKind::Other, ZSTD_getErrorName(rc)); }

constexpr const char* kZstdDropThreadName = "zstd-drop";
// From this level on (the optimal parsers) a job codes a piece of its input
// in up to a second, and a call into libzstd that waits for one would hold
// up a Ctrl-C that long: the encoder waits in steps of its own instead,
// looking at the cancel flag. Below it a piece takes milliseconds and the
// calls wait inside libzstd, which wakes them at once.
constexpr int kZstdPolledLevel = 16;
// How often a polling encoder looks for output and at the cancel flag; the
// output does not depend on it.
constexpr std::chrono::milliseconds kZstdWaitStep{10};

// Frees a context whose frame was left unfinished. libzstd's workers end
// the jobs they hold before the context can go, and a job at a high level
// is tens of MiB coded at a few MB/s: waiting for them would hold a
// cancelled creation for seconds to minutes. The freeing goes to a thread
// of its own instead; the jobs write only into the context's buffers, so
// nothing of the caller's is touched after this returns.
void drop_unfinished(ZSTD_CCtx* ctx) {
    try {
        std::thread([ctx] {
            platform::set_current_thread_name(kZstdDropThreadName);
            ZSTD_freeCCtx(ctx);
        }).detach();
    } catch (const std::system_error&) {
        ZSTD_freeCCtx(ctx);  // no thread to be had: wait here
    }
}

class ZstdEncoder final : public StreamEncoder {
public:
    ZstdEncoder(Writer& sink, ZSTD_CCtx* ctx, CancelFlag cancel, bool poll, unsigned workers)
        : sink_(sink), ctx_(ctx), out_(kEncoderOutputChunk), cancel_(std::move(cancel)), poll_(poll),
          workers_(workers) {}
    ~ZstdEncoder() override {
        if (ended_)
            ZSTD_freeCCtx(ctx_);
        else
            drop_unfinished(ctx_);
    }
    ZstdEncoder(const ZstdEncoder&) = delete;
    ZstdEncoder& operator=(const ZstdEncoder&) = delete;

    // The last byte of each write is held back for the next one or for
    // finish(), which hands it over with the end directive: a call that
    // takes input does not wait for libzstd's workers, and the one that
    // opens the last job would otherwise wait until that job has coded its
    // first piece, long at the highest levels.
    IoResult<std::size_t> write(std::span<const std::uint8_t> buf) override {
        if (buf.empty()) return std::size_t{0};
        if (held_) {
            const std::uint8_t byte = *held_;
            held_.reset();
            VARMO_TRY(feed(std::span(&byte, 1)));
        }
        VARMO_TRY(feed(buf.first(buf.size() - 1)));
        held_ = buf.back();
        return buf.size();
    }

    IoResult<void> finish() override {
        const std::uint8_t byte = held_.value_or(0);
        ZSTD_inBuffer in{&byte, held_ ? std::size_t{1} : std::size_t{0}, 0};
        held_.reset();
        for (;;) {
            if (cancel_.is_cancelled()) return cancelled_io_error();
            // A call with the end directive goes on until its output room is
            // full or the frame is done, waiting inside libzstd for the jobs:
            // a polling encoder gives it only the room of what is ready.
            std::size_t room = out_.size();
            const bool with_input = in.pos < in.size;
            if (poll_) {
                const std::size_t ready = ZSTD_toFlushNow(ctx_);
                if (ready > 0) {
                    room = std::min(ready, out_.size());
                } else if (!can_go_on(with_input)) {
                    std::this_thread::sleep_for(kZstdWaitStep);
                    continue;
                } else if (with_input) {
                    room = 0;  // the byte opens the last job; its output comes in the next turns
                }
                // Else no job runs: what is left is ready, or coded by this call.
            }
            ZSTD_outBuffer out{out_.data(), room, 0};
            const std::size_t remaining = ZSTD_compressStream2(ctx_, &out, &in, ZSTD_e_end);
            if (ZSTD_isError(remaining)) return zstd_error(remaining);
            VARMO_TRY(put(sink_, std::span(out_.data(), out.pos)));
            if (remaining == 0 && in.pos == in.size) {
                ended_ = true;
                return {};
            }
            // A turn that moved nothing (the byte found no room) waits a step.
            if (poll_ && out.pos == 0 && with_input && in.pos < in.size) std::this_thread::sleep_for(kZstdWaitStep);
        }
    }

private:
    IoResult<void> feed(std::span<const std::uint8_t> bytes) {
        ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
        while (in.pos < in.size) {
            // With every worker busy the call may have to wait for one.
            if (poll_) VARMO_TRY(wait_for_room());
            ZSTD_outBuffer out{out_.data(), out_.size(), 0};
            const std::size_t rc = ZSTD_compressStream2(ctx_, &out, &in, ZSTD_e_continue);
            if (ZSTD_isError(rc)) return zstd_error(rc);
            VARMO_TRY(put(sink_, std::span(out_.data(), out.pos)));
            if (cancel_.is_cancelled()) return cancelled_io_error();
        }
        return {};
    }

    // Whether a call with nothing to hand over goes on without waiting for
    // a job: with input, when a worker is free to take it; without, when no
    // job is running.
    bool can_go_on(bool with_input) const {
        const unsigned active = ZSTD_getFrameProgression(ctx_).nbActiveWorkers;
        return with_input ? active < workers_ : active == 0;
    }

    // Returns when a call that brings input would not wait: the oldest job
    // has output ready or a worker is free; or when cancelled.
    IoResult<void> wait_for_room() {
        for (;;) {
            if (cancel_.is_cancelled()) return cancelled_io_error();
            if (ZSTD_toFlushNow(ctx_) > 0 || can_go_on(true)) return {};
            std::this_thread::sleep_for(kZstdWaitStep);
        }
    }

    Writer& sink_;
    ZSTD_CCtx* ctx_;
    std::vector<std::uint8_t> out_;
    CancelFlag cancel_;
    bool poll_;
    unsigned workers_;
    std::optional<std::uint8_t> held_;  // see write()
    bool ended_ = false;  // the frame is complete: no job is left running
};

// ---------------------------------------------------------------------------
// LZ4 frames
// ---------------------------------------------------------------------------

constexpr std::size_t kLz4BlockInput = std::size_t{64} << 10;

LZ4F_preferences_t lz4_preferences() {
    LZ4F_preferences_t prefs{};
    prefs.frameInfo.blockSizeID = LZ4F_max64KB;
    prefs.frameInfo.blockMode = LZ4F_blockIndependent;
    prefs.frameInfo.contentChecksumFlag = LZ4F_noContentChecksum;
    prefs.frameInfo.blockChecksumFlag = LZ4F_noBlockChecksum;
    prefs.frameInfo.contentSize = 0;
    prefs.compressionLevel = 0;
    prefs.autoFlush = 0;
    return prefs;
}

IoError lz4_error(std::size_t rc) {
    return IoError::make(IoErrorKind::Other, std::string("lz4 compression failed: ") + LZ4F_getErrorName(rc));
}

class Lz4FrameEncoder final : public StreamEncoder {
public:
    Lz4FrameEncoder(Writer& sink, LZ4F_cctx* ctx)
        : sink_(sink), ctx_(ctx), prefs_(lz4_preferences()),
          out_(LZ4F_HEADER_SIZE_MAX + LZ4F_compressBound(kLz4BlockInput, &prefs_)) {}
    ~Lz4FrameEncoder() override { LZ4F_freeCompressionContext(ctx_); }
    Lz4FrameEncoder(const Lz4FrameEncoder&) = delete;
    Lz4FrameEncoder& operator=(const Lz4FrameEncoder&) = delete;

    IoResult<std::size_t> write(std::span<const std::uint8_t> buf) override {
        VARMO_TRY(begin());
        for (std::span<const std::uint8_t> rest = buf; !rest.empty();) {
            const std::size_t n = std::min(rest.size(), kLz4BlockInput);
            const std::size_t rc = LZ4F_compressUpdate(ctx_, out_.data(), out_.size(), rest.data(), n, nullptr);
            if (LZ4F_isError(rc)) return lz4_error(rc);
            VARMO_TRY(put(sink_, std::span(out_.data(), rc)));
            rest = rest.subspan(n);
        }
        return buf.size();
    }

    IoResult<void> finish() override {
        VARMO_TRY(begin());
        const std::size_t rc = LZ4F_compressEnd(ctx_, out_.data(), out_.size(), nullptr);
        if (LZ4F_isError(rc)) return lz4_error(rc);
        return put(sink_, std::span(out_.data(), rc));
    }

private:
    // The frame header goes out with the first bytes (or at the end of an
    // empty stream).
    IoResult<void> begin() {
        if (begun_) return {};
        const std::size_t rc = LZ4F_compressBegin(ctx_, out_.data(), out_.size(), &prefs_);
        if (LZ4F_isError(rc)) return lz4_error(rc);
        begun_ = true;
        return put(sink_, std::span(out_.data(), rc));
    }

    Writer& sink_;
    LZ4F_cctx* ctx_;
    LZ4F_preferences_t prefs_;
    std::vector<std::uint8_t> out_;
    bool begun_ = false;
};

}  // namespace

std::uint64_t encoder_memory_budget() {
    const std::uint64_t physical = lzma_physmem();
    // Unknown physical memory: leave the count as asked.
    return physical == 0 ? UINT64_MAX : physical / 4;
}

std::uint64_t xz_worker_count(std::uint32_t preset, std::uint64_t requested, std::uint64_t budget) {
    std::uint64_t workers = std::clamp<std::uint64_t>(requested, 1, kMaxXzWorkers);
    while (workers > 1) {
        const lzma_mt mt = xz_options(preset, workers);
        if (lzma_stream_encoder_mt_memusage(&mt) <= budget) break;
        --workers;
    }
    return workers;
}

std::uint64_t zstd_worker_count(int level, std::uint64_t requested, std::uint64_t budget) {
    const std::uint64_t per_worker = std::max<std::uint64_t>(ZSTD_estimateCStreamSize(level), 1);
    return std::clamp<std::uint64_t>(budget / per_worker, 1, std::max<std::uint64_t>(requested, 1));
}

IoResult<std::unique_ptr<StreamEncoder>> make_gzip_encoder(Writer& sink, unsigned level, std::uint8_t xfl,
                                                           std::uint64_t threads) {
    const std::array<std::uint8_t, 10> header{kGzipId1, kGzipId2, kGzipDeflate, 0, 0, 0, 0, 0, xfl, kGzipOsNtfs};
    VARMO_TRY(put(sink, header));
    return std::unique_ptr<StreamEncoder>(std::make_unique<GzipEncoder>(sink, level, threads));
}

std::unique_ptr<StreamEncoder> make_bzip2_encoder(Writer& sink, unsigned level, std::uint64_t threads) {
    return std::make_unique<Bzip2Encoder>(sink, level, threads);
}

Result<std::unique_ptr<StreamEncoder>> make_xz_encoder(Writer& sink, std::uint32_t preset, std::uint64_t threads,
                                                       CancelFlag cancel) {
    const lzma_mt mt = xz_options(preset, xz_worker_count(preset, threads, encoder_memory_budget()));
    lzma_stream strm = LZMA_STREAM_INIT;
    const lzma_ret rc = lzma_stream_encoder_mt(&strm, &mt);
    if (rc != LZMA_OK) {
        lzma_end(&strm);
        return ArchiveError::other(lzma_text(rc));
    }
    return std::unique_ptr<StreamEncoder>(std::make_unique<XzEncoder>(sink, strm, std::move(cancel)));
}

Result<std::unique_ptr<StreamEncoder>> make_zstd_encoder(Writer& sink, int level, std::uint64_t threads,
                                                         CancelFlag cancel) {
    ZSTD_CCtx* ctx = ZSTD_createCCtx();
    if (!ctx) return ArchiveError::io(IoError::make(IoErrorKind::OutOfMemory, "Allocation error : not enough memory"));
    const std::uint64_t workers = zstd_worker_count(level, threads, encoder_memory_budget());
    auto check = [&](std::size_t rc) -> Result<void> {
        if (!ZSTD_isError(rc)) return {};
        ZSTD_freeCCtx(ctx);
        return ArchiveError::io(zstd_error(rc));
    };
    VARMO_TRY(check(ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, level)));
    VARMO_TRY(check(ZSTD_CCtx_loadDictionary(ctx, nullptr, 0)));
    const auto worker_count = static_cast<unsigned>(std::min<std::uint64_t>(workers, INT_MAX));
    VARMO_TRY(check(ZSTD_CCtx_setParameter(ctx, ZSTD_c_nbWorkers, static_cast<int>(worker_count))));
    VARMO_TRY(check(ZSTD_CCtx_setParameter(ctx, ZSTD_c_checksumFlag, 1)));
    return std::unique_ptr<StreamEncoder>(
        std::make_unique<ZstdEncoder>(sink, ctx, std::move(cancel), level >= kZstdPolledLevel, worker_count));
}

Result<std::unique_ptr<StreamEncoder>> make_lz4_frame_encoder(Writer& sink) {
    LZ4F_cctx* ctx = nullptr;
    const std::size_t rc = LZ4F_createCompressionContext(&ctx, LZ4F_VERSION);
    if (LZ4F_isError(rc)) return ArchiveError::io(lz4_error(rc));
    return std::unique_ptr<StreamEncoder>(std::make_unique<Lz4FrameEncoder>(sink, ctx));
}

}  // namespace varmo::codecs
