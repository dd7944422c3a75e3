// zstd.cpp - Zstandard (libzstd), following frames to the end of the input.
#include <fmt/format.h>
#include <zstd.h>
#include <zstd_errors.h>

#include "codecs/codec_parts.h"

namespace varmo::codec_parts {

namespace {

// The object owns ctx and frees it on destruction; copying is deleted so that ctx is never freed
// twice.
class ZstdDecoder final : public Reader {
public:
    ZstdDecoder(InputBuffer input, ZSTD_DCtx* ctx) : in_(std::move(input)), ctx_(ctx) {}
    ~ZstdDecoder() override { ZSTD_freeDCtx(ctx_); }
    ZstdDecoder(const ZstdDecoder&) = delete;
    ZstdDecoder& operator=(const ZstdDecoder&) = delete;

    IoResult<std::size_t> read(std::span<std::uint8_t> buf) override {
        // Once done_ is set, every later read returns 0 without touching the input.
        if (buf.empty() || done_) return std::size_t{0};
        for (;;) {
            VARMO_TRY_ASSIGN(bool more, in_.fill());
            // hint_ is 0 exactly when the last frame is complete and flushed.
            if (!more && hint_ == 0) {
                done_ = true;
                return std::size_t{0};
            }
            // When the input is exhausted, an empty input buffer still lets libzstd flush output
            // it holds internally.
            ZSTD_inBuffer zin{in_.data(), more ? in_.size() : 0, 0};
            ZSTD_outBuffer zout{buf.data(), buf.size(), 0};
            const std::size_t rc = ZSTD_decompressStream(ctx_, &zout, &zin);
            // Consumed input is dropped even when the call fails.
            in_.consume(zin.pos);
            if (ZSTD_isError(rc)) {
                // A window beyond the limit is a memory refusal, not damage.
                if (ZSTD_getErrorCode(rc) == ZSTD_error_frameParameter_windowTooLarge)
                    return IoError::make(IoErrorKind::OutOfMemory, "the zstd frame's window is too large");
                return invalid_data(fmt::format("corrupt zstd data ({})", ZSTD_getErrorName(rc)));
            }
            // A zero return means a frame has ended. The next pass starts a new frame from the
            // remaining input, which lets concatenated frames decode as one stream.
            hint_ = rc;
            if (zout.pos > 0) return zout.pos;
            // The input ended, libzstd still expects more, and no output came out: the frame is
            // truncated.
            if (!more && hint_ != 0) return early_end("zstd frame");
        }
    }

private:
    InputBuffer in_;
    ZSTD_DCtx* ctx_;
    // Starts at 0, so input that is empty from the start ends cleanly with no output and no error.
    std::size_t hint_ = 0;
    bool done_ = false;
};

}  // namespace

Result<std::unique_ptr<Reader>> make_zstd_decoder(InputBuffer input, std::uint64_t window_limit) {
    ZSTD_DCtx* ctx = ZSTD_createDCtx();
    if (!ctx) return ArchiveError::io(IoError::make(IoErrorKind::Other, "Allocation error : not enough memory"));
    // ctx is freed here because the decoder that would own it is not made yet.
    auto fail = [&](std::size_t rc) {
        ZSTD_freeDCtx(ctx);
        return ArchiveError::io(IoError::make(IoErrorKind::Other, ZSTD_getErrorName(rc)));
    };
    if (const std::size_t rc = ZSTD_initDStream(ctx); ZSTD_isError(rc)) return fail(rc);
    if (const std::size_t rc = ZSTD_DCtx_loadDictionary(ctx, nullptr, 0); ZSTD_isError(rc)) return fail(rc);
    // A limit of 0 leaves the library's default window maximum.
    if (window_limit > 0) {
        // From the format's smallest window to its largest on 64-bit builds.
        int log = 10;
        while (log < 31 && (std::uint64_t{1} << (log + 1)) <= window_limit) ++log;
        if (const std::size_t rc = ZSTD_DCtx_setParameter(ctx, ZSTD_d_windowLogMax, log); ZSTD_isError(rc))
            return fail(rc);
    }
    // ctx is owned by the decoder from here on.
    return std::unique_ptr<Reader>(std::make_unique<ZstdDecoder>(std::move(input), ctx));
}

}  // namespace varmo::codec_parts
