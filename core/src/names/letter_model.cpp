// letter_model.cpp - the letter models of the languages and their scoring.
//
// Each language's model is a blob of letter_model_data.inc (written by
// scripts/make_letter_model from the spelling dictionaries): its alphabet,
// the cost of each symbol alone (unigram), after one symbol (a dense bigram
// matrix) and, for the letter pairs seen often enough, after two (sparse
// trigrams with a backoff cost for the continuations not kept). Symbol 0 is
// the word boundary, 1 a letter outside the alphabet, 2.. the alphabet.
//
// The blobs are decoded once. Characters map to a global letter number (one
// table for the code points below U+2000, where every alphabet but a few
// signs lives) and from it to each language's own symbol, so scoring is table
// lookups by small integers.
#include "names/letter_model.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "names/unicode_text.h"

namespace varmo::names_detail {
namespace {

constexpr const char* kBlobs[] = {
#include "names/letter_model_data.inc"
};
static_assert(std::size(kBlobs) == kLanguageCount, "one letter model per language");

constexpr std::string_view kLanguageNames[] = {
    "German",     "French",    "Spanish",    "Portuguese", "Italian",      "Dutch",           "Catalan",   "Swedish",
    "Danish",     "Norwegian", "Icelandic",  "Faroese",    "Finnish",      "Estonian",        "Polish",    "Czech",
    "Slovak",     "Hungarian", "Croatian",   "Bosnian",    "SerbianLatin", "SerbianCyrillic", "Slovenian", "Romanian",
    "Albanian",   "Turkish",   "Lithuanian", "Latvian",    "Maltese",      "Esperanto",       "Welsh",     "Irish",
    "Vietnamese", "Russian",   "Ukrainian",  "Belarusian", "Bulgarian",    "Macedonian",      "Greek",     "Hebrew",
    "Arabic",     "Persian",   "Thai",       "English",
};
static_assert(std::size(kLanguageNames) == kLanguageCount);

constexpr std::uint8_t kBoundary = 0;
constexpr std::uint8_t kOther = 1;
constexpr std::uint16_t kNoContext = 0xFFFF;
// Code points below this have their class and global letter in one table.
constexpr char32_t kTableLimit = 0x2000;
// Words longer than this get the credit of a word this long.
constexpr std::int32_t kLongestMarkedWord = 24;

// ---------------------------------------------------------------------------
// Decoding the blobs
// ---------------------------------------------------------------------------

std::vector<std::uint8_t> base64_decode(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = value(c);
        if (v < 0) continue;  // padding
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
        }
    }
    return out;
}

struct LanguageModel {
    int size = 0;  // symbols: boundary, other, then the alphabet
    std::vector<char32_t> letters;
    std::vector<std::uint8_t> unigram;
    std::vector<std::uint8_t> bigram;       // size * size
    std::vector<std::uint16_t> context_of;  // size * size: a row of `rows`, or kNoContext
    std::vector<std::uint8_t> rows;         // per kept context, the cost of every symbol after it
    std::vector<std::uint8_t> symbol_of;    // by global letter number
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

    int cost(std::uint8_t a, std::uint8_t b, std::uint8_t c) const noexcept {
        const std::size_t sz = static_cast<std::size_t>(size);
        const std::uint16_t row = context_of[a * sz + b];
        if (row == kNoContext) return bigram[b * sz + c];
        return rows[row * sz + c];
    }
};

