// alphabets.cpp - do these names, read in one single-byte code page, look
// like text of one language, or of one script?
//
// Detectors weigh single-byte code pages by letter statistics, which short
// names do not have: a handful of German umlauts reads as Greek as readily as
// as German. Read in the wrong code page, text turns into a scatter of letters
// and symbols that no one language writes (Cyrillic "мир" in windows-1252 is
// "ìèð"), while real names use the few letters beyond ASCII of their language.
// So the Latin test asks that every non-ASCII character be either common
// punctuation or a letter of one language's alphabet, all of them of the same
// language; and the script test asks that the letters be of the script, in
// words that do not mix in ASCII letters, which is what Latin text read in a
// Cyrillic or Greek code page looks like ("Straße" as "Straίe").
#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "names/codepage.h"
#include "names/unicode_text.h"

namespace varmo {
namespace {

// The lower-case letters beyond ASCII of each language (with the loan-word
// accents its names commonly carry). UTF-8.
constexpr std::array<std::string_view, 10> kWestern = {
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

constexpr std::array<std::string_view, 6> kCentralEuropean = {
    "ąćęłńóśźż",             // Polish
    "áčďéěíňóřšťúůýž",       // Czech
    "áäčďéíĺľňóôŕšťúýž",     // Slovak
    "áéíóöőúüű",             // Hungarian
    "čćđšž",                 // Slovenian, Croatian
    "ăâîșțşţ",               // Romanian (comma and cedilla forms)
};

// The 'i' stands for the dotted capital İ, whose lower case is ASCII.
constexpr std::array<std::string_view, 1> kTurkish = {"çğıiöşüâîû"};

// Punctuation that names carry in the single-byte code pages: quotes (the low
// one of German and Central Europe too), dashes,
// the ellipsis, guillemets, the Iberian ordinals and inverted marks, and a
// few signs.
constexpr std::array<char32_t, 19> kPunctuation = {
    0x00A0, 0x00A1, 0x00A9, 0x00AA, 0x00AB, 0x00AE, 0x00B0, 0x00B7, 0x00BA, 0x00BB,
    0x00BF, 0x2013, 0x2014, 0x2018, 0x2019, 0x201C, 0x201D, 0x201E, 0x2026,
};

// Beyond those, what names in a non-Latin script carry: the numero sign, the
// format marks of right-to-left text (joiners, direction marks).
constexpr std::array<char32_t, 5> kScriptPunctuation = {0x2116, 0x200C, 0x200D, 0x200E, 0x200F};

bool is_punctuation(char32_t c) noexcept {
    return std::find(kPunctuation.begin(), kPunctuation.end(), c) != kPunctuation.end();
}

bool is_ascii_letter(char32_t c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A character that belongs inside a word: a letter or a combining mark.
bool is_word_char(char32_t c) noexcept {
    if (c < 0x80) return is_ascii_letter(c);
    if (is_punctuation(c)) return false;
    const auto type = u_charType(static_cast<UChar32>(c));
    return u_isalpha(static_cast<UChar32>(c)) || type == U_NON_SPACING_MARK || type == U_COMBINING_SPACING_MARK;
}

std::vector<char32_t> code_points(std::string_view text) {
    std::vector<char32_t> out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) out.push_back(names_detail::next_code_point(text, pos));
    return out;
}

bool in_alphabet(std::string_view alphabet, char32_t c) noexcept {
    for (std::size_t pos = 0; pos < alphabet.size();) {
        if (names_detail::next_code_point(alphabet, pos) == c) return true;
    }
    return false;
}

std::span<const std::string_view> alphabets_of(LatinLanguages group) noexcept {
    switch (group) {
        case LatinLanguages::Western: return kWestern;
        case LatinLanguages::CentralEuropean: return kCentralEuropean;
        case LatinLanguages::Turkish: return kTurkish;
    }
    return {};
}

UScriptCode icu_script(NameScript script) noexcept {
    switch (script) {
        case NameScript::Cyrillic: return USCRIPT_CYRILLIC;
        case NameScript::Greek: return USCRIPT_GREEK;
        case NameScript::Hebrew: return USCRIPT_HEBREW;
        case NameScript::Arabic: return USCRIPT_ARABIC;
        case NameScript::Thai: return USCRIPT_THAI;
    }
    return USCRIPT_INVALID_CODE;
}

UScriptCode script_of(char32_t c) noexcept {
    UErrorCode status = U_ZERO_ERROR;
    const UScriptCode s = uscript_getScript(static_cast<UChar32>(c), &status);
    return U_FAILURE(status) ? USCRIPT_INVALID_CODE : s;
}

// Greek vowels with the accent (tonos), alone or with the diaeresis.
bool has_tonos(char32_t c) noexcept {
    return c == 0x0386 || (c >= 0x0388 && c <= 0x038A) || c == 0x038C || (c >= 0x038E && c <= 0x0390) ||
           (c >= 0x03AC && c <= 0x03B0) || (c >= 0x03CC && c <= 0x03CE);
}

// Scripts that one language writes side by side inside a word: Japanese
// (kanji with kana) and Korean (Hangul with hanja).
bool scripts_go_together(UScriptCode a, UScriptCode b) noexcept {
    const auto japanese = [](UScriptCode s) {
        return s == USCRIPT_HAN || s == USCRIPT_HIRAGANA || s == USCRIPT_KATAKANA;
    };
    const auto korean = [](UScriptCode s) { return s == USCRIPT_HANGUL || s == USCRIPT_HAN; };
    return a == b || (japanese(a) && japanese(b)) || (korean(a) && korean(b));
}

}  // namespace

bool reads_as_utf8_name(std::string_view text) {
    const std::vector<char32_t> cps = code_points(text);
    std::optional<UScriptCode> word_script;
    for (const char32_t c : cps) {
        if (c < 0x80) {
            if (!is_ascii_letter(c)) word_script.reset();
            continue;
        }
        const auto type = u_charType(static_cast<UChar32>(c));
        // C1 controls, unassigned and private-use code points, U+FFFD: no
        // program writes them into a name, legacy bytes read as UTF-8 do.
        if (type == U_CONTROL_CHAR || type == U_UNASSIGNED || type == U_PRIVATE_USE_CHAR || type == U_SURROGATE ||
            c == 0xFFFD || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_NONCHARACTER_CODE_POINT))
            return false;
        if (!is_word_char(c)) {
            word_script.reset();
            continue;
        }
        const UScriptCode s = script_of(c);
        if (s == USCRIPT_COMMON || s == USCRIPT_INHERITED) continue;
        // One word, one script (beside ASCII letters): legacy bytes that
        // happen to be valid UTF-8 give letters of unrelated scripts.
        if (word_script && !scripts_go_together(*word_script, s)) return false;
        if (!word_script || *word_script == USCRIPT_HAN) word_script = s;
    }
    return true;
}

bool reads_as_latin_language(std::string_view text, LatinLanguages group) {
    const std::span<const std::string_view> alphabets = alphabets_of(group);
    static_assert(kCentralEuropean.size() <= kWestern.size() && kTurkish.size() <= kWestern.size());
    std::array<bool, kWestern.size()> possible{};
    possible.fill(true);
    const std::vector<char32_t> cps = code_points(text);
    bool letter = false;
    for (std::size_t i = 0; i < cps.size(); ++i) {
        const char32_t c = cps[i];
        if (c < 0x80) continue;
        if (is_punctuation(c)) {
            // Quotes and signs stand between words, not inside them: "Gr”áe"
            // is DOS text read in a Windows code page. The apostrophe and the
            // middle dot (Catalan "l·l") do sit between letters, and so may a
            // dash.
            const bool inside = i > 0 && i + 1 < cps.size() && is_word_char(cps[i - 1]) && is_word_char(cps[i + 1]);
            if (inside && c != 0x2019 && c != 0x00B7 && c != 0x2013 && c != 0x2014) return false;
            continue;
        }
        const char32_t lower = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
        bool any = false;
        for (std::size_t a = 0; a < alphabets.size(); ++a) {
            possible[a] = possible[a] && in_alphabet(alphabets[a], lower);
            any = any || possible[a];
        }
        if (!any) return false;
        letter = true;
    }
    return letter;
}

bool reads_as_western_european(std::string_view text) {
    return reads_as_latin_language(text, LatinLanguages::Western);
}

bool reads_as_script(std::string_view text, NameScript script) {
    const UScriptCode wanted = icu_script(script);
    const std::vector<char32_t> cps = code_points(text);
    bool any_letter = false;
    for (std::size_t i = 0; i < cps.size();) {
        const char32_t c = cps[i];
        if (!is_word_char(c)) {
            if (c >= 0x80 && !is_punctuation(c) && script_of(c) != wanted &&
                std::find(kScriptPunctuation.begin(), kScriptPunctuation.end(), c) == kScriptPunctuation.end())
                return false;  // a symbol, a control or U+FFFD
            ++i;
            continue;
        }
        // One word: letters of the script and marks, or ASCII letters, not both.
        bool ascii = false;
        bool native = false;
        int accents = 0;
        for (; i < cps.size() && is_word_char(cps[i]); ++i) {
            const char32_t w = cps[i];
            if (w < 0x80) {
                ascii = true;
                continue;
            }
            const UScriptCode s = script_of(w);
            if (s == wanted) {
                native = true;
                if (has_tonos(w)) ++accents;
            } else if (s != USCRIPT_INHERITED && s != USCRIPT_COMMON) {
                return false;  // a letter of another script
            }
        }
        // Modern Greek writes at most one accent a word.
        if ((ascii && native) || accents > 1) return false;
        any_letter = any_letter || native;
    }
    return any_letter;
}

}  // namespace varmo
