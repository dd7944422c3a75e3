// ppmd7.cpp - PPMd variant H with the 7z range coder.
//
// The model lives in one block of memory, as the encoder's does, and is
// addressed by 32-bit offsets into it (0 is "none"). Two kinds of 12-byte
// records share the block: contexts (number of symbols, total frequency,
// symbol list, shorter context) and symbol lists of 6-byte states (symbol,
// frequency, the longer context that follows). A context with one symbol
// keeps its state inside the record. Text already decoded grows up from the
// bottom of the block, records are allocated from the top and from a
// units area in between; when either runs out the model starts again. All
// of this, the free lists and the gluing of free blocks included, decides
// when the model restarts, so it follows the encoder's rules exactly.
//
// Sections: constants, the range decoder, memory, the model (restart,
// successors, update, rescale), symbol decoding, and the Reader.

#include "codecs/ppmd7.h"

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

constexpr unsigned kNumSeeContexts = 25;
// Each SEE row has this many cells; make_esc_freq adds at most 1 + 2 + 4 + 8 to the row start, so
// offsets run 0 to 15.
constexpr unsigned kSeePerContext = 16;
// Rows of bin_summ, picked by a one-state context's frequency minus one; update_bin stops raising
// that frequency at 128, and decode_symbol rejects 0 and anything above this as data errors.
constexpr unsigned kBinFreqs = 128;
// Columns of bin_summ; restart_model writes each kInitBinEsc value at columns k, k + 8, … k + 56.
constexpr unsigned kBinContexts = 64;
// The root context holds every byte value once, each with frequency 1 and a total of 257;
// make_esc_freq treats any context with this many symbols as the root and fixes its escape count
// at 1.
constexpr unsigned kRootSymbols = 256;
// While gluing, a free block's first 16 bits hold this stamp; merging carries on only into a
// neighbour that has it.
constexpr std::uint16_t kGlueStampFree = 0;
// Marks the record past the model's memory, and the bottom of the unallocated gap, so that a run
// of free blocks stops there.
constexpr std::uint16_t kGlueStampGuard = 1;
// A merge stops before the unit count reaches this, so the count written back always fits the
// 16-bit field at offset 2.
constexpr std::uint32_t kMaxGluedUnits = 0x10000;
// alloc_units_rare takes one off each time no free list can serve it; gluing runs again only once
// the count is back at 0, and restart_model sets it to 0 so the first shortage glues at once.
constexpr unsigned kGlueCountReset = 255;

// The 7z range coder.
constexpr std::uint32_t kTopValue = 1u << 24;

// Variant H's own tables: the SEE class of a number of symbols, and the
// flag for symbols of 0x40 and above.
struct Tables {
    // SEE row for a number of unmasked symbols, indexed by that number minus one.
    std::array<std::uint8_t, 256> ns2indx{};
    std::array<std::uint8_t, 256> hb2flag{};

    // Entries 0-2 map to themselves; from 3 each class covers one more entry than the one before:
    // 3 gets one entry, 4 two, 5 three, and so on. The runs 1 + 2 + … + 22 cover entries 3-255
    // exactly, so the top class is 24, the last of the kNumSeeContexts rows.
    constexpr Tables() {
        unsigned m = 0;
        for (; m < 3; ++m) ns2indx[m] = static_cast<std::uint8_t>(m);
        unsigned step = 1, left = 1;
        for (unsigned i = 3; i < 256; ++i) {
            ns2indx[i] = static_cast<std::uint8_t>(m);
            if (--left == 0) {
                left = ++step;
                ++m;
            }
        }
        // 0 or 8: added as hi_bits_flag in SEE offsets and bin_summ columns, and doubled to 16 for
        // a one-state context's own symbol.
        for (unsigned i = 0; i < 256; ++i) hb2flag[i] = i < 0x40 ? 0 : 0x08;
    }
};
// Built at compile time, as the constructor is constexpr.
constexpr Tables kTables;

}  // namespace

