// azo.cpp - the AZO block decoder, its x86 filter and the block stream.
//
// A coded block is decoded by a binary arithmetic decoder over 32-bit low,
// high and code registers (64-bit arithmetic for the splits, and the
// "bit 30" underflow rescale). Every symbol is a run of single bits:
//   - flags (literal or match, coded or history match, new or recent
//     distance, new or recent history index) with 12-bit probabilities,
//     each flag indexed by an 8-bit history of its own outcomes;
//   - bit trees with 10-bit probabilities (distance slot, history index,
//     the two one-bit "which recent one" trees);
//   - two context models (literals by previous byte, lengths by distance
//     slot) that keep a tree per row and a tree per group of rows and code
//     with whichever has predicted the row better so far;
//   - direct bits, spread evenly, for the extra bits of distances and
//     lengths.
// Decoding must match the encoder's model updates exactly, so every
// probability update, tie-break and history move below follows the format.
// The models live in one flat record (about 170 KB as 16-bit
// probabilities, which hold every value the updates reach), kept per thread
// and set to its start for each block; nothing is allocated per symbol.
//
// Sections: tables, bit input, arithmetic decoder, models, block decoding,
// x86 filter, stream.

#include "codecs/azo.h"

#include <fmt/format.h>
#include <libdeflate.h>
#include <oneapi/tbb/parallel_pipeline.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

namespace varmo::codecs {

AzoError AzoError::io(IoError e) {
    AzoError r;
    r.kind_ = Kind::Io;
    r.io_ = std::move(e);
    return r;
}

AzoError AzoError::message(std::string text) {
    AzoError r;
    r.kind_ = Kind::Message;
    r.text_ = std::move(text);
    return r;
}

std::string AzoError::text() const {
    if (kind_ == Kind::Io) return "I/O error: " + io_.message();
    return "AZO error: " + text_;
}

namespace {

AzoError no_memory() { return AzoError::io(IoError::make(IoErrorKind::OutOfMemory, "out of memory")); }

// ---------------------------------------------------------------------------
// Tables
// ---------------------------------------------------------------------------

constexpr unsigned kSlots = 128;

struct SlotTables {
    std::array<std::uint32_t, kSlots> dist_base{};
    std::array<std::uint8_t, kSlots> dist_extra{};
    std::array<std::uint32_t, kSlots> len_base{};
    std::array<std::uint8_t, kSlots> len_extra{};

    // Distance slots: 16 without extra bits, then one more extra bit every 4
    // slots; lengths: 32 without, then one more every 8. Bases follow on.
    constexpr SlotTables() {
        for (unsigned i = 0; i < kSlots; ++i) {
            dist_extra[i] = static_cast<std::uint8_t>(i < 16 ? 0 : (i - 16) >> 2);
            len_extra[i] = static_cast<std::uint8_t>(i < 32 ? 0 : (i - 32) >> 3);
            dist_base[i] = i == 0 ? 1 : dist_base[i - 1] + (1u << dist_extra[i - 1]);
            len_base[i] = i == 0 ? 2 : len_base[i - 1] + (1u << len_extra[i - 1]);
        }
    }
};

constexpr SlotTables kTables{};
static_assert(kTables.dist_base[127] == 939524109 && kTables.dist_extra[127] == 27);
static_assert(kTables.len_base[127] == 30746 && kTables.len_extra[127] == 11);
static_assert(kTables.len_base[127] + (1u << kTables.len_extra[127]) - 1 == kAzoMaxMatch);

// The largest slot whose base is at most `distance` (distance >= 1). Past
// the first 16 slots, slots come in fours of 2^x values each, the four with
// x extra bits starting at 13 + 4 * 2^x.
constexpr unsigned distance_slot(std::uint32_t distance) {
    if (distance <= 16) return distance - 1;
    const std::uint32_t t = distance - 13;
    const auto x = static_cast<unsigned>(std::bit_width(t)) - 3;
    return 16 + 4 * x + (t >> x) - 4;
}

constexpr bool distance_slots_match_table() {
    for (unsigned i = 0; i < kSlots; ++i) {
        const std::uint32_t first = kTables.dist_base[i];
        const std::uint32_t last = first + (1u << kTables.dist_extra[i]) - 1;
        if (distance_slot(first) != i || distance_slot(last) != i) return false;
    }
    return true;
}
static_assert(distance_slots_match_table());

// ---------------------------------------------------------------------------
// Bit input: bits most significant first; past the end, zero bits. The
// bytes fetched follow from the bits taken.
// ---------------------------------------------------------------------------

class BitInput {
public:
    explicit BitInput(std::span<const std::uint8_t> in)
        : begin_(in.data()), p_(in.data()), end_(in.data() + in.size()) {}