LanguageModel parse_model(const std::vector<std::uint8_t>& blob) {
    LanguageModel m;
    std::size_t pos = 0;
    auto byte = [&]() -> std::uint8_t { return pos < blob.size() ? blob[pos++] : 0; };
    m.size = byte();
    const int context_count = byte() | (byte() << 8);
    for (int i = 2; i < m.size; ++i) {
        const int lo = byte();
        m.letters.push_back(static_cast<char32_t>(lo | (byte() << 8)));
    }
    const std::size_t size = static_cast<std::size_t>(m.size);
    m.unigram.resize(size);
    for (auto& u : m.unigram) u = byte();
    m.bigram.resize(size * size);
    for (auto& b : m.bigram) b = byte();
    m.context_of.assign(size * size, kNoContext);
    // Each kept context becomes a dense row: its trigrams where kept, the
    // backoff cost plus the bigram's elsewhere.
    for (int i = 0; i < context_count; ++i) {
        const std::uint8_t a = byte();
        const std::uint8_t b = byte();
        const int backoff = byte();
        const int count = byte();
        const bool valid = a < m.size && b < m.size && i < kNoContext;
        const std::size_t row = m.rows.size() / size;
        if (valid) {
            for (std::size_t c = 0; c < size; ++c) {
                m.rows.push_back(static_cast<std::uint8_t>(std::min(255, backoff + m.bigram[b * size + c])));
            }
            m.context_of[a * size + b] = static_cast<std::uint16_t>(row);
        }
        for (int k = 0; k < count; ++k) {
            const std::uint8_t c = byte();
            const std::uint8_t cost = byte();
            if (valid && c < m.size) m.rows[row * size + c] = cost;
        }
    }
    return m;
}

// ---------------------------------------------------------------------------
// Characters
// ---------------------------------------------------------------------------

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

constexpr char32_t kMiddleDot = 0xB7;
constexpr char32_t kApostrophe = 0x2019;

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

struct Model {
    std::array<LanguageModel, kLanguageCount> languages;
    std::vector<char32_t> letters;  // every alphabet's letters, sorted; number = index + 1
    std::vector<CharInfo> table;    // by code point below kTableLimit

    std::uint16_t letter_number(char32_t lower) const {
        auto it = std::lower_bound(letters.begin(), letters.end(), lower);
        if (it == letters.end() || *it != lower) return 0;
        return static_cast<std::uint16_t>(it - letters.begin() + 1);
    }

