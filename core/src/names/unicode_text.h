// unicode_text.h - the few ICU services the name code needs, on UTF-8 text.
//
// Entry names travel as UTF-8 std::string; ICU works on UTF-16. These helpers
// do the round trip in one place, take a fast path for pure ASCII (the common
// case, which no normalisation or lower-casing changes beyond ASCII rules) and
// never throw: bytes that are not valid UTF-8 come out as U+FFFD.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace varmo::names_detail {

bool is_ascii(std::string_view text) noexcept;

// Unicode NFC of UTF-8 text.
std::string to_nfc(std::string_view utf8);

// Full Unicode lower case (root locale, final sigma included).
std::string to_full_lower(std::string_view utf8);

// The Unicode White_Space property.
bool is_white_space(char32_t c) noexcept;

// Decodes the code point at `pos` of UTF-8 text and advances `pos`. An invalid
// sequence yields one byte and U+FFFD, so every byte is consumed once.
char32_t next_code_point(std::string_view text, std::size_t& pos) noexcept;

// Number of UTF-16 code units of a code point (U+FFFD for a bad byte: 1).
inline std::size_t utf16_units(char32_t c) noexcept { return c > 0xFFFF ? 2 : 1; }

// Appends a code point as UTF-8.
void append_utf8(std::string& out, char32_t c);

}  // namespace varmo::names_detail