    // The next k bits (0 <= k <= 32) as a number.
    [[gnu::always_inline]] std::uint32_t take(unsigned k) {
        if (avail_ < k) refill();
        const auto v = static_cast<std::uint32_t>((buf_ >> 1) >> (63 - k));
        buf_ <<= k;
        avail_ -= k;
        return v;
    }

    // Zero bytes supplied past the end so far.
    std::uint64_t zeros_past_end() const noexcept { return zeros_; }

    // Every byte loaded (zero bytes past the end included) less what is
    // still unread.
    std::uint64_t bits_taken() const noexcept {
        return (static_cast<std::uint64_t>(p_ - begin_) + zeros_) * 8 - avail_;
    }

private:
    void refill() {
        if (end_ - p_ >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p_, 8);
            if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
            buf_ |= w >> avail_;
            p_ += (63 - avail_) >> 3;
            avail_ |= 56;
            return;
        }
        while (avail_ <= 56) {
            std::uint64_t byte = 0;
            if (p_ < end_) byte = *p_++;
            else ++zeros_;
            buf_ |= byte << (56 - avail_);
            avail_ += 8;
        }
    }

    const std::uint8_t* begin_;
    const std::uint8_t* p_;
    const std::uint8_t* end_;
    std::uint64_t buf_ = 0;  // unread bits, left-aligned; bits past avail_ may be preloaded
    unsigned avail_ = 0;
    std::uint64_t zeros_ = 0;  // zero bytes supplied past the end
};

// ---------------------------------------------------------------------------
// Arithmetic decoder
// ---------------------------------------------------------------------------

constexpr std::uint32_t kTop = 0x80000000u;

constexpr unsigned kFlagBits = 12;  // flag probabilities in 4096ths
constexpr unsigned kFlagShift = 6;
constexpr unsigned kTreeBits = 10;  // tree probabilities in 1024ths
constexpr unsigned kTreeShift = 4;
constexpr std::uint16_t kFlagInit = 1u << (kFlagBits - 1);
constexpr std::uint16_t kTreeInit = 1u << (kTreeBits - 1);

using Prob = std::uint16_t;

template <unsigned Bits, unsigned Shift>
inline void adapt(Prob& p, unsigned bit) {
    const unsigned keep = 0u - bit;  // all ones for a 1 bit
    p = static_cast<Prob>(p + ((((1u << Bits) - p) >> Shift) & ~keep) - ((p >> Shift) & keep));
}

class ArithDecoder {
public:
    explicit ArithDecoder(std::span<const std::uint8_t> in) : in_(in) { code_ = in_.take(32); }

    template <unsigned Bits, unsigned Shift>
    [[gnu::always_inline]] unsigned bit(Prob& p) {
        std::uint64_t r = (std::uint64_t{high_} - low_ + 1) >> Bits;
        if (r == 0) r = 1;
        // v = (code - low) / r compared with p, without the division; no
        // branch on the bit, which is often a coin toss for literals.
        const std::uint64_t split = p * r;
        const std::uint32_t offset = code_ - low_;
        const std::uint32_t bound = static_cast<std::uint32_t>(low_ + split);
        const unsigned b = offset >= split;
        const std::uint32_t keep = 0u - b;  // all ones for a 1 bit
        high_ = (high_ & keep) | ((bound - 1) & ~keep);
        low_ = (bound & keep) | (low_ & ~keep);
        adapt<Bits, Shift>(p, b);
        normalize();
        return b;
    }