// Byte 0 is the order, bytes 1-4 the memory size in little-endian order; {6, 0x00, 0x00, 0x00,
// 0x01} gives order 6 and 1 << 24 bytes before the range check.
Result<Ppmd7Props> parse_ppmd7_props(std::span<const std::uint8_t> props) {
    // The property block must have exactly this length; shorter or longer input is corrupt.
    if (props.size() != kPpmd7PropsSize) return ArchiveError::corrupt("invalid PPMd properties");
    Ppmd7Props p;
    p.order = props[0];
    p.memory_size = static_cast<std::uint32_t>(props[1]) | (static_cast<std::uint32_t>(props[2]) << 8) |
                    (static_cast<std::uint32_t>(props[3]) << 16) | (static_cast<std::uint32_t>(props[4]) << 24);
    // open repeats this check, so properties that did not pass through here are checked too.
    if (p.order < kPpmd7MinOrder || p.order > kPpmd7MaxOrder || p.memory_size < kPpmd7MinMemory ||
        p.memory_size > kPpmd7MaxMemory)
        return ArchiveError::corrupt("invalid PPMd properties");
    return p;
}

// Holds the range decoder, the allocator over the model's block, the model and the exclusion
// masks. ByteInput supplies next_byte and the input error; ModelMemory supplies the block and the
// field accessors. open reads the coder's first bytes and then calls init before any symbol is
// decoded.
struct Ppmd7Reader::Impl : ByteInput, ModelMemory {
    // -- input and range decoder ----------------------------------------------

    std::uint32_t range = 0xFFFFFFFF;
    // The coded value above the bottom of the current range; open loads it from the four bytes
    // after the leading zero byte.
    std::uint32_t code = 0;

    // Shifts in one input byte for each step the range has fallen below 2^24, at most two per
    // call; a range of 0x1234 becomes 0x12340000.
    void normalize() {
        for (int i = 0; i < 2 && range < kTopValue; ++i) {
            code = (code << 8) | next_byte();
            range <<= 8;
        }
    }
    // Divides the range by the total in place, so the following decode must scale by the same
    // range; a range of 0x80000000 and a total of 257 leave 8355967, and the returned count should
    // be below 257.
    std::uint32_t threshold(std::uint32_t total) { return code / (range /= total); }
    // Narrows to the chosen slice [start, start + size) of the scaled range.
    void decode(std::uint32_t start, std::uint32_t size) {
        code -= start * range;
        range *= size;
        normalize();
    }
    // size0 is the weight of a 0 out of `total`; a code below the bound gives 0 and keeps the
    // lower part of the range, otherwise 1 and the upper part.
    unsigned decode_bit(std::uint32_t size0, std::uint32_t total) {
        const std::uint32_t bound = (range / total) * size0;
        unsigned bit = 0;
        if (code < bound) {
            range = bound;
        } else {
            code -= bound;
            range -= bound;
            bit = 1;
        }
        normalize();
        return bit;
    }

    // -- memory ----------------------------------------------------------------

    std::uint32_t size = 0;
    // open sets it to 4 - (size & 3), between 1 and 4, so align_offset + size is a multiple of 4,
    // and no record can sit at offset 0, which therefore means "none".
    std::uint32_t align_offset = 0;
    // Next free byte of decoded text; restart_model puts it at align_offset.
    std::uint32_t text = 0;
    // Bottom of the units area; alloc_units_rare can lower it into the gap above the text, and
    // update_model restarts once the text reaches it.
    std::uint32_t units_start = 0;
    // State lists are cut upward from here and contexts downward from hi_unit; the bytes between
    // the two are unallocated.
    std::uint32_t lo_unit = 0;
    std::uint32_t hi_unit = 0;
    // Counts down failed rare allocations; gluing runs when it is 0.
    unsigned glue_count = 0;
    // One singly linked list per size index, linked through each block's first four bytes; 0 ends
    // a list.
    std::array<std::uint32_t, kNumIndexes> free_list{};

    // Contexts begin with their number of states.
    unsigned num_stats(std::uint32_t c) const { return get16(c); }
    void set_num_stats(std::uint32_t c, unsigned n) { set16(c, n); }

    // Pushes the block onto the front of its list.
    void insert_node(std::uint32_t node, unsigned indx) {
        set32(node, free_list[indx]);
        free_list[indx] = node;
    }
    // Pops the front block; callers check that the list is not empty first.
    std::uint32_t remove_node(unsigned indx) {
        const std::uint32_t node = free_list[indx];
        free_list[indx] = get32(node);
        return node;
    }

    // Keeps the first i2u(new_indx) units of the block and frees the rest; a remainder that is not
    // an exact class size is freed as the largest class below it plus the leftover units at index
    // nu - k - 1.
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

    // Free-block records while gluing: stamp, units, next, previous.
    std::uint16_t node_stamp(std::uint32_t n) const { return get16(n); }
    unsigned node_nu(std::uint32_t n) const { return get16(n + 2); }
    std::uint32_t node_next(std::uint32_t n) const { return get32(n + 4); }
    std::uint32_t node_prev(std::uint32_t n) const { return get32(n + 8); }

