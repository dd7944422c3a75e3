// letter_classes.cpp - the letter model's classes of characters, from ICU.
//
// Compiled into varmo_core and into the program that makes the letter
// model's tables when varmo is built (core/tools/make_letter_tables.cpp).
#include "names/letter_classes.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "names/unicode_text.h"

namespace varmo::names_detail {
namespace {

// Signs between words that names commonly hold: typographic quotes and
// dashes, guillemets, the ellipsis, the middle dot (inside a word only in
// Catalan "l·l") and the apostrophe (inside words too: "l’été", "сім’я").
bool is_common_punctuation(char32_t c) {
    switch (c) {
        case 0x00AB:
        case kMiddleDot:
        case 0x00BB:
        case 0x2010:
        case 0x2011:
        case 0x2013:
        case 0x2014:
        case 0x2018:
        case kApostrophe:
        case 0x201A:
        case 0x201C:
        case 0x201D:
        case 0x201E:
        case 0x2026:
            return true;
        default:
            return false;
    }
}

}  // namespace

std::uint16_t letter_number(char32_t lower, std::span<const char32_t> letters) noexcept {
    auto it = std::lower_bound(letters.begin(), letters.end(), lower);
    if (it == letters.end() || *it != lower) return 0;
    return static_cast<std::uint16_t>(it - letters.begin() + 1);
}

CharInfo classify_char(char32_t c, std::span<const char32_t> letters) noexcept {
    CharInfo info;
    if (c < 0x80) {
        const bool upper = c >= 'A' && c <= 'Z';
        if (upper || (c >= 'a' && c <= 'z')) {
            info.cls = CharClass::Letter;
            info.upper = upper;
            info.letter = letter_number(upper ? c + ('a' - 'A') : c, letters);
        }
        return info;
    }
    if (c == 0xFFFD) {
        info.cls = CharClass::Bad;
        return info;
    }
    const auto type = static_cast<UCharCategory>(u_charType(static_cast<UChar32>(c)));
    switch (type) {
        case U_UPPERCASE_LETTER:
        case U_LOWERCASE_LETTER:
        case U_TITLECASE_LETTER:
        case U_MODIFIER_LETTER:
        case U_OTHER_LETTER:
        case U_NON_SPACING_MARK:
        case U_COMBINING_SPACING_MARK:
        case U_ENCLOSING_MARK: {
            info.cls = CharClass::Letter;
            info.upper = type == U_UPPERCASE_LETTER || type == U_TITLECASE_LETTER;
            // İ lower-cases to "i" and a dot; the dictionaries spell it "i".
            const char32_t lower = c == 0x130 ? U'i' : static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
            // Final sigma is sigma: simple case mapping cannot tell where a word ends.
            info.letter = letter_number(lower == 0x3C2 ? 0x3C3 : lower, letters);
            return info;
        }
        case U_CONTROL_CHAR:
        case U_PRIVATE_USE_CHAR:
        case U_GENERAL_OTHER_TYPES:
        case U_SURROGATE:
            info.cls = CharClass::Bad;
            return info;
        case U_DECIMAL_DIGIT_NUMBER:
        case U_SPACE_SEPARATOR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
            return info;
        default:
            break;
    }
    if (is_common_punctuation(c)) {
        info.cls = CharClass::Punct;
        return info;
    }
    // White space, the joiners Persian writes inside words and marks of
    // direction.
    if (is_white_space(c) || (type == U_FORMAT_CHAR && c != 0xAD)) return info;
    info.cls = CharClass::Sign;
    return info;
}

}  // namespace varmo::names_detail
