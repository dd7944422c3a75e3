// ppmd8.cpp - PPMd variant I (revision 1) with the carry-less range coder.
//
// The model lives in one block of memory, as the encoder's does, and is
// addressed by 32-bit offsets into it (0 is "none"). Contexts and symbol
// lists share 12-byte units: a context holds its number of symbols less one,
// its flags, the total frequency, its symbol list and the shorter context; a
// symbol list holds 6-byte states (symbol, frequency, the longer context that
// follows). A context with one symbol keeps its state inside the record.
// Text already decoded grows up from the bottom of the block, records are
// allocated from the top and from a units area in between.
//
// When memory runs out the model either starts again or is cut down to the
// contexts that do not point into the text; free blocks carry a stamp, a link
// and their size so that the cut can give units back to the text area. The
// allocator's free lists, the counts per list and the gluing of free blocks
// decide when and how the model is restored, so they follow the encoder's
// rules exactly.
//
// Sections: constants, the range decoder, memory, the model (restart,
// restoration, successors, update, rescale), symbol decoding, the Reader.

#include "codecs/ppmd8.h"

#include "codecs/ppmd_model.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace varmo::codecs {
namespace {

using namespace ppmd;  // NOLINT(google-build-using-namespace): the shared model parts

// ---------------------------------------------------------------------------
// Constants of the model
// ---------------------------------------------------------------------------

constexpr unsigned kBinFreqClasses = 25;
constexpr unsigned kBinContexts = 64;
constexpr unsigned kSeeClasses = 24;
constexpr unsigned kSeePerClass = 32;
constexpr unsigned kRootStats = 255;  // 256 symbols, stored less one
constexpr unsigned kBinFreqLimit = 196;
constexpr unsigned kNs2IndxSize = 260;
constexpr unsigned kCutOffKeepOrder = 9;   // one-symbol contexts up to here survive a cut
constexpr std::uint32_t kMoveUpWindow = 16 * 1024;
constexpr unsigned kGlueCountReset = 1u << 13;
constexpr unsigned kMaxCutOffRounds = 256;  // a sound model needs at most the order

// Free-block records: stamp, next, number of units.
constexpr std::uint32_t kEmptyNode = 0xFFFFFFFF;
constexpr std::uint32_t kGuardStamp = 0;

// Context flags.
constexpr std::uint8_t kFlagRescaled = 0x04;
constexpr std::uint8_t kFlagHighSymbols = 0x08;  // a symbol of 0x40 or above
constexpr std::uint8_t kFlagPrevHigh = 0x10;     // created after such a symbol
constexpr std::uint8_t kHighSymbol = 0x40;

// The carry-less range coder.
constexpr std::uint32_t kTop = 1u << 24;
constexpr std::uint32_t kBot = 1u << 15;

// Variant I's own table: the SEE and binary-context class of a count.
struct Tables {
    std::array<std::uint8_t, kNs2IndxSize> ns2indx{};

    constexpr Tables() {
        unsigned i = 0;
        for (; i < 5; ++i) ns2indx[i] = static_cast<std::uint8_t>(i);
        for (unsigned m = i, left = 1; i < kNs2IndxSize; ++i) {
            ns2indx[i] = static_cast<std::uint8_t>(m);
            if (--left == 0) left = ++m - 4;
        }
    }
};
constexpr Tables kTables;

constexpr std::uint8_t high_flag(std::uint8_t symbol) { return symbol >= kHighSymbol ? kFlagHighSymbols : 0; }

}  // namespace

Result<Ppmd8Props> parse_ppmd8_props(std::span<const std::uint8_t> props) {
    if (props.size() < kPpmd8PropsSize) return ArchiveError::corrupt("invalid PPMd properties");
    const unsigned word = props[0] | (static_cast<unsigned>(props[1]) << 8);
    Ppmd8Props p;
    p.order = (word & 0xF) + 1;
    p.memory_size = (((word >> 4) & 0xFF) + 1) << 20;
    const unsigned restore = word >> 12;
    if (restore == 2) return ArchiveError::unsupported_method("PPMd restoration method 2");
    if (p.order < kPpmd8MinOrder || restore > 2) return ArchiveError::corrupt("invalid PPMd properties");
    p.restore = static_cast<Ppmd8Restore>(restore);
    return p;
}

struct Ppmd8Reader::Impl : ByteInput, ModelMemory {
    // -- input and range decoder ----------------------------------------------

    std::uint32_t low = 0;
    std::uint32_t range = 0xFFFFFFFF;
    std::uint32_t code = 0;

    // Shifts out settled top bytes; when the range has become too small
    // without the top byte settling, it is cut to the next boundary instead
    // of carrying into bytes already emitted.
    void normalize() {
        for (;;) {
            if ((low ^ (low + range)) >= kTop) {
                if (range >= kBot) break;
                range = (0u - low) & (kBot - 1);
            }
            code = (code << 8) | next_byte();
            range <<= 8;
            low <<= 8;
        }
    }
    // The scaled code for a total; `total` or more when the range cannot be
    // split that finely, which the callers take as damaged data.
    std::uint32_t threshold(std::uint32_t total) {
        const std::uint32_t r = range / total;
        if (r == 0) return total;
        range = r;
        return code / range;
    }
    void decode(std::uint32_t start, std::uint32_t size) {
        low += start * range;
        code -= start * range;
        range *= size;
        normalize();
    }

    // -- memory ----------------------------------------------------------------