    [[gnu::always_inline]] unsigned flag_bit(Prob& p) { return bit<kFlagBits, kFlagShift>(p); }
    [[gnu::always_inline]] unsigned tree_bit(Prob& p) { return bit<kTreeBits, kTreeShift>(p); }

    // k (1..27) bits spread evenly over the interval.
    std::uint32_t direct(unsigned k) {
        std::uint64_t r = (std::uint64_t{high_} - low_ + 1) >> k;
        if (r == 0) r = 1;
        const std::uint64_t top = (std::uint64_t{1} << k) - 1;
        const std::uint64_t v = std::min<std::uint64_t>((code_ - low_) / r, top);
        high_ = static_cast<std::uint32_t>(low_ + r * (v + 1) - 1);
        low_ = static_cast<std::uint32_t>(low_ + r * v);
        normalize();
        return static_cast<std::uint32_t>(v);
    }

    std::uint64_t zeros_past_end() const noexcept { return in_.zeros_past_end(); }

    std::uint64_t bytes_fetched(std::size_t input_size) const {
        return std::min<std::uint64_t>((in_.bits_taken() + 7) / 8, input_size);
    }

private:
    [[gnu::always_inline]] void normalize() {
        // Both rescales are done as shifts, without loops or branches: first
        // the leading bits that low and high share (they differ somewhere,
        // since every split leaves a non-empty part), then the run of
        // positions from bit 30 down where low has a 1 and high a 0, each
        // step dropping the interval's second bit. Code takes all the new
        // bits at once: the top-bit flips of consecutive second-bit steps
        // cancel out but the last. Every step doubles the interval's width,
        // which is at least 8 after any split, so the total stays below 32.
        const auto k = static_cast<unsigned>(__builtin_clz(low_ ^ high_));
        low_ <<= k;
        high_ = (high_ << k) | ((1u << k) - 1);
        // Bit 0 of the complement is set, so it is never 0.
        const auto e = static_cast<unsigned>(__builtin_clz(~((low_ & ~high_) << 1)));
        low_ = (low_ << e) & ~kTop;
        high_ = (high_ << e) | kTop | ((1u << e) - 1);
        const unsigned n = k + e;
        code_ = ((code_ << n) | in_.take(n)) ^ ((0u - (e != 0)) & kTop);
    }

    BitInput in_;
    std::uint32_t low_ = 0;
    std::uint32_t high_ = 0xFFFFFFFFu;
    std::uint32_t code_ = 0;
};

// ---------------------------------------------------------------------------
// Models
// ---------------------------------------------------------------------------

// 256 probabilities by the flag's own 8-bit history.
struct Flag {
    std::array<Prob, 256> p;
    std::uint8_t history = 0;

    void reset() {
        p.fill(kFlagInit);
        history = 0;
    }
    unsigned decode(ArithDecoder& d) {
        const unsigned b = d.flag_bit(p[history]);
        history = static_cast<std::uint8_t>((history << 1) | b);
        return b;
    }
};

// A bit tree of width W: node 1 is the root, node n has children 2n, 2n+1.
template <unsigned W>
struct Tree {
    std::array<Prob, (1u << W)> p;

    void reset() { p.fill(kTreeInit); }
    [[gnu::always_inline]] unsigned decode(ArithDecoder& d) {
        unsigned node = 1;
        for (unsigned i = 0; i < W; ++i) node = (node << 1) | d.tree_bit(p[node]);
        return node - (1u << W);
    }
};

// Rows with a tree each, groups of 2^S rows sharing a tree, and a counter
// per row saying which of its two trees has predicted it better.
template <unsigned Rows, unsigned W, unsigned S>
struct ContextModel {
    static constexpr std::uint32_t kRescaleAt = 0x400000;
    static constexpr unsigned kRescaleShift = 10;

