// azo_test_encoder.h - an AZO encoder for the tests, written apart from the
// decoder.
//
// The product only decodes AZO and no tool here writes it, so the tests make
// their own streams. This encoder is written from the format description on
// its own and shares no code (and deliberately no structure) with the
// decoder: if either side misreads the format, the round trips disagree
// instead of agreeing on the same mistake.
//
// Pieces:
//   - ArithEncoder: the interval coder with the decoder's rules; the
//     "second bit" rescale of the decoder becomes a count of pending bits,
//     and finish() writes the point 0x80000000 of the last interval and
//     pads with zeros, so the coded length is exactly what the decoder
//     fetches.
//   - BlockEncoder: the models and the histories, coding one decision at a
//     time without judging it (so tests can also write bad blocks).
//   - encode_block(): a greedy parse that uses every kind of decision,
//     counting them in EncodeStats.
//   - x86_forward() and make_stream(): the encoder's x86 transform and the
//     stream framing.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace varmo::azo_testing {

// ---------------------------------------------------------------------------
// Slot tables, rebuilt from their rules
// ---------------------------------------------------------------------------

struct SlotTable {
    std::vector<std::uint32_t> base;
    std::vector<unsigned> extra;

    // `plain` slots without extra bits, then one more bit every `step` slots.
    SlotTable(std::uint32_t first, unsigned plain, unsigned step) {
        std::uint32_t b = first;
        for (unsigned i = 0; i < 128; ++i) {
            const unsigned x = i < plain ? 0 : (i - plain) / step;
            base.push_back(b);
            extra.push_back(x);
            b += std::uint32_t{1} << x;
        }
    }
    // The slot holding value v.
    unsigned slot_of(std::uint32_t v) const {
        unsigned s = 0;
        while (s + 1 < base.size() && base[s + 1] <= v) ++s;
        return s;
    }
    std::uint32_t last() const { return base.back() + (std::uint32_t{1} << extra.back()) - 1; }
};

inline const SlotTable& distance_table() {
    static const SlotTable t(1, 16, 4);
    return t;
}
inline const SlotTable& length_table() {
    static const SlotTable t(2, 32, 8);
    return t;
}

// ---------------------------------------------------------------------------
// Arithmetic encoder
// ---------------------------------------------------------------------------

class ArithEncoder {
public:
    // One bit under probability p (chance of a 0 bit, in 2^precision
    // units), then p adapts by `rate`.
    void code_bit(std::uint32_t& p, unsigned bit, unsigned precision, unsigned rate) {
        const std::uint64_t width = std::uint64_t{hi_} - lo_ + 1;
        const std::uint64_t unit = std::max<std::uint64_t>(width >> precision, 1);
        const std::uint64_t cut = lo_ + std::uint64_t{p} * unit;
        const std::uint32_t one = std::uint32_t{1} << precision;
        if (bit) {
            lo_ = static_cast<std::uint32_t>(cut);
            p -= p >> rate;
        } else {
            hi_ = static_cast<std::uint32_t>(cut - 1);
            p += (one - p) >> rate;
        }
        settle();
    }

    // v in [0, 2^k) with every value equally likely.
    void code_uniform(std::uint32_t v, unsigned k) {
        const std::uint64_t width = std::uint64_t{hi_} - lo_ + 1;
        const std::uint64_t unit = std::max<std::uint64_t>(width >> k, 1);
        hi_ = static_cast<std::uint32_t>(lo_ + unit * (std::uint64_t{v} + 1) - 1);
        lo_ = static_cast<std::uint32_t>(lo_ + unit * v);
        settle();
    }

    std::vector<std::uint8_t> finish() {
        // lo < 2^31 <= hi holds here, so 0x80000000 lies inside the interval.
        emit(1);
        for (int i = 0; i < 31; ++i) put(0);
        while (nbits_ != 0) put(0);
        return std::move(bytes_);
    }

private:
    void settle() {
        for (;;) {
            const unsigned top_lo = lo_ >> 31, top_hi = hi_ >> 31;
            if (top_lo == top_hi) {
                emit(top_lo);
                lo_ <<= 1;
                hi_ = (hi_ << 1) | 1;
            } else if (((lo_ >> 30) & 1) == 1 && ((hi_ >> 30) & 1) == 0) {
                ++pending_;
                lo_ = (lo_ - 0x40000000u) << 1;
                hi_ = ((hi_ - 0x40000000u) << 1) | 1;
            } else {
                return;
            }
        }
    }
    void emit(unsigned bit) {
        put(bit);
        for (; pending_ > 0; --pending_) put(!bit);
    }
    void put(unsigned bit) {
        acc_ = static_cast<std::uint8_t>((acc_ << 1) | (bit & 1));
        if (++nbits_ == 8) {
            bytes_.push_back(acc_);
            acc_ = 0;
            nbits_ = 0;
        }
    }

