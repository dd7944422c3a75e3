// brotli.cpp - Brotli (libbrotlidec): one stream, or the framed form that
// multi-threaded encoders write.
//
// Those encoders cut the input into pieces, compress each one into a Brotli
// stream of its own and put a skippable frame before it (magic 0x184D2A50 to
// 0x184D2A5F, a 32-bit length, then that many bytes; the encoders store the
// next stream's packed length there, with "BR" and a size hint). The decoder
// takes the streams one after another and passes over every skippable frame,
// so both forms, and a plain stream, decode alike.
#include <brotli/decode.h>
#include <fmt/format.h>

#include "codecs/codec_parts.h"

namespace varmo::codec_parts {

namespace {

constexpr std::uint32_t kSkippableMagic = 0x184D2A50;
constexpr std::uint32_t kSkippableMagicMask = 0xFFFFFFF0;

std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

class BrotliDecoder final : public Reader {
public:
    explicit BrotliDecoder(InputBuffer input) : in_(std::move(input)) {}
    ~BrotliDecoder() override { end_stream(); }
    BrotliDecoder(const BrotliDecoder&) = delete;
    BrotliDecoder& operator=(const BrotliDecoder&) = delete;

    IoResult<std::size_t> read(std::span<std::uint8_t> buf) override {
        if (buf.empty() || done_) return std::size_t{0};
        for (;;) {
            if (!state_) {
                VARMO_TRY_ASSIGN(bool started, next_stream());
                if (!started) {
                    done_ = true;
                    return std::size_t{0};
                }
            }
            VARMO_TRY_ASSIGN(bool more, in_.fill());
            std::size_t avail_in = more ? in_.size() : 0;
            const std::uint8_t* next_in = in_.data();
            std::size_t avail_out = buf.size();
            std::uint8_t* next_out = buf.data();
            const BrotliDecoderResult rc =
                BrotliDecoderDecompressStream(state_, &avail_in, &next_in, &avail_out, &next_out, nullptr);
            if (more) in_.consume(in_.size() - avail_in);
            const std::size_t produced = buf.size() - avail_out;
            switch (rc) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                end_stream();
                ++streams_;
                break;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                break;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
                if (produced == 0 && !more) return early_end("brotli stream");
                break;
            case BROTLI_DECODER_RESULT_ERROR:
            default: {
                const BrotliDecoderErrorCode code = BrotliDecoderGetErrorCode(state_);
                if (code <= BROTLI_DECODER_ERROR_ALLOC_CONTEXT_MODES && code >= BROTLI_DECODER_ERROR_ALLOC_BLOCK_TYPE_TREES)
                    return out_of_memory("brotli");
                return invalid_data(fmt::format("corrupt brotli data ({})", BrotliDecoderErrorString(code)));
            }
            }
            if (produced > 0) return produced;
        }
    }

private:
    // Passes over skippable frames and starts the next stream; false at the
    // end of the input after at least one stream.
    IoResult<bool> next_stream() {
        for (;;) {
            VARMO_TRY_ASSIGN(bool more, in_.fill());
            if (!more) {
                if (streams_ == 0) return early_end("brotli stream");
                return false;
            }
            VARMO_TRY_ASSIGN(bool header, in_.ensure(8));
            if (!header || (le32(in_.data()) & kSkippableMagicMask) != kSkippableMagic) break;
            std::uint64_t skip = le32(in_.data() + 4);
            in_.consume(8);
            while (skip > 0) {
                VARMO_TRY_ASSIGN(bool left, in_.fill());
                if (!left) return early_end("brotli frame");
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(skip, in_.size()));
                in_.consume(n);
                skip -= n;
            }
        }
        state_ = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
        if (!state_) return out_of_memory("brotli");
        // Streams with windows beyond 16 MiB (up to 1 GiB) are valid in the
        // framed form; the ring buffer still follows the stream's window.
        BrotliDecoderSetParameter(state_, BROTLI_DECODER_PARAM_LARGE_WINDOW, 1);
        return true;
    }

    void end_stream() {
        if (state_) BrotliDecoderDestroyInstance(state_);
        state_ = nullptr;
    }

    InputBuffer in_;
    BrotliDecoderState* state_ = nullptr;
    std::uint64_t streams_ = 0;
    bool done_ = false;
};

}  // namespace

std::unique_ptr<Reader> make_brotli_decoder(InputBuffer input) {
    return std::make_unique<BrotliDecoder>(std::move(input));
}

}  // namespace varmo::codec_parts
