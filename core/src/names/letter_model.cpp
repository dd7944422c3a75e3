// letter_model.cpp - the scoring of texts by the letter models of the languages.
//
// Each language's model (letter_model_data.inc, written by
// scripts/make_letter_model from the spelling dictionaries) gives the cost of
// each symbol alone (unigram), after one symbol (a dense bigram matrix) and,
// for the letter pairs seen often enough, after two (trigrams, with a backoff
// cost for the continuations not kept). The models are unpacked when varmo is
// built (letter_tables.h): characters map to a global letter number (one
// table for the code points below kTableLimit, where every alphabet but a few
// signs lives) and from it to each language's own symbol, so scoring is table
// lookups by small integers and a program starts with nothing to unpack.
#include "names/letter_model.h"

#include <algorithm>
#include <array>
#include <limits>

#include "names/known_words.h"
#include "names/letter_classes.h"
#include "names/letter_tables.h"
#include "names/unicode_text.h"

namespace varmo::names_detail {
namespace {

constexpr std::string_view kLanguageNames[] = {
    "German",     "French",    "Spanish",    "Portuguese", "Italian",      "Dutch",           "Catalan",   "Swedish",
    "Danish",     "Norwegian", "Icelandic",  "Faroese",    "Finnish",      "Estonian",        "Polish",    "Czech",
    "Slovak",     "Hungarian", "Croatian",   "Bosnian",    "SerbianLatin", "SerbianCyrillic", "Slovenian", "Romanian",
    "Albanian",   "Turkish",   "Lithuanian", "Latvian",    "Maltese",      "Esperanto",       "Welsh",     "Irish",
    "Vietnamese", "Russian",   "Ukrainian",  "Belarusian", "Bulgarian",    "Macedonian",      "Greek",     "Hebrew",
    "Arabic",     "Persian",   "Thai",       "English",
};
static_assert(std::size(kLanguageNames) == kLanguageCount);

// What the scorer makes of a character.
CharInfo char_info(char32_t c) noexcept {
    return c < kTableLimit ? kCharTable[c] : classify_char(c, {kAllLetters, kAllLetterCount});
}

const LanguageTable& table_of(Language language) noexcept {
    return kLanguageTables[static_cast<std::size_t>(language)];
}

// What a letter of a word of the language's dictionary costs at most: a
// short word that one letter beyond ASCII sets apart reads as a word of its
// language, however seldom its letters meet in the dictionary's forms.
constexpr std::int32_t kKnownWordLetterCost = 5 * kCostPerBit / 2;

// The cost of a finished word with a letter beyond ASCII: the model's, with
// the credit of that letter, or less for a word of the language.
// `letters` holds the word's global letter numbers, at least its first
// kLongestKnownWord. Only a word in the letters of the alphabet is looked up:
// the dictionary has no other, and a lookup that finds a word where there is
// none (the filter's rare false alarm) needs to find it in one of the few
// alphabets that hold its letters.
std::int32_t marked_word_cost(const LanguageTable& lm, Language language, std::int32_t whole,
                              const std::uint16_t* letters, std::int32_t count, LetterFit& fit) noexcept {
    const std::int32_t cost = lm.marked_word(whole, count);
    if (count < static_cast<std::int32_t>(kShortestKnownWord) || count > static_cast<std::int32_t>(kLongestKnownWord))
        return cost;
    const std::span<const std::uint16_t> word(letters, static_cast<std::size_t>(count));
    const bool in_alphabet =
        std::none_of(word.begin(), word.end(), [&](std::uint16_t g) { return lm.symbol_of[g] == kOther; });
    if (!in_alphabet || !is_known_word(language, word)) return cost;
    ++fit.known_words;
    return std::min(cost, count * kKnownWordLetterCost);
}

// ---------------------------------------------------------------------------
// Scoring
// ---------------------------------------------------------------------------

// The straightforward scoring, one language at a time: the reference the
// fast path below must match, and its fallback for texts too long for it.
LetterFit score(std::string_view text, Language language, bool ascii_words = false) noexcept {
    const LanguageTable& lm = table_of(language);
    LetterFit fit;
    fit.language = language;
    // The word being read. A word of ASCII letters between ASCII characters
    // reads alike in every page and costs nothing (half its cost with
    // `ascii_words`); any other word is scored whole, so a page that turns a
    // letter into a sign pays for the rest of the word as well.
    std::uint8_t p2 = kBoundary;
    std::uint8_t p1 = kBoundary;
    bool in_word = false;
    bool counts = false;  // a letter beyond ASCII, or touching a character beyond it
    bool marked = false;  // a letter beyond ASCII
    bool has_lower = false;
    bool broke = false;
    std::int32_t word_cost = 0;
    std::int32_t word_letters = 0;
    std::int32_t word_foreign = 0;
    std::array<std::uint16_t, kLongestKnownWord> word{};  // its letters' numbers, while it is short enough
    char32_t last_letter = 0;
    char32_t previous = 0;             // the character before this one
    int pending_signs = 0;             // signs after a non-letter, not yet known to touch one
    bool punct_before_letter = false;  // the last character: punctuation after no letter

    auto charge = [&](int cost, bool foreign) {
        fit.cost += cost;
        if (foreign) ++fit.foreign;
    };
    auto end_word = [&](char32_t next) {
        if (!in_word) return;
        in_word = false;
        if (counts || next >= 0x80) {
            const std::int32_t whole = word_cost + lm.cost(p2, p1, kBoundary);
            fit.cost += marked ? marked_word_cost(lm, language, whole, word.data(), word_letters, fit) : whole;
            fit.letters += word_letters;
            fit.foreign += word_foreign;
            if (broke) ++fit.case_breaks;
        } else if (ascii_words) {
            fit.cost += (word_cost + lm.cost(p2, p1, kBoundary)) / 2;
            fit.foreign += word_foreign;
        }
        p2 = p1 = kBoundary;
    };

    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t c = next_code_point(text, pos);
        const CharInfo ci = char_info(c);
        if (ci.cls != CharClass::Letter && ci.cls != CharClass::Punct) punct_before_letter = false;
        switch (ci.cls) {
            case CharClass::Letter: {
                for (; pending_signs > 0; --pending_signs) charge(kForeignLetterCost, true);
                if (punct_before_letter) charge(kLoneSignCost, false);
                punct_before_letter = false;
                if (!in_word) {
                    in_word = true;
                    counts = previous >= 0x80;
                    marked = has_lower = broke = false;
                    word_cost = word_letters = word_foreign = 0;
                }
                if (c >= 0x80) counts = marked = true;
                if (ci.upper && has_lower) broke = true;
                if (!ci.upper) has_lower = true;
                const std::uint8_t s = lm.symbol_of[ci.letter];
                if (static_cast<std::size_t>(word_letters) < kLongestKnownWord) word[static_cast<std::size_t>(word_letters)] = ci.letter;
                ++word_letters;
                if (s == kOther) {
                    word_cost += kForeignLetterCost;
                    ++word_foreign;
                } else {
                    // No letter of the alphabet is less likely than one outside it.
                    word_cost += std::min(lm.cost(p2, p1, s), kForeignLetterCost);
                }
                p2 = p1;
                p1 = s;
                last_letter = c;
                break;
            }
            case CharClass::Punct:
                if (in_word && (c == kApostrophe || c == kMiddleDot)) {
                    // Inside a word: "l’été", "сім’я", Catalan "l·l".
                    std::size_t ahead = pos;
                    const char32_t next = ahead < text.size() ? next_code_point(text, ahead) : 0;
                    const bool joins = c == kApostrophe
                                           ? char_info(next).cls == CharClass::Letter
                                           : (last_letter == 'l' || last_letter == 'L') && (next == 'l' || next == 'L');
                    if (joins) {
                        counts = true;
                        break;
                    }
                }
                // Touching a letter on either side it stands where the
                // right page may have had a letter.
                if (in_word) charge(kLoneSignCost, false);
                punct_before_letter = !in_word;
                end_word(c);
                break;
            case CharClass::Sign:
                if (in_word) {
                    charge(kForeignLetterCost, true);
                    end_word(c);
                } else {
                    ++pending_signs;
                }
                break;
            case CharClass::Bad:
                end_word(c);
                charge(kForeignLetterCost, true);
                break;
            case CharClass::Free:
                end_word(c);
                fit.cost += pending_signs * kLoneSignCost;
                pending_signs = 0;
                break;
        }
        previous = c;
    }
    end_word(0);
    fit.cost += pending_signs * kLoneSignCost;
    return fit;
}

// The fast path reads the text once for every language: what does not depend
// on the language (signs, letters counted, case breaks) goes into a base fit,
// and the words to score into a buffer of global letter numbers, each word
// ended by kWordEnd, or by kMarkedWordEnd when it holds a letter beyond ASCII.
// Words of ASCII letters are left out, or with `ascii_words` ended by
// kAsciiWordEnd.
constexpr std::uint16_t kWordEnd = 0xFFFF;
constexpr std::uint16_t kMarkedWordEnd = 0xFFFE;
constexpr std::uint16_t kAsciiWordEnd = 0xFFFD;
constexpr std::size_t kWordBufferSize = 2048;

struct TextWords {
    LetterFit base;  // language filled in by the caller
    std::array<std::uint16_t, kWordBufferSize> letters;
    std::size_t size = 0;
};

// Reads the text as `score` does; false when its words do not fit the buffer.
bool read_words(std::string_view text, TextWords& out, bool ascii_words = false) noexcept {
    LetterFit& fit = out.base;
    bool in_word = false;
    bool counts = false;
    bool marked = false;
    bool has_lower = false;
    bool broke = false;
    std::size_t word_start = 0;
    char32_t last_letter = 0;
    char32_t previous = 0;
    int pending_signs = 0;
    bool punct_before_letter = false;
    bool overflow = false;

    auto charge = [&](int cost, bool foreign) {
        fit.cost += cost;
        if (foreign) ++fit.foreign;
    };
    auto end_word = [&](char32_t next) {
        if (!in_word) return;
        in_word = false;
        if (counts || next >= 0x80) {
            fit.letters += static_cast<std::int32_t>(out.size - word_start);
            if (broke) ++fit.case_breaks;
            if (out.size < kWordBufferSize) {
                out.letters[out.size++] = marked ? kMarkedWordEnd : kWordEnd;
            } else {
                overflow = true;
            }
        } else if (ascii_words) {
            if (out.size < kWordBufferSize) {
                out.letters[out.size++] = kAsciiWordEnd;
            } else {
                overflow = true;
            }
        } else {
            out.size = word_start;
        }
    };

    std::size_t pos = 0;
    while (pos < text.size() && !overflow) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        const char32_t c = byte < 0x80 ? char32_t{byte} : next_code_point(text, pos);
        if (byte < 0x80) ++pos;
        const CharInfo ci = char_info(c);
        if (ci.cls != CharClass::Letter && ci.cls != CharClass::Punct) punct_before_letter = false;
        switch (ci.cls) {
            case CharClass::Letter: {
                for (; pending_signs > 0; --pending_signs) charge(kForeignLetterCost, true);
                if (punct_before_letter) charge(kLoneSignCost, false);
                punct_before_letter = false;
                if (!in_word) {
                    in_word = true;
                    counts = previous >= 0x80;
                    marked = has_lower = broke = false;
                    word_start = out.size;
                }
                if (c >= 0x80) counts = marked = true;
                if (ci.upper && has_lower) broke = true;
                if (!ci.upper) has_lower = true;
                if (out.size < kWordBufferSize) {
                    out.letters[out.size++] = ci.letter;
                } else {
                    overflow = true;
                }
                last_letter = c;
                break;
            }
            case CharClass::Punct:
                if (in_word && (c == kApostrophe || c == kMiddleDot)) {
                    std::size_t ahead = pos;
                    const char32_t next = ahead < text.size() ? next_code_point(text, ahead) : 0;
                    const bool joins = c == kApostrophe
                                           ? char_info(next).cls == CharClass::Letter
                                           : (last_letter == 'l' || last_letter == 'L') && (next == 'l' || next == 'L');
                    if (joins) {
                        counts = true;
                        break;
                    }
                }
                if (in_word) charge(kLoneSignCost, false);
                punct_before_letter = !in_word;
                end_word(c);
                break;
            case CharClass::Sign:
                if (in_word) {
                    charge(kForeignLetterCost, true);
                    end_word(c);
                } else {
                    ++pending_signs;
                }
                break;
            case CharClass::Bad:
                end_word(c);
                charge(kForeignLetterCost, true);
                break;
            case CharClass::Free:
                end_word(c);
                fit.cost += pending_signs * kLoneSignCost;
                pending_signs = 0;
                break;
        }
        previous = c;
    }
    end_word(0);
    fit.cost += pending_signs * kLoneSignCost;
    return !overflow;
}

