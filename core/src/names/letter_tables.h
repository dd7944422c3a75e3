// letter_tables.h - the letter models in the form the scorer reads (private).
//
// The models ship as compact blobs (letter_model_data.inc, written by
// scripts/make_letter_model from the spelling dictionaries). Unpacking them
// (dense trigram rows, each language's symbols by global letter number, the
// class of every character below kTableLimit) took most of the time of a
// small listing, so core/tools/make_letter_tables unpacks them when varmo is
// built and writes the result as constant data (letter_model_tables.cpp in
// the build tree): a program reads the tables with no work at start.
//
// Symbol 0 of a language is the word boundary, 1 a letter outside its
// alphabet, 2.. its alphabet; costs are in 1/kCostPerBit bits.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "names/letter_classes.h"
#include "names/letter_model.h"

namespace varmo::names_detail {

inline constexpr std::uint8_t kBoundary = 0;
inline constexpr std::uint8_t kOther = 1;
// A pair of symbols with no trigram row of its own.
inline constexpr std::uint16_t kNoContext = 0xFFFF;
// Words longer than this get the credit of a word this long.
inline constexpr std::int32_t kLongestMarkedWord = 24;

struct LanguageTable {
    std::size_t size = 0;                   // symbols: boundary, other, then the alphabet
    const std::uint8_t* bigram = nullptr;   // size * size: the cost of c after b
    const std::uint16_t* context_of = nullptr;  // size * size: the row of a pair (a, b) in `rows`, or kNoContext
    const std::uint8_t* rows = nullptr;     // per kept pair, the cost of every symbol after it
    const std::uint8_t* symbol_of = nullptr;  // by global letter number (0: no letter)
    // What a word of n letters (up to kLongestMarkedWord) with a letter
    // beyond ASCII gets back: minus the log-likelihood that a word of the
    // language that long holds one at all.
    std::array<std::uint8_t, kLongestMarkedWord + 1> marked_word_credit{};

    // The cost of a finished word with the credit of its letter beyond
    // ASCII, never below nothing.
    std::int32_t marked_word(std::int32_t word_cost, std::int32_t letters) const noexcept {
        const auto n = static_cast<std::size_t>(std::min<std::int32_t>(letters, kLongestMarkedWord));
        return std::max<std::int32_t>(0, word_cost - marked_word_credit[n]);
    }

    // The cost of symbol c after a and b.
    int cost(std::uint8_t a, std::uint8_t b, std::uint8_t c) const noexcept {
        const std::uint16_t row = context_of[a * size + b];
        if (row == kNoContext) return bigram[b * size + c];
        return rows[row * size + c];
    }
};

// Made at build time (letter_model_tables.cpp), in the order of Language.
extern const LanguageTable kLanguageTables[kLanguageCount];
// Every alphabet's letters, sorted: the global letter number of
// kAllLetters[i] is i + 1.
extern const char32_t kAllLetters[];
extern const std::size_t kAllLetterCount;
// classify_char of every code point below kTableLimit.
extern const CharInfo kCharTable[kTableLimit];

}  // namespace varmo::names_detail
