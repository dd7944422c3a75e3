// letter_classes.h - what the letter model makes of each character (private).
//
// The letter model (letter_model.h) reads a text as words of letters between
// signs, and every letter as its lower case's number among the letters of
// all alphabets. For the code points below kTableLimit, where every alphabet
// lives, that is a table made when varmo is built (letter_tables.h); beyond
// it classify_char asks ICU. Both come from classify_char, so a character
// reads the same either way.
#pragma once

#include <cstdint>
#include <span>

namespace varmo::names_detail {

enum class CharClass : std::uint8_t {
    Free,    // ASCII non-letters, digits, white space, joiners
    Letter,  // letters and combining marks
    Punct,   // common punctuation: free between words, charged touching one
    Sign,    // any other sign beyond ASCII
    Bad,     // U+FFFD, controls, private use, unassigned
};

struct CharInfo {
    CharClass cls = CharClass::Free;
    bool upper = false;
    std::uint16_t letter = 0;  // global letter number of the lower case; 0: in no alphabet
};

// Code points below this have their class and global letter in one table.
inline constexpr char32_t kTableLimit = 0x2000;

inline constexpr char32_t kMiddleDot = 0xB7;
inline constexpr char32_t kApostrophe = 0x2019;

// The global letter number of a lower-case letter: its index in `letters`
// (every alphabet's letters, sorted, without repeats) plus one; 0 when no
// alphabet has it.
std::uint16_t letter_number(char32_t lower, std::span<const char32_t> letters) noexcept;

// The class of a character, whether it is upper case, and the global letter
// number of its lower case among `letters`.
CharInfo classify_char(char32_t c, std::span<const char32_t> letters) noexcept;

}  // namespace varmo::names_detail
