// encodings.cpp - the encoding rows, the WHATWG label table and the two
// single-byte tables that varmo carries itself.
//
// The labels are those of the WHATWG Encoding Standard, which is what the
// user's name-encoding option accepts. Big5 is decoded as Windows code page
// 950, which is what archives made on Windows in Taiwan contain.
#include "names/encodings.h"

#include <array>
#include <utility>

namespace varmo::names_detail {
namespace {

// Each row gives a code page's reported name, the decoder that reads it, and the ICU converter
// name, which is null where varmo decodes the bytes itself. A row's position is its identity:
// kLabels refers to rows by position, so inserting or reordering a row changes every later label's
// target. The 43 must equal the number of rows listed. Several WHATWG names use a wider Windows
// converter: Big5 with windows-950, Shift_JIS with windows-31j and EUC-KR with windows-949.
// ISO-8859-8 and ISO-8859-8-I share one converter, so their bytes decode the same.
constexpr std::array<EncodingRow, 43> kRows = {{
    {"IBM437", Decoder::Ibm437, nullptr},
    {"UTF-8", Decoder::Utf8, nullptr},
    {"IBM866", Decoder::Icu, "IBM866"},
    {"ISO-8859-2", Decoder::Icu, "ISO-8859-2"},
    {"ISO-8859-3", Decoder::Icu, "ISO-8859-3"},
    {"ISO-8859-4", Decoder::Icu, "ISO-8859-4"},
    {"ISO-8859-5", Decoder::Icu, "ISO-8859-5"},
    {"ISO-8859-6", Decoder::Icu, "ISO-8859-6"},
    {"ISO-8859-7", Decoder::Icu, "ISO-8859-7"},
    {"ISO-8859-8", Decoder::Icu, "ISO-8859-8"},
    {"ISO-8859-8-I", Decoder::Icu, "ISO-8859-8"},
    {"ISO-8859-10", Decoder::Icu, "ISO-8859-10"},
    {"ISO-8859-13", Decoder::Icu, "ISO-8859-13"},
    {"ISO-8859-14", Decoder::Icu, "ISO-8859-14"},
    {"ISO-8859-15", Decoder::Icu, "ISO-8859-15"},
    {"ISO-8859-16", Decoder::Iso8859_16, nullptr},
    {"KOI8-R", Decoder::Icu, "KOI8-R"},
    {"KOI8-U", Decoder::Icu, "KOI8-U"},
    {"macintosh", Decoder::Icu, "macintosh"},
    {"windows-874", Decoder::Icu, "windows-874"},
    {"windows-1250", Decoder::Icu, "windows-1250"},
    {"windows-1251", Decoder::Icu, "windows-1251"},
    {"windows-1252", Decoder::Icu, "windows-1252"},
    {"windows-1253", Decoder::Icu, "windows-1253"},
    {"windows-1254", Decoder::Icu, "windows-1254"},
    {"windows-1255", Decoder::Icu, "windows-1255"},
    {"windows-1256", Decoder::Icu, "windows-1256"},
    {"windows-1257", Decoder::Icu, "windows-1257"},
    {"windows-1258", Decoder::Icu, "windows-1258"},
    {"x-mac-cyrillic", Decoder::Icu, "x-mac-cyrillic"},
    {"GBK", Decoder::Icu, "GBK"},
    {"gb18030", Decoder::Icu, "gb18030"},
    {"Big5", Decoder::Icu, "windows-950"},
    {"EUC-JP", Decoder::Icu, "EUC-JP"},
    {"ISO-2022-JP", Decoder::Icu, "ISO-2022-JP"},
    {"Shift_JIS", Decoder::Icu, "windows-31j"},
    {"EUC-KR", Decoder::Icu, "windows-949"},
    {"replacement", Decoder::Replacement, nullptr},
    {"UTF-16BE", Decoder::Icu, "UTF-16BE"},
    {"UTF-16LE", Decoder::Icu, "UTF-16LE"},
    {"x-user-defined", Decoder::XUserDefined, nullptr},
    // Beyond the standard: code pages the character-set detector names.
    {"IBM852", Decoder::Icu, "ibm-852"},
    {"EUC-TW", Decoder::Icu, "EUC-TW"},
}};

// Every WHATWG label with the row it names, and the detector's names of the
// rows beyond the standard.
constexpr std::pair<std::string_view, std::uint8_t> kLabels[] = {
    {"unicode-1-1-utf-8", 1}, {"utf-8", 1}, {"utf8", 1},
    {"866", 2}, {"cp866", 2}, {"csibm866", 2}, {"ibm866", 2},
    {"csisolatin2", 3}, {"iso-8859-2", 3}, {"iso-ir-101", 3}, {"iso8859-2", 3}, {"iso88592", 3},
    {"iso_8859-2", 3}, {"iso_8859-2:1987", 3}, {"l2", 3}, {"latin2", 3},
    {"csisolatin3", 4}, {"iso-8859-3", 4}, {"iso-ir-109", 4}, {"iso8859-3", 4}, {"iso88593", 4},
    {"iso_8859-3", 4}, {"iso_8859-3:1988", 4}, {"l3", 4}, {"latin3", 4},
    {"csisolatin4", 5}, {"iso-8859-4", 5}, {"iso-ir-110", 5}, {"iso8859-4", 5}, {"iso88594", 5},
    {"iso_8859-4", 5}, {"iso_8859-4:1988", 5}, {"l4", 5}, {"latin4", 5},
    {"csisolatincyrillic", 6}, {"cyrillic", 6}, {"iso-8859-5", 6}, {"iso-ir-144", 6}, {"iso8859-5", 6},
    {"iso88595", 6}, {"iso_8859-5", 6}, {"iso_8859-5:1988", 6},
    {"arabic", 7}, {"asmo-708", 7}, {"csiso88596e", 7}, {"csiso88596i", 7}, {"csisolatinarabic", 7},
    {"ecma-114", 7}, {"iso-8859-6", 7}, {"iso-8859-6-e", 7}, {"iso-8859-6-i", 7}, {"iso-ir-127", 7},
    {"iso8859-6", 7}, {"iso88596", 7}, {"iso_8859-6", 7}, {"iso_8859-6:1987", 7},
    {"csisolatingreek", 8}, {"ecma-118", 8}, {"elot_928", 8}, {"greek", 8}, {"greek8", 8},
    {"iso-8859-7", 8}, {"iso-ir-126", 8}, {"iso8859-7", 8}, {"iso88597", 8}, {"iso_8859-7", 8},
    {"iso_8859-7:1987", 8}, {"sun_eu_greek", 8},
    {"csiso88598e", 9}, {"csisolatinhebrew", 9}, {"hebrew", 9}, {"iso-8859-8", 9}, {"iso-8859-8-e", 9},
    {"iso-ir-138", 9}, {"iso8859-8", 9}, {"iso88598", 9}, {"iso_8859-8", 9}, {"iso_8859-8:1988", 9},
    {"visual", 9},
    {"csiso88598i", 10}, {"iso-8859-8-i", 10}, {"logical", 10},
    {"csisolatin6", 11}, {"iso-8859-10", 11}, {"iso-ir-157", 11}, {"iso8859-10", 11}, {"iso885910", 11},
    {"l6", 11}, {"latin6", 11},
    {"iso-8859-13", 12}, {"iso8859-13", 12}, {"iso885913", 12},
    {"iso-8859-14", 13}, {"iso8859-14", 13}, {"iso885914", 13},
    {"csisolatin9", 14}, {"iso-8859-15", 14}, {"iso8859-15", 14}, {"iso885915", 14}, {"iso_8859-15", 14},
    {"l9", 14},
    {"iso-8859-16", 15},
    {"cskoi8r", 16}, {"koi", 16}, {"koi8", 16}, {"koi8-r", 16}, {"koi8_r", 16},
    {"koi8-u", 17},
    {"csmacintosh", 18}, {"mac", 18}, {"macintosh", 18}, {"x-mac-roman", 18},
    {"dos-874", 19}, {"iso-8859-11", 19}, {"iso8859-11", 19}, {"iso885911", 19}, {"tis-620", 19},
    {"windows-874", 19},
    {"cp1250", 20}, {"windows-1250", 20}, {"x-cp1250", 20},
    {"cp1251", 21}, {"windows-1251", 21}, {"x-cp1251", 21},
    {"ansi_x3.4-1968", 22}, {"ascii", 22}, {"cp1252", 22}, {"cp819", 22}, {"csisolatin1", 22},
    {"ibm819", 22}, {"iso-8859-1", 22}, {"iso-ir-100", 22}, {"iso8859-1", 22}, {"iso88591", 22},
    {"iso_8859-1", 22}, {"iso_8859-1:1987", 22}, {"l1", 22}, {"latin1", 22}, {"us-ascii", 22},
    {"windows-1252", 22}, {"x-cp1252", 22},
    {"cp1253", 23}, {"windows-1253", 23}, {"x-cp1253", 23},
    {"cp1254", 24}, {"csisolatin5", 24}, {"iso-8859-9", 24}, {"iso-ir-148", 24}, {"iso8859-9", 24},
    {"iso88599", 24}, {"iso_8859-9", 24}, {"iso_8859-9:1989", 24}, {"l5", 24}, {"latin5", 24},
    {"windows-1254", 24}, {"x-cp1254", 24},
    {"cp1255", 25}, {"windows-1255", 25}, {"x-cp1255", 25},
    {"cp1256", 26}, {"windows-1256", 26}, {"x-cp1256", 26},
    {"cp1257", 27}, {"windows-1257", 27}, {"x-cp1257", 27},
    {"cp1258", 28}, {"windows-1258", 28}, {"x-cp1258", 28},
    {"x-mac-cyrillic", 29}, {"x-mac-ukrainian", 29},
    {"chinese", 30}, {"csgb2312", 30}, {"csiso58gb231280", 30}, {"gb2312", 30}, {"gb_2312", 30},
    {"gb_2312-80", 30}, {"gbk", 30}, {"iso-ir-58", 30}, {"x-gbk", 30},
    {"gb18030", 31},
    {"big5", 32}, {"big5-hkscs", 32}, {"cn-big5", 32}, {"csbig5", 32}, {"x-x-big5", 32},
    {"cseucpkdfmtjapanese", 33}, {"euc-jp", 33}, {"x-euc-jp", 33},
    {"csiso2022jp", 34}, {"iso-2022-jp", 34},
    {"csshiftjis", 35}, {"ms932", 35}, {"ms_kanji", 35}, {"shift-jis", 35}, {"shift_jis", 35},
    {"sjis", 35}, {"windows-31j", 35}, {"x-sjis", 35},
    {"cseuckr", 36}, {"csksc56011987", 36}, {"euc-kr", 36}, {"iso-ir-149", 36}, {"korean", 36},
    {"ks_c_5601-1987", 36}, {"ks_c_5601-1989", 36}, {"ksc5601", 36}, {"ksc_5601", 36},
    {"windows-949", 36},
    {"csiso2022kr", 37}, {"hz-gb-2312", 37}, {"iso-2022-cn", 37}, {"iso-2022-cn-ext", 37},
    {"iso-2022-kr", 37},
    {"utf-16be", 38},
    {"utf-16", 39}, {"utf-16le", 39},
    {"x-user-defined", 40},
    // The character-set detector's names of the rows beyond the standard.
    {"ibm852", 41}, {"euc-tw", 42},
};

}  // namespace

// Looks up a row by position. An index past the table's end returns the UTF-8 row instead of
// reading out of bounds. For example, 43 or 255, the largest std::uint8_t value, both give
// kRows[kUtf8Index]. The reference points into the constexpr table, so it stays valid for the
// whole program.
const EncodingRow& encoding_row(std::uint8_t index) noexcept {
    return index < kRows.size() ? kRows[index] : kRows[kUtf8Index];
}

// Scans every label in order and compares bytes exactly, so the caller must already have lowered
// the case and removed surrounding white space. "UTF-8" finds nothing here, while "utf-8" gives 1.
// No label names row 0 (IBM437), so this lookup never returns 0. Several aliases share one row:
// "ascii", "latin1" and "iso-8859-1" all give 22 (windows-1252), and "utf-16" gives 39, the
// little-endian row. The detector's own names "ibm852" and "euc-tw" give 41 and 42. An unknown
// label returns -1, which callers must check before using the result as an index.
int whatwg_label_index(std::string_view lower_label) noexcept {
    for (const auto& [label, index] : kLabels) {
        if (label == lower_label) return index;
    }
    return -1;
}

// These are the IBM437 characters for bytes 0x80 to 0xFF, as UTF-16 code units, indexed by the
// byte minus 0x80. For example, byte 0x80 is entry 0 and byte 0xFF is entry 127. Every entry is a
// single unit below 0xD800, so each byte decodes to exactly one character and no surrogate pairs
// arise. Bytes below 0x80 have no entry in this table.
const char16_t kIbm437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// These are the ISO-8859-16 characters for bytes 0xA0 to 0xFF only, indexed by the byte minus
// 0xA0. For example, byte 0xA0 is entry 0 and byte 0xFF is entry 95. Bytes 0x80 to 0x9F fall
// outside the table, so indexing them here would read before its start. Every entry is one UTF-16
// unit, so each byte decodes to a single character.
const char16_t kIso8859_16High[96] = {
    0x00A0, 0x0104, 0x0105, 0x0141, 0x20AC, 0x201E, 0x0160, 0x00A7, 0x0161, 0x00A9, 0x0218, 0x00AB, 0x0179, 0x00AD, 0x017A, 0x017B,
    0x00B0, 0x00B1, 0x010C, 0x0142, 0x017D, 0x201D, 0x00B6, 0x00B7, 0x017E, 0x010D, 0x0219, 0x00BB, 0x0152, 0x0153, 0x0178, 0x017C,
    0x00C0, 0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0106, 0x00C6, 0x00C7, 0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
    0x0110, 0x0143, 0x00D2, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x015A, 0x0170, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x0118, 0x021A, 0x00DF,
    0x00E0, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x0107, 0x00E6, 0x00E7, 0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF,
    0x0111, 0x0144, 0x00F2, 0x00F3, 0x00F4, 0x0151, 0x00F6, 0x015B, 0x0171, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x0119, 0x021B, 0x00FF,
};

}  // namespace varmo::names_detail