    std::uint32_t size = 0;
    std::uint32_t align_offset = 0;
    std::uint32_t mem_end = 0;  // one past the last unit of the model
    std::uint32_t text = 0;
    std::uint32_t units_start = 0;
    std::uint32_t lo_unit = 0;
    std::uint32_t hi_unit = 0;
    unsigned glue_count = 0;
    std::array<std::uint32_t, kNumIndexes> free_list{};
    std::array<std::uint32_t, kNumIndexes> stamps{};  // blocks in each free list

    // Contexts begin with their number of symbols less one and their flags.
    unsigned num_stats(std::uint32_t c) const { return mem[c]; }
    void set_num_stats(std::uint32_t c, unsigned n) { mem[c] = static_cast<std::uint8_t>(n); }
    std::uint8_t flags(std::uint32_t c) const { return mem[c + 1]; }
    void set_flags(std::uint32_t c, unsigned f) { mem[c + 1] = static_cast<std::uint8_t>(f); }

    // Free blocks: stamp, next, number of units.
    std::uint32_t node_stamp(std::uint32_t n) const { return get32(n); }
    std::uint32_t node_next(std::uint32_t n) const { return get32(n + 4); }
    std::uint32_t node_nu(std::uint32_t n) const { return get32(n + 8); }

    bool model_broken = false;  // an internal inconsistency; never expected

    // Whether a unit lies wholly inside the model's block.
    bool unit_ok(std::uint32_t at) const { return at >= align_offset && at <= mem_end - kUnitSize; }

    void insert_node(std::uint32_t node, unsigned indx) {
        set32(node, kEmptyNode);
        set32(node + 4, free_list[indx]);
        set32(node + 8, i2u(indx));
        free_list[indx] = node;
        ++stamps[indx];
    }
    std::uint32_t remove_node(unsigned indx) {
        const std::uint32_t node = free_list[indx];
        free_list[indx] = node_next(node);
        --stamps[indx];
        return node;
    }

    void split_block(std::uint32_t ptr, unsigned old_indx, unsigned new_indx) {
        unsigned nu = i2u(old_indx) - i2u(new_indx);
        ptr += u2b(i2u(new_indx));
        unsigned i = u2i(nu);
        if (i2u(i) != nu) {
            const unsigned k = i2u(--i);
            insert_node(ptr + u2b(k), nu - k - 1);
        }
        insert_node(ptr, i);
    }

    // Merges free blocks that lie next to each other and refills the lists.
    // The order of the refilled lists is the encoder's: blocks in the order
    // of the old lists, smallest sizes first.
    void glue_free_blocks() {
        glue_count = kGlueCountReset;
        stamps.fill(0);
        // Nothing after the last unit can be free (the root context lives
        // there), but the gap between the two allocation fronts can.
        if (lo_unit != hi_unit) set32(lo_unit, kGuardStamp);

        std::uint32_t head = 0;
        std::uint32_t tail = 0;
        for (unsigned i = 0; i < kNumIndexes; ++i) {
            std::uint32_t next = free_list[i];
            free_list[i] = 0;
            while (next != 0) {
                const std::uint32_t node = next;
                std::uint32_t nu = node_nu(node);
                next = node_next(node);
                if (nu == 0) continue;  // already glued to a block before it
                if (tail == 0)
                    head = node;
                else
                    set32(tail + 4, node);
                tail = node;
                for (;;) {
                    const std::uint64_t node2 = std::uint64_t{node} + std::uint64_t{nu} * kUnitSize;
                    if (node2 + kUnitSize > mem_end) {
                        model_broken = true;
                        break;
                    }
                    const auto n2 = static_cast<std::uint32_t>(node2);
                    if (node_stamp(n2) != kEmptyNode || node_nu(n2) == 0) break;
                    nu += node_nu(n2);
                    set32(n2 + 8, 0);
                    set32(node + 8, nu);
                }
            }
        }
        if (tail != 0) set32(tail + 4, 0);

        while (head != 0) {
            std::uint32_t node = head;
            head = node_next(node);
            unsigned nu = node_nu(node);
            if (nu == 0) continue;
            for (; nu > kMaxUnits; nu -= kMaxUnits, node += u2b(kMaxUnits)) insert_node(node, kNumIndexes - 1);
            unsigned i = u2i(nu);
            if (i2u(i) != nu) {
                const unsigned k = i2u(--i);
                insert_node(node + u2b(k), nu - k - 1);
            }
            insert_node(node, i);
        }
    }

    // 0 when the memory is exhausted.
    std::uint32_t alloc_units_rare(unsigned indx) {
        if (glue_count == 0) {
            glue_free_blocks();
            if (free_list[indx] != 0) return remove_node(indx);
        }
        unsigned i = indx;
        do {
            if (++i == kNumIndexes) {
                const std::uint32_t num_bytes = u2b(i2u(indx));
                --glue_count;
                if (units_start - text > num_bytes) return units_start -= num_bytes;
                return 0;
            }
        } while (free_list[i] == 0);
        const std::uint32_t r = remove_node(i);
        split_block(r, i, indx);
        return r;
    }

    std::uint32_t alloc_units(unsigned indx) {
        if (free_list[indx] != 0) return remove_node(indx);
        const std::uint32_t num_bytes = u2b(i2u(indx));
        if (num_bytes <= hi_unit - lo_unit) {
            const std::uint32_t r = lo_unit;
            lo_unit += num_bytes;
            return r;
        }
        return alloc_units_rare(indx);
    }

