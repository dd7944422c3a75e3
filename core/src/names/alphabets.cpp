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
#include <unicode/unorm2.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <span>
#include <string>
#include <vector>

#include "names/codepage.h"
#include "names/reading_score.h"
#include "names/unicode_text.h"
#include "varmo/platform/text.h"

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

// Languages of the other Latin code pages: Baltic (windows-1257,
// ISO-8859-13, ISO-8859-4), Vietnamese (windows-1258, whose tones may come
// as combining marks after the letter: the letters alone are listed too),
// South European (ISO-8859-3), Nordic with Sami (ISO-8859-10), Celtic
// (ISO-8859-14), Albanian (written in the Western and Central European
// pages alike). Only names are scored with them.
constexpr std::array<std::string_view, 9> kOtherLatin = {
    "ąčęėįšųūž",              // Lithuanian
    "āčēģīķļņšūž",            // Latvian
    "äöõüšž",                 // Estonian
    "àáâãèéêìíòóôõùúýăđĩũơưạảấầẩẫậắằẳẵặẹẻẽếềểễệỉịọỏốồổỗộớờởỡợụủứừửữựỳỵỷỹ",  // Vietnamese
    "àċèġħìòùż",              // Maltese
    "ĉĝĥĵŝŭ",                 // Esperanto
    "áâàäéêèëíîìïóôòöúûùüýŷÿŵẁẃẅỳ",  // Welsh, Irish
    "áčđŋšŧžåäöæø",           // Sami, beside the Nordic letters
    "çë",                     // Albanian
};

// The ASCII letters each Latin language above (in the same order: Western,
// Central European, Turkish, the others) does not write in its own words,
// loan words aside: a word that holds one of them and a letter beyond
// ASCII is not of the language ("Qualitą" is no Lithuanian, "Ŝikayet" no
// Esperanto).
constexpr std::array<std::string_view, 26> kUnwrittenAscii = {
    "", "", "", "", "jkwxy", "", "", "", "", "cqwz",     // German .. Icelandic
    "qvx", "qw", "qw", "qwx", "qwxy", "qwy",             // Polish .. Romanian
    "qwx",                                               // Turkish
    "qwx", "qwxy", "cqwxy", "fjwz", "cy", "qwxy", "kqvxz", "qwxy",  // Lithuanian .. Sami
    "w",                                                 // Albanian
};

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

// The accents written apart, as single-byte pages carry them for typing:
// a wrong page puts one where its own page had a letter ("¸ürii" for
// "žürii"), and no name spells a word with one.
bool is_spacing_accent(char32_t c) noexcept {
    return c == 0x00A8 || c == 0x00AF || c == 0x00B8 || c == 0x02C7 || c == 0x02D8 || c == 0x02D9 || c == 0x02DB ||
           c == 0x02DD;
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
    // The blocks names are mostly written in, told without asking ICU.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return USCRIPT_LATIN;
    if (c >= 0xAC00 && c <= 0xD7A3) return USCRIPT_HANGUL;
    if (c >= 0x4E00 && c <= 0x9FFF) return USCRIPT_HAN;
    if (c >= 0x3041 && c <= 0x3096) return USCRIPT_HIRAGANA;
    if (c >= 0x30A1 && c <= 0x30FA) return USCRIPT_KATAKANA;
    if (c >= 0x0410 && c <= 0x044F) return USCRIPT_CYRILLIC;
    UErrorCode status = U_ZERO_ERROR;
    const UScriptCode s = uscript_getScript(static_cast<UChar32>(c), &status);
    return U_FAILURE(status) ? USCRIPT_INVALID_CODE : s;
}

// Greek vowels with the accent (tonos) alone. ΐ and ΰ, the accent with the
// diaeresis, are left out: they stress a vowel parted from the one before
// ("Καΐρο", "Πραΰνω"), and the spelling dictionary also writes them for a
// plain ϊ or ϋ beside the word's accent ("Ναΐρόμπι").
bool has_tonos(char32_t c) noexcept {
    return c == 0x0386 || (c >= 0x0388 && c <= 0x038A) || c == 0x038C || c == 0x038E || c == 0x038F ||
           (c >= 0x03AC && c <= 0x03AF) || (c >= 0x03CC && c <= 0x03CE);
}

