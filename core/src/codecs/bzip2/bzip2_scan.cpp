// bzip2_scan.cpp - finding the block and end-of-stream magics at any bit
// position.
#include "codecs/bzip2/bzip2_internal.h"

namespace varmo::bzip2 {

using namespace detail;

namespace {

// ---------------------------------------------------------------------------
// Magic scanner
// ---------------------------------------------------------------------------

// Each magic, wherever it starts, covers a whole 16-bit word at an even
// byte offset; the first such word takes one of 32 values. Only the words
// in this set are looked at closely.
struct WordFilter {
    std::array<std::uint64_t, 1024> bits{};
    WordFilter() {
        for (std::uint64_t magic : {kBlockMagic, kEndMagic}) {
            for (unsigned r = 0; r < 16; ++r) {
                const unsigned word_bit = r == 0 ? 0 : 16;  // first even byte at or after bit r
                const unsigned from = word_bit - r;       // its offset inside the magic
                const auto w = static_cast<unsigned>((magic >> (kMagicBits - from - 16)) & 0xFFFF);
                bits[w / 64] |= 1ULL << (w % 64);
            }
        }
    }
    bool has(unsigned w) const noexcept { return bits[w / 64] >> (w % 64) & 1; }
};

const WordFilter& word_filter() {
    static const WordFilter filter;
    return filter;
}

// Bytes a candidate word needs before and after it: the magic may start up
// to 32 bits before the word and reaches 48 bits past its start.
constexpr std::uint64_t kLookBehind = 4;
constexpr std::uint64_t kLookAhead = 6;
constexpr std::size_t kCarry = 16;

}  // namespace

void MagicScanner::check_word(const std::uint8_t* data, std::size_t size, std::uint64_t base, std::uint64_t word) {
    const std::uint64_t end_bit = (base + size) * 8;
    const std::uint64_t lo = word * 8 >= 32 ? word * 8 - 32 : 0;
    for (std::uint64_t p = std::max<std::uint64_t>(lo, base * 8); p <= word * 8; ++p) {
        if (last_hit_ != UINT64_MAX && p <= last_hit_) continue;
        if (p + kMagicBits > end_bit) break;
        std::uint64_t v = 0;
        const std::uint64_t b = p / 8 - base;
        for (std::uint64_t i = 0; i < 7; ++i) v = v << 8 | (b + i < size ? data[b + i] : 0);
        v = (v >> (8 - p % 8)) & kMagicMask;
        if (v == kBlockMagic || v == kEndMagic) {
            last_hit_ = p;
            sink_(Hit{p, v == kEndMagic});
        }
    }
}

void MagicScanner::scan(const std::uint8_t* data, std::size_t size, std::uint64_t base, bool final) {
    const WordFilter& filter = word_filter();
    const std::uint64_t end = base + size;
    std::uint64_t i = next_word_;
    // Words whose surroundings this view holds; at the end of the input,
    // every word.
    const std::uint64_t stop = final ? (end >= 2 ? end - 1 : 0) : (end >= kLookAhead ? end - kLookAhead + 1 : 0);
    if (!final && base != 0 && i < base + kLookBehind) return;
    for (; i < stop; i += 2) {
        const std::size_t k = static_cast<std::size_t>(i - base);
        if (filter.has(static_cast<unsigned>(data[k] << 8 | data[k + 1]))) check_word(data, size, base, i);
    }
    next_word_ = std::max(next_word_, i);
}

void MagicScanner::feed(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    const std::uint64_t base = fed_;
    // Words near the start of the piece need the bytes before it.
    std::uint8_t joined[kCarry * 2];
    const std::size_t head = std::min(bytes.size(), kCarry);
    std::memcpy(joined, carry_, carry_size_);
    std::memcpy(joined + carry_size_, bytes.data(), head);
    const std::size_t joined_size = carry_size_ + head;
    {
        const std::uint64_t joined_base = carry_base_;
        const std::uint64_t end = joined_base + joined_size;
        const std::uint64_t stop = std::min(end >= kLookAhead ? end - kLookAhead + 1 : 0, base + kLookBehind);
        const WordFilter& filter = word_filter();
        std::uint64_t i = next_word_;
        for (; i < stop; i += 2) {
            const std::size_t k = static_cast<std::size_t>(i - joined_base);
            if (filter.has(static_cast<unsigned>(joined[k] << 8 | joined[k + 1])))
                check_word(joined, joined_size, joined_base, i);
        }
        next_word_ = std::max(next_word_, i);
    }
    fed_ += bytes.size();
    if (next_word_ >= base + kLookBehind || base == 0) scan(bytes.data(), bytes.size(), base, false);
    // Keep the last bytes for the next piece.
    if (bytes.size() >= kCarry) {
        std::memcpy(carry_, bytes.data() + bytes.size() - kCarry, kCarry);
        carry_size_ = kCarry;
    } else {
        const std::size_t keep = std::min(joined_size, kCarry);
        std::memmove(carry_, joined + joined_size - keep, keep);
        carry_size_ = keep;
    }
    carry_base_ = fed_ - carry_size_;
}

void MagicScanner::finish() { scan(carry_, carry_size_, carry_base_, true); }

}  // namespace varmo::bzip2