    std::uint32_t alloc_context() {
        if (hi_unit != lo_unit) return hi_unit -= kUnitSize;
        if (free_list[0] != 0) return remove_node(0);
        return alloc_units_rare(0);
    }

    std::uint32_t shrink_units(std::uint32_t old_ptr, unsigned old_nu, unsigned new_nu) {
        const unsigned i0 = u2i(old_nu);
        const unsigned i1 = u2i(new_nu);
        if (i0 == i1) return old_ptr;
        if (free_list[i1] != 0) {
            const std::uint32_t ptr = remove_node(i1);
            std::memmove(&mem[ptr], &mem[old_ptr], u2b(new_nu));
            insert_node(old_ptr, i0);
            return ptr;
        }
        split_block(old_ptr, i0, i1);
        return old_ptr;
    }

    // A unit freed at the bottom of the units area goes back to the text.
    void special_free_unit(std::uint32_t ptr) {
        if (ptr != units_start)
            insert_node(ptr, 0);
        else
            units_start += kUnitSize;
    }

    // Moves a symbol list near the bottom of the units area into a free
    // block above it, so that the cut leaves the bottom free for the text.
    std::uint32_t move_units_up(std::uint32_t old_ptr, unsigned nu) {
        const unsigned indx = u2i(nu);
        if (old_ptr > units_start + kMoveUpWindow || old_ptr > free_list[indx]) return old_ptr;
        const std::uint32_t ptr = remove_node(indx);
        std::memmove(&mem[ptr], &mem[old_ptr], u2b(nu));
        if (old_ptr != units_start)
            insert_node(old_ptr, indx);
        else
            units_start += u2b(i2u(indx));
        return ptr;
    }

    // Hands the free blocks at the bottom of the units area to the text and
    // takes them out of their free lists.
    void expand_text_area() {
        std::array<std::uint32_t, kNumIndexes> count{};
        if (lo_unit != hi_unit) set32(lo_unit, kGuardStamp);

        std::uint32_t node = units_start;
        while (unit_ok(node) && node_stamp(node) == kEmptyNode) {
            const std::uint32_t nu = node_nu(node);
            if (nu == 0 || nu > kMaxUnits) {
                model_broken = true;
                return;
            }
            set32(node, kGuardStamp);
            ++count[u2i(nu)];
            node += u2b(nu);
        }
        units_start = node;

        for (unsigned i = 0; i < kNumIndexes; ++i) {
            // `slot` is the node whose link is followed, 0 for the list head.
            std::uint32_t slot = 0;
            auto link = [&] { return slot == 0 ? free_list[i] : node_next(slot); };
            auto set_link = [&](std::uint32_t v) {
                if (slot == 0)
                    free_list[i] = v;
                else
                    set32(slot + 4, v);
            };
            while (count[i] != 0) {
                std::uint32_t n = link();
                if (n == 0) {
                    model_broken = true;
                    return;
                }
                while (node_stamp(n) == kGuardStamp) {
                    set_link(node_next(n));
                    n = link();
                    --stamps[i];
                    if (--count[i] == 0) break;
                    if (n == 0) {
                        model_broken = true;
                        return;
                    }
                }
                slot = n;
            }
        }
    }

    std::uint32_t used_memory() const {
        std::uint32_t v = 0;
        for (unsigned i = 0; i < kNumIndexes; ++i) v += stamps[i] * i2u(i);
        return size - (hi_unit - lo_unit) - (units_start - text) - u2b(v);
    }

    // -- model state -----------------------------------------------------------

    std::uint32_t min_context = 0;
    std::uint32_t max_context = 0;
    std::uint32_t found_state = 0;
    unsigned order_fall = 0;
    unsigned init_esc = 0;
    unsigned prev_success = 0;
    unsigned max_order = 0;
    Ppmd8Restore restore = Ppmd8Restore::Restart;
    std::int32_t run_length = 0;
    std::int32_t init_rl = 0;
    See dummy_see;
    std::array<std::array<See, kSeePerClass>, kSeeClasses> see{};
    std::array<std::array<std::uint16_t, kBinContexts>, kBinFreqClasses> bin_summ{};

    void restart_model() {
        free_list.fill(0);
        stamps.fill(0);
        text = align_offset;
        hi_unit = text + size;
        lo_unit = units_start = hi_unit - size / 8 / kUnitSize * 7 * kUnitSize;
        glue_count = 0;

        order_fall = max_order;
        run_length = init_rl = -static_cast<std::int32_t>(std::min(max_order, kMaxRunOrder)) - 1;
        prev_success = 0;

        hi_unit -= kUnitSize;
        min_context = max_context = hi_unit;
        set_suffix(min_context, 0);
        set_num_stats(min_context, kRootStats);
        set_flags(min_context, 0);
        set_summ_freq(min_context, kRootStats + 2);
        found_state = lo_unit;
        set_stats(min_context, lo_unit);
        lo_unit += u2b((kRootStats + 1) / 2);
        for (unsigned i = 0; i <= kRootStats; ++i) {
            const std::uint32_t s = found_state + i * kStateSize;
            mem[s] = static_cast<std::uint8_t>(i);
            set_freq(s, 1);
            set_successor(s, 0);
        }

        for (unsigned i = 0, m = 0; m < kBinFreqClasses; ++m) {
            while (kTables.ns2indx[i] == m) ++i;
            for (unsigned k = 0; k < kInitBinEsc.size(); ++k) {
                const auto v = static_cast<std::uint16_t>(kBinScale - kInitBinEsc[k] / (i + 1));
                for (unsigned r = 0; r < kBinContexts; r += 8) bin_summ[m][k + r] = v;
            }
        }
        for (unsigned i = 0, m = 0; m < kSeeClasses; ++m) {
            while (kTables.ns2indx[i + 3] == m + 3) ++i;
            for (auto& s : see[m]) {
                s.shift = kPeriodBits - 4;
                s.summ = static_cast<std::uint16_t>((2 * i + 5) << s.shift);
                s.count = 7;
            }
        }
    }