// ΐ and ΰ: the diaeresis parts the vowel from a vowel before it, so Greek
// writes them after one only.
bool is_dialytika_tonos(char32_t c) noexcept { return c == 0x0390 || c == 0x03B0; }
bool parts_vowels(char32_t before) noexcept {
    constexpr std::u32string_view kVowels = U"αεηιουΑΕΗΙΟΥ";
    return kVowels.find(before) != std::u32string_view::npos;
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

namespace {

// The scripts of the blocks most names are written in, as bits, for the
// quick look below; kOtherScript for any other character.
enum : unsigned {
    kLatinBit = 1, kGreekBit = 2, kCyrillicBit = 4, kHebrewBit = 8, kArabicBit = 16,
    kKanaBit = 32, kHanBit = 64, kHangulBit = 128, kOtherScript = 256,
};

// The script of a character of two bytes in UTF-8, by its bytes:
// U+00C0-U+024F Latin, U+0380-U+03E1 and U+03F0-U+03FF Greek,
// U+0400-U+052F Cyrillic, U+0590-U+05FF Hebrew, U+0600-U+06FF Arabic.
inline unsigned two_byte_script(unsigned char lead, unsigned char next) noexcept {
    switch (lead) {
        case 0xC3: case 0xC4: case 0xC5: case 0xC6: case 0xC7: case 0xC8: return kLatinBit;
        case 0xC9: return next < 0x90 ? kLatinBit : kOtherScript;
        case 0xCE: return kGreekBit;
        case 0xCF: return next < 0xA2 || next >= 0xB0 ? kGreekBit : kOtherScript;
        case 0xD0: case 0xD1: case 0xD2: case 0xD3: return kCyrillicBit;
        case 0xD4: return next < 0xB0 ? kCyrillicBit : kOtherScript;
        case 0xD6: return next >= 0x90 ? kHebrewBit : kOtherScript;
        case 0xD7: return kHebrewBit;
        case 0xD8: case 0xD9: case 0xDA: case 0xDB: return kArabicBit;
        default: return kOtherScript;
    }
}

// The script of a character of three bytes in UTF-8.
inline unsigned block_script(char32_t c) noexcept {
    if (c >= 0x1E00 && c <= 0x1EFF) return kLatinBit;
    if ((c >= 0x3041 && c <= 0x3096) || (c >= 0x30A1 && c <= 0x30FA)) return kKanaBit;
    if ((c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF)) return kHanBit;
    if (c >= 0xAC00 && c <= 0xD7A3) return kHangulBit;
    return kOtherScript;
}

// A quick look that clears most names without asking ICU: false when every
// run between ASCII signs holds letters of one script only (or kanji with
// kana, hanja with Hangul). Runs take in more than words do, so a name this
// clears holds no word of two scripts.
bool may_mix_scripts(std::string_view text) noexcept {
    const auto one_script = [](unsigned run) {
        return (run & (run - 1)) == 0 || (run & ~(kKanaBit | kHanBit)) == 0 || (run & ~(kHangulBit | kHanBit)) == 0;
    };
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    unsigned run = 0;
    while (p < end) {
        const unsigned char b = *p;
        unsigned bit;
        if (b < 0x80) {
            ++p;
            if (!is_ascii_letter(b)) {
                run = 0;
                continue;
            }
            bit = kLatinBit;
        } else if (b >= 0xC2 && b < 0xE0 && end - p >= 2) {
            bit = two_byte_script(b, p[1]);
            p += 2;
        } else if (b >= 0xE0 && b < 0xF0 && end - p >= 3) {
            bit = block_script((char32_t{b & 0x0Fu} << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu));
            p += 3;
        } else {
            return true;  // beyond the common blocks, or not UTF-8: the full look decides
        }
        if ((run | bit) == run) continue;
        run |= bit;
        if ((run & kOtherScript) != 0 || !one_script(run)) return true;
    }
    return false;
}

}  // namespace

bool names_detail::mixes_scripts_in_a_word(std::string_view text) {
    if (!may_mix_scripts(text)) return false;
    std::optional<UScriptCode> word;
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = names_detail::next_code_point(text, pos);
        const bool common_block = (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0x4E00 && c <= 0x9FFF) ||
                                  (c >= 0x0410 && c <= 0x044F);
        const bool letter =
            c < 0x80 ? is_ascii_letter(c) : common_block || u_isalpha(static_cast<UChar32>(c)) != 0;
        if (!letter) {
            word.reset();
            continue;
        }
        const UScriptCode s = script_of(c);
        if (s == USCRIPT_COMMON || s == USCRIPT_INHERITED || s == USCRIPT_INVALID_CODE) continue;
        if (word && *word != s && !scripts_go_together(*word, s)) return true;
        word = s;
    }
    return false;
}

bool names_detail::signs_beyond_ascii(std::string_view text) {
    if (!platform::is_valid_utf8(text)) return false;
    bool any = false;
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = next_code_point(text, pos);
        if (c < 0x80) continue;
        switch (u_charType(static_cast<UChar32>(c))) {
            case U_DASH_PUNCTUATION: case U_START_PUNCTUATION: case U_END_PUNCTUATION:
            case U_CONNECTOR_PUNCTUATION: case U_OTHER_PUNCTUATION: case U_INITIAL_PUNCTUATION:
            case U_FINAL_PUNCTUATION: case U_MATH_SYMBOL: case U_CURRENCY_SYMBOL: case U_OTHER_SYMBOL:
                any = true;
                break;
            default:
                return false;
        }
    }
    return any;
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