    CharInfo classify(char32_t c) const {
        CharInfo info;
        if (c < 0x80) {
            const bool upper = c >= 'A' && c <= 'Z';
            if (upper || (c >= 'a' && c <= 'z')) {
                info.cls = CharClass::Letter;
                info.upper = upper;
                info.letter = letter_number(upper ? c + ('a' - 'A') : c);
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
                info.letter = letter_number(lower == 0x3C2 ? 0x3C3 : lower);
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

    CharInfo info(char32_t c) const { return c < kTableLimit ? table[c] : classify(c); }
};

// A word read in a page is scored only when it holds a letter beyond ASCII,
// and languages differ in how often their words do: nearly every Czech
// word of some length has one, few Italian words do. The letter costs say
// how likely the word is among all words of the language; what is wanted is
// how likely it is among those that hold such a letter ("lunedì" as Italian
// against "lunedě" as Czech). The credit is minus the log-likelihood of a
// word of n letters holding one, its letters drawn by the language's letter
// frequencies.
void set_marked_word_credit(LanguageModel& lm) {
    double all = 0;
    double beyond_ascii = 0;
    for (std::size_t k = 0; k < lm.letters.size(); ++k) {
        const double p = std::exp2(-lm.unigram[k + 2] / static_cast<double>(kCostPerBit));
        all += p;
        if (lm.letters[k] >= 0x80) beyond_ascii += p;
    }
    if (all <= 0 || beyond_ascii <= 0) return;
    const double plain = 1 - beyond_ascii / all;  // a letter within ASCII
    for (std::int32_t n = 1; n <= kLongestMarkedWord; ++n) {
        const double held = 1 - std::pow(plain, n);
        const double credit = held > 0 ? -std::log2(held) * kCostPerBit : 255;
        lm.marked_word_credit[static_cast<std::size_t>(n)] =
            static_cast<std::uint8_t>(std::min(255.0, std::round(credit)));
    }
}

std::unique_ptr<Model> build_model() {
    auto model = std::make_unique<Model>();
    for (int i = 0; i < kLanguageCount; ++i) {
        model->languages[static_cast<std::size_t>(i)] = parse_model(base64_decode(kBlobs[i]));
        const auto& l = model->languages[static_cast<std::size_t>(i)].letters;
        model->letters.insert(model->letters.end(), l.begin(), l.end());
    }
    std::sort(model->letters.begin(), model->letters.end());
    model->letters.erase(std::unique(model->letters.begin(), model->letters.end()), model->letters.end());
    for (auto& lm : model->languages) {
        lm.symbol_of.assign(model->letters.size() + 1, kOther);
        for (std::size_t k = 0; k < lm.letters.size(); ++k) {
            lm.symbol_of[model->letter_number(lm.letters[k])] = static_cast<std::uint8_t>(k + 2);
        }
        lm.symbol_of[0] = kOther;
        set_marked_word_credit(lm);
    }
    model->table.resize(kTableLimit);
    for (char32_t c = 0; c < kTableLimit; ++c) model->table[c] = model->classify(c);
    return model;
}

const Model& model() {
    static const std::unique_ptr<Model> m = build_model();
    return *m;
}

// ---------------------------------------------------------------------------
// Scoring
// ---------------------------------------------------------------------------

// The straightforward scoring, one language at a time: the reference the
// fast path below must match, and its fallback for texts too long for it.
LetterFit score(const Model& m, std::string_view text, Language language, bool ascii_words = false) noexcept {
    const LanguageModel& lm = m.languages[static_cast<std::size_t>(language)];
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
            fit.cost += marked ? lm.marked_word(whole, word_letters) : whole;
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
        const CharInfo ci = m.info(c);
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
                                           ? m.info(next).cls == CharClass::Letter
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
bool read_words(const Model& m, std::string_view text, TextWords& out, bool ascii_words = false) noexcept {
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
        const CharInfo ci = m.info(c);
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
                                           ? m.info(next).cls == CharClass::Letter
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
LetterFit score_words(const Model& m, const TextWords& words, Language language, std::int32_t give_up) noexcept {
    const LanguageModel& lm = m.languages[static_cast<std::size_t>(language)];
    const std::uint8_t* symbol_of = lm.symbol_of.data();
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
            if (g == kMarkedWordEnd) cost = word_start + lm.marked_word(cost - word_start, letters);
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
    const Model& m = model();
    TextWords words;
    if (!read_words(m, text, words)) return score(m, text, language);
    return score_words(m, words, language, kNoLimit);
}

LetterFit letter_fit_one_by_one(std::string_view text, Language language, bool ascii_words) noexcept {
    return score(model(), text, language, ascii_words);
}

void letter_fits(std::string_view text, LanguageSet candidates, std::span<LetterFit, kLanguageCount> fits) noexcept {
    const Model& m = model();
    TextWords words;
    const bool read = read_words(m, text, words);
    for (int i = 0; i < kLanguageCount; ++i) {
        const auto l = static_cast<Language>(i);
        if (!candidates.contains(l)) continue;
        fits[static_cast<std::size_t>(i)] = read ? score_words(m, words, l, kNoLimit) : score(m, text, l);
    }
}

LetterFit best_letter_fit(std::string_view text, LanguageSet candidates, bool ascii_words) noexcept {
    const Model& m = model();
    TextWords words;
    const bool read = read_words(m, text, words, ascii_words);
    LetterFit best;
    bool any = false;
    for (int i = 0; i < kLanguageCount; ++i) {
        const auto l = static_cast<Language>(i);
        if (!candidates.contains(l)) continue;
        // A later language replaces the best only with a lower cost.
        const std::int32_t seldom = charge_of(l);
        LetterFit fit =
            read ? score_words(m, words, l, any ? best.cost - seldom : kNoLimit) : score(m, text, l, ascii_words);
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
