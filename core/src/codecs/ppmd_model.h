// ppmd_model.h - what the PPMd decoders (variants H and I) share.
//
// Both variants keep their model in one block of memory addressed by 32-bit
// offsets, cut into 12-byte units that hold contexts, lists of 6-byte states
// and free blocks; both size blocks by the same table of unit counts, adapt
// their escape estimates with the same SEE counters, and deliver symbols the
// same way. What differs (the range coder, the context record's first bytes,
// the allocator's free lists and how a full model is restored) stays with
// each variant.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "varmo/io.h"

namespace varmo::codecs::ppmd {

static_assert(std::endian::native == std::endian::little, "the model's records are read as little-endian");

constexpr std::uint32_t kUnitSize = 12;
constexpr std::uint32_t kStateSize = 6;
constexpr unsigned kNumIndexes = 38;  // 4 sizes of 1, 4 of 2, 4 of 3, 26 of 4 units
constexpr unsigned kMaxUnits = 128;
constexpr unsigned kMaxFreq = 124;
constexpr unsigned kIntBits = 7;
constexpr unsigned kPeriodBits = 7;
constexpr unsigned kTotBits = kIntBits + kPeriodBits;
constexpr unsigned kInterval = 1u << kIntBits;
constexpr unsigned kBinScale = 1u << kTotBits;
constexpr unsigned kMaxRunOrder = 12;

constexpr std::array<std::uint16_t, 8> kInitBinEsc = {0x3CDD, 0x1F3F, 0x59BF, 0x48F3,
                                                      0x64A1, 0x5ABC, 0x6632, 0x6051};
constexpr std::array<std::uint8_t, 16> kExpEscape = {25, 14, 9, 7, 5, 5, 4, 4, 4, 3, 3, 3, 2, 2, 2, 2};

constexpr std::size_t kInputBufferSize = 64 * 1024;

// Symbol decoding results besides 0..255.
constexpr int kEndMark = -1;
constexpr int kDataError = -2;

// Block sizes: index <-> number of units, and the binary-context class of a
// suffix's symbol count.
struct UnitTables {
    std::array<std::uint8_t, kNumIndexes> indx2units{};
    std::array<std::uint8_t, kMaxUnits> units2indx{};
    std::array<std::uint8_t, 256> ns2bsindx{};

    constexpr UnitTables() {
        unsigned k = 0;
        for (unsigned i = 0; i < kNumIndexes; ++i) {
            unsigned step = i >= 12 ? 4 : (i >> 2) + 1;
            while (step-- > 0) units2indx[k++] = static_cast<std::uint8_t>(i);
            indx2units[i] = static_cast<std::uint8_t>(k);
        }
        ns2bsindx[0] = 0;
        ns2bsindx[1] = 2;
        for (unsigned i = 2; i < 11; ++i) ns2bsindx[i] = 4;
        for (unsigned i = 11; i < 256; ++i) ns2bsindx[i] = 6;
    }
};
inline constexpr UnitTables kUnitTables;

// Secondary escape estimation: an adaptive estimate of how often a class of
// contexts escapes.
struct See {
    std::uint16_t summ = 0;
    std::uint8_t shift = 0;
    std::uint8_t count = 0;

    unsigned mean() {
        const unsigned r = summ >> shift;
        summ = static_cast<std::uint16_t>(summ - r);
        return r + (r == 0);
    }
    void update() {
        if (shift < kPeriodBits && --count == 0) {
            summ = static_cast<std::uint16_t>(summ << 1);
            count = static_cast<std::uint8_t>(3u << shift++);
        }
    }
};

// The packed bytes for a range decoder. Past the end, or after an error of
// the inner reader, it gives zeros and remembers why; the symbol loop turns
// that into the stream's error.
struct ByteInput {
    std::unique_ptr<Reader> inner;
    std::vector<std::uint8_t> in_buf = std::vector<std::uint8_t>(kInputBufferSize);
    std::size_t in_pos = 0;
    std::size_t in_len = 0;
    bool input_ended = false;         // a byte was needed after the end
    std::optional<IoError> in_error;  // an error of the inner reader