namespace names_detail {
namespace {

// The Cyrillic alphabets of the languages that write names in the Cyrillic
// code pages, and of those whose letters no code page holds, written in
// UTF-8 only: the Turkic languages, Tajik, Mongolian and Chechen.
constexpr std::array<std::string_view, 15> kCyrillic = {
    "абвгдеёжзийклмнопрстуфхцчшщъыьэюя",   // Russian
    "абвгґдеєжзиіїйклмнопрстуфхцчшщьюя",   // Ukrainian
    "абвгдеёжзійклмнопрстуўфхцчшыьэюя",    // Belarusian
    "абвгдѐежзиѝйклмнопрстуфхцчшщъьюя",    // Bulgarian (the grave tells words apart)
    "абвгдђежзијклљмнњопрстћуфхцчџш",      // Serbian
    "абвгдѓежзѕијклљмнњопрстќуфхцчџш",     // Macedonian
    "аәбвгғдеёжзийкқлмнңоөпрстуұүфхһцчшщъыіьэюя",  // Kazakh
    "абвгдеёжзийклмнңоөпрстуүфхцчшщъыьэюя",        // Kyrgyz
    "аәбвгдеёжҗзийклмнңоөпрстуүфхһцчшщъыьэюя",     // Tatar
    "аәбвгғдҙеёжзийкҡлмнңоөпрсҫтуүфхһцчшщъыьэюя",  // Bashkir
    "абвгғдеёжзиӣйкқлмнопрстуӯфхҳчҷшъэюя",         // Tajik
    "абвгдеёжзийклмноөпрстуүфхцчшщъыьэюя",         // Mongolian
    "аӑбвгдеӗёжзийклмнопрсҫтуӳфхцчшщъыьэюя",       // Chuvash
    "абвгғдеёжзийкқлмнопрстуўфхҳцчшъьэюя",         // Uzbek
    "абвгдеёжзийклмнопрстуфхцчшщъыьэюяӏ",          // Chechen and Ingush (the palochka)
};

// For each lower-case letter of U+0080..U+04FF and of the Latin Extended
// Additional block (U+1E00..U+1EFF: Vietnamese, Welsh), the languages (bits)
// whose alphabet has it: the Latin languages for Latin letters, the Cyrillic
// ones for Cyrillic letters. Built once.
constexpr char32_t kExtendedFirst = 0x1E00;
struct LetterLanguages {
    std::array<std::uint32_t, 0x500> bits{};
    std::array<std::uint32_t, 0x100> extended{};
    // The Latin languages that write each ASCII letter, 'a' to 'z'.
    std::array<std::uint32_t, 26> ascii{};
};

const LetterLanguages& letter_languages() {
    static const LetterLanguages table = [] {
        LetterLanguages t;
        unsigned bit = 0;
        const auto add = [&](std::span<const std::string_view> alphabets) {
            for (std::string_view alphabet : alphabets) {
                for (std::size_t pos = 0; pos < alphabet.size();) {
                    const char32_t c = next_code_point(alphabet, pos);
                    if (c < t.bits.size()) t.bits[c] |= 1u << bit;
                    if (c >= kExtendedFirst && c - kExtendedFirst < t.extended.size())
                        t.extended[c - kExtendedFirst] |= 1u << bit;
                }
                ++bit;
            }
        };
        add(kWestern);
        static_assert(kUnwrittenAscii.size() ==
                      kWestern.size() + kCentralEuropean.size() + kTurkish.size() + kOtherLatin.size());
        t.ascii.fill(~0u);
        for (std::size_t a = 0; a < kUnwrittenAscii.size(); ++a) {
            for (char c : kUnwrittenAscii[a]) t.ascii[static_cast<std::size_t>(c - 'a')] &= ~(1u << a);
        }
        add(kCentralEuropean);
        add(kTurkish);
        add(kOtherLatin);
        static_assert(kWestern.size() + kCentralEuropean.size() + kTurkish.size() + kOtherLatin.size() <= 32);
        bit = 0;  // Cyrillic letters never meet Latin ones in a word that scores
        add(kCyrillic);
        return t;
    }();
    return table;
}

std::uint32_t languages_of(char32_t lower) noexcept {
    if (lower >= 'a' && lower <= 'z') return letter_languages().ascii[lower - 'a'];
    if (lower < 0x80) return ~0u;
    if (lower < 0x500) return letter_languages().bits[lower];
    if (lower >= kExtendedFirst && lower - kExtendedFirst < 0x100) return letter_languages().extended[lower - kExtendedFirst];
    return 0u;
}

bool is_cyrillic_vowel(char32_t lower) noexcept {
    constexpr std::u32string_view kVowels = U"аеёиоуыэюяіїєѐѝәөүұӑӗӳӣӯ";
    return kVowels.find(lower) != std::u32string_view::npos;
}

bool is_cyrillic_sign(char32_t lower) noexcept { return lower == U'ь' || lower == U'ъ' || lower == U'ы'; }

// Signs that names carry between words beyond the Latin punctuation: the
// euro, single quotes and guillemets, CJK punctuation and full-width forms.
bool is_name_punctuation(char32_t c) noexcept {
    if (is_punctuation(c)) return true;
    if (std::find(kScriptPunctuation.begin(), kScriptPunctuation.end(), c) != kScriptPunctuation.end()) return true;
    return c == 0x20AC || c == 0x201A || c == 0x2039 || c == 0x203A || (c >= 0x3000 && c <= 0x303F) ||
           (c >= 0xFF01 && c <= 0xFF0F) || (c >= 0xFF1A && c <= 0xFF20) || (c >= 0xFF3B && c <= 0xFF40) ||
           (c >= 0xFF5B && c <= 0xFF65) || c == 0x30FB;
}


struct WeightedChar {
    char32_t c;
    int bytes;  // of the stored name this character stands for
};

// Spellings no word of these languages has, but text of another script
// read in a Cyrillic code page does: a word that begins with a soft or hard
// sign or yery, two of them in a row, a soft or hard sign after a vowel, a
// hard sign at the end. (Bulgarian writes its hard sign as a vowel, and
// "ъгъл", angle, and its kin begin with it.)
bool cyrillic_spelling_reads(std::span<const WeightedChar> word) {
    const auto lower_at = [&](std::size_t i) {
        return i < word.size() ? static_cast<char32_t>(u_tolower(static_cast<UChar32>(word[i].c))) : char32_t{0};
    };
    char32_t previous = 0;
    for (std::size_t i = 0; i < word.size(); ++i) {
        const char32_t c = lower_at(i);
        const bool sign = is_cyrillic_sign(c);
        const bool bulgarian_start = i == 0 && c == U'ъ' && lower_at(1) == U'г';
        if (sign && !bulgarian_start && (i == 0 || is_cyrillic_sign(previous))) return false;
        if ((c == U'ь' || c == U'ъ') && is_cyrillic_vowel(previous)) return false;
        if (c == U'ъ' && i + 1 == word.size()) return false;
        previous = c;
    }
    return true;
}

bool is_greek_vowel(char32_t lower) noexcept {
    constexpr std::u32string_view kVowels = U"αεηιουωάέήίόύώϊϋΐΰ";
    return kVowels.find(lower) != std::u32string_view::npos;
}

// +1 for each pair of neighbouring letters of which one is a vowel, -1 for
// two vowels or two consonants, over words of three letters or more. With
// `bulgarian_hard_sign`, ъ before a consonant or at the end is the vowel
// Bulgarian writes with it ("Сърце", "ъгъл"), in a word with no letter
// Bulgarian lacks; before a vowel it is the Russian sign ("подъезд").
int vowel_alternation(std::span<const WeightedChar> word, bool (*is_vowel)(char32_t) noexcept,
                      bool bulgarian_hard_sign = false) {
    if (word.size() < 3) return 0;
    const auto lower = [&](std::size_t i) { return static_cast<char32_t>(u_tolower(static_cast<UChar32>(word[i].c))); };
    int bulgarian = -1;  // whether the word may be Bulgarian: looked at on its first ъ
    const auto vowel_at = [&](std::size_t i, char32_t c) {
        if (bulgarian_hard_sign && c == U'ъ') {
            if (bulgarian < 0) {
                constexpr std::u32string_view kNotBulgarian = U"ыэёіїєґў";
                bulgarian = 1;
                for (std::size_t k = 0; k < word.size() && bulgarian == 1; ++k)
                    bulgarian = kNotBulgarian.find(lower(k)) == std::u32string_view::npos ? 1 : 0;
            }
            if (bulgarian == 1) return i + 1 == word.size() || !is_vowel(lower(i + 1));
        }
        return is_vowel(c);
    };
    bool previous = vowel_at(0, lower(0));
    int sum = 0;
    for (std::size_t i = 1; i < word.size(); ++i) {
        const bool current = vowel_at(i, lower(i));
        sum += previous != current ? 1 : -1;
        previous = current;
    }
    return sum;
}

// Hebrew writes five letters in a final form at the end of a word and only
// there; text of another script read in a Hebrew code page does not.
bool hebrew_spelling_reads(std::span<const WeightedChar> word) {
    constexpr std::u32string_view kFinal = U"ךםןףץ";
    constexpr std::u32string_view kMedial = U"כמנפצ";
    for (std::size_t i = 0; i < word.size(); ++i) {
        const bool last = i + 1 == word.size();
        if (!last && kFinal.find(word[i].c) != std::u32string_view::npos) return false;
        if (last && word.size() > 1 && kMedial.find(word[i].c) != std::u32string_view::npos) return false;
    }
    return true;
}

// Real words are written in lower case, in capitals or capitalised; in
// Latin names capitals may also run into a lower-case word ("PDFs"). None has
// a capital after a lower-case letter, which is what a code page that swaps
// the cases (KOI8-R against windows-1251) makes of them.
bool case_reads(std::span<const WeightedChar> word, bool latin) {
    bool lower_seen = false;
    int upper_run = 0;  // capitals before the first lower-case letter
    char32_t last_upper = 0;
    bool ascii_upper = false;
    for (const WeightedChar& w : word) {
        const auto c = static_cast<UChar32>(w.c);
        if (u_islower(c)) {
            // Latin capitals before lower case: "PDFs", "ÄÖÜäöü", but not
            // two capitals the second beyond ASCII, nor an ASCII capital
            // and then one beyond ASCII ("FĂte" and "ĎČí" are bytes of
            // another page).
            const bool odd_capitals = last_upper >= 0x80 && (upper_run == 2 || ascii_upper);
            if (!lower_seen && upper_run > 1 && (!latin || odd_capitals)) return false;
            lower_seen = true;
        } else if (u_isupper(c)) {
            if (lower_seen) return false;
            ++upper_run;
            last_upper = w.c;
            ascii_upper = ascii_upper || w.c < 0x80;
        }
    }
    return true;
}

// An upper-case letter, then only lower-case ones, three letters or more.
bool capitalised(std::span<const WeightedChar> word) {
    if (word.size() < 3 || !u_isupper(static_cast<UChar32>(word.front().c))) return false;
    return std::all_of(word.begin() + 1, word.end(), [](const WeightedChar& w) { return u_islower(static_cast<UChar32>(w.c)) != 0; });
}

// `utf8`: the word is the name read as UTF-8. Its letters are the ones the
// writer typed, so neither the case (no code page swapped it) nor a letter
// outside the alphabets listed here (a real letter of some language) tells
// against it; a clash of scripts still does.
constexpr unsigned kFirstOtherLatinBit = kWestern.size() + kCentralEuropean.size() + kTurkish.size();
constexpr std::uint32_t kLithuanianBit = 1u << kFirstOtherLatinBit;
constexpr std::uint32_t kLatvianBit = 1u << (kFirstOtherLatinBit + 1);
constexpr std::uint32_t kEstonianBit = 1u << (kFirstOtherLatinBit + 2);
constexpr std::uint32_t kVietnameseBit = 1u << (kFirstOtherLatinBit + 3);
constexpr std::uint32_t kTurkishBit = 1u << (kWestern.size() + kCentralEuropean.size());
constexpr std::uint32_t kWesternBits = (1u << kWestern.size()) - 1;
constexpr std::uint32_t kCzechBit = 1u << (kWestern.size() + 1);
constexpr std::uint32_t kSlovakBit = 1u << (kWestern.size() + 2);
constexpr std::uint32_t kHungarianBit = 1u << (kWestern.size() + 3);
constexpr std::uint32_t kIcelandicBit = 1u << 9;
constexpr std::uint32_t kCentralEuropeanBits = ((1u << kCentralEuropean.size()) - 1) << kWestern.size();

// The lower-case letter without its marks ('ã' gives 'a').
char32_t base_letter(char32_t c) noexcept {
    const auto lower = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
    if (lower < 0x80) return lower;
    UChar decomposed[4];
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* nfd = unorm2_getNFDInstance(&status);
    const int32_t n =
        U_SUCCESS(status) ? unorm2_getDecomposition(nfd, static_cast<UChar32>(lower), decomposed, 4, &status) : 0;
    return n > 0 && U_SUCCESS(status) ? static_cast<char32_t>(decomposed[0]) : lower;
}

// A vowel of the Latin languages, dotless ı of Turkish too ("fotoğrafçılığı").
bool is_latin_vowel(char32_t c) noexcept {
    return std::u32string_view(U"aeiouyı").find(base_letter(c)) != std::u32string_view::npos;
}

bool is_turkish_vowel(char32_t lower) noexcept {
    return std::u32string_view(U"aeıioöuüâîû").find(lower) != std::u32string_view::npos;
}

// The letter at `k` (ç, ë or ï) where the Western languages write it.
bool western_spelling(std::span<const WeightedChar> word, std::size_t k) {
    const auto lower = static_cast<char32_t>(u_tolower(static_cast<UChar32>(word[k].c)));
    if (lower == U'ç') return k + 1 == word.size() || base_letter(word[k + 1].c) == U'a' ||
                             base_letter(word[k + 1].c) == U'o' || base_letter(word[k + 1].c) == U'u';
    return k > 0 && is_latin_vowel(word[k - 1].c);
}

int score_word(std::span<const WeightedChar> word, ReadingScore& reading, bool utf8, std::uint32_t own) {
    UScriptCode script = USCRIPT_INVALID_CODE;
    bool clash = false;
    bool ascii = false;
    int weight = 0;
    int letters = 0;
    int marks = 0;          // combining marks but the Latin accents
    bool modifier = false;  // a modifier letter or sign of no script ("Gr˚e")
    for (const WeightedChar& w : word) {
        if (w.c < 0x80) {
            ascii = true;
            ++letters;
            continue;
        }
        weight += w.bytes;
        const auto type = u_charType(static_cast<UChar32>(w.c));
        const bool mark = type == U_NON_SPACING_MARK || type == U_COMBINING_SPACING_MARK;
        if (mark && !(w.c >= 0x0300 && w.c <= 0x036F)) ++marks;
        if (!mark) ++letters;
        const UScriptCode s = script_of(w.c);
        if (s == USCRIPT_COMMON && !mark && !utf8) modifier = true;
        if (s == USCRIPT_COMMON || s == USCRIPT_INHERITED) continue;
        if (script == USCRIPT_INVALID_CODE) {
            script = s;
        } else if (!scripts_go_together(script, s)) {
            clash = true;
        } else if (script == USCRIPT_HAN) {
            script = s;
        }
    }
    if (weight == 0) return 0;
    if (clash) return -3 * weight;
    // A reading made of marks rather than letters is no word: Arabic
    // harakat or Hebrew points stacked on two or three letters, or on ASCII
    // letters ("Seٌal"), are what a wrong single-byte page gives; so are
    // modifier letters and signs inside a word. Thai writes its vowels as
    // marks.
    const bool marks_own = script == USCRIPT_ARABIC || script == USCRIPT_HEBREW || script == USCRIPT_THAI;
    if (!utf8 && (modifier || (marks > 0 && (!marks_own || (script != USCRIPT_THAI && 2 * marks >= letters)))))
        return -2 * weight;
    // A vowel sign or accent needs a letter before it.
    const auto first = u_charType(static_cast<UChar32>(word.front().c));
    if (first == U_NON_SPACING_MARK || first == U_COMBINING_SPACING_MARK) return -2 * weight;
    // An accent or tone mark written apart (windows-1258) sits on a vowel:
    // "Venerd́" is Italian "Venerdì" in the wrong page.
    if (!utf8 && (script == USCRIPT_LATIN || script == USCRIPT_INVALID_CODE)) {
        for (std::size_t k = 1; k < word.size(); ++k) {
            if (word[k].c >= 0x0300 && word[k].c <= 0x036F && !is_latin_vowel(word[k - 1].c)) return -2 * weight;
        }
    }
    switch (script) {
        case USCRIPT_LATIN:
        case USCRIPT_CYRILLIC: {
            if (script == USCRIPT_CYRILLIC && ascii) return -2 * weight;
            std::uint32_t languages = ~0u;
            for (std::size_t k = 0; k < word.size(); ++k) {
                const WeightedChar& w = word[k];
                const bool ascii_letter = w.c < 0x80 && script == USCRIPT_LATIN && is_ascii_letter(w.c);
                if (!ascii_letter && (w.c < 0x80 || script_of(w.c) != script)) continue;
                const auto lower = static_cast<char32_t>(u_tolower(static_cast<UChar32>(w.c)));
                languages &= languages_of(lower);
                // Lithuanian doubles no letter ("Opportunitą" is Italian
                // à, "Žakkir" Icelandic þ).
                // Nor do the Central European languages and Turkish double a
                // letter with a mark ("Rášši" is Sami "Ráđđi"), but for the
                // "-ččin" of Czech and Slovak possessives of words in -čka
                // ("babiččin"; Sami "Ráđđi" is "Ráčči" in ISO-8859-16).
                if (k > 0 && lower == static_cast<char32_t>(u_tolower(static_cast<UChar32>(word[k - 1].c)))) {
                    const bool possessive = lower == U'č' && k + 2 < word.size() &&
                                            u_tolower(static_cast<UChar32>(word[k + 1].c)) == 'i' &&
                                            u_tolower(static_cast<UChar32>(word[k + 2].c)) == 'n';
                    const std::uint32_t doubling = kCentralEuropeanBits & ~(possessive ? kCzechBit | kSlovakBit : 0u);
                    languages &= ~(kLithuanianBit | (ascii_letter ? 0u : doubling | kTurkishBit));
                }
                // Nor does Turkish write a vowel after i, ı, u or ü but the
                // same one (a y comes between: "radyo"): "Situaşie" is
                // Romanian "Situaţie".
                if (k > 0 && is_turkish_vowel(lower)) {
                    const auto before = static_cast<char32_t>(u_tolower(static_cast<UChar32>(word[k - 1].c)));
                    if (before != lower && std::u32string_view(U"iıuü").find(before) != std::u32string_view::npos)
                        languages &= ~kTurkishBit;
                }
                if (ascii_letter) continue;
                // Vietnamese writes đ only at the start of a syllable; inside
                // a word it is Croatian (or Icelandic eth in another page).
                if (lower == U'đ' && k > 0) languages &= ~kVietnameseBit;
                // Turkish writes ğ only after a vowel ("Ğakovo" is Croatian
                // Đ, "Gğyl" Welsh ŵ).
                if (lower == U'ğ' && (k == 0 || !is_latin_vowel(word[k - 1].c))) languages &= ~kTurkishBit;
                // Icelandic begins no word with ð, and writes it after a
                // vowel or r ("Ðyl" and "Tðr" are Welsh ŵ).
                if (lower == U'ð' && (k == 0 || !(is_latin_vowel(word[k - 1].c) || base_letter(word[k - 1].c) == 'r' ||
                                                  base_letter(word[k - 1].c) == U'æ')))
                    languages &= ~kIcelandicBit;
                // In the Western languages ç comes before a, o or u (or ends
                // a word), and ë and ï follow a vowel ("Noël", "naïve"):
                // "Vçstule" and "Mënesio" are Latvian ē and Lithuanian ė.
                if (!utf8 && (lower == U'ç' || lower == U'ë' || lower == U'ï') && !western_spelling(word, k))
                    languages &= ~kWesternBits;
                // Hungarian writes a long ö or ü as ő or ű, never doubled:
                // "Töö" is Estonian õ's page, not windows-1250.
                if ((lower == U'ö' || lower == U'ü') && k + 1 < word.size() &&
                    static_cast<char32_t>(u_tolower(static_cast<UChar32>(word[k + 1].c))) == lower)
                    languages &= ~kHungarianBit;
                // Lithuanian and Latvian end no longer word in ž (but "už"),
                // Estonian only loans in "-aaž".
                if (lower == U'ž' && k + 1 == word.size() && k >= 2) {
                    const bool loan = word[k - 1].c == 'a' && word[k - 2].c == 'a';
                    languages &= ~(kLithuanianBit | kLatvianBit | (loan ? 0u : kEstonianBit));
                }
            }
            // One letter with a mark alone in UTF-8 ("ž.pdf") is weak
            // evidence: the two bytes of a double-byte character ("탑" in
            // CP949) or of two letters of a single-byte page often are one,
            // and a reading of that page as a word is better.
            if (utf8 && word.size() == 1) return 1;
            if (utf8 && languages == 0) return weight;
            // A Latin word in none of the languages the page was made for
            // is not what the page wrote ("èyòê", Welsh, in IBM437).
            if (script == USCRIPT_LATIN && !utf8 && (languages & own) == 0) return -2 * weight;
            if (languages == 0 || (!utf8 && !case_reads(word, script == USCRIPT_LATIN))) return -2 * weight;
            // Spelling tells code pages apart; what a writer typed in UTF-8
            // ("Ъгъл", Bulgarian, begins with the hard sign) keeps its letters.
            if (!utf8 && script == USCRIPT_CYRILLIC && !cyrillic_spelling_reads(word)) return -2 * weight;
            int score = 2 * weight;
            // Letters of few names: thorn and eth are Icelandic only (a word
            // that needs them is likelier Turkish ş and ğ in the code page
            // beside), and the letters of Welsh stand where Icelandic and
            // French have theirs.
            constexpr std::u32string_view kRare = U"þðŵŷẁẃẅỳ";
            for (const WeightedChar& w : word) {
                const auto lower = static_cast<char32_t>(u_tolower(static_cast<UChar32>(w.c)));
                if (!utf8 && kRare.find(lower) != std::u32string_view::npos) score -= w.bytes;
            }
            if (script == USCRIPT_CYRILLIC) reading.alternation += vowel_alternation(word, is_cyrillic_vowel, true);
            // A capitalised word ("Київ") is what a caseless reading of the
            // same bytes ("疏库") cannot show.
            if (!utf8 && script == USCRIPT_CYRILLIC && capitalised(word)) ++reading.capitalised;
            if (script == USCRIPT_LATIN) reading.languages &= languages;
            return score;
        }
        case USCRIPT_GREEK: {
            if (utf8) return 2 * weight;  // what was typed: words run together keep their accents
            if (ascii || !case_reads(word, false)) return -2 * weight;
            reading.alternation += vowel_alternation(word, is_greek_vowel);
            if (!utf8 && capitalised(word)) ++reading.capitalised;
            int accents = 0;
            for (std::size_t i = 0; i < word.size(); ++i) {
                if (has_tonos(word[i].c)) ++accents;
                // ΐ or ΰ after anything but a vowel is no Greek word: "Ολΰν"
                // is Russian "План" in the wrong page.
                if (is_dialytika_tonos(word[i].c) && (i == 0 || !parts_vowels(word[i - 1].c))) return -2 * weight;
                if (word[i].c == 0x03C2 && i + 1 < word.size()) return -2 * weight;  // final sigma inside a word
            }
            return accents > 1 ? -2 * weight : 2 * weight;
        }
        case USCRIPT_HEBREW:
            if (utf8) return 2 * weight;
            if (ascii || !hebrew_spelling_reads(word)) return -2 * weight;
            reading.spelled += weight;
            return 2 * weight - 4 * marks;  // points, as harakat
        case USCRIPT_ARABIC:
            // Names seldom carry harakat: each costs what a letter earns.
            if (ascii) return -2 * weight;
            if (utf8) return 2 * weight;
            // A word with the article ("الاجتماع") or ending in the tied
            // t ("صورة"), as Arabic writes them: what an East Asian reading
            // of the same bytes cannot show, like Cyrillic capitals. It is
            // worth two points: the article's bytes are a frequent hanzi
            // ("轻"), so a Chinese reading of such a word earns a point
            // beyond the Arabic one ("轻翘抒勤").
            if (marks == 0 && word.size() >= 3 &&
                ((word[0].c == 0x0627 && word[1].c == 0x0644) || word.back().c == 0x0629))
                reading.capitalised += 2;
            return 2 * weight - 4 * marks;
        case USCRIPT_THAI:
            if (ascii) return -2 * weight;
            // A mark never follows a leading vowel (เ แ โ ใ ไ), which a
            // wrong page's bytes give.
            for (std::size_t k = 1; !utf8 && k < word.size(); ++k) {
                const char32_t prev = word[k - 1].c;
                const auto type = u_charType(static_cast<UChar32>(word[k].c));
                if (prev >= 0x0E40 && prev <= 0x0E44 && type == U_NON_SPACING_MARK) return -2 * weight;
            }
            return 2 * weight;
        case USCRIPT_HAN:
        case USCRIPT_HIRAGANA:
        case USCRIPT_KATAKANA:
        case USCRIPT_HANGUL: {
            // Ideographs beyond the common ones in UTF-8 (extension A, and
            // the supplementary planes: "𫪠" is IBM866 "Ёлка") are what
            // legacy bytes give by chance far more often than what names
            // hold: a point a character.
            if (!utf8) return 2 * weight;
            int points = 0;
            for (const WeightedChar& w : word) {
                if (w.c < 0x80) continue;
                const bool rare = w.c >= 0x10000 || (w.c >= 0x3400 && w.c <= 0x4DBF);
                points += rare ? 1 : 2 * w.bytes;
            }
            return points;
        }
        case USCRIPT_INVALID_CODE:
            return 2 * weight;  // combining marks on ASCII letters: decomposed accents
        default:
            return weight;  // a script with no tables here
    }
}

// A word of a cased script right before an extension in ASCII capitals
// ("ДОГОВОР.DOC", as DOS wrote names): the bytes of its letters beyond
// ASCII, negative when they are all in lower case (a code page that swaps
// the cases), positive when all are capitals; nothing for a caseless script
// or another extension.
int extension_case_bytes(std::span<const WeightedChar> word, std::span<const WeightedChar> after) {
    if (after.size() < 3 || after[0].c != '.') return 0;
    std::size_t letters = 0;
    for (std::size_t k = 1; k < after.size() && is_ascii_letter(after[k].c); ++k) {
        if (!(after[k].c >= 'A' && after[k].c <= 'Z')) return 0;
        ++letters;
    }
    if (letters < 2) return 0;
    int weight = 0;
    bool lower = true;
    bool upper = true;
    for (const WeightedChar& w : word) {
        if (w.c < 0x80) continue;
        weight += w.bytes;
        lower = lower && u_islower(static_cast<UChar32>(w.c));
        upper = upper && u_isupper(static_cast<UChar32>(w.c));
    }
    if (weight < 2) return 0;
    return lower ? -weight : upper ? weight : 0;
}

// What emoji sequences join to their symbol: variation selectors, the
// zero-width joiner, the skin-tone modifiers, tag characters.
bool is_emoji_part(char32_t c) noexcept {
    return (c >= 0xFE00 && c <= 0xFE0F) || c == 0x200D || (c >= 0x1F3FB && c <= 0x1F3FF) ||
           (c >= 0xE0020 && c <= 0xE007F) || c == 0x20E3;
}

}  // namespace

std::uint32_t own_languages(const NameEncoding& encoding) noexcept {
    constexpr std::uint32_t kNordicBits = 0b111u << 7;  // Swedish, Danish, Icelandic
    constexpr std::uint32_t kCentralBits = ((1u << kCentralEuropean.size()) - 1) << kWestern.size();
    constexpr std::uint32_t kBalticBits = kLithuanianBit | kLatvianBit | kEstonianBit;
    constexpr std::uint32_t kMalteseEsperanto = 0b11u << (kFirstOtherLatinBit + 4);
    constexpr std::uint32_t kCelticBit = 1u << (kFirstOtherLatinBit + 6);
    constexpr std::uint32_t kSamiBit = 1u << (kFirstOtherLatinBit + 7);
    constexpr std::uint32_t kAlbanianBit = 1u << (kFirstOtherLatinBit + 8);
    const std::string_view name = encoding.name();
    // The Arabic Windows page carries the French letters beside its own.
    if (name == "windows-1256") return kWesternBits;
    if (name == "IBM437" || name == "windows-1252" || name == "macintosh") return kWesternBits | kAlbanianBit;
    // The euro page added the letters of Finnish and Estonian loans: š, ž.
    if (name == "ISO-8859-15") return kWesternBits | kEstonianBit | kAlbanianBit;
    if (name == "windows-1250" || name == "ISO-8859-2" || name == "IBM852") return kCentralBits | kAlbanianBit;
    if (name == "ISO-8859-16") return kCentralBits | kWesternBits | kAlbanianBit;
    if (name == "windows-1254") return kTurkishBit;
    if (name == "windows-1257" || name == "ISO-8859-13") return kBalticBits;
    if (name == "ISO-8859-4") return kBalticBits | kSamiBit;
    if (name == "ISO-8859-10") return kBalticBits | kSamiBit | kNordicBits;
    if (name == "windows-1258") return kVietnameseBit;
    if (name == "ISO-8859-3") return kMalteseEsperanto | kTurkishBit;
    if (name == "ISO-8859-14") return kCelticBit | kWesternBits;
    return ~0u;
}

namespace {

// Whether the text holds a letter of the basic Cyrillic alphabet (А to я).
bool has_basic_cyrillic(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = next_code_point(text, pos);
        if (c >= 0x0410 && c <= 0x044F) return true;
    }
    return false;
}

}  // namespace