// The fit of the words read in one language. Costs only grow, so once the
// cost reaches `give_up` the fit cannot beat the one that set it and scoring
// stops (the fit returned then is incomplete, its cost at least `give_up`).
LetterFit score_words(const TextWords& words, Language language, std::int32_t give_up) noexcept {
    const LanguageTable& lm = table_of(language);
    const std::uint8_t* symbol_of = lm.symbol_of;
    LetterFit fit = words.base;
    fit.language = language;
    std::int32_t cost = fit.cost;
    std::int32_t foreign = 0;
    std::uint8_t p2 = kBoundary;
    std::uint8_t p1 = kBoundary;
    std::int32_t word_start = cost;
    std::int32_t letters = 0;
    for (std::size_t i = 0; i < words.size; ++i) {
        const std::uint16_t g = words.letters[i];
        if (g >= kAsciiWordEnd) {
            cost += lm.cost(p2, p1, kBoundary);
            if (g == kMarkedWordEnd) {
                const std::uint16_t* first = &words.letters[i - static_cast<std::size_t>(letters)];
                cost = word_start + marked_word_cost(lm, language, cost - word_start, first, letters, fit);
            }
            if (g == kAsciiWordEnd) cost = word_start + (cost - word_start) / 2;
            p2 = p1 = kBoundary;
            if (cost >= give_up) break;
            word_start = cost;
            letters = 0;
            continue;
        }
        ++letters;
        const std::uint8_t s = symbol_of[g];
        if (s == kOther) {
            cost += kForeignLetterCost;
            ++foreign;
        } else {
            cost += std::min(lm.cost(p2, p1, s), kForeignLetterCost);
        }
        p2 = p1;
        p1 = s;
    }
    fit.cost = cost;
    fit.foreign += foreign;
    return fit;
}