    std::array<Tree<W>, Rows> row;
    std::array<Tree<W>, (Rows >> S)> shared;
    std::array<std::int32_t, Rows> counter;
    // Row trees are set to their start on first use in a block, so that a
    // block of a few bytes does not pay for all of them.
    std::array<bool, Rows> row_ready;

    void reset() {
        for (auto& t : shared) t.reset();
        counter.fill(0);
        row_ready.fill(false);
    }

    unsigned decode(ArithDecoder& d, unsigned r) {
        if (!row_ready[r]) {
            row[r].reset();
            row_ready[r] = true;
        }
        Tree<W>& own = row[r];
        Tree<W>& group = shared[r >> S];
        const bool use_group = counter[r] < 0;
        const unsigned symbol = (use_group ? group : own).decode(d);
        Tree<W>& other = use_group ? own : group;
        // The other tree learns the symbol; then both score it (what each
        // now gives the symbol), node by node along its path.
        std::uint32_t own_score = 1;
        std::uint32_t group_score = 1;
        unsigned node = 1;
        for (unsigned i = W; i-- > 0;) {
            const unsigned b = (symbol >> i) & 1;
            adapt<kTreeBits, kTreeShift>(other.p[node], b);
            if ((own_score | group_score) >= kRescaleAt) {
                own_score >>= kRescaleShift;
                group_score >>= kRescaleShift;
            }
            const std::uint32_t po = own.p[node];
            const std::uint32_t pg = group.p[node];
            own_score *= b ? (1u << kTreeBits) - po : po;
            group_score *= b ? (1u << kTreeBits) - pg : pg;
            node = (node << 1) | b;
        }
        if (own_score > group_score) ++counter[r];
        else if (own_score < group_score) --counter[r];
        return symbol;
    }
};

constexpr unsigned kHistory = 128;

// The length or position history: entry i lives at (head + i) mod 128, so
// putting a new entry in front moves nothing.
class History {
public:
    void reset(std::uint32_t first, std::uint32_t step) {
        head_ = 0;
        for (unsigned i = 0; i < kHistory; ++i) v_[i] = first + i * step;
    }
    // Puts x in front; the last entry falls out.
    void push_front(std::uint32_t x) {
        head_ = (head_ - 1) & (kHistory - 1);
        v_[head_] = x;
    }
    // Moves entry a to the front, the ones before it back by one.
    std::uint32_t to_front(unsigned a) {
        const std::uint32_t x = at(a);
        for (unsigned j = a; j > 0; --j) at(j) = at(j - 1);
        v_[head_] = x;
        return x;
    }

private:
    std::uint32_t& at(unsigned i) { return v_[(head_ + i) & (kHistory - 1)]; }

    std::array<std::uint32_t, kHistory> v_;
    unsigned head_ = 0;
};

struct Models {
    Flag match, kind, distance, history;
    Tree<7> slot_tree;
    Tree<1> recent_distance_tree;
    Tree<7> index_tree;
    Tree<1> recent_index_tree;
    ContextModel<256, 8, 5> literal;
    ContextModel<128, 7, 4> length;
    std::array<std::uint32_t, 2> recent_distance;
    std::array<std::uint32_t, 2> recent_index;
    History length_history;
    History position_history;

