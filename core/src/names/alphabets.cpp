// western.cpp - the Western European test: do these names, read in one
// single-byte code page, look like text of one Western European language?
//
// Detectors weigh single-byte code pages by letter statistics, which short
// names do not have: a handful of German umlauts reads as Greek as readily as
// as German. Read in the wrong single-byte code page, text of another script
// turns into a scatter of accented letters and symbols that no one language
// writes (Cyrillic "мир" in windows-1252 is "ìèð"), while real Western
// European names use the few accented letters of their language. So the test
// asks that every non-ASCII character be either common punctuation or a
// letter of one language's alphabet, all of them of the same language.
#include <algorithm>
#include <array>
#include <string>

#include "names/codepage.h"
#include "names/unicode_text.h"

namespace varmo {
namespace {

// The lower-case letters beyond ASCII of each language (with the loan-word
// accents its names commonly carry). UTF-8.
constexpr std::array<std::string_view, 10> kAlphabets = {
    "äöüßé",                 // German
    "àâæçéèêëîïôœùûüÿ",      // French
    "áéíóúñü",               // Spanish
    "áâãàçéêíóôõúü",         // Portuguese
    "àèéìíîòóùú",            // Italian
    "àçèéíïòóúü",            // Catalan
    "áéíóúàèëïöü",           // Dutch
    "åäöéü",                 // Swedish, Finnish
    "æøåéó",                 // Danish, Norwegian
    "áðéíóúýþæö",            // Icelandic, Faroese
};

// Punctuation that Western names carry in windows-1252: quotes, dashes, the
// ellipsis, guillemets, the Iberian ordinals and inverted marks, and a few
// signs.
constexpr std::array<char32_t, 18> kPunctuation = {
    0x00A0, 0x00A1, 0x00A9, 0x00AA, 0x00AB, 0x00AE, 0x00B0, 0x00B7, 0x00BA,
    0x00BB, 0x00BF, 0x2013, 0x2014, 0x2018, 0x2019, 0x201C, 0x201D, 0x2026,
};

// The lower case of the Latin letters the alphabets hold; anything else is
// returned unchanged (and then found in no alphabet).
char32_t latin_lower(char32_t c) noexcept {
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
    if (c == 0x0152) return 0x0153;  // Œ
    if (c == 0x0178) return 0xFF;    // Ÿ
    return c;
}

bool in_alphabet(std::string_view alphabet, char32_t c) noexcept {
    for (std::size_t pos = 0; pos < alphabet.size();) {
        if (names_detail::next_code_point(alphabet, pos) == c) return true;
    }
    return false;
}

}  // namespace

bool reads_as_western_european(std::string_view text) {
    std::array<bool, kAlphabets.size()> possible{};
    possible.fill(true);
    bool non_ascii = false;
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = names_detail::next_code_point(text, pos);
        if (c < 0x80) continue;
        non_ascii = true;
        if (std::find(kPunctuation.begin(), kPunctuation.end(), c) != kPunctuation.end()) continue;
        const char32_t lower = latin_lower(c);
        bool any = false;
        for (std::size_t i = 0; i < kAlphabets.size(); ++i) {
            possible[i] = possible[i] && in_alphabet(kAlphabets[i], lower);
            any = any || possible[i];
        }
        if (!any) return false;
    }
    return non_ascii;
}

}  // namespace varmo