    // Merges free blocks that lie next to each other and refills the lists.
    // The guard record one unit past the model's memory ends every run.
    void glue_free_blocks() {
        // The guard record sits in the extra unit that open allocates past the model.
        const std::uint32_t head = align_offset + size;
        std::uint32_t n = head;
        glue_count = kGlueCountReset;

        // Empties every free list into one ring through the guard, stamping each block free with
        // its size.
        for (unsigned i = 0; i < kNumIndexes; ++i) {
            const unsigned nu = i2u(i);
            std::uint32_t next = free_list[i];
            free_list[i] = 0;
            while (next != 0) {
                const std::uint32_t node = next;
                set32(node + 4, n);  // next
                set32(n + 8, node);  // previous of the former first
                n = node;
                next = get32(node);
                set16(node, kGlueStampFree);
                set16(node + 2, nu);
            }
        }
        set16(head, kGlueStampGuard);
        set32(head + 4, n);
        set32(n + 8, head);
        // A free block that ends where the gap begins must not merge into the gap.
        if (lo_unit != hi_unit) set16(lo_unit, kGlueStampGuard);

        // Absorbs each free block that starts right after the current one and unlinks it from the
        // ring; free runs of 2 and 3 units become one of 5.
        while (n != head) {
            std::uint32_t nu = node_nu(n);
            for (;;) {
                const std::uint32_t node2 = n + nu * kUnitSize;
                nu += node_nu(node2);
                if (node_stamp(node2) != kGlueStampFree || nu >= kMaxGluedUnits) break;
                set32(node_prev(node2) + 4, node_next(node2));
                set32(node_next(node2) + 8, node_prev(node2));
                set16(n + 2, nu);
            }
            n = node_next(n);
        }

        // Cuts each merged block into blocks of kMaxUnits for the top list, then frees the
        // remainder as split_block does.
        for (n = node_next(head); n != head;) {
            std::uint32_t node = n;
            const std::uint32_t next = node_next(node);
            unsigned nu = node_nu(node);
            for (; nu > kMaxUnits; nu -= kMaxUnits, node += u2b(kMaxUnits)) insert_node(node, kNumIndexes - 1);
            unsigned i = u2i(nu);
            if (i2u(i) != nu) {
                const unsigned k = i2u(--i);
                insert_node(node + u2b(k), nu - k - 1);
            }
            insert_node(node, i);
            n = next;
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
                // The strict comparison leaves at least one byte between the text and the units
                // area.
                if (units_start - text > num_bytes) return units_start -= num_bytes;
                return 0;
            }
        } while (free_list[i] == 0);
        const std::uint32_t r = remove_node(i);
        split_block(r, i, indx);
        return r;
    }

    // Exact free list first, then the gap from lo_unit upward, then the rare path.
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

    // Contexts take one unit from the top of the gap first, unlike alloc_units, then the one-unit
    // free list.
    std::uint32_t alloc_context() {
        if (hi_unit != lo_unit) return hi_unit -= kUnitSize;
        if (free_list[0] != 0) return remove_node(0);
        return alloc_units_rare(0);
    }

    // The same size class keeps the block as it is; otherwise the states move into a free block of
    // the new class, or the block is split in place when that list is empty.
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

    // -- model state -----------------------------------------------------------

    std::uint32_t min_context = 0;
    // The deepest context of the current position; min_context is where decoding stands after
    // escaping down its suffix chain.
    std::uint32_t max_context = 0;
    // State of the last decoded symbol; decode_symbol still reads it, before replacing it, to set
    // hi_bits_flag.
    std::uint32_t found_state = 0;
    // Raised once per suffix step in decode_symbol and lowered in update_model; 0 means the model
    // stands at its maximum order.
    unsigned order_fall = 0;
    // Taken from kExpEscape after a binary escape; update_model adds it to the total of a
    // one-state context that gains a second symbol.
    unsigned init_esc = 0;
    // 1 after the most likely symbol was found, and used as a bin_summ column offset.
    unsigned prev_success = 0;
    unsigned max_order = 0;
    unsigned hi_bits_flag = 0;
    // Starts negative; while negative, the bin_summ column gains 0x20 through the arithmetic shift
    // by 26.
    std::int32_t run_length = 0;
    std::int32_t init_rl = 0;
    // Returned for contexts holding all 256 symbols, whose escape count is fixed at 1 instead of
    // read from it.
    See dummy_see;
    std::array<std::array<See, kSeePerContext>, kNumSeeContexts> see{};
    // Probabilities of a one-state context's symbol, by frequency row and a column built from the
    // decoder's history.
    std::array<std::array<std::uint16_t, kBinContexts>, kBinFreqs> bin_summ{};
    bool model_broken = false;  // an internal inconsistency; never expected

    // For a size of 16 MiB the units area is 16777216 / 8 / 12 * 7 * 12 = 14680008 bytes, just
    // under seven eighths in whole units; the text gets the rest. Free lists are cleared and the
    // glue count set to 0.
    void restart_model() {
        free_list.fill(0);
        text = align_offset;
        hi_unit = text + size;
        lo_unit = units_start = hi_unit - size / 8 / kUnitSize * 7 * kUnitSize;
        glue_count = 0;

        order_fall = max_order;
        // Both start at minus the capped order minus one, -7 for order 6 when kMaxRunOrder is at
        // least 6.
        run_length = init_rl = -static_cast<std::int32_t>(std::min(max_order, kMaxRunOrder)) - 1;
        prev_success = 0;

        // The root takes the top unit; a suffix of 0 marks it as the root.
        hi_unit -= kUnitSize;
        min_context = max_context = hi_unit;
        set_suffix(min_context, 0);
        set_num_stats(min_context, kRootSymbols);
        set_summ_freq(min_context, kRootSymbols + 1);
        found_state = lo_unit;
        set_stats(min_context, lo_unit);
        // The root's list of 256 six-byte states spans 128 units.
        lo_unit += u2b(kRootSymbols / 2);
        for (unsigned i = 0; i < kRootSymbols; ++i) {
            const std::uint32_t s = found_state + i * kStateSize;
            mem[s] = static_cast<std::uint8_t>(i);
            set_freq(s, 1);
            set_successor(s, 0);
        }

        // Each value is kBinScale less kInitBinEsc[k] / (i + 2), so the loss shrinks as the row's
        // frequency grows.
        for (unsigned i = 0; i < kBinFreqs; ++i)
            for (unsigned k = 0; k < kInitBinEsc.size(); ++k) {
                const auto v = static_cast<std::uint16_t>(kBinScale - kInitBinEsc[k] / (i + 2));
                for (unsigned m = 0; m < kBinContexts; m += 8) bin_summ[i][k + m] = v;
            }
        // Row i starts with summ (5i + 10) shifted and a count of 4.
        for (unsigned i = 0; i < kNumSeeContexts; ++i)
            for (auto& s : see[i]) {
                s.shift = kPeriodBits - 4;
                s.summ = static_cast<std::uint16_t>((5 * i + 10) << s.shift);
                s.count = 4;
            }
    }

    // max_order is set before restart_model, which reads it; dummy_see is set only here, since
    // restart_model leaves it alone.
    void init(unsigned order) {
        max_order = order;
        restart_model();
        dummy_see.shift = kPeriodBits;
        dummy_see.summ = 0;
        dummy_see.count = 64;
    }

    // The state of `symbol` in context c (which has several), or 0.
    std::uint32_t find_state(std::uint32_t c, std::uint8_t symbol) {
        std::uint32_t s = stats(c);
        for (unsigned n = num_stats(c); n > 0; --n, s += kStateSize)
            if (sym(s) == symbol) return s;
        model_broken = true;
        return 0;
    }

    // Builds the chain of order+1 contexts for the symbol just seen, from
    // the deepest context that lacks one. 0 when memory runs out.
    std::uint32_t create_successors(bool skip) {
        std::uint32_t c = min_context;
        const std::uint32_t up_branch = successor(found_state);
        std::array<std::uint32_t, kPpmd7MaxOrder> ps{};
        unsigned num_ps = 0;
        if (!skip) ps[num_ps++] = found_state;

        const std::uint8_t fsym = sym(found_state);
        while (suffix(c) != 0) {
            c = suffix(c);
            std::uint32_t s = 0;
            if (num_stats(c) != 1) {
                s = find_state(c, fsym);
                if (s == 0) return 0;
            } else {
                s = one_state(c);
            }
            const std::uint32_t succ = successor(s);
            if (succ != up_branch) {
                c = succ;
                // Nothing collected: the existing successor is already the answer.
                if (num_ps == 0) return c;
                break;
            }
            // ps holds kPpmd7MaxOrder states; more means a suffix chain deeper than any order
            // allows.
            if (num_ps == ps.size()) {
                model_broken = true;
                return 0;
            }
            ps[num_ps++] = s;
        }

        const std::uint8_t up_symbol = mem[up_branch];
        const std::uint32_t up_successor = up_branch + 1;
        unsigned up_freq = 0;
        if (num_stats(c) == 1) {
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
            // With cf 3 and s0 10, 6 <= 10 gives 1 + (15 > 10) = 2; with cf 10 and s0 4 it is 1 +
            // 31 / 8 = 4.
            up_freq = 1 + ((2 * cf <= s0) ? (5 * cf > s0) : ((2 * cf + 3 * s0 - 1) / (2 * s0)));
        }

        do {
            const std::uint32_t c1 = alloc_context();
            if (c1 == 0) return 0;
            set_num_stats(c1, 1);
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

    // Raises the symbol's count in min_context's suffix, builds successors when at maximum order,
    // otherwise appends the byte to the text, then adds the symbol to every context from
    // max_context down to min_context and moves to its successor. Running out of memory restarts
    // the model.
    void update_model() {
        const std::uint8_t fsym = sym(found_state);
        const unsigned ffreq = freq(found_state);
        std::uint32_t f_successor = successor(found_state);

        if (ffreq < kMaxFreq / 4 && suffix(min_context) != 0) {
            const std::uint32_t c = suffix(min_context);
            if (num_stats(c) == 1) {
                const std::uint32_t s = one_state(c);
                // A one-state suffix's frequency grows by one up to 32.
                if (freq(s) < 32) set_freq(s, freq(s) + 1);
            } else {
                std::uint32_t s = stats(c);
                if (sym(s) != fsym) {
                    s = find_state(c, fsym);
                    if (s == 0) return;
                    // Swapping with the predecessor keeps the list roughly sorted by frequency.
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

        if (order_fall == 0) {
            min_context = max_context = create_successors(true);
            if (min_context == 0) {
                if (!model_broken) restart_model();
                return;
            }
            set_successor(found_state, min_context);
            return;
        }

        mem[text++] = fsym;
        std::uint32_t succ = text;
        // Text reaching the units area leaves no room to grow, so the model restarts.
        if (text >= units_start) {
            restart_model();
            return;
        }

        if (f_successor != 0) {
            // Contexts lie above the text, so a successor at or below the current text position is
            // a text pointer and needs real contexts built.
            if (f_successor <= succ) {
                const std::uint32_t cs = create_successors(false);
                if (cs == 0) {
                    if (!model_broken) restart_model();
                    return;
                }
                f_successor = cs;
            }
            if (--order_fall == 0) {
                succ = f_successor;
                // Takes back the byte just appended when escapes separated max_context from
                // min_context.
                text -= (max_context != min_context);
            }
        } else {
            // No successor yet: the symbol points at the text, and the new contexts will lead back
            // to min_context.
            set_successor(found_state, succ);
            f_successor = min_context;
        }

        const unsigned ns = num_stats(min_context);
        // min_context's total less its symbol count and the found symbol's excess over 1.
        const std::uint32_t s0 = summ_freq(min_context) - ns - (ffreq - 1);

        for (std::uint32_t c = max_context; c != min_context; c = suffix(c)) {
            const unsigned ns1 = num_stats(c);
            if (ns1 != 1) {
                // Two states share a unit, so an even count fills its block; a new block is taken
                // only when one more unit changes the size class, as for 4 states when u2i(2) and
                // u2i(3) differ.
                if ((ns1 & 1) == 0) {
                    // The symbol list is full: grow it by one unit.
                    const unsigned old_nu = ns1 >> 1;
                    const unsigned i = u2i(old_nu);
                    if (i != u2i(old_nu + 1)) {
                        const std::uint32_t ptr = alloc_units(i + 1);
                        if (ptr == 0) {
                            restart_model();
                            return;
                        }
                        const std::uint32_t old_ptr = stats(c);
                        std::memmove(&mem[ptr], &mem[old_ptr], u2b(old_nu));
                        insert_node(old_ptr, i);
                        set_stats(c, ptr);
                    }
                }
                const unsigned sf = summ_freq(c);
                // The total gains 1 when this context has under half min_context's symbols, and 2
                // more when it has a quarter or fewer and a small total.
                set_summ_freq(c, sf + (2 * ns1 < ns) + 2 * ((4 * ns1 <= ns) & (sf <= 8 * ns1)));
            } else {
                // The inline state moves to a one-unit list with its frequency doubled, or set to
                // kMaxFreq - 4 when large.
                const std::uint32_t s = alloc_units(0);
                if (s == 0) {
                    restart_model();
                    return;
                }
                copy_state(s, one_state(c));
                set_stats(c, s);
                unsigned f = freq(s);
                f = f < kMaxFreq / 4 - 1 ? f * 2 : kMaxFreq - 4;
                set_freq(s, f);
                set_summ_freq(c, f + init_esc + (ns > 3));
            }

            // With ffreq 1, a total of 10 and s0 20, cf is 32 and sf 30; 32 < 180, so the new
            // symbol gets 1 + 1 + 0 = 2 and the total grows by 3.
            std::uint32_t cf = 2 * ffreq * (summ_freq(c) + 6);
            const std::uint32_t sf = s0 + summ_freq(c);
            if (cf < 6 * sf) {
                cf = 1 + (cf > sf) + (cf >= 4 * sf);
                set_summ_freq(c, summ_freq(c) + 3);
            } else {
                cf = 4 + (cf >= 9 * sf) + (cf >= 12 * sf) + (cf >= 15 * sf);
                set_summ_freq(c, summ_freq(c) + cf);
            }
            // The new state goes after the existing ones, pointing at succ.
            const std::uint32_t s = stats(c) + ns1 * kStateSize;
            set_successor(s, succ);
            mem[s] = fsym;
            set_freq(s, cf);
            set_num_stats(c, ns1 + 1);
        }
        max_context = min_context = f_successor;
    }

    // Halves frequencies once one exceeds kMaxFreq: the found state moves to the front, the rest
    // are halved and re-sorted by insertion, states that reach 0 are dropped from the tail, and a
    // single survivor turns the context into a one-state one. For frequency 130 with adder 1 the
    // first becomes 67.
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
        unsigned i = num - 1;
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

        // After sorting, zero-frequency states sit at the tail, where s now points.
        if (freq(s) == 0) {
            unsigned removed = 0;
            do {
                ++removed;
                s -= kStateSize;
            } while (freq(s) == 0);
            esc_freq += removed;
            const unsigned left = num - removed;
            set_num_stats(min_context, left);
            if (left == 1) {
                std::array<std::uint8_t, kStateSize> tmp{};
                std::memcpy(tmp.data(), &mem[first], kStateSize);
                do {
                    // Halves, rounding up, until the escape count is at most 1: frequency 9 with
                    // escape 6 ends at 3.
                    tmp[1] = static_cast<std::uint8_t>(tmp[1] - (tmp[1] >> 1));
                    esc_freq >>= 1;
                } while (esc_freq > 1);
                // The list block is freed; the single state moves inline.
                insert_node(first, u2i((num + 1) >> 1));
                found_state = one_state(min_context);
                std::memcpy(&mem[found_state], tmp.data(), kStateSize);
                return;
            }
            const unsigned n0 = (num + 1) >> 1;
            const unsigned n1 = (left + 1) >> 1;
            if (n0 != n1) set_stats(min_context, shrink_units(first, n0, n1));
        }
        // The new total keeps half the escape count, rounded up.
        set_summ_freq(min_context, sum_freq + esc_freq - (esc_freq >> 1));
        found_state = stats(min_context);
    }

    // A real successor context at maximum order is entered directly; anything else updates the
    // model.
    void next_context() {
        const std::uint32_t c = successor(found_state);
        if (order_fall == 0 && c > text) {
            min_context = max_context = c;
        } else {
            update_model();
        }
    }

    // The frequency check for rescaling runs only after the state overtook its predecessor.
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
        // A success when the first symbol holds more than half its context's total.
        prev_success = 2 * freq(found_state) > summ_freq(min_context);
        run_length += static_cast<std::int32_t>(prev_success);
        set_summ_freq(min_context, summ_freq(min_context) + 4);
        set_freq(found_state, freq(found_state) + 4);
        if (freq(found_state) > kMaxFreq) rescale();
        next_context();
    }

    // After escapes the run is broken, and the model always updates.
    void update2() {
        set_freq(found_state, freq(found_state) + 4);
        set_summ_freq(min_context, summ_freq(min_context) + 4);
        if (freq(found_state) > kMaxFreq) rescale();
        run_length = init_rl;
        update_model();
    }

    void update_bin() {
        // Capped at 128 so the frequency stays within the bin_summ rows.
        set_freq(found_state, freq(found_state) + (freq(found_state) < 128 ? 1 : 0));
        prev_success = 1;
        ++run_length;
        next_context();
    }

    // Picks the SEE cell from the unmasked count's class, adding 1, 2, 4 and hi_bits_flag for the
    // listed conditions, and writes its mean as the escape count.
    See* make_esc_freq(unsigned num_masked, std::uint32_t& esc_freq) {
        const unsigned ns = num_stats(min_context);
        const unsigned non_masked = ns - num_masked;
        if (ns == kRootSymbols) {
            esc_freq = 1;
            return &dummy_see;
        }
        // The suffix may hold fewer symbols; the difference wraps as unsigned.
        const unsigned suffix_diff = num_stats(suffix(min_context)) - ns;
        See* s = &see[kTables.ns2indx[non_masked - 1]][0];
        s += (non_masked < suffix_diff) + 2 * (summ_freq(min_context) < 11 * ns) + 4 * (num_masked > non_masked) +
             hi_bits_flag;
        esc_freq = s->mean();
        return s;
    }

    // -- symbol decoding ---------------------------------------------------------

    // Symbols excluded after an escape: masked when mask_gen[symbol] equals
    // the current generation, so starting a new symbol costs one increment.
    std::array<std::uint32_t, 256> mask_gen{};
    // Wraps to 0 after 2^32 symbols; new_mask_generation then clears every mark.
    std::uint32_t generation = 0;

    void new_mask_generation() {
        if (++generation == 0) {  // wrapped: forget every old mark
            mask_gen.fill(0);
            generation = 1;
        }
    }
    bool is_masked(std::uint8_t symbol) const { return mask_gen[symbol] == generation; }
    void mask(std::uint8_t symbol) { mask_gen[symbol] = generation; }

    // The context's first symbol, a later one, an escape, or a binary context; after an escape the
    // suffix chain is climbed with the seen symbols masked until a symbol is found or the root
    // escapes, which is the end mark.
    int decode_symbol() {
        if (num_stats(min_context) != 1) {
            std::uint32_t s = stats(min_context);
            // A sound stream gives a count below the context's total.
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
            // Cumulative search over the remaining states.
            for (unsigned i = num_stats(min_context) - 1; i > 0; --i) {
                s += kStateSize;
                if ((hi_cnt += freq(s)) > count) {
                    decode(hi_cnt - freq(s), freq(s));
                    found_state = s;
                    const int symbol = sym(s);
                    update1();
                    return symbol;
                }
            }
            // Past the total means the stream is corrupt.
            if (count >= summ_freq(min_context)) return kDataError;
            // found_state still names the previous symbol here.
            hi_bits_flag = kTables.hb2flag[sym(found_state)];
            decode(hi_cnt, summ_freq(min_context) - hi_cnt);
            new_mask_generation();
            for (std::uint32_t t = stats(min_context), n = num_stats(min_context); n > 0; --n, t += kStateSize)
                mask(sym(t));
        } else {
            const std::uint32_t os = one_state(min_context);
            // Keeps the bin_summ row index within 0 to 127.
            if (freq(os) == 0 || freq(os) > kBinFreqs) return kDataError;  // never for a sound model
            hi_bits_flag = kTables.hb2flag[sym(found_state)];
            std::uint16_t& prob =
                bin_summ[freq(os) - 1u][prev_success + kUnitTables.ns2bsindx[num_stats(suffix(min_context)) - 1] +
                                        hi_bits_flag + 2 * kTables.hb2flag[sym(os)] +
                                        ((run_length >> 26) & 0x20)];
            if (decode_bit(prob, kBinScale) == 0) {
                // Moves the probability toward a 0 bit, by kInterval less its rounded share.
                prob = static_cast<std::uint16_t>(prob + kInterval - ((prob + (1u << (kPeriodBits - 2))) >> kPeriodBits));
                found_state = os;
                const int symbol = sym(os);
                update_bin();
                return symbol;
            }
            // The escape lowers the probability; its top bits pick init_esc.
            prob = static_cast<std::uint16_t>(prob - ((prob + (1u << (kPeriodBits - 2))) >> kPeriodBits));
            init_esc = kExpEscape[prob >> 10];
            new_mask_generation();
            mask(sym(os));
            prev_success = 0;
        }

        // Unmasked candidates of the current suffix context, at most 256.
        std::array<std::uint32_t, 256> ps;  // filled before use
        for (;;) {
            // All symbols of the context just left are masked; suffixes with the same count are
            // passed over.
            const unsigned num_masked = num_stats(min_context);
            do {
                ++order_fall;
                // Escaping from the root ends the stream.
                if (suffix(min_context) == 0) return kEndMark;
                min_context = suffix(min_context);
            } while (num_stats(min_context) == num_masked);
            if (num_stats(min_context) < num_masked) return kDataError;  // never for a sound model

            std::uint32_t hi_cnt = 0;
            std::uint32_t s = stats(min_context);
            const unsigned num = num_stats(min_context) - num_masked;
            unsigned i = 0;
            // `left` stops the scan at the end of the list if the masks and counts disagree.
            for (unsigned left = num_stats(min_context); i != num; s += kStateSize) {
                if (left-- == 0) return kDataError;
                if (!is_masked(sym(s))) {
                    hi_cnt += freq(s);
                    ps[i++] = s;
                }
            }

            std::uint32_t freq_sum = 0;
            See* see_ctx = make_esc_freq(num_masked, freq_sum);
            freq_sum += hi_cnt;
            const std::uint32_t count = threshold(freq_sum);

            // With candidate frequencies 3, 5, 2 and count 6, the sums 3 then 8 pick the second,
            // decoded as (3, 5).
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
            // On an escape the SEE cell's sum grows by the whole total; the found symbols become
            // masked for the next suffix.
            see_ctx->summ = static_cast<std::uint16_t>(see_ctx->summ + freq_sum);
            for (unsigned k = 0; k < i; ++k) mask(sym(ps[k]));
        }
    }

    // -- stream ------------------------------------------------------------------

    SymbolStream stream;

    // Output and its length limit come from the SymbolStream built in open.
    IoResult<std::size_t> read(std::span<std::uint8_t> buf) { return stream.read(*this, buf); }
};

Ppmd7Reader::Ppmd7Reader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete.
Ppmd7Reader::~Ppmd7Reader() = default;

// Checks the properties and the memory limit, allocates the model, reads the coder's first five
// bytes, then builds the initial model.
Result<std::unique_ptr<Ppmd7Reader>> Ppmd7Reader::open(std::unique_ptr<Reader> inner, Ppmd7Props props,
                                                       std::uint64_t output_size, std::uint64_t memory_limit) {
    if (props.order < kPpmd7MinOrder || props.order > kPpmd7MaxOrder || props.memory_size < kPpmd7MinMemory ||
        props.memory_size > kPpmd7MaxMemory)
        return ArchiveError::corrupt("invalid PPMd properties");
    // Compares only the model size, not the alignment bytes and guard unit.
    if (props.memory_size > memory_limit) return ArchiveError::too_large(memory_limit);

    auto impl = std::make_unique<Impl>();
    impl->inner = std::move(inner);
    impl->stream = SymbolStream(output_size);
    impl->size = props.memory_size;
    // 16 MiB gives 4; a size ending in binary 01 gives 3.
    impl->align_offset = 4 - (props.memory_size & 3);
    // The model writes every byte before it reads it, so the block is left
    // uninitialised and pages are only touched as the model grows. One extra
    // unit holds the guard record of the free-block gluing.
    const std::uint64_t total = std::uint64_t{impl->align_offset} + props.memory_size + kUnitSize;
    // nothrow, so a failed allocation becomes an error result.
    impl->mem.reset(new (std::nothrow) std::uint8_t[total]);
    if (!impl->mem) return ArchiveError::other("not enough memory for the PPMd model");
    // Only the alignment bytes are zeroed.
    std::memset(impl->mem.get(), 0, impl->align_offset);

    // The coder's first byte must be 0.
    if (impl->next_byte() != 0) {
        if (impl->in_error) return ArchiveError::io(*impl->in_error);
        return ArchiveError::corrupt("invalid PPMd data");
    }
    // The next four bytes form the code, most significant first.
    for (int i = 0; i < 4; ++i) impl->code = (impl->code << 8) | impl->next_byte();
    if (impl->in_error) return ArchiveError::io(*impl->in_error);
    // The range starts at 0xFFFFFFFF, so this code lies outside it.
    if (impl->code == 0xFFFFFFFF) return ArchiveError::corrupt("invalid PPMd data");
    // A stream shorter than the coder's first bytes fails at the first symbol.

    impl->init(props.order);
    return std::unique_ptr<Ppmd7Reader>(new Ppmd7Reader(std::move(impl)));
}

// Forwards to the implementation.
IoResult<std::size_t> Ppmd7Reader::read(std::span<std::uint8_t> buf) { return impl_->read(buf); }

}  // namespace varmo::codecs