constexpr std::int32_t kNoLimit = std::numeric_limits<std::int32_t>::max();

}  // namespace

std::string_view language_name(Language language) noexcept {
    const auto i = static_cast<std::size_t>(language);
    return i < std::size(kLanguageNames) ? kLanguageNames[i] : std::string_view{};
}

LetterFit letter_fit(std::string_view text, Language language) noexcept {
    TextWords words;
    if (!read_words(text, words)) return score(text, language);
    return score_words(words, language, kNoLimit);
}

LetterFit letter_fit_one_by_one(std::string_view text, Language language, bool ascii_words) noexcept {
    return score(text, language, ascii_words);
}

void letter_fits(std::string_view text, LanguageSet candidates, std::span<LetterFit, kLanguageCount> fits) noexcept {
    TextWords words;
    const bool read = read_words(text, words);
    for (int i = 0; i < kLanguageCount; ++i) {
        const auto l = static_cast<Language>(i);
        if (!candidates.contains(l)) continue;
        fits[static_cast<std::size_t>(i)] = read ? score_words(words, l, kNoLimit) : score(text, l);
    }
}

LetterFit best_letter_fit(std::string_view text, LanguageSet candidates, bool ascii_words) noexcept {
    TextWords words;
    const bool read = read_words(text, words, ascii_words);
    LetterFit best;
    bool any = false;
    for (int i = 0; i < kLanguageCount; ++i) {
        const auto l = static_cast<Language>(i);
        if (!candidates.contains(l)) continue;
        // A later language replaces the best only with a lower cost.
        const std::int32_t seldom = charge_of(l);
        LetterFit fit =
            read ? score_words(words, l, any ? best.cost - seldom : kNoLimit) : score(text, l, ascii_words);
        fit.cost += seldom;
        if (!any || fit.cost < best.cost) best = fit;
        any = true;
    }
    return best;
}