    void init(unsigned order, Ppmd8Restore method) {
        max_order = order;
        restore = method;
        restart_model();
        dummy_see.shift = kPeriodBits;
        dummy_see.summ = 0;
        dummy_see.count = 64;
    }

    // Recomputes a context's frequencies (halved when `scale` is 1) and
    // flags after symbols were dropped from it, and shrinks its list.
    void refresh(std::uint32_t c, unsigned old_nu, unsigned scale) {
        unsigned i = num_stats(c);
        std::uint32_t s = shrink_units(stats(c), old_nu, (i + 2) >> 1);
        set_stats(c, s);
        unsigned fl = (flags(c) & (kFlagPrevHigh + kFlagRescaled * scale)) + high_flag(sym(s));
        unsigned esc_freq = summ_freq(c) - freq(s);
        set_freq(s, (freq(s) + scale) >> scale);
        unsigned sum_freq = freq(s);
        do {
            s += kStateSize;
            esc_freq -= freq(s);
            set_freq(s, (freq(s) + scale) >> scale);
            sum_freq += freq(s);
            fl |= high_flag(sym(s));
        } while (--i);
        set_summ_freq(c, sum_freq + ((esc_freq + scale) >> scale));
        set_flags(c, fl);
    }

    // Drops the states whose successors point into the text (or nowhere)
    // below `c`, recursively; 0 when the context itself goes.
    std::uint32_t cut_off(std::uint32_t c, unsigned order) {
        int ns = static_cast<int>(num_stats(c));
        if (ns == 0) {
            const std::uint32_t s = one_state(c);
            std::uint32_t succ = successor(s);
            if (succ >= units_start) {
                succ = order < max_order ? cut_off(succ, order + 1) : 0;
                set_successor(s, succ);
                if (succ != 0 || order <= kCutOffKeepOrder) return c;
            }
            special_free_unit(c);
            return 0;
        }

        const unsigned nu = (static_cast<unsigned>(ns) + 2) >> 1;
        const std::uint32_t st = move_units_up(stats(c), nu);
        set_stats(c, st);

        for (int j = ns; j >= 0; --j) {
            const std::uint32_t s = st + static_cast<std::uint32_t>(j) * kStateSize;
            const std::uint32_t succ = successor(s);
            if (succ < units_start) {
                const std::uint32_t s2 = st + static_cast<std::uint32_t>(ns--) * kStateSize;
                set_successor(s, 0);
                swap_states(s, s2);
            } else if (order < max_order) {
                set_successor(s, cut_off(succ, order + 1));
            } else {
                set_successor(s, 0);
            }
        }

        if (ns != static_cast<int>(num_stats(c)) && order != 0) {
            set_num_stats(c, static_cast<unsigned>(ns));
            if (ns < 0) {
                insert_node(st, u2i(nu));
                special_free_unit(c);
                return 0;
            }
            if (ns == 0) {
                set_flags(c, (flags(c) & kFlagPrevHigh) + high_flag(sym(st)));
                copy_state(one_state(c), st);
                insert_node(st, u2i(nu));
                set_freq(one_state(c), (freq(one_state(c)) + 11u) >> 3);
            } else {
                refresh(c, nu, summ_freq(c) > 16u * static_cast<unsigned>(ns));
            }
        }
        return c;
    }

    // Memory ran out while the symbol was being added to the contexts from
    // max_context down to `c1`: undo that, age the rest of the branch, then
    // start again or cut the model down.
    void restore_model(std::uint32_t c1) {
        text = align_offset;
        if (restore == Ppmd8Restore::Restart) {
            // Nothing the undo touches survives a restart.
            restart_model();
            return;
        }

        std::uint32_t c = max_context;
        for (; c != c1; c = suffix(c)) {
            if (c == 0) {
                model_broken = true;
                return;
            }
            const unsigned ns = num_stats(c) - 1;
            set_num_stats(c, ns);
            if (ns == 0) {
                const std::uint32_t s = stats(c);
                set_flags(c, (flags(c) & kFlagPrevHigh) + high_flag(sym(s)));
                copy_state(one_state(c), s);
                special_free_unit(s);
                set_freq(one_state(c), (freq(one_state(c)) + 11u) >> 3);
            } else {
                refresh(c, (ns + 3) >> 1, 0);
            }
        }
        for (; c != min_context; c = suffix(c)) {
            if (c == 0) {
                model_broken = true;
                return;
            }
            if (num_stats(c) == 0) {
                const std::uint32_t s = one_state(c);
                set_freq(s, freq(s) - (freq(s) >> 1));
            } else {
                set_summ_freq(c, summ_freq(c) + 4);
                if (summ_freq(c) > 128 + 4 * num_stats(c)) refresh(c, (num_stats(c) + 2) >> 1, 1);
            }
        }

        if (used_memory() < (size >> 1)) {
            restart_model();
            return;
        }
        while (suffix(max_context) != 0) max_context = suffix(max_context);
        unsigned rounds = 0;
        do {
            cut_off(max_context, 0);
            expand_text_area();
            if (model_broken || ++rounds > kMaxCutOffRounds) {
                model_broken = true;
                return;
            }
        } while (used_memory() > 3 * (size >> 2));
        glue_count = 0;
        order_fall = max_order;
    }