    std::uint32_t lo_ = 0;
    std::uint32_t hi_ = 0xFFFFFFFFu;
    std::uint64_t pending_ = 0;
    std::vector<std::uint8_t> bytes_;
    std::uint8_t acc_ = 0;
    unsigned nbits_ = 0;
};

// ---------------------------------------------------------------------------
// Models
// ---------------------------------------------------------------------------

class HistoryFlag {
public:
    void code(ArithEncoder& e, unsigned bit) {
        e.code_bit(p_[ctx_], bit, 12, 6);
        ctx_ = ((ctx_ << 1) | bit) & 0xFF;
    }

private:
    std::vector<std::uint32_t> p_ = std::vector<std::uint32_t>(256, 2048);
    unsigned ctx_ = 0;
};

class BitTree {
public:
    explicit BitTree(unsigned width) : width_(width), p_(std::size_t{1} << width, 512) {}

    void code(ArithEncoder& e, unsigned symbol) {
        walk(symbol, [&](std::uint32_t& p, unsigned bit) { e.code_bit(p, bit, 10, 4); });
    }
    void learn(unsigned symbol) {
        walk(symbol, [](std::uint32_t& p, unsigned bit) {
            if (bit) p -= p >> 4;
            else p += (1024 - p) >> 4;
        });
    }
    // The probability this tree now gives the symbol, as the product of its
    // bits' probabilities, rescaled by 2^10 whenever the pair of products
    // (this and `other`) reaches 2^22.
    static void score(const BitTree& a, const BitTree& b, unsigned symbol, std::uint32_t& sa, std::uint32_t& sb) {
        sa = sb = 1;
        unsigned node = 1;
        for (unsigned i = 0; i < a.width_; ++i) {
            const unsigned bit = (symbol >> (a.width_ - 1 - i)) & 1;
            if (sa >= 0x400000 || sb >= 0x400000) {
                sa >>= 10;
                sb >>= 10;
            }
            sa *= bit ? 1024 - a.p_[node] : a.p_[node];
            sb *= bit ? 1024 - b.p_[node] : b.p_[node];
            node = node * 2 + bit;
        }
    }

private:
    template <class F>
    void walk(unsigned symbol, F f) {
        unsigned node = 1;
        for (unsigned i = width_; i > 0; --i) {
            const unsigned bit = (symbol >> (i - 1)) & 1;
            f(p_[node], bit);
            node = node * 2 + bit;
        }
    }

    unsigned width_;
    std::vector<std::uint32_t> p_;
};

class RowModel {
public:
    RowModel(unsigned rows, unsigned width, unsigned shift)
        : shift_(shift), rows_(rows, BitTree(width)), groups_(rows >> shift, BitTree(width)), votes_(rows, 0) {}

    void code(ArithEncoder& e, unsigned row, unsigned symbol) {
        BitTree& mine = rows_[row];
        BitTree& group = groups_[row >> shift_];
        if (votes_[row] < 0) {
            group.code(e, symbol);
            mine.learn(symbol);
        } else {
            mine.code(e, symbol);
            group.learn(symbol);
        }
        std::uint32_t s_mine = 0, s_group = 0;
        BitTree::score(mine, group, symbol, s_mine, s_group);
        votes_[row] += s_mine > s_group ? 1 : s_mine < s_group ? -1 : 0;
    }

private:
    unsigned shift_;
    std::vector<BitTree> rows_;
    std::vector<BitTree> groups_;
    std::vector<std::int32_t> votes_;
};

// ---------------------------------------------------------------------------
// One block, decision by decision
// ---------------------------------------------------------------------------