// ---------------------------------------------------------------------------
// The languages of each code page
// ---------------------------------------------------------------------------

namespace {

using L = Language;

constexpr LanguageSet kWestern = {L::English, L::German,  L::French,   L::Spanish,  L::Portuguese, L::Italian,
                                  L::Dutch,   L::Catalan, L::Swedish,  L::Danish,   L::Norwegian,  L::Icelandic,
                                  L::Faroese, L::Finnish, L::Estonian, L::Albanian, L::Irish,      L::Welsh};
// IBM437 lacks ø, ã, õ, ð, þ and š, ž.
constexpr LanguageSet kDosUs = {L::English, L::German,  L::French, L::Spanish,   L::Portuguese, L::Italian,  L::Dutch,
                                L::Catalan, L::Swedish, L::Danish, L::Norwegian, L::Finnish,    L::Albanian, L::Irish};
// IBM850 adds the Nordic letters but not š, ž.
constexpr LanguageSet kDosWestern = kDosUs | LanguageSet{L::Icelandic, L::Faroese};
constexpr LanguageSet kCentral = {L::Polish,    L::Czech,    L::Slovak,   L::Hungarian, L::Croatian,
                                  L::Slovenian, L::Romanian, L::Albanian, L::Bosnian,   L::SerbianLatin};
constexpr LanguageSet kSouthEastern = {L::Polish,  L::Hungarian,    L::Croatian, L::Slovenian, L::Romanian, L::Albanian,
                                       L::Bosnian, L::SerbianLatin, L::French,   L::German,    L::Italian,  L::Irish};
constexpr LanguageSet kBaltic = {L::Lithuanian, L::Latvian, L::Estonian};
constexpr LanguageSet kNordic = {L::Danish, L::Norwegian, L::Swedish, L::Finnish, L::Icelandic, L::Faroese};
constexpr LanguageSet kCyrillic = {L::Russian,   L::Ukrainian,       L::Belarusian,
                                   L::Bulgarian, L::SerbianCyrillic, L::Macedonian};

struct PageLanguages {
    std::string_view encoding;
    LanguageSet languages;
};

constexpr PageLanguages kPages[] = {
    {"IBM437", kDosUs},
    {"IBM850", kDosWestern},
    {"windows-1252", kWestern},
    {"ISO-8859-15", kWestern},
    {"macintosh", kDosWestern},
    {"windows-1250", kCentral},
    {"ISO-8859-2", kCentral},
    {"IBM852", kCentral},
    {"ISO-8859-16", kSouthEastern},
    {"windows-1257", kBaltic},
    {"ISO-8859-13", kBaltic | LanguageSet{L::Polish}},
    {"ISO-8859-4", kBaltic | kNordic | LanguageSet{L::German}},
    {"ISO-8859-10", kBaltic | kNordic | LanguageSet{L::German}},
    {"ISO-8859-3", {L::Maltese, L::Esperanto, L::Turkish}},
    {"ISO-8859-14", {L::Welsh, L::Irish}},
    {"windows-1254", {L::Turkish}},
    {"ISO-8859-9", {L::Turkish}},
    {"windows-1258", {L::Vietnamese}},
    {"windows-1251", kCyrillic},
    {"ISO-8859-5", kCyrillic},
    {"x-mac-cyrillic", kCyrillic},
    {"KOI8-R", {L::Russian, L::Bulgarian}},
    {"KOI8-U", {L::Russian, L::Ukrainian, L::Bulgarian, L::Belarusian}},
    {"IBM866", {L::Russian, L::Ukrainian, L::Bulgarian, L::Belarusian}},
    {"windows-1253", {L::Greek}},
    {"ISO-8859-7", {L::Greek}},
    {"windows-1255", {L::Hebrew}},
    {"ISO-8859-8", {L::Hebrew}},
    {"ISO-8859-8-I", {L::Hebrew}},
    {"windows-1256", {L::Arabic, L::Persian}},
    {"ISO-8859-6", {L::Arabic}},
    {"windows-874", {L::Thai}},
    {"UTF-8", LanguageSet::all()},
    {"UTF-16BE", LanguageSet::all()},
    {"UTF-16LE", LanguageSet::all()},
};

}  // namespace

LanguageSet languages_of_encoding(std::string_view encoding_name) noexcept {
    for (const auto& page : kPages) {
        if (page.encoding == encoding_name) return page.languages;
    }
    return {};
}

}  // namespace varmo::names_detail