bool letters_of_languages(std::string_view text) {
    bool letter = false;
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = next_code_point(text, pos);
        if (c < 0x80 || !u_isalpha(static_cast<UChar32>(c))) continue;
        const auto lower = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
        const UScriptCode script = script_of(c);
        bool known = false;
        switch (script) {
            case USCRIPT_LATIN:
                // The vowels with a macron of romanised Japanese and of
                // Maori ("Ōsaka", "Tōkyō") too.
                known = languages_of(lower) != 0 || lower == U'ā' || lower == U'ē' || lower == U'ī' ||
                        lower == U'ō' || lower == U'ū';
                break;
            case USCRIPT_CYRILLIC:
                // The letters beyond the alphabets of the Cyrillic code
                // pages (Kazakh "ң", Mongolian "ү") only in text that has
                // those pages' letters too: "үү" alone is what gb18030's
                // "爷爷" gives.
                known = languages_of(lower) != 0 && (lower < 0x0460 || has_basic_cyrillic(text));
                break;
            case USCRIPT_GREEK:  // the monotonic alphabet
                known = lower >= 0x03AC && lower <= 0x03CE;
                break;
            case USCRIPT_HEBREW:
                known = c >= 0x05D0 && c <= 0x05EA;
                break;
            case USCRIPT_ARABIC:
                known = (c >= 0x0620 && c <= 0x064A) || (c >= 0x066E && c <= 0x06D3);
                break;
            case USCRIPT_THAI:
                known = c >= 0x0E01 && c <= 0x0E4E;
                break;
            case USCRIPT_HANGUL:
                known = c >= 0xAC00 && c <= 0xD7A3;
                break;
            case USCRIPT_HIRAGANA:
            case USCRIPT_KATAKANA:
                known = c >= 0x3040 && c <= 0x30FF;
                break;
            case USCRIPT_HAN:
                known = is_common_ideograph(c);
                break;
            default:
                break;
        }
        if (!known) return false;
        letter = true;
    }
    return letter;
}