struct EncodeStats {
    std::uint64_t literals = 0;
    std::uint64_t new_distance_plain = 0;  // slot without extra bits
    std::uint64_t new_distance_extra = 0;
    std::uint64_t recent_distance[2] = {0, 0};
    std::uint64_t history_new_index = 0;
    std::uint64_t history_recent_index[2] = {0, 0};
    std::uint64_t length_extra = 0;  // lengths with extra bits
    std::uint64_t longest_matches = 0;
    std::uint64_t past_end = 0;  // matches that run past the block's end

    void add(const EncodeStats& o) {
        literals += o.literals;
        new_distance_plain += o.new_distance_plain;
        new_distance_extra += o.new_distance_extra;
        for (int i = 0; i < 2; ++i) {
            recent_distance[i] += o.recent_distance[i];
            history_recent_index[i] += o.history_recent_index[i];
        }
        history_new_index += o.history_new_index;
        length_extra += o.length_extra;
        longest_matches += o.longest_matches;
        past_end += o.past_end;
    }
};

class BlockEncoder {
public:
    BlockEncoder() {
        for (std::uint32_t i = 0; i < 128; ++i) {
            lengths_.push_back(i + 2);
            starts_.push_back(0);
        }
    }

    std::uint32_t position() const { return pos_; }
    const std::vector<std::uint32_t>& length_history() const { return lengths_; }
    const std::vector<std::uint32_t>& start_history() const { return starts_; }
    std::uint32_t recent_distance(unsigned i) const { return dist_[i]; }
    std::uint32_t recent_index(unsigned i) const { return idx_[i]; }

    void literal(std::uint8_t byte, std::uint8_t previous) {
        if (pos_ > 0) match_flag_.code(e_, 0);
        literals_.code(e_, pos_ == 0 ? 0 : previous, byte);
        ++pos_;
        ++stats.literals;
    }

    void new_distance(std::uint32_t distance, std::uint32_t length) {
        begin_coded(0);
        const SlotTable& d = distance_table();
        const unsigned s = d.slot_of(distance);
        slot_tree_.code(e_, s);
        if (d.extra[s] > 0) {
            e_.code_uniform(distance - d.base[s], d.extra[s]);
            ++stats.new_distance_extra;
        } else {
            ++stats.new_distance_plain;
        }
        dist_ = {distance, dist_[0]};
        coded_length(distance, length);
    }

    void recent(unsigned i, std::uint32_t length) {
        begin_coded(1);
        recent_dist_tree_.code(e_, i);
        const std::uint32_t distance = dist_[i];
        if (i == 1) dist_ = {distance, dist_[0]};
        ++stats.recent_distance[i];
        coded_length(distance, length);
    }

    // History match by a new index a (0..127).
    void history_index(unsigned a) {
        begin_history(0);
        index_tree_.code(e_, a);
        idx_ = {a, idx_[0]};
        ++stats.history_new_index;
        replay(a);
    }

    // History match by recent index j (0 or 1).
    void history_recent(unsigned j) {
        begin_history(1);
        recent_idx_tree_.code(e_, j);
        const std::uint32_t a = idx_[j];
        if (j == 1) idx_ = {a, idx_[0]};
        ++stats.history_recent_index[j];
        replay(a);
    }

    std::vector<std::uint8_t> finish() { return e_.finish(); }

    EncodeStats stats;

private:
    void begin_coded(unsigned distance_kind) {
        match_flag_.code(e_, 1);
        kind_flag_.code(e_, 0);
        distance_flag_.code(e_, distance_kind);
    }
    void begin_history(unsigned index_kind) {
        match_flag_.code(e_, 1);
        kind_flag_.code(e_, 1);
        history_flag_.code(e_, index_kind);
    }
    void coded_length(std::uint32_t distance, std::uint32_t length) {
        const SlotTable& l = length_table();
        const unsigned s = l.slot_of(length);
        length_model_.code(e_, distance_table().slot_of(distance), s);
        if (l.extra[s] > 0) {
            e_.code_uniform(length - l.base[s], l.extra[s]);
            ++stats.length_extra;
        }
        if (length == l.last()) ++stats.longest_matches;
        lengths_.insert(lengths_.begin(), length);
        lengths_.pop_back();
        starts_.insert(starts_.begin(), pos_);
        starts_.pop_back();
        pos_ += length;
    }
    void replay(std::uint32_t a) {
        const std::uint32_t length = lengths_[a];
        const std::uint32_t start = starts_[a];
        lengths_.erase(lengths_.begin() + a);
        lengths_.insert(lengths_.begin(), length);
        starts_.erase(starts_.begin() + a);
        starts_.insert(starts_.begin(), start);
        pos_ += length;
    }

