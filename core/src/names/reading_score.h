// reading_score.h - how well a name reads in a code page (private).
//
// Every code page varmo reads decodes almost any byte string to something;
// only the right one gives words of one language. A reading earns points
// for letters that sit in words of one alphabet (or, in the East Asian code
// pages, for the common characters of the language) and loses them for what
// a reading in the wrong code page gives: undecodable bytes, control
// characters, signs inside words, letters no one language writes together,
// words in broken case. Points are per byte of the stored name, so readings
// in single-byte and multi-byte code pages compare.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "names/codepage.h"

namespace varmo::names_detail {

struct ReadingScore {
    int score = 0;
    // Some character no program writes into a name: U+FFFD, a control, a
    // private-use or unassigned code point.
    bool nonsense = false;
    // How often the words alternate vowels and consonants (Cyrillic and
    // Greek): what tells apart code pages of one script that swap letters
    // and cases (KOI8-R, windows-1251, ISO-8859-5) when the letters score
    // alike. Not comparable across scripts.
    int alternation = 0;
    // Points earned by letters (or, in the East Asian code pages, by
    // characters): a reading made only of signs and format characters has
    // none, and never beats one made of letters.
    int letters = 0;
    // Bytes beyond ASCII read as letters of words that earned points: what
    // a page reads as letters where another reads signs.
    int letter_bytes = 0;
    // Cyrillic and Greek words of three letters or more written capitalised
    // ("Київ"), a point each, and Arabic words with the article or the tied
    // t, two points each: weighed only against East Asian readings, which
    // earn a point for each frequent character.
    int capitalised = 0;
    // The Latin languages (bits of the alphabet tables) every Latin word of
    // the reading can be written in: none when the words need letters of
    // two languages no one writes together, as a wrong code page of a
    // neighbouring region gives ("Ĺrsregnskab" beside "MŘDE").
    std::uint32_t languages = ~0u;
    // Bytes of cased letters (Latin, Cyrillic, Greek) in words all in
    // capitals before an extension in ASCII capitals ("ДОГОВОР.DOC"): the
    // case agrees with what DOS wrote, which a caseless script cannot show.
    int case_agrees = 0;
    // Bytes of words of a caseless script that passed its own spelling
    // test (Hebrew final letters only at the end of a word): evidence as
    // good as capitals that agree.
    int spelled = 0;
};

// The Latin languages (bits of `ReadingScore::languages`) a Latin code page
// was made for; every bit for the others.
std::uint32_t own_languages(const NameEncoding& encoding) noexcept;

// True when UTF-8 text has some letter beyond ASCII and every one of them
// is a letter some language writes its words with: of the Latin and
// Cyrillic alphabets of the tables here, monotonic Greek, Hebrew, Arabic,
// Thai, Hangul syllables, kana and the common ideographs. What legacy bytes
// valid as UTF-8 by chance give ("ǥ", "ͼ", "Ŀ") is none.
bool letters_of_languages(std::string_view text);

// Whether a word of the text holds letters of two scripts that no language
// writes together (ASCII letters count as Latin; kanji with kana and hanja
// with Hangul do go together), as a single-byte page gives for a name of
// another script's page ("fьr Дrzte", "Pшihlбљka").
bool mixes_scripts_in_a_word(std::string_view text);

// Valid UTF-8 whose characters beyond ASCII are all punctuation or symbols
// names carry ("÷", "©", "«", "–"), not the accents written apart.
bool signs_beyond_ascii(std::string_view text);

// U+FFFD, a control, a private-use, unassigned or non-character code point.
bool is_bad_character(char32_t c) noexcept;

// An ideograph of the main set of a national double-byte standard (GB 2312,
// JIS X 0208, Big5's frequent hanzi, KS X 1001's hanja): what names are
// written with, where the rest are seldom.
bool is_common_ideograph(char32_t c);  // common_ideographs.inc, by scripts/make_common_ideographs

// A sign of a block names seldom hold (beyond the common punctuation,
// arrows, mathematical and technical signs, dingbats and CJK signs), and no
// emoji ("⮪").
bool is_seldom_sign(char32_t c);

// The reading of text decoded from a name. `utf8_source`: the text is the
// name read as UTF-8, so each character stands for its UTF-8 length in
// bytes; otherwise for one byte (a single-byte code page).
// `own`: the Latin languages of the page the text was read in (own_languages):
// a Latin word in none of them reads as no word.
ReadingScore score_text_reading(std::string_view text, bool utf8_source, std::uint32_t own = ~0u);

// The reading of name bytes in one encoding (any of them, UTF-8 included).
ReadingScore score_reading(std::string_view bytes, const NameEncoding& encoding);

// The reading of name bytes in an East Asian double-byte code page by the
// frequency classes of its characters (EUC-KR, Shift_JIS, gb18030, GBK,
// Big5, EUC-JP); nothing for any other encoding.
std::optional<int> score_cjk_bytes(std::string_view bytes, std::string_view encoding_name);

// Whether one character of the bytes, read in that East Asian double-byte
// code page, is one of the frequent characters of its language (a common
// Hangul syllable in EUC-KR).
bool has_frequent_cjk_character(std::string_view bytes, std::string_view encoding_name);

// Whether the one ideograph (UTF-8) is of the first frequency class of
// GB 2312, JIS X 0208 or Big5: one a name may be alone, where the main sets
// (is_common_ideograph) hold many that legacy bytes give by chance ("砩").
bool is_first_level_ideograph(std::string_view character);

// Whether the bytes score at least `wanted` in some East Asian double-byte
// code page: the scoring of score_cjk_bytes, left as soon as the bytes
// still to come cannot make up the points missing.
bool some_cjk_page_scores_at_least(std::string_view bytes, int wanted);

// The UTF-8 text in the ICU converter's code page; nothing when a character
// has no bytes there (no substitute is written).
std::optional<std::string> encode_strict(std::string_view utf8_text, const char* converter_name);

// The 508 common Hangul syllables of the Korean test, UTF-8, in code-point
// order.
std::string_view common_hangul_syllables() noexcept;

}  // namespace varmo::names_detail
