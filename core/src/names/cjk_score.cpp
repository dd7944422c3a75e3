// cjk_score.cpp - how names read in the East Asian double-byte code pages.
//
// Read in the wrong one of these code pages, names still decode mostly to
// ideographs: what tells the readings apart is how common the characters
// are. Each code page orders its characters by frequency class (the level
// 1 and level 2 kanji of JIS, the two levels of GB 2312, the frequent and
// less frequent hanzi of Big5, the Hangul syllables of KS X 1001 with the
// common ones among them), so the class follows from the bytes alone.
// Points per byte match those of single-byte readings: a common character
// of two bytes earns what two letters do.
#include <algorithm>
#include <bitset>
#include <optional>

#include "names/codepage.h"
#include "names/reading_score.h"
#include "names/unicode_text.h"

namespace varmo::names_detail {
namespace {

constexpr int kCommon = 4;      // a common character: two points a byte
constexpr int kLessCommon = 2;
constexpr int kRare = 1;        // valid, but seldom in names
constexpr int kInvalid = -8;    // a byte that starts no character

bool in(unsigned v, unsigned lo, unsigned hi) noexcept { return v >= lo && v <= hi; }

// The common Hangul syllables of the Korean test by their KS X 1001 cell
// (rows 0xB0..0xC8, columns 0xA1..0xFE). Built once.
const std::bitset<25 * 94>& common_hangul_cells() {
    static const std::bitset<25 * 94> cells = [] {
        std::bitset<25 * 94> bits;
        const std::string_view common = common_hangul_syllables();
        for (std::size_t pos = 0; pos < common.size();) {
            const std::size_t start = pos;
            next_code_point(common, pos);
            const auto encoded = encode_euc_kr_strict(common.substr(start, pos - start));
            if (!encoded || encoded->size() != 2) continue;
            const auto lead = static_cast<unsigned char>((*encoded)[0]);
            const auto trail = static_cast<unsigned char>((*encoded)[1]);
            if (in(lead, 0xB0, 0xC8) && in(trail, 0xA1, 0xFE)) bits.set((lead - 0xB0) * 94 + (trail - 0xA1));
        }
        return bits;
    }();
    return cells;
}

enum class Page { EucKr, ShiftJis, Gbk, Big5, EucJp };

// Points of one character: `lead` with `trail` (and `third`, EUC-JP only);
// sets `length` to the bytes the character takes, 1 for a bad lead byte.
int score_character(Page page, unsigned lead, int trail, int third, std::size_t& length) {
    length = 2;
    if (trail < 0) {
        length = 1;
        // Shift_JIS half-width katakana stand alone; any other lead needs a trail.
        return page == Page::ShiftJis && in(lead, 0xA1, 0xDF) ? kRare : kInvalid;
    }
    const auto t = static_cast<unsigned>(trail);
    switch (page) {
        case Page::EucKr:
            if (in(lead, 0xA1, 0xFE) && in(t, 0xA1, 0xFE)) {
                if (in(lead, 0xB0, 0xC8))
                    return common_hangul_cells().test((lead - 0xB0) * 94 + (t - 0xA1)) ? kCommon + 1 : kCommon - 1;
                if (in(lead, 0xCA, 0xFD)) return kLessCommon;  // hanja
                if (lead == 0xAA || lead == 0xAB) return kLessCommon;  // kana
                return 0;  // signs, jamo, letters of other scripts
            }
            if (in(lead, 0x81, 0xC6) && (in(t, 0x41, 0x5A) || in(t, 0x61, 0x7A) || in(t, 0x81, 0xFE)) &&
                !(lead >= 0xA1 && t > 0xA0))
                return 0;  // the extension's seldom syllables
            break;
        case Page::ShiftJis: {
            if (in(lead, 0xA1, 0xDF)) {
                length = 1;
                return kRare;
            }
            const bool lead_ok = in(lead, 0x81, 0x9F) || in(lead, 0xE0, 0xFC);
            if (!lead_ok || !(in(t, 0x40, 0x7E) || in(t, 0x80, 0xFC))) break;
            const unsigned code = lead << 8 | t;
            if (in(code, 0x889F, 0x9872)) return kCommon;      // level 1 kanji
            if (in(code, 0x989F, 0xEAA4)) return kLessCommon;  // level 2 kanji
            if (in(code, 0x829F, 0x82F1) || in(code, 0x8340, 0x8396) || code == 0x815B) return kCommon;  // kana
            if (in(lead, 0xED, 0xEE) || in(lead, 0xFA, 0xFC)) return kRare;
            return 0;
        }
        case Page::Gbk:
            if (!in(lead, 0x81, 0xFE)) break;
            if (in(t, 0x30, 0x39)) {
                length = third >= 0 ? 4 : 2;  // a four-byte gb18030 sequence
                return 0;
            }
            if (!(in(t, 0x40, 0x7E) || in(t, 0x80, 0xFE))) break;
            if (in(t, 0xA1, 0xFE)) {
                if (in(lead, 0xB0, 0xD7)) return kCommon;      // GB 2312 level 1
                if (in(lead, 0xD8, 0xF7)) return kLessCommon;  // level 2
                if (lead == 0xA4 || lead == 0xA5) return kRare;  // kana
                return in(lead, 0xA1, 0xA9) ? 0 : kInvalid / 2;  // signs; user-defined rows
            }
            return in(lead, 0xA1, 0xA7) ? kInvalid / 2 : kRare;  // user-defined; GBK's extra hanzi
        case Page::Big5: {
            if (!in(lead, 0x81, 0xFE) || !(in(t, 0x40, 0x7E) || in(t, 0xA1, 0xFE))) break;
            const unsigned code = lead << 8 | t;
            if (in(code, 0xA440, 0xC67E)) return kCommon;
            if (in(code, 0xC940, 0xF9D5)) return kLessCommon;
            return 0;
        }
        case Page::EucJp:
            if (lead == 0x8E) return in(t, 0xA1, 0xDF) ? kCommon : kInvalid;  // half-width katakana
            if (lead == 0x8F) {
                length = 3;
                return third >= 0 ? kRare : kInvalid;
            }
            if (!in(lead, 0xA1, 0xFE) || !in(t, 0xA1, 0xFE)) break;
            if (in(lead, 0xB0, 0xCF)) return kCommon;
            if (in(lead, 0xD0, 0xF4)) return kLessCommon;
            if (lead == 0xA4 || lead == 0xA5 || (lead == 0xA1 && t == 0xBC)) return kCommon;  // kana, long mark
            return 0;
    }
    length = 1;
    return kInvalid;
}

std::optional<Page> page_of(std::string_view name) {
    if (name == "EUC-KR") return Page::EucKr;
    if (name == "Shift_JIS") return Page::ShiftJis;
    if (name == "gb18030" || name == "GBK") return Page::Gbk;
    if (name == "Big5") return Page::Big5;
    if (name == "EUC-JP") return Page::EucJp;
    return std::nullopt;
}

}  // namespace

std::optional<int> score_cjk_bytes(std::string_view bytes, std::string_view encoding_name) {
    const std::optional<Page> page = page_of(encoding_name);
    if (!page) return std::nullopt;
    const auto ascii_letter = [&](std::size_t i) {
        const char c = bytes[i];
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    };
    int score = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        // One run of non-ASCII bytes.
        const std::size_t start = i;
        int run = 0;
        while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) >= 0x80) {
            const auto lead = static_cast<unsigned char>(bytes[i]);
            const int trail = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : -1;
            const int third = i + 2 < bytes.size() ? static_cast<unsigned char>(bytes[i + 2]) : -1;
            std::size_t length = 1;
            int points = score_character(*page, lead, trail, third, length);
            // A trail byte that is an ASCII letter ("寸" for "ñ" and the "o"
            // after it) earns only for the byte beyond ASCII: the letter reads
            // as itself in every other code page. A trail such as '\' earns in
            // full: read alone it would be a separator, not part of a word.
            const bool letter_trail = trail >= 0 && trail < 0x80 && ascii_letter(i + 1);
            if (points > 0 && length == 2 && letter_trail) points /= 2;
            run += points;
            i = std::min(bytes.size(), i + length);
        }
        // Ideographs glued inside a Latin word ("M..ller") are accented
        // letters of another code page, not text of this one.
        if (run >= 0 && start > 0 && i < bytes.size() && ascii_letter(start - 1) && ascii_letter(i))
            run = -2 * static_cast<int>(i - start);
        score += run;
    }
    return score;
}

}  // namespace varmo::names_detail
