// text_layout.cpp - UTF-8 walking, character counts and display widths.
#include "text_layout.h"

#include <utility>
#include <vector>

namespace varmo::cli {

namespace {

// The code point at the start of `text` and its length in bytes; an invalid
// or cut sequence is one replacement character of one byte.
std::pair<char32_t, std::size_t> decode_one(std::string_view text) {
    constexpr char32_t kReplacement = 0xFFFD;
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(0);
    if (lead < 0x80) return {lead, 1};
    // The lead byte's top bits give the length: 110xxxxx is 2, 1110xxxx is 3 and 11110xxx is 4.
    // Continuation bytes and 0xF8 and above give 0.
    std::size_t len = (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    // A sequence cut off by the end of the text also yields one replacement, so the walk goes on
    // at the next byte.
    if (len == 0 || len > text.size()) return {kReplacement, 1};
    // 0x7F >> len keeps the lead's payload bits. Example: C3 A9 gives (0xC3 & 0x1F) << 6 | 0x29 =
    // 0xE9.
    char32_t cp = lead & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
        // A byte that is not a continuation stops the sequence, and only the lead byte is
        // consumed.
        if ((byte(k) & 0xC0) != 0x80) return {kReplacement, 1};
        cp = cp << 6 | (byte(k) & 0x3F);
    }
    return {cp, len};
}

struct WideRange {
    char32_t first;
    char32_t last;
};

// The ranges that take two console columns (inclusive).
constexpr WideRange kWideRanges[] = {
    {0x1100, 0x115F}, {0x2E80, 0xA4CF}, {0xAC00, 0xD7A3}, {0xF900, 0xFAFF},   {0xFE30, 0xFE4F},
    {0xFF00, 0xFF60}, {0xFFE0, 0xFFE6}, {0x1F300, 0x1FAFF}, {0x20000, 0x3FFFD},
};

constexpr std::size_t kWide = 2;
constexpr std::size_t kNarrow = 1;

}  // namespace

std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    while (!text.empty()) {
        // Each step removes at least one byte, so the loop ends, and each invalid byte counts as
        // one character.
        text.remove_prefix(decode_one(text).second);
        ++count;
    }
    return count;
}

std::size_t display_width(char32_t cp) {
    // This is a linear scan over inclusive bounds; code points in no range take one column.
    for (const auto& range : kWideRanges)
        if (cp >= range.first && cp <= range.last) return kWide;
    return kNarrow;
}

std::size_t display_width(std::string_view text) {
    std::size_t width = 0;
    while (!text.empty()) {
        auto [cp, len] = decode_one(text);
        width += display_width(cp);
        text.remove_prefix(len);
    }
    return width;
}

std::string printable_text(std::string_view text, bool keep_line_breaks) {
    constexpr char32_t kReplacement = 0xFFFD;
    constexpr char32_t kFirstPrintable = 0x20;
    constexpr char32_t kDelete = 0x7F;
    constexpr char32_t kLastC1 = 0x9F;
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto [cp, len] = decode_one(text.substr(i));
        // A U+FFFD actually present in the text decodes with a length of 3 and is kept; only a
        // failed decode has length 1 on a byte of 0x80 or above.
        const bool invalid = cp == kReplacement && len == 1 && static_cast<unsigned char>(text[i]) >= 0x80;
        // This covers C0 below 0x20, DEL at 0x7F and the C1 range 0x80 to 0x9F.
        bool control = cp < kFirstPrintable || (cp >= kDelete && cp <= kLastC1);
        if (control && keep_line_breaks) {
            // A lone '\r' stays a control character; only a '\r' whose next byte is '\n' is kept.
            const bool crlf = cp == '\r' && i + 1 < text.size() && text[i + 1] == '\n';
            control = !(cp == '\n' || cp == '\t' || crlf);
        }
        // Each rejected character becomes a single '?' whatever its byte length, so U+0085 (C2 85)
        // gives one '?'.
        if (control || invalid)
            out += '?';
        else
            out.append(text.substr(i, len));
        i += len;
    }
    return out;
}

std::string pad_left(std::string_view text, std::size_t width) {
    std::size_t count = char_count(text);
    std::string out;
    // Padding goes by characters, not display width, and a text at or past the width is returned
    // unchanged.
    if (count < width) out.assign(width - count, ' ');
    out += text;
    return out;
}

std::string_view display_tail(std::string_view text, std::size_t max_width) {
    // Walk forward once, remembering where each character starts, then take
    // characters from the end while they fit.
    std::size_t start = text.size();
    std::size_t width = 0;
    std::string_view rest = text;
    struct Char {
        std::size_t offset;
        std::size_t width;
    };
    // start begins at the text's size, so an empty view comes back when even the last character
    // does not fit. Example: "ab가" with 3 columns gives "b가".
    std::vector<Char> chars;
    for (std::size_t offset = 0; !rest.empty();) {
        auto [cp, len] = decode_one(rest);
        chars.push_back({offset, display_width(cp)});
        offset += len;
        rest.remove_prefix(len);
    }
    for (auto it = chars.rbegin(); it != chars.rend(); ++it) {
        // The walk stops at the first character from the end that does not fit, even if an
        // earlier, narrower one would.
        if (width + it->width > max_width) break;
        width += it->width;
        start = it->offset;
    }
    return text.substr(start);
}

}  // namespace varmo::cli
