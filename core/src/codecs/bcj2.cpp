// bcj2.cpp - the BCJ2 decoder.
//
// Bytes are copied from the main stream one at a time; a byte that can start
// a branch (E8, E9, or 80..8F after 0F) is followed by one range-coded bit,
// unless it is the last byte of the output. A set bit means the encoder took
// the instruction's 32-bit target out: the decoder reads the absolute target
// (big-endian) from the call stream for E8 or the jump stream otherwise, makes
// it relative to the end of the 4-byte field again, and emits it
// little-endian. The bit probabilities are the adaptive binary model of the
// LZMA range coder: one per preceding byte for E8, one for E9, one for Jcc.
//
// The decoder is resumable at every byte, so read() may stop anywhere,
// including inside an emitted target.

#include "codecs/bcj2.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace varmo::codecs {
namespace {

constexpr std::size_t kMainBufferSize = 16 * 1024;
constexpr std::size_t kSideBufferSize = 4 * 1024;

constexpr std::uint8_t kOpCall = 0xE8;
constexpr std::uint8_t kOpJump = 0xE9;
constexpr std::uint8_t kOpPrefix0F = 0x0F;
constexpr std::uint8_t kJccMask = 0xF0;
constexpr std::uint8_t kJccOpcodes = 0x80;  // 0F 80..8F

constexpr std::size_t kProbCallBase = 0;   // 256 models, by the preceding byte
constexpr std::size_t kProbJump = 256;
constexpr std::size_t kProbJcc = 257;
constexpr std::size_t kNumProbs = 258;

// The LZMA range coder's bit model.
constexpr unsigned kNumBitModelTotalBits = 11;
constexpr std::uint32_t kBitModelTotal = 1u << kNumBitModelTotalBits;
constexpr unsigned kNumMoveBits = 5;
constexpr std::uint32_t kTopValue = 1u << 24;
constexpr std::size_t kRangeCoderInitBytes = 5;

constexpr std::size_t kTargetSize = 4;

bool is_branch(std::uint8_t prev, std::uint8_t b) {
    return (b & 0xFE) == kOpCall || (prev == kOpPrefix0F && (b & kJccMask) == kJccOpcodes);
}

// A buffered view of one input stream.
struct InputStream {
    std::unique_ptr<Reader> reader;
    std::vector<std::uint8_t> buf;
    std::size_t pos = 0;
    std::size_t len = 0;

    InputStream(std::unique_ptr<Reader> r, std::size_t size) : reader(std::move(r)), buf(size) {}

    // The next byte, nothing at the end of the stream, or the reader's error.
    IoResult<std::optional<std::uint8_t>> next() {
        if (pos == len) {
            for (;;) {
                auto r = reader->read(buf);
                if (!r) {
                    if (r.error().kind == IoErrorKind::Interrupted) continue;
                    return std::move(r).error();
                }
                pos = 0;
                len = *r;
                break;
            }
            if (len == 0) return std::optional<std::uint8_t>{};
        }
        return std::optional<std::uint8_t>{buf[pos++]};
    }
};

}  // namespace

struct Bcj2Reader::State {
    InputStream main;
    InputStream call;
    InputStream jump;
    InputStream rc;
    std::uint64_t output_size;
    std::uint64_t out_pos = 0;

    std::uint8_t prev = 0;
    std::array<std::uint8_t, kTargetSize> target{};
    std::size_t target_left = 0;  // bytes of `target` still to emit

    bool rc_ready = false;
    std::uint32_t range = 0xFFFFFFFF;
    std::uint32_t code = 0;
    std::array<std::uint16_t, kNumProbs> probs{};

    std::optional<IoError> failed;

    State(std::unique_ptr<Reader> m, std::unique_ptr<Reader> c, std::unique_ptr<Reader> j, std::unique_ptr<Reader> r,
          std::uint64_t size)
        : main(std::move(m), kMainBufferSize),
          call(std::move(c), kSideBufferSize),
          jump(std::move(j), kSideBufferSize),
          rc(std::move(r), kSideBufferSize),
          output_size(size) {
        probs.fill(kBitModelTotal >> 1);
    }