    std::uint8_t next_byte() {
        if (in_pos == in_len) {
            if (input_ended || in_error) return 0;
            for (;;) {
                auto r = inner->read(in_buf);
                if (!r) {
                    if (r.error().kind == IoErrorKind::Interrupted) continue;
                    in_error = std::move(r).error();
                    return 0;
                }
                in_pos = 0;
                in_len = std::min(*r, in_buf.size());
                break;
            }
            if (in_len == 0) {
                input_ended = true;
                return 0;
            }
        }
        return in_buf[in_pos++];
    }
};

// The model's block and the record fields both variants lay out alike.
// Records are little-endian, as the host is, so the fields are plain
// unaligned loads and stores.
struct ModelMemory {
    std::unique_ptr<std::uint8_t[]> mem;

    std::uint16_t get16(std::uint32_t at) const {
        std::uint16_t v;
        std::memcpy(&v, &mem[at], sizeof v);
        return v;
    }
    void set16(std::uint32_t at, std::uint32_t v) {
        const auto w = static_cast<std::uint16_t>(v);
        std::memcpy(&mem[at], &w, sizeof w);
    }
    std::uint32_t get32(std::uint32_t at) const {
        std::uint32_t v;
        std::memcpy(&v, &mem[at], sizeof v);
        return v;
    }
    void set32(std::uint32_t at, std::uint32_t v) { std::memcpy(&mem[at], &v, sizeof v); }

    // States: symbol, frequency, successor.
    std::uint8_t sym(std::uint32_t s) const { return mem[s]; }
    std::uint8_t freq(std::uint32_t s) const { return mem[s + 1]; }
    void set_freq(std::uint32_t s, unsigned f) { mem[s + 1] = static_cast<std::uint8_t>(f); }
    std::uint32_t successor(std::uint32_t s) const { return get32(s + 2); }
    void set_successor(std::uint32_t s, std::uint32_t v) { set32(s + 2, v); }
    void copy_state(std::uint32_t to, std::uint32_t from) { std::memmove(&mem[to], &mem[from], kStateSize); }
    void swap_states(std::uint32_t a, std::uint32_t c) {
        std::array<std::uint8_t, kStateSize> t{};
        std::memcpy(t.data(), &mem[a], kStateSize);
        std::memcpy(&mem[a], &mem[c], kStateSize);
        std::memcpy(&mem[c], t.data(), kStateSize);
    }

    // Contexts, past their first two bytes (which the variants use apart):
    // total frequency, states, suffix; a one-symbol context keeps its state
    // in place of the first two.
    unsigned summ_freq(std::uint32_t c) const { return get16(c + 2); }
    void set_summ_freq(std::uint32_t c, unsigned f) { set16(c + 2, f); }
    std::uint32_t stats(std::uint32_t c) const { return get32(c + 4); }
    void set_stats(std::uint32_t c, std::uint32_t s) { set32(c + 4, s); }
    std::uint32_t suffix(std::uint32_t c) const { return get32(c + 8); }
    void set_suffix(std::uint32_t c, std::uint32_t s) { set32(c + 8, s); }
    static std::uint32_t one_state(std::uint32_t c) { return c + 2; }

    static unsigned i2u(unsigned indx) { return kUnitTables.indx2units[indx]; }
    static unsigned u2i(unsigned nu) { return kUnitTables.units2indx[nu - 1]; }
    static std::uint32_t u2b(unsigned nu) { return nu * kUnitSize; }
};

// Delivers decoded symbols up to the declared size. The first failure is
// kept and returned by every later read: the inner reader's error, input cut
// off, a damaged model or an early end mark.
class SymbolStream {
public:
    explicit SymbolStream(std::uint64_t output_size = 0) : output_size_(output_size) {}

    template <class Decoder>
    IoResult<std::size_t> read(Decoder& d, std::span<std::uint8_t> buf) {
        if (failed_) return *failed_;
        std::size_t n = 0;
        while (n < buf.size() && out_pos_ < output_size_) {
            const int symbol = d.decode_symbol();
            if (d.in_error) {
                failed_ = *d.in_error;
                break;
            }
            if (d.input_ended) {
                fail("is cut off");
                break;
            }
            if (d.model_broken || symbol == kDataError) {
                fail("is damaged");
                break;
            }
            if (symbol == kEndMark) {
                fail("ends before its declared size");
                break;
            }
            buf[n++] = static_cast<std::uint8_t>(symbol);
            ++out_pos_;
        }
        if (n == 0 && failed_) return *failed_;
        return n;
    }

private:
    void fail(const char* what) {
        failed_ = IoError::make(IoErrorKind::InvalidData, std::string("PPMd data ") + what);
    }

    std::uint64_t output_size_ = 0;
    std::uint64_t out_pos_ = 0;
    std::optional<IoError> failed_;
};

}  // namespace varmo::codecs::ppmd
