// unicode_text.cpp - ICU round trips for the name code (see unicode_text.h).
#include "names/unicode_text.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "varmo/platform/text.h"

namespace varmo::names_detail {

bool is_ascii(std::string_view text) noexcept {
    for (unsigned char c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}

std::string to_nfc(std::string_view utf8) {
    if (is_ascii(utf8)) return std::string(utf8);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    // Most names are already composed: the quick check on the UTF-8 spares
    // two conversions. Bad bytes take the long way, which replaces them.
    const icu::StringPiece piece(utf8.data(), static_cast<std::int32_t>(utf8.size()));
    if (U_SUCCESS(status) && nfc != nullptr && platform::is_valid_utf8(utf8)) {
        UErrorCode check = U_ZERO_ERROR;
        if (nfc->isNormalizedUTF8(piece, check) && U_SUCCESS(check)) return std::string(utf8);
    }
    // fromUTF8 turns each ill-formed sequence into U+FFFD. Because of this, the output is valid
    // UTF-8 even when normalisation cannot run.
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(piece);
    std::string out;
    if (U_FAILURE(status) || nfc == nullptr) {
        s.toUTF8String(out);  // only the replacement of bad bytes; ICU data is linked in
        return out;
    }
    icu::UnicodeString normal = nfc->normalize(s, status);
    // If normalisation fails, the decoded text is kept as it is rather than losing the name.
    if (U_FAILURE(status)) normal = s;
    normal.toUTF8String(out);
    return out;
}

std::string to_full_lower(std::string_view utf8) {
    // Mapping only A–Z gives the same result as root-locale lower case on pure ASCII. Text beyond
    // ASCII can change its length: "İ" becomes "i" followed by U+0307.
    if (is_ascii(utf8)) {
        std::string out(utf8);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(
        icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())));
    s.toLower(icu::Locale::getRoot());
    std::string out;
    s.toUTF8String(out);
    return out;
}

bool is_white_space(char32_t c) noexcept {
    return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

char32_t next_code_point(std::string_view text, std::size_t& pos) noexcept {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    auto i = static_cast<std::int32_t>(pos);
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    // U8_NEXT gives a negative value for an ill-formed sequence. Moving `pos` on by just one byte
    // lets the next call start again at the following byte. The caller must keep `pos` below
    // text.size().
    if (c < 0) {
        pos += 1;  // one bad byte at a time, like the lossy UTF-8 decoder
        return 0xFFFD;
    }
    pos = static_cast<std::size_t>(i);
    return static_cast<char32_t>(c);
}

// Encodes by range of the code point into one to four bytes. For example, U+00E9 gives 0xC3 0xA9
// (0xC0 | 3, then 0x80 | 0x29).
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

}  // namespace varmo::names_detail