    void reset() {
        match.reset();
        kind.reset();
        distance.reset();
        history.reset();
        slot_tree.reset();
        recent_distance_tree.reset();
        index_tree.reset();
        recent_index_tree.reset();
        literal.reset();
        length.reset();
        recent_distance = {1, 2};
        recent_index = {0, 1};
        length_history.reset(2, 1);
        position_history.reset(0, 0);
    }
};

// ---------------------------------------------------------------------------
// Block decoding
// ---------------------------------------------------------------------------

// Input that ends early reads as zero bits, as an encoder's last bits may be
// left out; but an encoder leaves out a few bytes, not whole runs of them,
// and zeros alone decode as literals for minutes in a large block, so a
// block that needs far more than the coder's look-ahead is refused.
constexpr std::uint64_t kAzoMaxZerosPastEnd = 65536;

// Copies a match, overlapping copies repeating the pattern as a byte-by-byte
// copy would. A move of w bytes at once reads only bytes that were final
// before it began when the distance is at least w.
inline void copy_match(std::uint8_t* out, std::size_t pos, std::size_t distance, std::size_t count) {
    std::uint8_t* dst = out + pos;
    const std::uint8_t* src = dst - distance;
    if (distance == 1) {
        std::memset(dst, *src, count);
        return;
    }
    if (distance >= 16) {
        for (; count >= 16; count -= 16, dst += 16, src += 16) std::memcpy(dst, src, 16);
    }
    if (distance >= 8) {
        for (; count >= 8; count -= 8, dst += 8, src += 8) std::memcpy(dst, src, 8);
    }
    while (count-- > 0) *dst++ = *src++;
}

// The output of one block, grown as the decoder reaches further, so that
// memory follows the bytes decoded and not the size the header declares: a
// few coded bytes that claim a large block fail long before it is filled.
class BlockOutput {
public:
    explicit BlockOutput(std::size_t size) : size_(size) {}

    std::size_t size() const noexcept { return size_; }
    std::uint8_t* data() noexcept { return bytes_.data(); }

    // Makes room for the bytes up to `end` (at most size()); data() may move.
    void reserve_to(std::size_t end) {
        if (end <= bytes_.size()) return;
        const std::size_t grown = std::max({end, bytes_.size() * 2, kFirstOutput});
        bytes_.resize(std::min(grown, size_));
    }

    std::vector<std::uint8_t> take() && { return std::move(bytes_); }

private:
    static constexpr std::size_t kFirstOutput = std::size_t{1} << 16;
    std::size_t size_;
    std::vector<std::uint8_t> bytes_;
};

AzoResult<void> decode_block_into(std::span<const std::uint8_t> coded, BlockOutput& out) {
    const std::size_t n = out.size();
    // One model record per thread, reused block after block: it is large
    // enough that allocating it anew would cost page faults every time.
    thread_local std::unique_ptr<Models> cached;
    if (!cached) cached = std::make_unique<Models>();
    Models& m = *cached;
    m.reset();
    ArithDecoder d(coded);
    out.reserve_to(1);
    std::uint8_t* o = out.data();

    o[0] = static_cast<std::uint8_t>(m.literal.decode(d, 0));
    std::size_t pos = 1;
    while (pos < n) {
        if (d.zeros_past_end() > kAzoMaxZerosPastEnd) [[unlikely]]
            return AzoError::message("compressed block ends early");
        if (m.match.decode(d) == 0) {
            out.reserve_to(pos + 1);
            o = out.data();
            o[pos] = static_cast<std::uint8_t>(m.literal.decode(d, o[pos - 1]));
            ++pos;
            continue;
        }
        std::uint32_t distance;
        std::uint32_t length;
        if (m.kind.decode(d) == 0) {
            if (m.distance.decode(d) == 0) {
                const unsigned slot = m.slot_tree.decode(d);
                distance = kTables.dist_base[slot];
                if (const unsigned x = kTables.dist_extra[slot]) distance += d.direct(x);
                m.recent_distance = {distance, m.recent_distance[0]};
            } else {
                const unsigned i = m.recent_distance_tree.decode(d);
                distance = m.recent_distance[i];
                if (i == 1) m.recent_distance = {distance, m.recent_distance[0]};
            }
            const unsigned sym = m.length.decode(d, distance_slot(distance));
            length = kTables.len_base[sym];
            if (const unsigned x = kTables.len_extra[sym]) length += d.direct(x);
            m.length_history.push_front(length);
            m.position_history.push_front(static_cast<std::uint32_t>(pos));
        } else {
            unsigned a;
            if (m.history.decode(d) == 0) {
                a = m.index_tree.decode(d);
                m.recent_index = {a, m.recent_index[0]};
            } else {
                const unsigned j = m.recent_index_tree.decode(d);
                a = m.recent_index[j];
                if (j == 1) m.recent_index = {a, m.recent_index[0]};
            }
            length = m.length_history.to_front(a);
            distance = static_cast<std::uint32_t>(pos) - m.position_history.to_front(a);
        }
        if (distance == 0 || distance > pos) {
            return AzoError::message(fmt::format("invalid match: distance={}, pos={}", distance, pos));
        }
        const std::size_t copied = std::min<std::size_t>(length, n - pos);
        out.reserve_to(pos + copied);
        o = out.data();
        copy_match(o, pos, distance, copied);
        pos += length;
    }
    if (d.bytes_fetched(coded.size()) != coded.size()) {
        return AzoError::message("trailing bytes in compressed block");
    }
    return {};
}

// Wraps the block decoder against allocation failure.
AzoResult<void> decode_block_guarded(std::span<const std::uint8_t> coded, BlockOutput& out) {
    try {
        return decode_block_into(coded, out);
    } catch (const std::bad_alloc&) {
        return no_memory();
    }
}

}  // namespace