    // The state of `symbol` in context c (which has several), or 0.
    std::uint32_t find_state(std::uint32_t c, std::uint8_t symbol) {
        std::uint32_t s = stats(c);
        for (unsigned n = num_stats(c) + 1; n > 0; --n, s += kStateSize)
            if (sym(s) == symbol) return s;
        model_broken = true;
        return 0;
    }

    // Builds the chain of longer contexts for the symbol just seen, from the
    // deepest context that lacks one. `s1` is the symbol's state in the
    // suffix of `c` when the caller already found it. 0 when memory runs out.
    std::uint32_t create_successors(bool skip, std::uint32_t s1, std::uint32_t c) {
        const std::uint32_t up_branch = successor(found_state);
        const std::uint8_t fsym = sym(found_state);
        std::array<std::uint32_t, kPpmd8MaxOrder + 1> ps{};
        unsigned num_ps = 0;
        if (!skip) ps[num_ps++] = found_state;

        while (suffix(c) != 0) {
            c = suffix(c);
            std::uint32_t s = 0;
            if (s1 != 0) {
                s = s1;
                s1 = 0;
            } else if (num_stats(c) != 0) {
                s = find_state(c, fsym);
                if (s == 0) return 0;
                if (freq(s) < kMaxFreq - 9) {
                    set_freq(s, freq(s) + 1);
                    set_summ_freq(c, summ_freq(c) + 1);
                }
            } else {
                s = one_state(c);
                if (num_stats(suffix(c)) == 0 && freq(s) < 24) set_freq(s, freq(s) + 1);
            }
            const std::uint32_t succ = successor(s);
            if (succ != up_branch) {
                c = succ;
                if (num_ps == 0) return c;
                break;
            }
            if (num_ps == ps.size()) {
                model_broken = true;
                return 0;
            }
            ps[num_ps++] = s;
        }

        const std::uint8_t up_symbol = mem[up_branch];
        const std::uint32_t up_successor = up_branch + 1;
        const unsigned new_flags = (fsym >= kHighSymbol ? kFlagPrevHigh : 0) + high_flag(up_symbol);
        unsigned up_freq = 0;
        if (num_stats(c) == 0) {
            up_freq = freq(one_state(c));
        } else {
            const std::uint32_t s = find_state(c, up_symbol);
            if (s == 0) return 0;
            const std::uint32_t cf = freq(s) - 1u;
            const std::uint32_t s0 = summ_freq(c) - num_stats(c) - cf;
            if (s0 == 0) {
                model_broken = true;
                return 0;
            }
            up_freq = 1 + ((2 * cf <= s0) ? (5 * cf > s0) : ((cf + 2 * s0 - 3) / s0));
        }

        do {
            const std::uint32_t c1 = alloc_context();
            if (c1 == 0) return 0;
            set_num_stats(c1, 0);
            set_flags(c1, new_flags);
            const std::uint32_t os = one_state(c1);
            mem[os] = up_symbol;
            set_freq(os, up_freq);
            set_successor(os, up_successor);
            set_suffix(c1, c);
            set_successor(ps[--num_ps], c1);
            c = c1;
        } while (num_ps != 0);
        return c;
    }

    // The symbol was new in the deepest contexts and nothing follows it
    // yet: point its states at the text and find the longest context that
    // has a successor. 0 when memory runs out.
    std::uint32_t reduce_order(std::uint32_t s1, std::uint32_t c) {
        std::uint32_t s = 0;
        const std::uint32_t c1 = c;
        const std::uint32_t up_branch = text;
        const std::uint8_t fsym = sym(found_state);
        unsigned steps = 0;

        set_successor(found_state, up_branch);
        ++order_fall;
        for (;;) {
            if (s1 != 0) {
                c = suffix(c);
                s = s1;
                s1 = 0;
            } else {
                if (suffix(c) == 0) return c;
                c = suffix(c);
                if (num_stats(c) != 0) {
                    s = find_state(c, fsym);
                    if (s == 0) return 0;
                    if (freq(s) < kMaxFreq - 9) {
                        set_freq(s, freq(s) + 2);
                        set_summ_freq(c, summ_freq(c) + 2);
                    }
                } else {
                    s = one_state(c);
                    set_freq(s, freq(s) + (freq(s) < 32));
                }
            }
            if (successor(s) != 0) break;
            set_successor(s, up_branch);
            ++order_fall;
            if (++steps > kRootStats) {  // a suffix chain longer than any model's
                model_broken = true;
                return 0;
            }
        }

        if (successor(s) <= up_branch) {
            const std::uint32_t saved = found_state;
            found_state = s;
            const std::uint32_t cs = create_successors(false, 0, c);
            set_successor(s, cs);
            found_state = saved;
        }
        if (order_fall == 1 && c1 == max_context) {
            set_successor(found_state, successor(s));
            --text;
        }
        return successor(s);
    }