    ArithEncoder e_;
    HistoryFlag match_flag_, kind_flag_, distance_flag_, history_flag_;
    BitTree slot_tree_{7}, recent_dist_tree_{1}, index_tree_{7}, recent_idx_tree_{1};
    RowModel literals_{256, 8, 5};
    RowModel length_model_{128, 7, 4};
    std::array<std::uint32_t, 2> dist_{1, 2};
    std::array<std::uint32_t, 2> idx_{0, 1};
    std::vector<std::uint32_t> lengths_, starts_;
    std::uint32_t pos_ = 0;
};

// ---------------------------------------------------------------------------
// Greedy parse
// ---------------------------------------------------------------------------

struct ParseOptions {
    // Lengthen a match that reaches the end of the block by this much (the
    // decoder must cut it).
    std::uint32_t overshoot = 3;
    unsigned chain_depth = 48;
};

// Codes `data` (at least one byte) as one block.
inline std::vector<std::uint8_t> encode_block(std::span<const std::uint8_t> data, EncodeStats* stats = nullptr,
                                              ParseOptions opt = {}) {
    const std::size_t n = data.size();
    const std::uint32_t longest = length_table().last();
    BlockEncoder enc;
    // Hash chains over 3-byte prefixes.
    constexpr std::uint32_t kNone = 0xFFFFFFFFu;
    std::vector<std::uint32_t> head(1u << 16, kNone), prev(n, kNone);
    auto hash = [&](std::size_t at) {
        return ((data[at] << 8) ^ (data[at + 1] << 4) ^ (data[at + 2] * 2654435761u >> 20)) & 0xFFFF;
    };
    std::size_t inserted = 0;
    auto insert_upto = [&](std::size_t end) {
        for (; inserted < end && inserted + 2 < n; ++inserted) {
            const auto h = hash(inserted);
            prev[inserted] = head[h];
            head[h] = static_cast<std::uint32_t>(inserted);
        }
    };
    // Bytes from `at` that repeat the bytes `distance` back, copying byte by
    // byte as the decoder does.
    auto run = [&](std::size_t at, std::size_t distance) {
        std::size_t k = 0;
        while (at + k < n && k < longest && data[at + k] == data[at + k - distance]) ++k;
        return k;
    };

    enc.literal(data[0], 0);
    std::size_t pos = 1;
    while (pos < n) {
        insert_upto(pos);
        const std::size_t left = n - pos;
        // A history entry qualifies when its whole length repeats (or the
        // rest of the block does).
        int best_a = -1;
        std::size_t best_hist = 0;
        for (unsigned a = 0; a < 128; ++a) {
            const std::size_t start = enc.start_history()[a];
            if (start >= pos) continue;
            const std::size_t len = std::min<std::size_t>(enc.length_history()[a], left);
            const bool favoured = a == enc.recent_index(0) || a == enc.recent_index(1);
            if (run(pos, pos - start) >= len && (len > best_hist || (len == best_hist && favoured))) {
                best_hist = len;
                best_a = static_cast<int>(a);
            }
        }
        std::size_t best_recent = 0;
        unsigned recent_i = 0;
        for (unsigned i = 0; i < 2; ++i) {
            const std::uint32_t d = enc.recent_distance(i);
            if (d > pos) continue;
            const std::size_t len = run(pos, d);
            if (len > best_recent) {
                best_recent = len;
                recent_i = i;
            }
        }
        std::size_t best_new = 0, new_distance = 0;
        if (pos + 2 < n) {
            std::uint32_t cand = head[hash(pos)];
            for (unsigned depth = 0; cand != kNone && depth < opt.chain_depth; ++depth, cand = prev[cand]) {
                const std::size_t len = run(pos, pos - cand);
                if (len > best_new) {
                    best_new = len;
                    new_distance = pos - cand;
                }
            }
        }
        // A match that reaches the end may claim more than is left.
        auto coded_len = [&](std::size_t len) {
            std::size_t l = len;
            if (len == left && opt.overshoot > 0) l = std::min<std::size_t>(len + opt.overshoot, longest);
            if (l > left) ++enc.stats.past_end;
            return static_cast<std::uint32_t>(l);
        };

        if (best_a >= 0 && best_hist >= 2 && best_hist + 1 >= std::max(best_recent, best_new)) {
            const auto a = static_cast<unsigned>(best_a);
            if (enc.length_history()[a] > left) ++enc.stats.past_end;
            if (a == enc.recent_index(0)) enc.history_recent(0);
            else if (a == enc.recent_index(1)) enc.history_recent(1);
            else enc.history_index(a);
        } else if (best_recent >= 2 && best_recent + 2 >= best_new) {
            enc.recent(recent_i, coded_len(best_recent));
        } else if (best_new >= 3) {
            enc.new_distance(static_cast<std::uint32_t>(new_distance), coded_len(best_new));
        } else {
            enc.literal(data[pos], data[pos - 1]);
        }
        pos = enc.position();
    }
    if (stats) stats->add(enc.stats);
    return enc.finish();
}

