// inflate.cpp - DEFLATE through ISA-L's inflate (about twice as fast as zlib
// on one core): raw streams, and gzip files of one or more members.
#include <fmt/format.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "codecs/codec_parts.h"

namespace varmo::codec_parts {

namespace {

std::string_view isal_error_text(int rc) noexcept {
    switch (rc) {
        case ISAL_INVALID_BLOCK: return "invalid block";
        case ISAL_INVALID_SYMBOL: return "invalid code";
        case ISAL_INVALID_LOOKBACK: return "invalid distance too far back";
        case ISAL_INVALID_WRAPPER: return "invalid header";
        case ISAL_UNSUPPORTED_METHOD: return "unknown compression method";
        case ISAL_INCORRECT_CHECKSUM: return "incorrect check value";
        default: return "data error";
    }
}

struct InflateStep {
    int rc = ISAL_DECOMP_OK;    // negative on damaged data
    std::size_t consumed = 0;   // input bytes taken
    std::size_t produced = 0;   // output bytes written
    bool finished = false;      // the stream (or gzip member) has ended
};

// Runs the decoder once over `in` into `out` (each served up to 4 GiB at a
// time, ISA-L's counters being 32-bit).
InflateStep isal_inflate_step(inflate_state& state, std::span<const std::uint8_t> in,
                              std::span<std::uint8_t> out) noexcept {
    const auto offered = static_cast<std::uint32_t>(std::min<std::size_t>(in.size(), UINT32_MAX));
    const auto room = static_cast<std::uint32_t>(std::min<std::size_t>(out.size(), UINT32_MAX));
    state.next_in = const_cast<std::uint8_t*>(in.data());
    state.avail_in = offered;
    state.next_out = out.data();
    state.avail_out = room;
    InflateStep step;
    step.rc = isal_inflate(&state);
    step.consumed = offered - state.avail_in;
    step.produced = room - state.avail_out;
    step.finished = state.block_state == ISAL_BLOCK_FINISH;
    return step;
}

// ---------------------------------------------------------------------------
// Raw DEFLATE: one stream, nothing after its end is read as data
// ---------------------------------------------------------------------------

class RawInflateDecoder final : public Reader {
public:
    explicit RawInflateDecoder(InputBuffer input) : in_(std::move(input)) {}

    IoResult<std::size_t> read(std::span<std::uint8_t> buf) override {
        if (buf.empty() || done_) return std::size_t{0};
        if (!state_) {
            state_ = std::make_unique<inflate_state>();
            isal_inflate_init(state_.get());
            state_->crc_flag = ISAL_DEFLATE;  // no wrapper; the container checks the data
        }
        for (;;) {
            VARMO_TRY_ASSIGN(bool more, in_.fill());
            const std::span<const std::uint8_t> input(in_.data(), more ? in_.size() : 0);
            const InflateStep step = isal_inflate_step(*state_, input, buf);
            in_.consume(step.consumed);
            if (step.rc < 0) return invalid_data(fmt::format("corrupt deflate data ({})", isal_error_text(step.rc)));
            if (step.finished) {
                done_ = true;
                return step.produced;
            }
            if (step.produced > 0) return step.produced;
            if (!more) return IoError::make(IoErrorKind::UnexpectedEof, "deflate data ends early");
        }
    }

private:
    InputBuffer in_;
    std::unique_ptr<inflate_state> state_;  // large: kept off the stack and out of idle decoders
    bool done_ = false;
};

// ---------------------------------------------------------------------------
// gzip: members one after another
// ---------------------------------------------------------------------------

class GzipDecoder final : public Reader {
public:
    explicit GzipDecoder(InputBuffer input) : in_(std::move(input)) {}