    void update_model() {
        const std::uint8_t fsym = sym(found_state);
        const unsigned ffreq = freq(found_state);
        std::uint32_t f_successor = successor(found_state);
        std::uint32_t s = 0;

        if (ffreq < kMaxFreq / 4 && suffix(min_context) != 0) {
            const std::uint32_t c = suffix(min_context);
            if (num_stats(c) == 0) {
                s = one_state(c);
                if (freq(s) < 32) set_freq(s, freq(s) + 1);
            } else {
                s = stats(c);
                if (sym(s) != fsym) {
                    s = find_state(c, fsym);
                    if (s == 0) return;
                    if (freq(s) >= freq(s - kStateSize)) {
                        swap_states(s, s - kStateSize);
                        s -= kStateSize;
                    }
                }
                if (freq(s) < kMaxFreq - 9) {
                    set_freq(s, freq(s) + 2);
                    set_summ_freq(c, summ_freq(c) + 2);
                }
            }
        }

        std::uint32_t c = max_context;
        if (order_fall == 0 && f_successor != 0) {
            const std::uint32_t cs = create_successors(true, s, min_context);
            if (model_broken) return;
            if (cs == 0) {
                set_successor(found_state, 0);
                restore_model(c);
            } else {
                set_successor(found_state, cs);
                max_context = cs;
            }
            return;
        }

        mem[text++] = fsym;
        std::uint32_t succ = text;
        if (text >= units_start) {
            restore_model(c);
            return;
        }

        if (f_successor == 0) {
            const std::uint32_t cs = reduce_order(s, min_context);
            if (model_broken) return;
            if (cs == 0) {
                restore_model(c);
                return;
            }
            f_successor = cs;
        } else if (f_successor < units_start) {
            const std::uint32_t cs = create_successors(false, s, min_context);
            if (model_broken) return;
            if (cs == 0) {
                restore_model(c);
                return;
            }
            f_successor = cs;
        }

        if (--order_fall == 0) {
            succ = f_successor;
            text -= (max_context != min_context);
        }

        const unsigned ns = num_stats(min_context);
        const std::uint32_t s0 = summ_freq(min_context) - ns - ffreq;
        const unsigned flag = high_flag(fsym);

        for (; c != min_context; c = suffix(c)) {
            if (c == 0) {
                model_broken = true;
                return;
            }
            const unsigned ns1 = num_stats(c);
            if (ns1 != 0) {
                if ((ns1 & 1) != 0) {
                    // The symbol list is full: grow it by one unit.
                    const unsigned old_nu = (ns1 + 1) >> 1;
                    const unsigned i = u2i(old_nu);
                    if (i != u2i(old_nu + 1)) {
                        const std::uint32_t ptr = alloc_units(i + 1);
                        if (ptr == 0) {
                            restore_model(c);
                            return;
                        }
                        const std::uint32_t old_ptr = stats(c);
                        std::memmove(&mem[ptr], &mem[old_ptr], u2b(old_nu));
                        insert_node(old_ptr, i);
                        set_stats(c, ptr);
                    }
                }
                set_summ_freq(c, summ_freq(c) + (3 * ns1 + 1 < ns));
            } else {
                const std::uint32_t s2 = alloc_units(0);
                if (s2 == 0) {
                    restore_model(c);
                    return;
                }
                copy_state(s2, one_state(c));
                set_stats(c, s2);
                unsigned f = freq(s2);
                f = f < kMaxFreq / 4 - 1 ? f * 2 : kMaxFreq - 4;
                set_freq(s2, f);
                set_summ_freq(c, f + init_esc + (ns > 2));
            }

            std::uint32_t cf = 2 * ffreq * (summ_freq(c) + 6);
            const std::uint32_t sf = s0 + summ_freq(c);
            if (cf < 6 * sf) {
                cf = 1 + (cf > sf) + (cf >= 4 * sf);
                set_summ_freq(c, summ_freq(c) + 4);
            } else {
                cf = 4 + (cf > 9 * sf) + (cf > 12 * sf) + (cf > 15 * sf);
                set_summ_freq(c, summ_freq(c) + cf);
            }
            const std::uint32_t s2 = stats(c) + (ns1 + 1) * kStateSize;
            set_successor(s2, succ);
            mem[s2] = fsym;
            set_freq(s2, cf);
            set_flags(c, flags(c) | flag);
            set_num_stats(c, ns1 + 1);
        }
        max_context = min_context = f_successor;
    }