namespace {

// The ideographs of the main sets of the national double-byte standards
// (GB 2312, JIS X 0208, the frequent hanzi of Big5, the hanja of KS X 1001),
// a bit for each code point of U+4E00..U+9FFF.
constexpr std::uint64_t kCommonIdeographs[] = {
#include "names/common_ideographs.inc"
};
static_assert(std::size(kCommonIdeographs) == (0x9FFF - 0x4E00 + 1 + 63) / 64);

}  // namespace

bool is_common_ideograph(char32_t c) {
    if (c < 0x4E00 || c > 0x9FFF) return false;
    const char32_t bit = c - 0x4E00;
    return (kCommonIdeographs[bit / 64] >> (bit % 64) & 1u) != 0;
}

bool is_seldom_sign(char32_t c) {
    if (c < 0x2B00 || (c >= 0x3000 && c <= 0x303F) || (c >= 0xFF00 && c <= 0xFFEF)) return false;
    const auto type = u_charType(static_cast<UChar32>(c));
    const bool sign = type == U_MATH_SYMBOL || type == U_CURRENCY_SYMBOL || type == U_OTHER_SYMBOL ||
                      type == U_MODIFIER_SYMBOL;
    return sign && !u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI);
}

bool is_bad_character(char32_t c) noexcept {
    if (c == 0xFFFD) return true;
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_CONTROL_CHAR || type == U_UNASSIGNED || type == U_PRIVATE_USE_CHAR || type == U_SURROGATE ||
           u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_NONCHARACTER_CODE_POINT);
}