    IoError fail(const char* what) {
        failed = IoError::make(IoErrorKind::InvalidData, std::string("BCJ2 data ") + what);
        return *failed;
    }

    IoResult<std::uint8_t> byte_of(InputStream& in) {
        auto r = in.next();
        if (!r) {
            failed = r.error();
            return std::move(r).error();
        }
        if (!*r) return fail("is cut off");
        return **r;
    }

    IoResult<unsigned> decode_bit(std::uint16_t& prob) {
        if (!rc_ready) {
            for (std::size_t i = 0; i < kRangeCoderInitBytes; ++i) {
                VARMO_TRY_ASSIGN(std::uint8_t b, byte_of(rc));
                code = (code << 8) | b;
            }
            rc_ready = true;
        }
        const std::uint32_t bound = (range >> kNumBitModelTotalBits) * prob;
        unsigned bit = 0;
        if (code < bound) {
            range = bound;
            prob = static_cast<std::uint16_t>(prob + ((kBitModelTotal - prob) >> kNumMoveBits));
        } else {
            range -= bound;
            code -= bound;
            prob = static_cast<std::uint16_t>(prob - (prob >> kNumMoveBits));
            bit = 1;
        }
        if (range < kTopValue) {
            VARMO_TRY_ASSIGN(std::uint8_t b, byte_of(rc));
            range <<= 8;
            code = (code << 8) | b;
        }
        return bit;
    }

    // Decides the branch candidate `b` just emitted.
    IoResult<void> branch(std::uint8_t b) {
        std::uint16_t& prob = b == kOpCall ? probs[kProbCallBase + prev] : b == kOpJump ? probs[kProbJump] : probs[kProbJcc];
        VARMO_TRY_ASSIGN(unsigned bit, decode_bit(prob));
        if (bit == 0) {
            prev = b;
            return {};
        }
        InputStream& side = b == kOpCall ? call : jump;
        std::uint32_t absolute = 0;
        for (std::size_t i = 0; i < kTargetSize; ++i) {
            VARMO_TRY_ASSIGN(std::uint8_t v, byte_of(side));
            absolute = (absolute << 8) | v;
        }
        // Relative to the end of the field; addresses wrap at 32 bits.
        const std::uint32_t relative = absolute - static_cast<std::uint32_t>(out_pos + kTargetSize);
        for (std::size_t i = 0; i < kTargetSize; ++i) target[i] = static_cast<std::uint8_t>(relative >> (8 * i));
        target_left = kTargetSize;
        prev = target[kTargetSize - 1];
        return {};
    }

    IoResult<std::size_t> decode(std::span<std::uint8_t> buf) {
        std::size_t n = 0;
        while (n < buf.size() && out_pos < output_size) {
            if (target_left > 0) {
                buf[n++] = target[kTargetSize - target_left--];
                ++out_pos;
                continue;
            }
            auto b = byte_of(main);
            if (!b) return n > 0 ? IoResult<std::size_t>(n) : IoResult<std::size_t>(std::move(b).error());
            buf[n++] = *b;
            ++out_pos;
            if (is_branch(prev, *b) && out_pos < output_size) {
                if (auto r = branch(*b); !r) return n > 0 ? IoResult<std::size_t>(n) : IoResult<std::size_t>(std::move(r).error());
            } else {
                prev = *b;
            }
        }
        return n;
    }
};

Bcj2Reader::Bcj2Reader(std::unique_ptr<Reader> main, std::unique_ptr<Reader> call, std::unique_ptr<Reader> jump,
                       std::unique_ptr<Reader> range_coder, std::uint64_t output_size)
    : state_(std::make_unique<State>(std::move(main), std::move(call), std::move(jump), std::move(range_coder),
                                     output_size)) {}

Bcj2Reader::~Bcj2Reader() = default;

IoResult<std::size_t> Bcj2Reader::read(std::span<std::uint8_t> buf) {
    if (state_->failed) return *state_->failed;
    return state_->decode(buf);
}

}  // namespace varmo::codecs
