// make_letter_tables.cpp - writes the letter models in the form the scorer
// reads, when varmo is built.
//
//   make_letter_tables OUT.cpp
//
// Unpacks the blobs of letter_model_data.inc (see scripts/make_letter_model
// for their layout): each kept trigram context becomes a dense row (its
// trigrams where kept, the backoff cost plus the bigram's elsewhere), each
// language gets its symbol of every global letter and the credit of a word
// with a letter beyond ASCII, and every code point below kTableLimit its
// class (classify_char, through the ICU varmo is built with). OUT.cpp
// defines the constants of names/letter_tables.h; it is written only when
// its text changes, so a rebuild with the same models compiles nothing.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "names/letter_classes.h"
#include "names/letter_model.h"
#include "names/letter_tables.h"

namespace {

using namespace varmo::names_detail;

constexpr const char* kBlobs[] = {
#include "names/letter_model_data.inc"
};
static_assert(std::size(kBlobs) == kLanguageCount, "one letter model per language");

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

struct Model {
    std::size_t size = 0;
    std::vector<char32_t> letters;
    std::vector<std::uint8_t> unigram;
    std::vector<std::uint8_t> bigram;
    std::vector<std::uint16_t> context_of;
    std::vector<std::uint8_t> rows;
    std::vector<std::uint8_t> symbol_of;
    std::array<std::uint8_t, kLongestMarkedWord + 1> marked_word_credit{};
};

Model parse_model(const std::vector<std::uint8_t>& blob) {
    Model m;
    std::size_t pos = 0;
    auto byte = [&]() -> std::uint8_t { return pos < blob.size() ? blob[pos++] : 0; };
    const int symbols = byte();
    m.size = static_cast<std::size_t>(symbols);
    const int context_count = byte() | (byte() << 8);
    for (int i = 2; i < symbols; ++i) {
        const int lo = byte();
        m.letters.push_back(static_cast<char32_t>(lo | (byte() << 8)));
    }
    const std::size_t size = m.size;
    m.unigram.resize(size);
    for (auto& u : m.unigram) u = byte();
    m.bigram.resize(size * size);
    for (auto& b : m.bigram) b = byte();
    m.context_of.assign(size * size, kNoContext);
    for (int i = 0; i < context_count; ++i) {
        const std::uint8_t a = byte();
        const std::uint8_t b = byte();
        const int backoff = byte();
        const int count = byte();
        const bool valid = a < symbols && b < symbols && i < kNoContext;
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
            if (valid && c < symbols) m.rows[row * size + c] = cost;
        }
    }
    return m;
}

// A word read in a page is scored only when it holds a letter beyond ASCII,
// and languages differ in how often their words do: nearly every Czech
// word of some length has one, few Italian words do. The letter costs say
// how likely the word is among all words of the language; what is wanted is
// how likely it is among those that hold such a letter ("lunedì" as Italian
// against "lunedě" as Czech). The credit is minus the log-likelihood of a
// word of n letters holding one, its letters drawn by the language's letter
// frequencies.
void set_marked_word_credit(Model& lm) {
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

// ---------------------------------------------------------------------------
// Writing C++
// ---------------------------------------------------------------------------

// Bytes as string literals of octal escapes, which compilers read far faster
// than lists of numbers; `unsigned char` arrays take them as they are.
void write_bytes(std::ostream& out, std::string_view name, const std::vector<std::uint8_t>& bytes) {
    out << "constexpr unsigned char " << name << "[] =";
    if (bytes.empty()) out << " \"\"";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i % 32 == 0) out << "\n    \"";
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\%03o", static_cast<unsigned>(bytes[i]));
        out << escape;
        if (i % 32 == 31 || i + 1 == bytes.size()) out << '"';
    }
    out << ";\n";
}

template <typename T>
void write_numbers(std::ostream& out, std::string_view declaration, std::string_view name,
                   const std::vector<T>& values) {
    out << declaration << ' ' << name << "[] = {";
    for (std::size_t i = 0; i < values.size(); ++i) {
        out << (i % 16 == 0 ? "\n    " : " ") << static_cast<unsigned long>(values[i]) << ',';
    }
    out << "\n};\n";
}

