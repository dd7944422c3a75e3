// lz4.cpp - LZ4 frames (liblz4), following frames to the end of the input.
#include <fmt/format.h>
#include <lz4frame.h>

#include <string>
#include <string_view>

#include "codecs/codec_parts.h"

namespace varmo::codec_parts {

namespace {

// liblz4 names its errors like identifiers ("ERROR_contentChecksum_invalid");
// people read them as words ("content checksum invalid").
std::string lz4_error_words(std::size_t rc) {
    std::string_view name = LZ4F_getErrorName(rc);
    constexpr std::string_view kPrefix = "ERROR_";
    if (name.starts_with(kPrefix)) name.remove_prefix(kPrefix.size());
    std::string words;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '_') {
            words.push_back(' ');
        } else if (c >= 'A' && c <= 'Z') {
            if (i > 0 && name[i - 1] >= 'a' && name[i - 1] <= 'z') words.push_back(' ');
            words.push_back(static_cast<char>(c - 'A' + 'a'));
        } else {
            words.push_back(c);
        }
    }
    return words;
}

class Lz4Decoder final : public Reader {
public:
    Lz4Decoder(InputBuffer input, LZ4F_dctx* ctx) : in_(std::move(input)), ctx_(ctx) {}
    ~Lz4Decoder() override { LZ4F_freeDecompressionContext(ctx_); }
    Lz4Decoder(const Lz4Decoder&) = delete;
    Lz4Decoder& operator=(const Lz4Decoder&) = delete;

    IoResult<std::size_t> read(std::span<std::uint8_t> buf) override {
        if (buf.empty() || done_) return std::size_t{0};
        for (;;) {
            VARMO_TRY_ASSIGN(bool more, in_.fill());
            if (!more && hint_ == 0) {
                done_ = true;
                return std::size_t{0};
            }
            std::size_t src_size = more ? in_.size() : 0;
            std::size_t dst_size = buf.size();
            const std::size_t rc = LZ4F_decompress(ctx_, buf.data(), &dst_size, in_.data(), &src_size, nullptr);
            in_.consume(src_size);
            if (LZ4F_isError(rc)) return invalid_data(fmt::format("corrupt lz4 data ({})", lz4_error_words(rc)));
            // 0: a frame is complete; the next input begins a new frame.
            hint_ = rc;
            if (dst_size > 0) return dst_size;
            if (!more && hint_ != 0) return early_end("lz4 frame");
        }
    }

private:
    InputBuffer in_;
    LZ4F_dctx* ctx_;
    std::size_t hint_ = 0;
    bool done_ = false;
};

}  // namespace

Result<std::unique_ptr<Reader>> make_lz4_decoder(InputBuffer input) {
    LZ4F_dctx* ctx = nullptr;
    if (LZ4F_isError(LZ4F_createDecompressionContext(&ctx, LZ4F_VERSION)))
        return ArchiveError::io(IoError::make(IoErrorKind::OutOfMemory, "cannot set up the lz4 decoder"));
    return std::unique_ptr<Reader>(std::make_unique<Lz4Decoder>(std::move(input), ctx));
}

}  // namespace varmo::codec_parts