    void rescale() {
        const std::uint32_t first = stats(min_context);
        std::uint32_t s = found_state;
        // Move the found state to the front.
        if (s != first) {
            std::array<std::uint8_t, kStateSize> tmp{};
            std::memcpy(tmp.data(), &mem[s], kStateSize);
            std::memmove(&mem[first + kStateSize], &mem[first], s - first);
            std::memcpy(&mem[first], tmp.data(), kStateSize);
            s = first;
        }
        unsigned esc_freq = summ_freq(min_context) - freq(s);
        const unsigned adder = order_fall != 0;
        set_freq(s, (freq(s) + 4 + adder) >> 1);
        unsigned sum_freq = freq(s);

        const unsigned num = num_stats(min_context);
        unsigned i = num;
        do {
            s += kStateSize;
            esc_freq -= freq(s);
            set_freq(s, (freq(s) + adder) >> 1);
            sum_freq += freq(s);
            if (freq(s) > freq(s - kStateSize)) {
                // Insertion step: keep the list sorted by frequency.
                std::array<std::uint8_t, kStateSize> tmp{};
                std::memcpy(tmp.data(), &mem[s], kStateSize);
                std::uint32_t s1 = s;
                do {
                    copy_state(s1, s1 - kStateSize);
                    s1 -= kStateSize;
                } while (s1 != first && tmp[1] > freq(s1 - kStateSize));
                std::memcpy(&mem[s1], tmp.data(), kStateSize);
            }
        } while (--i);

        if (freq(s) == 0) {
            unsigned removed = 0;
            do {
                ++removed;
                s -= kStateSize;
            } while (freq(s) == 0);
            esc_freq += removed;
            const unsigned left = num - removed;
            set_num_stats(min_context, left);
            if (left == 0) {
                std::array<std::uint8_t, kStateSize> tmp{};
                std::memcpy(tmp.data(), &mem[first], kStateSize);
                unsigned f = (2 * tmp[1] + esc_freq - 1) / esc_freq;
                tmp[1] = static_cast<std::uint8_t>(std::min(f, kMaxFreq / 3));
                insert_node(first, u2i((num + 2) >> 1));
                set_flags(min_context, (flags(min_context) & kFlagPrevHigh) + high_flag(tmp[0]));
                found_state = one_state(min_context);
                std::memcpy(&mem[found_state], tmp.data(), kStateSize);
                return;
            }
            const unsigned n0 = (num + 2) >> 1;
            const unsigned n1 = (left + 2) >> 1;
            if (n0 != n1) set_stats(min_context, shrink_units(first, n0, n1));
            std::uint32_t t = stats(min_context);
            unsigned fl = flags(min_context) & ~kFlagHighSymbols;
            for (unsigned n = left + 1; n > 0; --n, t += kStateSize) fl |= high_flag(sym(t));
            set_flags(min_context, fl);
        }
        set_summ_freq(min_context, sum_freq + esc_freq - (esc_freq >> 1));
        set_flags(min_context, flags(min_context) | kFlagRescaled);
        found_state = stats(min_context);
    }

    void next_context() {
        const std::uint32_t c = successor(found_state);
        if (order_fall == 0 && c > text) {
            min_context = max_context = c;
        } else {
            update_model();
            min_context = max_context;
        }
    }

    void update1() {
        std::uint32_t s = found_state;
        set_freq(s, freq(s) + 4);
        set_summ_freq(min_context, summ_freq(min_context) + 4);
        if (freq(s) > freq(s - kStateSize)) {
            swap_states(s, s - kStateSize);
            found_state = s -= kStateSize;
            if (freq(s) > kMaxFreq) rescale();
        }
        next_context();
    }

    void update1_0() {
        prev_success = 2 * freq(found_state) >= summ_freq(min_context);
        run_length += static_cast<std::int32_t>(prev_success);
        set_summ_freq(min_context, summ_freq(min_context) + 4);
        set_freq(found_state, freq(found_state) + 4);
        if (freq(found_state) > kMaxFreq) rescale();
        next_context();
    }

    void update2() {
        set_summ_freq(min_context, summ_freq(min_context) + 4);
        set_freq(found_state, freq(found_state) + 4);
        if (freq(found_state) > kMaxFreq) rescale();
        run_length = init_rl;
        update_model();
        min_context = max_context;
    }

    void update_bin() {
        set_freq(found_state, freq(found_state) + (freq(found_state) < kBinFreqLimit ? 1 : 0));
        prev_success = 1;
        ++run_length;
        next_context();
    }

    See* make_esc_freq(unsigned num_masked, std::uint32_t& esc_freq) {
        const unsigned ns = num_stats(min_context);
        if (ns == kRootStats) {
            esc_freq = 1;
            return &dummy_see;
        }
        See* s = &see[kTables.ns2indx[ns + 2] - 3u][0];
        s += (summ_freq(min_context) > 11 * (ns + 1)) + 2 * (2 * ns < num_stats(suffix(min_context)) + num_masked) +
             flags(min_context);
        esc_freq = s->mean();
        return s;
    }

    // -- symbol decoding ---------------------------------------------------------

    // Symbols excluded after an escape: masked when mask_gen[symbol] equals
    // the current generation, so starting a new symbol costs one increment.
    std::array<std::uint32_t, 256> mask_gen{};
    std::uint32_t generation = 0;

    void new_mask_generation() {
        if (++generation == 0) {  // wrapped: forget every old mark
            mask_gen.fill(0);
            generation = 1;
        }
    }
    bool is_masked(std::uint8_t symbol) const { return mask_gen[symbol] == generation; }
    void mask(std::uint8_t symbol) { mask_gen[symbol] = generation; }

