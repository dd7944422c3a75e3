// known_words.cpp - the lookup of short words in the Bloom filter that
// scripts/make_letter_model writes (known_words_data.inc).
#include "names/known_words.h"

#include "names/letter_tables.h"

namespace varmo::names_detail {
namespace {

#include "names/known_words_data.inc"

// FNV-1a 64-bit basis and prime, used by add().
constexpr std::uint64_t kFnvOffset = 14695981039346656037ULL;
constexpr std::uint64_t kFnvPrime = 1099511628211ULL;

// Spreads the hash's bits; both the first probe and the probe step come from it.
constexpr std::uint64_t mix(std::uint64_t h) noexcept {
    h ^= h >> 30;
    h *= 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 27;
    h *= 0x94D049BB133111EBULL;
    h ^= h >> 31;
    return h;
}

constexpr std::uint64_t add(std::uint64_t h, std::uint32_t value) noexcept {
    // Hashes only the three low bytes of value, low byte first.
    for (int shift = 0; shift < 24; shift += 8) {
        h ^= (value >> shift) & 0xFF;
        h *= kFnvPrime;
    }
    return h;
}

}  // namespace

bool is_known_word(Language language, std::span<const std::uint16_t> letters) noexcept {
    if (letters.size() < kShortestKnownWord || letters.size() > kLongestKnownWord) return false;
    // Seeding with the language makes the same letters probe different bits in each language.
    std::uint64_t h = add(kFnvOffset, static_cast<std::uint32_t>(language));
    for (std::uint16_t g : letters) {
        // Letter numbers start at 1; zero or too large a number means the word is unknown.
        if (g == 0 || g > kAllLetterCount) return false;
        h = add(h, static_cast<std::uint32_t>(kAllLetters[g - 1]));
    }
    const std::uint64_t first = mix(h);
    // An odd step is never a multiple of kBits, which is a multiple of 64, so consecutive probes
    // differ.
    const std::uint64_t step = mix(h ^ 0x9E3779B97F4A7C15ULL) | 1;
    constexpr std::uint64_t kBits = std::size(kKnownWordBits) * 64;
    for (unsigned i = 0; i < kKnownWordProbes; ++i) {
        const std::uint64_t bit = (first + i * step) % kBits;
        // One clear bit proves the word absent.
        if ((kKnownWordBits[bit / 64] >> (bit % 64) & 1) == 0) return false;
    }
    return true;
}

}  // namespace varmo::names_detail
