// deflate64.cpp - the Deflate64 / DEFLATE stream decoder.
//
// Built as a resumable state machine so that a caller may pull any number of
// bytes at a time: decoded bytes go into the 64 KiB history window, and read()
// hands out the part of the window not yet delivered. A match (up to 65538
// bytes in Deflate64, longer than the window) and a stored block are copied
// in pieces, so the decoder never needs more than the window of output
// space. Huffman codes are decoded with one flat table per code, as deep as
// the longest code word (at most 2^15 entries), rebuilt for every block.
//
// Every value taken from the input is checked where it is read (SAFETY_CHECK
// style, see `fail`): block types, stored lengths, code-length repeats,
// over-subscribed codes, unused code words, symbols the variant does not
// define and distances reaching before the start of the data.

#include "codecs/deflate64.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace varmo::codecs {
namespace {

// ---------------------------------------------------------------------------
// Format constants
// ---------------------------------------------------------------------------

constexpr std::size_t kWindowSize = 1u << 16;  // Deflate64 history; DEFLATE needs half
constexpr std::size_t kWindowMask = kWindowSize - 1;

constexpr unsigned kMaxCodeLength = 15;
constexpr unsigned kNumLitLenSymbols = 288;  // 286 and 287 take part in the code only
constexpr unsigned kNumDistSymbols = 32;     // 30 and 31 are Deflate64 only
constexpr unsigned kNumCodeLengthSymbols = 19;
constexpr unsigned kEndOfBlock = 256;
constexpr unsigned kFirstLengthSymbol = 257;
constexpr unsigned kLastLengthSymbol = 285;

constexpr unsigned kBlockStored = 0;
constexpr unsigned kBlockFixed = 1;
constexpr unsigned kBlockDynamic = 2;

constexpr unsigned kHlitBase = 257;
constexpr unsigned kHdistBase = 1;
constexpr unsigned kHclenBase = 4;

constexpr unsigned kRepeatPrevious = 16;  // 3-6 copies of the previous length, 2 extra bits
constexpr unsigned kRepeatZeroShort = 17;  // 3-10 zeros, 3 extra bits
constexpr unsigned kRepeatZeroLong = 18;  // 11-138 zeros, 7 extra bits
static_assert(kRepeatZeroLong + 1 == kNumCodeLengthSymbols, "18 is the last code-length symbol");

// Order in which the code-length code lengths are stored.
constexpr std::array<std::uint8_t, kNumCodeLengthSymbols> kCodeLengthOrder = {
    16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Length symbols 257..284 (index 0..27); 285 differs between the variants.
constexpr std::array<std::uint16_t, 28> kLengthBase = {
    3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23,
    27, 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227};
constexpr std::array<std::uint8_t, 28> kLengthExtra = {
    0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5};
constexpr unsigned kDeflateLength285 = 258;
constexpr unsigned kDeflate64Length285Base = 3;
constexpr unsigned kDeflate64Length285Extra = 16;

// Distance symbols 0..31; 30 and 31 exist only in Deflate64.
constexpr std::array<std::uint32_t, kNumDistSymbols> kDistBase = {
    1,    2,    3,    4,    5,    7,     9,     13,    17,    25,    33,
    49,   65,   97,   129,  193,  257,   385,   513,   769,   1025,  1537,
    2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::array<std::uint8_t, kNumDistSymbols> kDistExtra = {
    0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
constexpr unsigned kDeflateDistSymbols = 30;

// Fixed-code lengths of the literal/length alphabet.
constexpr unsigned kFixedLitLenLength(unsigned sym) {
    return sym < 144 ? 8 : sym < 256 ? 9 : sym < 280 ? 7 : 8;
}
constexpr unsigned kFixedDistLength = 5;

// ---------------------------------------------------------------------------
// Huffman tables
// ---------------------------------------------------------------------------

// A flat decoding table: the next `bits` input bits (LSB first) index an entry
// holding symbol << 4 | code length. Length 0 marks a bit pattern that starts
// no code word of an incomplete code.
struct HuffTable {
    std::vector<std::uint16_t> entries;
    unsigned bits = 1;
};

constexpr unsigned kEntryLengthBits = 4;
constexpr std::uint16_t kEntryLengthMask = (1u << kEntryLengthBits) - 1;

std::uint32_t reverse_bits(std::uint32_t code, unsigned len) {
    std::uint32_t r = 0;
    for (unsigned i = 0; i < len; ++i) {
        r = (r << 1) | (code & 1);
        code >>= 1;
    }
    return r;
}

// Builds the canonical code of `lengths`. Returns false for an
// over-subscribed code; an incomplete code is accepted and its unused bit
// patterns fail when met.
bool build_table(HuffTable& table, std::span<const std::uint8_t> lengths) {
    std::array<unsigned, kMaxCodeLength + 1> count{};
    for (auto len : lengths) ++count[len];
    count[0] = 0;

    int left = 1;
    unsigned max_len = 0;
    for (unsigned len = 1; len <= kMaxCodeLength; ++len) {
        left <<= 1;
        left -= static_cast<int>(count[len]);
        if (left < 0) return false;
        if (count[len] != 0) max_len = len;
    }

    table.bits = std::max(max_len, 1u);
    table.entries.assign(std::size_t{1} << table.bits, 0);

    std::array<std::uint32_t, kMaxCodeLength + 2> next_code{};
    std::uint32_t code = 0;
    for (unsigned len = 1; len <= kMaxCodeLength; ++len) {
        code = (code + count[len - 1]) << 1;
        next_code[len] = code;
    }
    // count[0] was cleared above, so next_code[1] starts at 0 as it should.

    const std::size_t size = table.entries.size();
    for (std::size_t sym = 0; sym < lengths.size(); ++sym) {
        const unsigned len = lengths[sym];
        if (len == 0) continue;
        const std::uint32_t first = reverse_bits(next_code[len]++, len);
        const auto entry = static_cast<std::uint16_t>((sym << kEntryLengthBits) | len);
        for (std::size_t i = first; i < size; i += std::size_t{1} << len) table.entries[i] = entry;
    }
    return true;
}

enum class Phase { BlockHeader, Stored, Huffman, Done };

}  // namespace

// ---------------------------------------------------------------------------
// Decoder state
// ---------------------------------------------------------------------------

struct Deflate64Reader::State {
    std::unique_ptr<Reader> inner;
    InflateVariant variant;
    const char* label;

    // Input: a buffer over the inner reader and a bit accumulator (LSB first).
    std::vector<std::uint8_t> in_buf;
    std::size_t in_pos = 0;
    std::size_t in_len = 0;
    bool in_eof = false;
    std::uint64_t bitbuf = 0;
    unsigned bitcount = 0;

    // Output: the history window; the last `pending` bytes before `wpos` are
    // decoded but not yet delivered.
    std::vector<std::uint8_t> window;
    std::size_t wpos = 0;
    std::size_t pending = 0;
    std::uint64_t total_written = 0;
    std::uint64_t total_delivered = 0;

    Phase phase = Phase::BlockHeader;
    bool last_block = false;
    std::uint32_t stored_remaining = 0;
    std::uint32_t match_remaining = 0;
    std::uint32_t match_dist = 0;
    HuffTable litlen;
    HuffTable dist;
    std::optional<IoError> failed;

    State(std::unique_ptr<Reader> r, InflateVariant v, std::size_t in_size)
        : inner(std::move(r)),
          variant(v),
          label(v == InflateVariant::Deflate64 ? "Deflate64 data" : "deflate data"),
          in_buf(std::max<std::size_t>(in_size, 1)),
          window(kWindowSize) {}

    // -- errors ---------------------------------------------------------------

    IoError fail(const char* what) {
        failed = IoError::make(IoErrorKind::InvalidData, std::string(label) + " " + what);
        return *failed;
    }
    IoError cut_off() { return fail("is cut off"); }

    // -- input ----------------------------------------------------------------

    // Pulls one more byte into the bit accumulator; false at the end of the
    // input. Errors of the inner reader are returned as they are.
    IoResult<bool> pull_byte() {
        if (in_pos == in_len) {
            if (in_eof) return false;
            for (;;) {
                auto r = inner->read(in_buf);
                if (!r) {
                    if (r.error().kind == IoErrorKind::Interrupted) continue;
                    failed = r.error();
                    return std::move(r).error();
                }
                in_pos = 0;
                in_len = *r;
                break;
            }
            if (in_len == 0) {
                in_eof = true;
                return false;
            }
        }
        bitbuf |= std::uint64_t{in_buf[in_pos++]} << bitcount;
        bitcount += 8;
        return true;
    }

    // Makes at least n (<= 32) bits available; false when the input ends first.
    IoResult<bool> fill(unsigned n) {
        while (bitcount < n) {
            auto r = pull_byte();
            if (!r) return std::move(r).error();
            if (!*r) return false;
        }
        return true;
    }

    void drop(unsigned n) {
        bitbuf >>= n;
        bitcount -= n;
    }

    IoResult<std::uint32_t> bits(unsigned n) {
        if (n == 0) return 0u;
        VARMO_TRY_ASSIGN(bool ok, fill(n));
        if (!ok) return cut_off();
        const auto v = static_cast<std::uint32_t>(bitbuf & ((std::uint64_t{1} << n) - 1));
        drop(n);
        return v;
    }

    IoResult<unsigned> decode(const HuffTable& t) {
        VARMO_TRY_ASSIGN(bool ok, fill(t.bits));
        const auto entry = t.entries[static_cast<std::size_t>(bitbuf & ((std::uint64_t{1} << t.bits) - 1))];
        const unsigned len = entry & kEntryLengthMask;
        if (len == 0 || len > bitcount) {
            // Missing bits read as zeros, so a short input can look like an
            // unused code word; report it as what it is.
            if (!ok) return cut_off();
            return fail("has an invalid Huffman code");
        }
        drop(len);
        return static_cast<unsigned>(entry >> kEntryLengthBits);
    }

    // -- output ---------------------------------------------------------------

    void put(std::uint8_t b) {
        window[wpos] = b;
        wpos = (wpos + 1) & kWindowMask;
        ++pending;
        ++total_written;
    }

    std::size_t deliver(std::span<std::uint8_t> buf) {
        const std::size_t n = std::min(pending, buf.size());
        std::size_t from = (wpos + kWindowSize - pending) & kWindowMask;
        std::size_t done = 0;
        while (done < n) {
            const std::size_t chunk = std::min(n - done, kWindowSize - from);
            std::memcpy(buf.data() + done, window.data() + from, chunk);
            done += chunk;
            from = (from + chunk) & kWindowMask;
        }
        pending -= n;
        total_delivered += n;
        return n;
    }

    // -- blocks ---------------------------------------------------------------

    IoResult<void> read_block_header() {
        VARMO_TRY_ASSIGN(std::uint32_t hdr, bits(3));
        last_block = (hdr & 1) != 0;
        switch (hdr >> 1) {
        case kBlockStored: return begin_stored();
        case kBlockFixed: return begin_fixed();
        case kBlockDynamic: return begin_dynamic();
        default: return fail("has an invalid block type");
        }
    }

    IoResult<void> begin_stored() {
        drop(bitcount % 8);
        VARMO_TRY_ASSIGN(std::uint32_t len, bits(16));
        VARMO_TRY_ASSIGN(std::uint32_t nlen, bits(16));
        if ((len ^ 0xFFFFu) != nlen) return fail("has a stored block with a bad length");
        stored_remaining = len;
        phase = Phase::Stored;
        return {};
    }

    IoResult<void> begin_fixed() {
        std::array<std::uint8_t, kNumLitLenSymbols> ll{};
        for (unsigned s = 0; s < kNumLitLenSymbols; ++s) ll[s] = static_cast<std::uint8_t>(kFixedLitLenLength(s));
        std::array<std::uint8_t, kNumDistSymbols> dl{};
        dl.fill(kFixedDistLength);
        build_table(litlen, ll);
        build_table(dist, dl);
        phase = Phase::Huffman;
        return {};
    }

    IoResult<void> begin_dynamic() {
        VARMO_TRY_ASSIGN(std::uint32_t hlit, bits(5));
        VARMO_TRY_ASSIGN(std::uint32_t hdist, bits(5));
        VARMO_TRY_ASSIGN(std::uint32_t hclen, bits(4));
        const unsigned nlit = hlit + kHlitBase;     // at most 288
        const unsigned ndist = hdist + kHdistBase;  // at most 32
        const unsigned ncl = hclen + kHclenBase;    // at most 19

        std::array<std::uint8_t, kNumCodeLengthSymbols> cl{};
        for (unsigned i = 0; i < ncl; ++i) {
            VARMO_TRY_ASSIGN(std::uint32_t v, bits(3));
            cl[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(v);
        }
        HuffTable cl_table;
        if (!build_table(cl_table, cl)) return fail("has an invalid code-length code");

        std::array<std::uint8_t, kNumLitLenSymbols + kNumDistSymbols> lengths{};
        const unsigned total = nlit + ndist;
        unsigned i = 0;
        while (i < total) {
            VARMO_TRY_ASSIGN(unsigned sym, decode(cl_table));
            if (sym < kRepeatPrevious) {
                lengths[i++] = static_cast<std::uint8_t>(sym);
                continue;
            }
            std::uint8_t value = 0;
            unsigned repeat = 0;
            if (sym == kRepeatPrevious) {
                if (i == 0) return fail("repeats a code length before the first one");
                value = lengths[i - 1];
                VARMO_TRY_ASSIGN(std::uint32_t e, bits(2));
                repeat = 3 + e;
            } else if (sym == kRepeatZeroShort) {
                VARMO_TRY_ASSIGN(std::uint32_t e, bits(3));
                repeat = 3 + e;
            } else {  // kRepeatZeroLong
                VARMO_TRY_ASSIGN(std::uint32_t e, bits(7));
                repeat = 11 + e;
            }
            if (repeat > total - i) return fail("repeats code lengths past the end of the table");
            std::fill_n(lengths.begin() + i, repeat, value);
            i += repeat;
        }

        if (lengths[kEndOfBlock] == 0) return fail("has no end-of-block code");
        if (!build_table(litlen, std::span<const std::uint8_t>(lengths.data(), nlit)))
            return fail("has an invalid literal/length code");
        if (!build_table(dist, std::span<const std::uint8_t>(lengths.data() + nlit, ndist)))
            return fail("has an invalid distance code");
        phase = Phase::Huffman;
        return {};
    }

    // Copies stored bytes while fewer than `target` are pending.
    IoResult<void> copy_stored(std::size_t target) {
        while (stored_remaining > 0 && pending < target) {
            // Whole bytes still in the accumulator come first (after the
            // alignment the count is a multiple of 8).
            if (bitcount >= 8) {
                put(static_cast<std::uint8_t>(bitbuf & 0xFF));
                drop(8);
                --stored_remaining;
                continue;
            }
            if (in_pos == in_len) {
                VARMO_TRY_ASSIGN(bool more, pull_byte());
                if (!more) return cut_off();
                continue;  // the byte went to the accumulator
            }
            std::size_t n = std::min<std::size_t>({stored_remaining, target - pending, in_len - in_pos});
            while (n > 0) {
                const std::size_t chunk = std::min(n, kWindowSize - wpos);
                std::memcpy(window.data() + wpos, in_buf.data() + in_pos, chunk);
                in_pos += chunk;
                wpos = (wpos + chunk) & kWindowMask;
                pending += chunk;
                total_written += chunk;
                stored_remaining -= static_cast<std::uint32_t>(chunk);
                n -= chunk;
            }
        }
        if (stored_remaining == 0) phase = last_block ? Phase::Done : Phase::BlockHeader;
        return {};
    }

    void copy_match(std::size_t target) {
        const std::size_t n = std::min<std::size_t>(match_remaining, target - pending);
        std::size_t src = (wpos + kWindowSize - match_dist) & kWindowMask;
        for (std::size_t k = 0; k < n; ++k) {
            window[wpos] = window[src];
            wpos = (wpos + 1) & kWindowMask;
            src = (src + 1) & kWindowMask;
        }
        pending += n;
        total_written += n;
        match_remaining -= static_cast<std::uint32_t>(n);
    }

    IoResult<void> decode_huffman(std::size_t target) {
        while (pending < target) {
            if (match_remaining > 0) {
                copy_match(target);
                continue;
            }
            VARMO_TRY_ASSIGN(unsigned sym, decode(litlen));
            if (sym < kEndOfBlock) {
                put(static_cast<std::uint8_t>(sym));
                continue;
            }
            if (sym == kEndOfBlock) {
                phase = last_block ? Phase::Done : Phase::BlockHeader;
                return {};
            }
            if (sym > kLastLengthSymbol) return fail("uses an undefined length code");

            std::uint32_t length = 0;
            if (sym == kLastLengthSymbol) {
                if (variant == InflateVariant::Deflate64) {
                    VARMO_TRY_ASSIGN(std::uint32_t e, bits(kDeflate64Length285Extra));
                    length = kDeflate64Length285Base + e;
                } else {
                    length = kDeflateLength285;
                }
            } else {
                const unsigned idx = sym - kFirstLengthSymbol;
                VARMO_TRY_ASSIGN(std::uint32_t e, bits(kLengthExtra[idx]));
                length = kLengthBase[idx] + e;
            }

            VARMO_TRY_ASSIGN(unsigned dsym, decode(dist));
            if (variant == InflateVariant::Deflate && dsym >= kDeflateDistSymbols)
                return fail("uses an undefined distance code");
            VARMO_TRY_ASSIGN(std::uint32_t de, bits(kDistExtra[dsym]));
            const std::uint32_t distance = kDistBase[dsym] + de;
            if (distance > total_written) return fail("refers to a distance before the start of the data");

            match_remaining = length;
            match_dist = distance;
        }
        return {};
    }

    // Decodes until `target` bytes are pending or the data ends.
    IoResult<void> produce(std::size_t target) {
        while (pending < target && phase != Phase::Done) {
            switch (phase) {
            case Phase::BlockHeader: VARMO_TRY(read_block_header()); break;
            case Phase::Stored: VARMO_TRY(copy_stored(target)); break;
            case Phase::Huffman: VARMO_TRY(decode_huffman(target)); break;
            case Phase::Done: break;
            }
        }
        return {};
    }
};

// ---------------------------------------------------------------------------
// Public interface
// ---------------------------------------------------------------------------

Deflate64Reader::Deflate64Reader(std::unique_ptr<Reader> inner, InflateVariant variant,
                                 std::size_t input_buffer_size)
    : state_(std::make_unique<State>(std::move(inner), variant, input_buffer_size)) {}

Deflate64Reader::~Deflate64Reader() = default;

IoResult<std::size_t> Deflate64Reader::read(std::span<std::uint8_t> buf) {
    State& s = *state_;
    if (buf.empty()) return std::size_t{0};
    if (s.pending == 0) {
        if (s.failed) return *s.failed;
        // A match may not be finished when the window is full, so ask for at
        // most one window of output at a time.
        auto r = s.produce(std::min(buf.size(), kWindowSize));
        if (!r && s.pending == 0) return std::move(r).error();
        // Bytes decoded before an error are delivered first; the sticky
        // error comes with the next call.
    }
    return s.deliver(buf);
}

bool Deflate64Reader::finished() const noexcept {
    return state_->phase == Phase::Done && state_->pending == 0 && !state_->failed;
}

std::uint64_t Deflate64Reader::total_out() const noexcept { return state_->total_delivered; }

}  // namespace varmo::codecs