AzoResult<std::vector<std::uint8_t>> azo_decode_block(std::span<const std::uint8_t> coded,
                                                      std::uint32_t unpacked_size) {
    if (unpacked_size == 0) {
        if (!coded.empty()) return AzoError::message("trailing bytes in compressed block");
        return std::vector<std::uint8_t>{};
    }
    if (unpacked_size > kAzoMaxBlockSize) {
        return AzoError::message(fmt::format("block size {} exceeds limit", unpacked_size));
    }
    BlockOutput out(unpacked_size);
    VARMO_TRY(decode_block_guarded(coded, out));
    return std::move(out).take();
}

// ---------------------------------------------------------------------------
// x86 filter
// ---------------------------------------------------------------------------

void azo_x86_filter(std::span<std::uint8_t> block) {
    constexpr std::size_t kInsn = 5;  // opcode and 32-bit target
    const std::size_t m = block.size();
    if (m < kInsn) return;
    std::uint8_t* b = block.data();
    std::size_t i = 0;
    while (i < m - 4) {
        if ((b[i] & 0xFE) != 0xE8) {
            ++i;
            continue;
        }
        // Only targets within +-16 MiB were converted (top byte 00 or FF).
        if (b[i + 4] == 0x00 || b[i + 4] == 0xFF) {
            const std::uint32_t t = static_cast<std::uint32_t>(b[i + 1]) | (static_cast<std::uint32_t>(b[i + 2]) << 8) |
                                    (static_cast<std::uint32_t>(b[i + 3]) << 16) |
                                    (static_cast<std::uint32_t>(b[i + 4]) << 24);
            const std::uint32_t v = t - static_cast<std::uint32_t>(i);
            b[i + 1] = static_cast<std::uint8_t>(v);
            b[i + 2] = static_cast<std::uint8_t>(v >> 8);
            b[i + 3] = static_cast<std::uint8_t>(v >> 16);
            b[i + 4] = (v >> 24) & 1 ? 0xFF : 0x00;
        }
        i += kInsn;
    }
}

// ---------------------------------------------------------------------------
// Stream
// ---------------------------------------------------------------------------