std::string_view class_name(CharClass c) {
    switch (c) {
        case CharClass::Free: return "Free";
        case CharClass::Letter: return "Letter";
        case CharClass::Punct: return "Punct";
        case CharClass::Sign: return "Sign";
        case CharClass::Bad: return "Bad";
    }
    return "Free";
}

std::string tables_source() {
    std::vector<Model> models;
    std::vector<char32_t> letters;
    for (const char* blob : kBlobs) {
        models.push_back(parse_model(base64_decode(blob)));
        letters.insert(letters.end(), models.back().letters.begin(), models.back().letters.end());
    }
    std::sort(letters.begin(), letters.end());
    letters.erase(std::unique(letters.begin(), letters.end()), letters.end());
    for (Model& m : models) {
        m.symbol_of.assign(letters.size() + 1, kOther);
        for (std::size_t k = 0; k < m.letters.size(); ++k) {
            m.symbol_of[letter_number(m.letters[k], letters)] = static_cast<std::uint8_t>(k + 2);
        }
        m.symbol_of[0] = kOther;
        set_marked_word_credit(m);
    }

    std::ostringstream out;
    out << "// letter_model_tables.cpp - made by core/tools/make_letter_tables from\n"
           "// letter_model_data.inc when varmo is built; do not edit.\n"
           "#include \"names/letter_tables.h\"\n\n"
           "#if defined(__GNUC__)\n"
           "#pragma GCC diagnostic ignored \"-Woverlength-strings\"\n"
           "#endif\n\n"
           "namespace varmo::names_detail {\nnamespace {\n\n";
    for (std::size_t i = 0; i < models.size(); ++i) {
        const Model& m = models[i];
        const std::string n = std::to_string(i);
        out << "// Language " << n << "\n";
        write_bytes(out, "kBigram" + n, m.bigram);
        write_numbers(out, "constexpr std::uint16_t", "kContextOf" + n, m.context_of);
        write_bytes(out, "kRows" + n, m.rows);
        write_bytes(out, "kSymbolOf" + n, m.symbol_of);
        out << '\n';
    }
    out << "}  // namespace\n\n"
           "constinit const LanguageTable kLanguageTables[kLanguageCount] = {\n";
    for (std::size_t i = 0; i < models.size(); ++i) {
        const std::string n = std::to_string(i);
        out << "    {" << models[i].size << ", kBigram" << n << ", kContextOf" << n << ", kRows" << n << ", kSymbolOf" << n
            << ", {";
        for (std::size_t k = 0; k < models[i].marked_word_credit.size(); ++k) {
            out << (k ? ", " : "") << static_cast<unsigned>(models[i].marked_word_credit[k]);
        }
        out << "}},\n";
    }
    out << "};\n\n";
    std::vector<std::uint32_t> points(letters.begin(), letters.end());
    write_numbers(out, "constinit const char32_t", "kAllLetters", points);
    out << "constinit const std::size_t kAllLetterCount = " << letters.size() << ";\n\n";
    out << "constinit const CharInfo kCharTable[kTableLimit] = {";
    for (char32_t c = 0; c < kTableLimit; ++c) {
        const CharInfo info = classify_char(c, letters);
        out << (c % 4 == 0 ? "\n   " : "") << " {CharClass::" << class_name(info.cls) << ", "
            << (info.upper ? "true" : "false") << ", " << info.letter << "},";
    }
    out << "\n};\n\n}  // namespace varmo::names_detail\n";
    return out.str();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_letter_tables OUT.cpp\n");
        return 2;
    }
    const std::string text = tables_source();
    {
        std::ifstream old(argv[1], std::ios::binary);
        if (old) {
            const std::string before((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
            if (before == text) return 0;
        }
    }
    const std::string temporary = std::string(argv[1]) + ".part";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file << text;
        if (!file.flush()) {
            std::fprintf(stderr, "make_letter_tables: cannot write %s\n", temporary.c_str());
            return 1;
        }
    }
    if (std::rename(temporary.c_str(), argv[1]) != 0) {
        std::fprintf(stderr, "make_letter_tables: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
