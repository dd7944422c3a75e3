// encodings.h - the table of name encodings behind NameEncoding (private).
//
// One row per encoding: the WHATWG name and how it is decoded. Rows are
// addressed by their index, which NameEncoding stores.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace varmo {
class NameEncoding;
}

namespace varmo::names_detail {

enum class Decoder : std::uint8_t {
    Ibm437,         // varmo's own table
    Utf8,
    Icu,            // an ICU converter named by the row
    Iso8859_16,     // varmo's own table: ICU's data has no converter for it
    Replacement,    // the WHATWG "replacement" encoding: one U+FFFD for any input
    XUserDefined,   // bytes 0x80..0xFF to U+F780..U+F7FF
};

struct EncodingRow {
    std::string_view name;      // WHATWG name, or "IBM437"
    Decoder decoder;
    const char* icu_name;       // for Decoder::Icu
};

// Indices of the rows NameEncoding names directly.
inline constexpr std::uint8_t kIbm437Index = 0;
inline constexpr std::uint8_t kUtf8Index = 1;
inline constexpr std::uint8_t kWindows1252Index = 22;
inline constexpr std::uint8_t kEucKrIndex = 36;

const EncodingRow& encoding_row(std::uint8_t index) noexcept;

// The row index of a WHATWG label (already trimmed and lower-cased), or -1.
int whatwg_label_index(std::string_view lower_label) noexcept;

// Not-flagged, non-ASCII bytes through the decoder of an encoding, without
// NFC (codepage.cpp). `undecodable`, when given, is set to whether some bytes
// could not be read and became U+FFFD (not whether the text holds U+FFFD: a
// page that encodes that character reads it whole).
std::string decode_without_nfc(std::string_view bytes, const NameEncoding& encoding, bool* undecodable = nullptr);

// The upper half (0x80..0xFF) of IBM437.
extern const char16_t kIbm437High[128];
// 0xA0..0xFF of ISO-8859-16 (0x80..0x9F are the C1 controls).
extern const char16_t kIso8859_16High[96];

}  // namespace varmo::names_detail
