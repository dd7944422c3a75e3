// lz4.cpp - LZ4 frames (liblz4), following frames to the end of the input.
//
// Besides the frame format, `lz4 -l` writes the legacy frame: its magic
// number, then blocks of at most 8 MiB of data, each behind its compressed
// size (u32 LE), no checksum and no end mark. It ends at the end of the input
// or where the next frame's magic number stands in place of a block size;
// the two kinds of frame may follow one another in one stream. Without a
// checksum, damage shows only as a block that does not decode, a block size
// past the limit or a block cut short, and each of those is an error here.
#include <fmt/format.h>
#include <lz4.h>
#include <lz4frame.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/codec_parts.h"

namespace varmo::codec_parts {

namespace {

constexpr std::size_t kMagicSize = 4;
constexpr std::uint32_t kFrameMagic = 0x184D2204;
constexpr std::uint32_t kSkippableMagic = 0x184D2A50;  // to 0x184D2A5F
constexpr std::uint32_t kSkippableMask = 0xFFFFFFF0;
constexpr std::uint32_t kLegacyMagic = 0x184C2102;
constexpr std::size_t kLegacyBlockSize = std::size_t{8} << 20;
// No legacy block is larger packed; every magic number is larger still.
constexpr std::uint32_t kLegacyMaxPacked = LZ4_COMPRESSBOUND(kLegacyBlockSize);
// An LZ4 block gives at most this many bytes per byte of it: a match
// costs a token and an offset, and each further 255 bytes of its length
// one byte more.
constexpr std::size_t kLz4MaxExpansion = 255;

std::uint32_t le32_at(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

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
        if (buf.empty()) return std::size_t{0};
        for (;;) {
            if (out_pos_ < out_.size()) {
                const std::size_t n = std::min(buf.size(), out_.size() - out_pos_);
                std::memcpy(buf.data(), out_.data() + out_pos_, n);
                out_pos_ += n;
                return n;
            }
            switch (state_) {
            case State::Done: return std::size_t{0};
            case State::Between: VARMO_TRY(start_frame()); break;
            case State::Legacy: VARMO_TRY(next_legacy_block()); break;
            case State::Frame: {
                VARMO_TRY_ASSIGN(std::size_t n, read_frame(buf));
                if (n > 0) return n;
                break;
            }
            }
        }
    }

private:
    enum class State { Between, Frame, Legacy, Done };

    // At a frame boundary: the input ends, a legacy frame begins, or liblz4
    // takes the next frame (and judges its magic number).
    IoResult<void> start_frame() {
        VARMO_TRY_ASSIGN(bool whole, in_.ensure(kMagicSize));
        if (in_.size() == 0) {
            state_ = State::Done;
            return {};
        }
        if (whole && le32_at(in_.data()) == kLegacyMagic) {
            in_.consume(kMagicSize);
            state_ = State::Legacy;
            return {};
        }
        state_ = State::Frame;
        return {};
    }

    IoResult<std::size_t> read_frame(std::span<std::uint8_t> buf) {
        VARMO_TRY_ASSIGN(bool more, in_.fill());
        std::size_t src_size = more ? in_.size() : 0;
        std::size_t dst_size = buf.size();
        const std::size_t rc = LZ4F_decompress(ctx_, buf.data(), &dst_size, in_.data(), &src_size, nullptr);
        in_.consume(src_size);
        if (LZ4F_isError(rc)) return invalid_data(fmt::format("corrupt lz4 data ({})", lz4_error_words(rc)));
        // 0: the frame is complete; what follows begins a new one.
        if (rc == 0) state_ = State::Between;
        if (dst_size == 0 && !more && rc != 0) return early_end("lz4 frame");
        return dst_size;
    }

    // One block of a legacy frame into out_, or the frame's end.
    IoResult<void> next_legacy_block() {
        VARMO_TRY_ASSIGN(bool whole, in_.ensure(kMagicSize));
        if (in_.size() == 0) {
            state_ = State::Done;
            return {};
        }
        if (!whole) return early_end("lz4 legacy block");
        const std::uint32_t packed = le32_at(in_.data());
        if (packed == kLegacyMagic) {  // another legacy frame follows
            in_.consume(kMagicSize);
            return {};
        }
        if (packed == kFrameMagic || (packed & kSkippableMask) == kSkippableMagic) {
            state_ = State::Frame;
            return {};
        }
        if (packed > kLegacyMaxPacked)
            return invalid_data(fmt::format("corrupt lz4 data (a legacy block of {} bytes is over the limit)", packed));
        in_.consume(kMagicSize);
        // Room for what these packed bytes can give, not for the largest
        // block: a small file costs little.
        const std::size_t room = std::min(kLegacyBlockSize, std::size_t{packed} * kLz4MaxExpansion);
        try {
            packed_.resize(packed);
            out_.resize(room);
        } catch (const std::bad_alloc&) {
            return out_of_memory("lz4");
        }
        VARMO_TRY_ASSIGN(bool complete, in_.read_exact(packed_));
        if (!complete) return early_end("lz4 legacy block");
        const int n =
            LZ4_decompress_safe(reinterpret_cast<const char*>(packed_.data()), reinterpret_cast<char*>(out_.data()),
                                static_cast<int>(packed), static_cast<int>(room));
        if (n < 0) return invalid_data("corrupt lz4 data (a legacy block does not decode)");
        out_.resize(static_cast<std::size_t>(n));
        out_pos_ = 0;
        return {};
    }

    InputBuffer in_;
    LZ4F_dctx* ctx_;
    State state_ = State::Between;
    std::vector<std::uint8_t> packed_;  // one legacy block as stored
    std::vector<std::uint8_t> out_;     // and decoded, handed out from out_pos_
    std::size_t out_pos_ = 0;
};

}  // namespace

Result<std::unique_ptr<Reader>> make_lz4_decoder(InputBuffer input) {
    LZ4F_dctx* ctx = nullptr;
    if (LZ4F_isError(LZ4F_createDecompressionContext(&ctx, LZ4F_VERSION)))
        return ArchiveError::io(IoError::make(IoErrorKind::OutOfMemory, "cannot set up the lz4 decoder"));
    return std::unique_ptr<Reader>(std::make_unique<Lz4Decoder>(std::move(input), ctx));
}

}  // namespace varmo::codec_parts