    IoResult<std::size_t> read(std::span<std::uint8_t> buf) override {
        if (buf.empty() || done_) return std::size_t{0};
        if (!state_) {
            state_ = std::make_unique<inflate_state>();
            start_member();
        }
        for (;;) {
            VARMO_TRY_ASSIGN(bool more, in_.fill());
            // The input may end only between members.
            if (!more && between_members_ && members_ > 0) {
                done_ = true;
                return std::size_t{0};
            }
            if (between_members_ && members_ > 0 && skip_zero_padding()) continue;
            const std::span<const std::uint8_t> input(in_.data(), more ? in_.size() : 0);
            const InflateStep step = isal_inflate_step(*state_, input, buf);
            remember_consumed(input.first(step.consumed));
            in_.consume(step.consumed);
            const std::size_t produced = step.produced;
            if (step.consumed > 0 || produced > 0) between_members_ = false;
            if (step.rc < 0) return invalid_data(error_text(step.rc));
            const bool member_done = step.finished;
            if (member_done) {
                // The member's CRC-32 and size were checked; any further
                // input is the next member.
                ++members_;
                between_members_ = true;
                start_member();
            }
            if (produced > 0) return produced;
            // No input left and nothing more to give: cut inside a member.
            if (!more && !member_done) return early_end("gzip stream");
        }
    }

private:
    // Zero bytes after a member are padding, as tape and block devices leave
    // it (gzip, GNU tar and bsdtar read past it too): no member starts with
    // one. Whether any were passed over.
    bool skip_zero_padding() {
        std::size_t zeros = 0;
        while (zeros < in_.size() && in_.data()[zeros] == 0) ++zeros;
        in_.consume(zeros);
        return zeros > 0;
    }

    void start_member() {
        isal_inflate_init(state_.get());
        state_->crc_flag = ISAL_GZIP;  // header parsed, CRC-32 and size checked
    }

    // The last bytes taken from the input. ISA-L reads a member's trailer
    // last and nothing after it, so after a failed trailer check these are
    // the stored CRC-32 and size.
    void remember_consumed(std::span<const std::uint8_t> bytes) {
        if (bytes.size() >= kTrailerSize) {
            std::memcpy(tail_.data(), bytes.data() + bytes.size() - kTrailerSize, kTrailerSize);
            return;
        }
        std::memmove(tail_.data(), tail_.data() + bytes.size(), kTrailerSize - bytes.size());
        std::memcpy(tail_.data() + kTrailerSize - bytes.size(), bytes.data(), bytes.size());
    }

    // ISA-L answers one code for a wrong CRC-32 and a wrong size: the stored
    // trailer tells them apart. Only a trailer whose CRC-32 matches the data
    // is called a size mismatch.
    std::string checksum_error_text() const {
        auto le32 = [&](std::size_t at) {
            return static_cast<std::uint32_t>(tail_[at] | tail_[at + 1] << 8 | tail_[at + 2] << 16) |
                   static_cast<std::uint32_t>(tail_[at + 3]) << 24;
        };
        if (le32(0) == state_->crc && le32(4) != state_->total_out) return "gzip size mismatch";
        return "gzip CRC-32 mismatch";
    }

    std::string error_text(int rc) const {
        switch (rc) {
            case ISAL_INCORRECT_CHECKSUM: return checksum_error_text();
            case ISAL_INVALID_WRAPPER:
            case ISAL_UNSUPPORTED_METHOD: return "invalid gzip header";
            default: return fmt::format("corrupt deflate stream ({})", isal_error_text(rc));
        }
    }

    static constexpr std::size_t kTrailerSize = 8;  // CRC-32, then the size modulo 2^32

    InputBuffer in_;
    std::unique_ptr<inflate_state> state_;  // large: kept off the stack
    std::array<std::uint8_t, kTrailerSize> tail_{};
    bool between_members_ = true;
    std::uint64_t members_ = 0;
    bool done_ = false;
};

}  // namespace

std::unique_ptr<Reader> make_inflate_decoder(InputBuffer input) {
    return std::make_unique<RawInflateDecoder>(std::move(input));
}

std::unique_ptr<Reader> make_gzip_decoder(InputBuffer input) {
    return std::make_unique<GzipDecoder>(std::move(input));
}

}  // namespace varmo::codec_parts