// ---------------------------------------------------------------------------
// x86 transform and stream framing
// ---------------------------------------------------------------------------

// The encoder's side of the x86 filter: near call/jump targets (top byte 00
// or FF) become absolute, offsets from the start of the block.
inline void x86_forward(std::span<std::uint8_t> b) {
    std::size_t i = 0;
    while (i + 5 <= b.size()) {
        if (b[i] != 0xE8 && b[i] != 0xE9) {
            ++i;
            continue;
        }
        if (b[i + 4] == 0 || b[i + 4] == 0xFF) {
            std::uint32_t t = 0;
            for (int k = 3; k >= 0; --k) t = (t << 8) | b[i + 1 + k];
            t += static_cast<std::uint32_t>(i);
            for (int k = 0; k < 3; ++k) b[i + 1 + k] = static_cast<std::uint8_t>(t >> (8 * k));
            b[i + 4] = (t & 0x01000000u) ? 0xFF : 0x00;
        }
        i += 5;
    }
}

inline void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

inline void put_block_header(std::vector<std::uint8_t>& out, std::uint32_t u, std::uint32_t c, std::uint32_t k) {
    put_be32(out, u);
    put_be32(out, c);
    put_be32(out, k);
}

enum class BlockMode { Auto, Stored };

struct StreamOptions {
    std::size_t block_size = std::size_t{1} << 20;
    bool x86 = false;
    // Blocks at these indexes are stored even when coding would shrink them.
    std::vector<std::size_t> stored_blocks;
};

// A whole stream: '1', flags, blocks, end marker. Blocks that coding does
// not shrink are stored (a coded block must differ in size from U).
inline std::vector<std::uint8_t> make_stream(std::span<const std::uint8_t> data, const StreamOptions& opt = {},
                                             EncodeStats* stats = nullptr) {
    std::vector<std::uint8_t> out = {'1', static_cast<std::uint8_t>(opt.x86 ? 1 : 0)};
    std::size_t index = 0;
    for (std::size_t at = 0; at < data.size(); at += opt.block_size, ++index) {
        const std::size_t len = std::min(opt.block_size, data.size() - at);
        std::vector<std::uint8_t> block(data.begin() + static_cast<std::ptrdiff_t>(at),
                                        data.begin() + static_cast<std::ptrdiff_t>(at + len));
        if (opt.x86) x86_forward(block);
        const bool force_store =
            std::find(opt.stored_blocks.begin(), opt.stored_blocks.end(), index) != opt.stored_blocks.end();
        std::vector<std::uint8_t> coded;
        if (!force_store) coded = encode_block(block, stats);
        if (force_store || coded.size() >= block.size()) coded = block;
        const auto u = static_cast<std::uint32_t>(len);
        const auto c = static_cast<std::uint32_t>(coded.size());
        put_block_header(out, u, c, u ^ c);
        out.insert(out.end(), coded.begin(), coded.end());
    }
    put_block_header(out, 0, 0, 0);
    return out;
}

}  // namespace varmo::azo_testing