namespace {

struct BlockRef {
    std::uint32_t unpacked;
    std::span<const std::uint8_t> data;
    bool stored() const noexcept { return data.size() == unpacked; }
};

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Walks the block headers, checking each before any output is made. The
// blocks up to the first fault are returned with the fault (if any), which
// the caller reports after writing those blocks.
struct StreamPlan {
    bool x86 = false;
    std::vector<BlockRef> blocks;
    std::optional<AzoError> fault;
};

StreamPlan plan_stream(std::span<const std::uint8_t> s, std::uint64_t max_output) {
    StreamPlan plan;
    auto fail = [&](std::string text) {
        plan.fault = AzoError::message(std::move(text));
        return std::move(plan);
    };
    if (s.size() < kAzoStreamHeaderSize) return fail("data too short");
    if (s[0] != kAzoVersion) return fail(fmt::format("unsupported AZO version: {}", s[0]));
    plan.x86 = (s[1] & kAzoFlagX86) != 0;
    std::size_t pos = kAzoStreamHeaderSize;
    std::uint64_t total = 0;
    for (;;) {
        if (s.size() - pos < kAzoBlockHeaderSize) return fail("truncated block header");
        const std::uint32_t u = be32(&s[pos]);
        const std::uint32_t c = be32(&s[pos + 4]);
        const std::uint32_t k = be32(&s[pos + 8]);
        pos += kAzoBlockHeaderSize;
        if (u == 0) {
            if (c == 0) return plan;  // end marker; K and what follows are not looked at
            return fail(c == k ? "zero block size" : "block check value mismatch");
        }
        if ((u ^ c) != k) return fail("block check value mismatch");
        if (c == 0) return fail("zero compressed size");
        if (u > kAzoMaxBlockSize) return fail(fmt::format("block size {} exceeds limit", u));
        total += u;  // at most 2^32 blocks of 2^28 bytes: cannot wrap
        if (total > max_output) return fail("output exceeds max_output");
        if (s.size() - pos < c) return fail("truncated block data");
        plan.blocks.push_back({u, s.subspan(pos, c)});
        pos += c;
    }
}

// One output block: a copy for a stored block, else decoded; filtered.
AzoResult<std::vector<std::uint8_t>> produce_block(const BlockRef& b, bool x86) {
    std::vector<std::uint8_t> out;
    if (b.stored()) {
        try {
            out.assign(b.data.begin(), b.data.end());
        } catch (const std::bad_alloc&) {
            return no_memory();
        }
    } else {
        VARMO_TRY_ASSIGN(out, azo_decode_block(b.data, b.unpacked));
    }
    if (x86) azo_x86_filter(out);
    return out;
}

class StreamSink {
public:
    explicit StreamSink(Writer& out) : out_(out) {}
    AzoResult<void> put(std::span<const std::uint8_t> bytes) {
        crc_ = libdeflate_crc32(crc_, bytes.data(), bytes.size());
        if (auto w = out_.write_all(bytes); !w) return AzoError::io(std::move(w).error());
        return {};
    }
    std::uint32_t crc() const noexcept { return crc_; }

private:
    Writer& out_;
    std::uint32_t crc_ = 0;
};

AzoResult<void> run_serial(const StreamPlan& plan, StreamSink& sink) {
    for (const BlockRef& b : plan.blocks) {
        if (b.stored() && !plan.x86) {
            VARMO_TRY(sink.put(b.data));
            continue;
        }
        VARMO_TRY_ASSIGN(auto bytes, produce_block(b, plan.x86));
        VARMO_TRY(sink.put(bytes));
    }
    return {};
}

// Blocks decode on the arena, at most `tokens` in flight; the last stage
// writes them in stream order and stops the input at the first failure, so
// the outcome is the serial one.
AzoResult<void> run_parallel(const StreamPlan& plan, StreamSink& sink, unsigned tokens) {
    struct Job {
        const BlockRef* block = nullptr;
        std::optional<AzoResult<std::vector<std::uint8_t>>> result;
    };
    std::size_t next = 0;
    std::atomic<bool> stop{false};
    std::optional<AzoError> first_error;
    tbb::parallel_pipeline(
        tokens,
        tbb::make_filter<void, std::shared_ptr<Job>>(
            tbb::filter_mode::serial_in_order,
            [&](tbb::flow_control& fc) -> std::shared_ptr<Job> {
                if (stop || next == plan.blocks.size()) {
                    fc.stop();
                    return nullptr;
                }
                auto job = std::make_shared<Job>();
                job->block = &plan.blocks[next++];
                return job;
            }) &
            tbb::make_filter<std::shared_ptr<Job>, std::shared_ptr<Job>>(
                tbb::filter_mode::parallel,
                [&](std::shared_ptr<Job> job) {
                    // Blocks behind a failure are not worth decoding.
                    if (!stop) job->result = produce_block(*job->block, plan.x86);
                    return job;
                }) &
            tbb::make_filter<std::shared_ptr<Job>, void>(
                tbb::filter_mode::serial_in_order, [&](std::shared_ptr<Job> job) {
                    if (first_error || !job->result) return;
                    auto& r = *job->result;
                    if (!r) {
                        first_error = std::move(r).error();
                    } else if (auto w = sink.put(*r); !w) {
                        first_error = std::move(w).error();
                    }
                    if (first_error) stop = true;
                    job->result.reset();
                }));
    if (first_error) return std::move(*first_error);
    return {};
}

}  // namespace