    int decode_symbol() {
        if (num_stats(min_context) != 0) {
            std::uint32_t s = stats(min_context);
            const std::uint32_t count = threshold(summ_freq(min_context));
            std::uint32_t hi_cnt = freq(s);
            if (count < hi_cnt) {
                decode(0, freq(s));
                found_state = s;
                const int symbol = sym(s);
                update1_0();
                return symbol;
            }
            prev_success = 0;
            for (unsigned i = num_stats(min_context); i > 0; --i) {
                s += kStateSize;
                if ((hi_cnt += freq(s)) > count) {
                    decode(hi_cnt - freq(s), freq(s));
                    found_state = s;
                    const int symbol = sym(s);
                    update1();
                    return symbol;
                }
            }
            if (count >= summ_freq(min_context)) return kDataError;
            decode(hi_cnt, summ_freq(min_context) - hi_cnt);
            new_mask_generation();
            for (std::uint32_t t = stats(min_context), n = num_stats(min_context) + 1; n > 0; --n, t += kStateSize)
                mask(sym(t));
        } else {
            const std::uint32_t os = one_state(min_context);
            if (freq(os) == 0 || freq(os) > kBinFreqLimit) return kDataError;  // never for a sound model
            std::uint16_t& prob =
                bin_summ[kTables.ns2indx[freq(os) - 1u]][kUnitTables.ns2bsindx[num_stats(suffix(min_context))] +
                                                         prev_success + flags(min_context) +
                                                         ((run_length >> 26) & 0x20)];
            range >>= kTotBits;
            const std::uint32_t count = code / range;
            if (count < prob) {
                decode(0, prob);
                prob = static_cast<std::uint16_t>(prob + kInterval - ((prob + (1u << (kPeriodBits - 2))) >> kPeriodBits));
                found_state = os;
                const int symbol = sym(os);
                update_bin();
                return symbol;
            }
            decode(prob, kBinScale - prob);
            prob = static_cast<std::uint16_t>(prob - ((prob + (1u << (kPeriodBits - 2))) >> kPeriodBits));
            init_esc = kExpEscape[prob >> 10];
            new_mask_generation();
            mask(sym(os));
            prev_success = 0;
        }

        std::array<std::uint32_t, 256> ps;  // filled before use
        for (;;) {
            const unsigned num_masked = num_stats(min_context);
            do {
                ++order_fall;
                if (suffix(min_context) == 0) return kEndMark;
                min_context = suffix(min_context);
            } while (num_stats(min_context) == num_masked);
            if (num_stats(min_context) < num_masked) return kDataError;  // never for a sound model

            std::uint32_t hi_cnt = 0;
            std::uint32_t s = stats(min_context);
            const unsigned num = num_stats(min_context) - num_masked;
            unsigned i = 0;
            // Without branches: which symbols are masked is hard to predict.
            for (unsigned left = num_stats(min_context) + 1; i != num; s += kStateSize) {
                if (left-- == 0) return kDataError;
                const std::uint32_t keep = is_masked(sym(s)) ? 0 : 1;
                hi_cnt += freq(s) & (0u - keep);
                ps[i] = s;
                i += keep;
            }

            std::uint32_t freq_sum = 0;
            See* see_ctx = make_esc_freq(num_masked, freq_sum);
            freq_sum += hi_cnt;
            const std::uint32_t count = threshold(freq_sum);

            if (count < hi_cnt) {
                std::size_t k = 0;
                hi_cnt = 0;
                while ((hi_cnt += freq(ps[k])) <= count) ++k;
                s = ps[k];
                decode(hi_cnt - freq(s), freq(s));
                see_ctx->update();
                found_state = s;
                const int symbol = sym(s);
                update2();
                return symbol;
            }
            if (count >= freq_sum) return kDataError;
            decode(hi_cnt, freq_sum - hi_cnt);
            see_ctx->summ = static_cast<std::uint16_t>(see_ctx->summ + freq_sum);
            for (unsigned k = 0; k < i; ++k) mask(sym(ps[k]));
        }
    }

    // -- stream ------------------------------------------------------------------

    SymbolStream stream;

    IoResult<std::size_t> read(std::span<std::uint8_t> buf) { return stream.read(*this, buf); }
};

Ppmd8Reader::Ppmd8Reader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Ppmd8Reader::~Ppmd8Reader() = default;

Result<std::unique_ptr<Ppmd8Reader>> Ppmd8Reader::open(std::unique_ptr<Reader> inner, Ppmd8Props props,
                                                       std::uint64_t output_size, std::uint64_t memory_limit) {
    if (props.order < kPpmd8MinOrder || props.order > kPpmd8MaxOrder || props.memory_size < kPpmd8MinMemory ||
        props.memory_size > kPpmd8MaxMemory ||
        (props.restore != Ppmd8Restore::Restart && props.restore != Ppmd8Restore::CutOff))
        return ArchiveError::corrupt("invalid PPMd properties");
    if (props.memory_size > memory_limit) return ArchiveError::too_large(memory_limit);

    auto impl = std::make_unique<Impl>();
    impl->inner = std::move(inner);
    impl->stream = SymbolStream(output_size);
    impl->size = props.memory_size;
    impl->align_offset = 4 - (props.memory_size & 3);
    impl->mem_end = impl->align_offset + props.memory_size;
    // The model writes every byte before it reads it, so the block is left
    // uninitialised and pages are only touched as the model grows. One spare
    // unit past the end keeps the free-block walks inside the allocation.
    const std::uint64_t total = std::uint64_t{impl->mem_end} + kUnitSize;
    impl->mem.reset(new (std::nothrow) std::uint8_t[total]);
    if (!impl->mem) return ArchiveError::other("not enough memory for the PPMd model");
    std::memset(impl->mem.get(), 0, impl->align_offset);
    std::memset(impl->mem.get() + impl->mem_end, 0, kUnitSize);

    for (int i = 0; i < 4; ++i) impl->code = (impl->code << 8) | impl->next_byte();
    if (impl->in_error) return ArchiveError::io(*impl->in_error);
    if (impl->code == 0xFFFFFFFF) return ArchiveError::corrupt("invalid PPMd data");
    // A stream shorter than the coder's first bytes fails at the first symbol.

    impl->init(props.order, props.restore);
    return std::unique_ptr<Ppmd8Reader>(new Ppmd8Reader(std::move(impl)));
}

IoResult<std::size_t> Ppmd8Reader::read(std::span<std::uint8_t> buf) { return impl_->read(buf); }

}  // namespace varmo::codecs