ReadingScore score_text_reading(std::string_view text, bool utf8_source, std::uint32_t own) {
    thread_local std::vector<WeightedChar> chars;
    chars.clear();
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        const char32_t c = next_code_point(text, pos);
        chars.push_back({c, utf8_source ? static_cast<int>(pos - start) : 1});
    }
    ReadingScore r;
    const std::size_t n = chars.size();
    for (std::size_t i = 0; i < n;) {
        const char32_t c = chars[i].c;
        const int w = chars[i].bytes;
        if (utf8_source && is_emoji_part(c)) {
            ++i;
            continue;
        }
        // In a legacy reading a spacing accent belongs to the word it
        // touches, which it makes no word.
        const auto in_word = [&](char32_t x) { return is_word_char(x) || (!utf8_source && is_spacing_accent(x)); };
        if (in_word(c)) {
            std::size_t end = i;
            while (end < n && in_word(chars[end].c) && !(utf8_source && is_emoji_part(chars[end].c))) ++end;
            const std::span<const WeightedChar> word = std::span<const WeightedChar>(chars).subspan(i, end - i);
            int points = score_word(word, r, utf8_source, own);
            if (!utf8_source && points > 0) {
                const int case_bytes = extension_case_bytes(word, std::span(chars).subspan(end));
                if (case_bytes < 0) points += case_bytes;
                else r.case_agrees += case_bytes;
            }
            r.score += points;
            if (points > 0) {
                r.letters += points;
                for (const WeightedChar& w : word) r.letter_bytes += w.c >= 0x80 ? w.bytes : 0;
            }
            i = end;
            continue;
        }
        if (c >= 0x80 && utf8_source && !is_bad_character(c)) {
            // Emoji, signs and punctuation that UTF-8 gives are what the
            // writer typed: a sound reading. Emoji and pictographs, which no
            // legacy byte string spells by chance, earn what letters do.
            if (c >= 0x2190 && u_charType(static_cast<UChar32>(c)) == U_OTHER_SYMBOL) r.score += 2 * w;
            // So do the signs names are written with ("invoice «", "Copy ©",
            // "50 °C"), which a double-byte page reads as one ideograph.
            else if (is_name_punctuation(c) || c == 0x00A3 || c == 0x00A7 || c == 0x00B1) r.score += 2 * w;
            ++i;
            continue;
        }
        if (c >= 0x80) {
            const bool inside = i > 0 && i + 1 < n && is_word_char(chars[i - 1].c) && is_word_char(chars[i + 1].c);
            if (is_bad_character(c)) {
                r.nonsense = true;
                r.score -= 8 * w;
            } else if (is_name_punctuation(c)) {
                if (inside && c != 0x2019 && c != 0x00B7 && c != 0x2013 && c != 0x2014) r.score -= 4 * w;
                // The euro sign apart from letters ("100 €.pdf") is what
                // invoices are named with: it earns what a letter does, which
                // tells ISO-8859-15 from the pages with a letter or ¤ there.
                const bool by_letter = (i > 0 && is_word_char(chars[i - 1].c)) || (i + 1 < n && is_word_char(chars[i + 1].c));
                if (c == 0x20AC && !by_letter) r.score += 2 * w;
            } else if (u_charType(static_cast<UChar32>(c)) != U_DECIMAL_DIGIT_NUMBER) {
                r.score -= (inside ? 4 : 3) * w;  // a sign, a piece of a box
            }
        }
        ++i;
    }
    return r;
}

}  // namespace names_detail

}  // namespace varmo