unsigned azo_blocks_in_flight(unsigned max_parallel, std::uint64_t max_in_flight, std::uint32_t largest_block) {
    unsigned threads = max_parallel;
    if (threads == 0) threads = static_cast<unsigned>(std::max(1, tbb::this_task_arena::max_concurrency()));
    // Every block in flight holds its whole output until it is written, so
    // the memory bound caps them as the threads do.
    const std::uint64_t fit = max_in_flight / std::max<std::uint32_t>(largest_block, 1);
    return static_cast<unsigned>(std::clamp<std::uint64_t>(fit, 1, threads));
}

AzoResult<std::uint32_t> decode_azo_stream(std::span<const std::uint8_t> stream, Writer& out,
                                           std::uint64_t max_output, unsigned max_parallel,
                                           std::uint64_t max_in_flight) {
    StreamPlan plan;
    try {
        plan = plan_stream(stream, max_output);
    } catch (const std::bad_alloc&) {
        return no_memory();
    }
    StreamSink sink(out);
    std::size_t coded = 0;
    std::uint32_t largest = 1;
    for (const BlockRef& b : plan.blocks) {
        coded += b.stored() ? 0 : 1;
        largest = std::max(largest, b.unpacked);
    }
    const unsigned tokens = azo_blocks_in_flight(max_parallel, max_in_flight, largest);
    if (tokens <= 1 || coded <= 1) {
        VARMO_TRY(run_serial(plan, sink));
    } else {
        try {
            VARMO_TRY(run_parallel(plan, sink, tokens));
        } catch (const std::bad_alloc&) {
            return no_memory();
        }
    }
    if (plan.fault) return std::move(*plan.fault);
    return sink.crc();
}

AzoResult<std::uint32_t> decode_azo_stream(Reader& in, Writer& out, std::uint64_t packed_size,
                                           std::uint64_t max_output, unsigned max_parallel,
                                           std::uint64_t max_in_flight) {
    // Grown as bytes arrive, so a packed size that the data does not back
    // never sizes an allocation.
    constexpr std::size_t kChunk = std::size_t{1} << 20;
    std::vector<std::uint8_t> data;
    try {
        while (data.size() < packed_size) {
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(packed_size - data.size(), kChunk));
            const std::size_t have = data.size();
            data.resize(have + want);
            std::size_t got = 0;
            while (got < want) {
                auto n = in.read(std::span<std::uint8_t>(data).subspan(have + got, want - got));
                if (!n) {
                    if (n.error().kind == IoErrorKind::Interrupted) continue;
                    return AzoError::io(std::move(n).error());
                }
                if (*n == 0) break;
                got += *n;
            }
            data.resize(have + got);
            if (got < want) return AzoError::message("truncated AZO stream");
        }
    } catch (const std::bad_alloc&) {
        return no_memory();
    }
    return decode_azo_stream(std::span<const std::uint8_t>(data), out, max_output, max_parallel, max_in_flight);
}

}  // namespace varmo::codecs
