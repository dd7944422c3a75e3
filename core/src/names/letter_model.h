// letter_model.h - how likely a text's letters are in a language (private).
//
// A reading of name bytes in the wrong code page puts letters where the
// language has none or in sequences it never writes ("Křrekort",
// "Prağymas"). Each language's model, learnt from its spelling dictionary
// (scripts/make_letter_model writes letter_model_data.inc), gives the cost of
// a letter given the one or two before it and the start or end of the word,
// in eighths of a bit: the text's total cost is minus its log-likelihood, so
// readings of the same bytes in different code pages compare by their costs
// (lower reads better; 8 units less is twice as likely).
//
// Words are the runs of letters (and combining marks) of the text, lower
// case, split at everything else. A word made only of ASCII letters costs
// nothing (every reading of the same bytes has it, so it tells no page from
// another); every other word is scored whole, its ASCII letters too. A word
// with a letter beyond ASCII is scored among the words of its language
// that hold one: it gets back what holding one costs a word of its length
// there (Italian words seldom do, Czech ones mostly), never below nothing.
// A letter outside the language's alphabet costs kForeignLetterCost and a
// sign beyond ASCII where a letter could be (touching a letter) costs as
// much; one standing apart from words costs kLoneSignCost. ASCII
// punctuation, digits, white space and the few signs names commonly hold
// between words (quotes, dashes, the middle dot) cost nothing. Text is
// expected in NFC, as decode_name_bytes gives it.
//
// Scoring allocates nothing and needs no start: the tables are unpacked when
// varmo is built (letter_tables.h) and only read.
#pragma once

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

namespace varmo::names_detail {

// Every language with a letter model. The East Asian languages have none:
// their code pages are weighed by frequency classes (cjk_score.cpp).
enum class Language : std::uint8_t {
    German,
    French,
    Spanish,
    Portuguese,
    Italian,
    Dutch,
    Catalan,
    Swedish,
    Danish,
    Norwegian,
    Icelandic,
    Faroese,
    Finnish,
    Estonian,
    Polish,
    Czech,
    Slovak,
    Hungarian,
    Croatian,
    Bosnian,
    SerbianLatin,
    SerbianCyrillic,
    Slovenian,
    Romanian,
    Albanian,
    Turkish,
    Lithuanian,
    Latvian,
    Maltese,
    Esperanto,
    Welsh,
    Irish,
    Vietnamese,
    Russian,
    Ukrainian,
    Belarusian,
    Bulgarian,
    Macedonian,
    Greek,
    Hebrew,
    Arabic,
    Persian,
    Thai,
    English,
};

inline constexpr int kLanguageCount = static_cast<int>(Language::English) + 1;

// The language's name in English ("German", "SerbianLatin", ...).
std::string_view language_name(Language language) noexcept;

// A set of languages.
class LanguageSet {
public:
    constexpr LanguageSet() = default;
    constexpr LanguageSet(std::initializer_list<Language> languages) {
        for (Language l : languages) add(l);
    }
    static constexpr LanguageSet all() {
        LanguageSet s;
        s.bits_ = (std::uint64_t{1} << kLanguageCount) - 1;
        return s;
    }

    constexpr void add(Language l) { bits_ |= bit(l); }
    constexpr bool contains(Language l) const { return (bits_ & bit(l)) != 0; }
    constexpr bool empty() const { return bits_ == 0; }
    constexpr int size() const { return std::popcount(bits_); }
    constexpr std::uint64_t bits() const { return bits_; }

    constexpr LanguageSet operator|(LanguageSet o) const { return from_bits(bits_ | o.bits_); }
    constexpr LanguageSet operator&(LanguageSet o) const { return from_bits(bits_ & o.bits_); }
    constexpr bool operator==(const LanguageSet&) const = default;

private:
    static constexpr std::uint64_t bit(Language l) { return std::uint64_t{1} << static_cast<int>(l); }
    static constexpr LanguageSet from_bits(std::uint64_t b) {
        LanguageSet s;
        s.bits_ = b;
        return s;
    }
    std::uint64_t bits_ = 0;
};

// Units of LetterFit::cost per bit of information.
inline constexpr int kCostPerBit = 8;
// A letter the language does not write, or a sign beyond ASCII touching a
// letter (where the right code page would have had one): 24 bits.
inline constexpr int kForeignLetterCost = 24 * kCostPerBit;
// A sign beyond ASCII standing apart from words ("©", "№", "€"): 10 bits.
inline constexpr int kLoneSignCost = 10 * kCostPerBit;

// Icelandic and Faroese, written by well under a million people, put ð, þ
// and ý where the pages of Turkish and the Baltic languages have ğ, ş, ı
// and š ("Dað" for "Dağ", "ið" for "iš"), and their small models fit such
// short words well; so does Albanian, whose ë is Lithuanian ė in the Baltic
// pages ("Mënesio" for "Mėnesio") and which few names in the Western and
// Central European pages are written in: a reading in them must fit its
// letters by 6 bits more.
inline constexpr int kSeldomLanguageCost = 6 * kCostPerBit;

// What best_letter_fit adds to a language's cost.
constexpr std::int32_t charge_of(Language language) noexcept {
    return language == Language::Icelandic || language == Language::Faroese || language == Language::Albanian
               ? kSeldomLanguageCost
               : 0;
}

// How a text reads in one language.
struct LetterFit {
    Language language = Language::English;
    // Minus the log-likelihood of the text's letters (and word ends) in the
    // language, in 1/kCostPerBit bits, with the charges for foreign letters
    // and signs. Lower is better.
    std::int32_t cost = 0;
    // Letters of the words scored (each costs something: a reading that
    // turns letters into signs pays for the signs instead).
    std::int32_t letters = 0;
    // Letters outside the language's alphabet, and signs charged as such.
    std::int32_t foreign = 0;
    // Words whose case breaks after their first letter from lower to upper
    // ("пРИВЕТ", "hELLO"): the mark of a Cyrillic page read in another that
    // swaps cases (KOI8-R against windows-1251). Not in `cost`.
    std::int32_t case_breaks = 0;
    // Words priced as words of the language's dictionary (known_words.h).
    std::int32_t known_words = 0;
};

// The fit of UTF-8 text (one name or several) in the language of
// `candidates` that reads it best (the lowest cost; the first in enum order
// on a tie). With no candidate: cost 0 for English with no letters counted.
// Invalid UTF-8 bytes count as foreign letters. The fit's cost includes the
// language's charge_of. With `ascii_words`, words of ASCII letters count at
// half their cost: alike in every page, they still tell which language of
// a page the name is in ("Orario scolastico di lunedì", not Czech "lunedě").
LetterFit best_letter_fit(std::string_view text, LanguageSet candidates, bool ascii_words = false) noexcept;

// The fit of the text in each language of `candidates`; `fits` is indexed
// by language, entries of other languages are left as they were.
void letter_fits(std::string_view text, LanguageSet candidates, std::span<LetterFit, kLanguageCount> fits) noexcept;

// The fit of the text in one language.
LetterFit letter_fit(std::string_view text, Language language) noexcept;

// letter_fit scored the plain way, one language after the other with no
// shared reading of the text: what the fast path must always agree with.
LetterFit letter_fit_one_by_one(std::string_view text, Language language, bool ascii_words = false) noexcept;

// The languages a code page was made for (by the encoding's name as
// NameEncoding::name() gives it: "windows-1250", "IBM437", "KOI8-R", ...).
// Every language for UTF-8 and UTF-16; none for the East Asian code pages
// and for names it does not know.
LanguageSet languages_of_encoding(std::string_view encoding_name) noexcept;

}  // namespace varmo::names_detail
