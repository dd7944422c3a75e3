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
//
// Japanese and Chinese share the ideographs and the byte ranges of their
// first frequency class, so EUC-JP names read as gb18030 still give
// "common" hanzi, and the other way round. What tells them apart is which
// characters: a few hundred of the most frequent of each language (in its
// documents and file names) earn a point more.
#include <algorithm>
#include <bitset>
#include <memory>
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

// The most frequent kanji of Japanese documents and file names.
constexpr std::string_view kFrequentKanji =
    "一七万三上下不与世中主九了予事二五交京人今仕付代以任企休会住体何作使例依価係保修"
    "借像僕元兄先入全八公六内円写冬出分切初別刷前力加効勉動務勤化北医十千午半卒南印原"
    "去参友収取受口古可台右号各同名君告味品員商問営四回図国土在地堂報場声売変夏夕外多"
    "夜大天契女妹姉始婚子字存学安完定実客室家容宿対小少届屋履山川工左帰年広店度座庫建"
    "式引弟張強当形影彼待後御復心必応念思急性悪情意成所手払扱技担招拶持指挨振授採接提"
    "支教文料新方旅族日旧早明映春昼時暇暑曜更書最月有服朝期木未末本材来東析果査校株格"
    "案検業楽概様次歌止正歩歴死母毎氏気水求決況法注洋海添満漢火無父版牛物特犬状献現理"
    "生用田由申男町画界番病発白百的皆目相真着知研確示社私秋程税種稿積究空立第答策算管"
    "簿精約納紙索細終経結絡給統総編練績翌習考者聞職肉能自舞色花英茶行術表製西要見規覧"
    "親解言計討記設証試話認誕語説読課調談請論議販責買貸費賀資賞質赤走起足車転込近追送"
    "通造連週運道達部重野金銀録長開間関限院際集雛雨電青面音響順領頼題額風食飯飲館駅験"
    "高魚鳥黒齢";

// The most frequent hanzi of simplified Chinese text and file names.
constexpr std::string_view kFrequentHanzi =
    "一万三上下不与世业东两个中为主么之乐也书了事于些产亲人什今介从他代以们件价任份会"
    "传但位住体何作你使便信修候做像儿元先光克入全公关其内册再写军几出分切划利别到制前"
    "力加务动勤化十单即却卷历原去又友反发受变口只叫可吃各合同名后向吗听告员呢命和品售"
    "喜四回因国图在地场培士声处备复外多大天太夫失头夹女她好如妈始子字存季学孩它安完定"
    "实审客宣家对将小少尔就山岁工己已师带常干平年并库应度建开张当录往很得德心必快怎思"
    "性总息情想意感成我或战截户所手才打扫批找把报拉指据接描提改放教数文料斯新方无日时"
    "明是更曾最月有望期本机材条来板析果校样格案档模次欢正此死母每比毕民气水求汇没法活"
    "流海深清满演点然照爱父片版物特王现理生用由申电男界病白的目直相看真眼着知示神票离"
    "种科程稿空立笑第等答简约终绍经结给统绩罗美老考者而能自至色花英范行表被西要见规视"
    "觉解言计订认让训议记许论证话语说请课象财购资走起路身车轻载辩边达过还这进远通道那"
    "部都采里重金钱销长门问间附难非面音项预频题风飞马高";

using CodeSet = std::bitset<0x10000>;

// The two-byte codes of `characters` in an ICU converter's code page, every
// one of which has two bytes there. Encoded in one call: opening a converter
// costs more than the rest.
std::unique_ptr<CodeSet> codes_of(std::string_view characters, const char* converter_name) {
    auto codes = std::make_unique<CodeSet>();
    const auto encoded = encode_strict(characters, converter_name);
    if (!encoded) return codes;
    for (std::size_t i = 0; i + 1 < encoded->size(); i += 2)
        codes->set(static_cast<unsigned char>((*encoded)[i]) << 8 | static_cast<unsigned char>((*encoded)[i + 1]));
    return codes;
}

// Whether the character `lead` `trail` is one of the frequent characters of
// the page's language. Built once per page.
bool is_frequent(Page page, unsigned lead, unsigned trail) {
    static const std::unique_ptr<CodeSet> shift_jis = codes_of(kFrequentKanji, "windows-31j");
    static const std::unique_ptr<CodeSet> euc_jp = codes_of(kFrequentKanji, "EUC-JP");
    static const std::unique_ptr<CodeSet> gbk = codes_of(kFrequentHanzi, "GBK");
    const unsigned code = lead << 8 | trail;
    switch (page) {
        case Page::ShiftJis: return shift_jis->test(code);
        case Page::EucJp: return euc_jp->test(code);
        case Page::Gbk: return gbk->test(code);
        default: return false;
    }
}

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
            if (in(code, 0x889F, 0x9872)) return is_frequent(page, lead, t) ? kCommon + 1 : kCommon;  // level 1 kanji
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
                if (in(lead, 0xB0, 0xD7)) return is_frequent(page, lead, t) ? kCommon + 1 : kCommon;  // GB 2312 level 1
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
            if (in(lead, 0xB0, 0xCF)) return is_frequent(page, lead, t) ? kCommon + 1 : kCommon;  // level 1 kanji
            if (in(lead, 0xD0, 0xF4)) return kLessCommon;
            if (lead == 0xA4 || lead == 0xA5 || (lead == 0xA1 && t == 0xBC)) return kCommon;  // kana, long mark
            return 0;
    }
    length = 1;
    return kInvalid;
}

// Whether the character is a kanji of JIS (level 1 or 2) in a Japanese page.
bool is_kanji(Page page, unsigned lead, unsigned trail) {
    const unsigned code = lead << 8 | trail;
    if (page == Page::ShiftJis) return in(code, 0x889F, 0xEAA4);
    if (page == Page::EucJp) return in(lead, 0xB0, 0xF4) && in(trail, 0xA1, 0xFE);
    return false;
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

namespace {

// The score of the bytes in the page; with `wanted`, left (with a score
// below it) once the bytes beyond ASCII still to come, each worth at most
// what a frequent character earns, cannot make it up.
int score_in_page(std::string_view bytes, Page page, std::optional<int> wanted) {
    // Bytes beyond ASCII and their runs still to come: a character earns at
    // most two and a half points a byte, and the last of a run may earn as
    // much again for an ASCII trail byte.
    std::size_t to_come = 0;
    std::size_t runs_to_come = 0;
    if (wanted) {
        for (std::size_t k = 0; k < bytes.size(); ++k) {
            if (static_cast<unsigned char>(bytes[k]) < 0x80) continue;
            ++to_come;
            runs_to_come += k == 0 || static_cast<unsigned char>(bytes[k - 1]) < 0x80;
        }
    }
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
        int characters = 0;
        bool ends_in_letter = false;  // the last character's trail byte is an ASCII letter
        while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) >= 0x80) {
            const auto lead = static_cast<unsigned char>(bytes[i]);
            const int trail = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : -1;
            const int third = i + 2 < bytes.size() ? static_cast<unsigned char>(bytes[i + 2]) : -1;
            std::size_t length = 1;
            int points = score_character(page, lead, trail, third, length);
            // A trail byte that is an ASCII letter ("寸" for "ñ" and the "o"
            // after it) earns only for the byte beyond ASCII: the letter reads
            // as itself in every other code page. A trail such as '\' earns in
            // full: read alone it would be a separator, not part of a word.
            const bool letter_trail = trail >= 0 && trail < 0x80 && ascii_letter(i + 1);
            if (points > 0 && length == 2 && letter_trail) points /= 2;
            ++characters;
            ends_in_letter = length == 2 && letter_trail;
            run += points;
            const std::size_t next = std::min(bytes.size(), i + length);
            if (wanted) {
                for (std::size_t k = i; k < next; ++k) to_come -= static_cast<unsigned char>(bytes[k]) >= 0x80;
                constexpr int kMostPerTwoBytes = kCommon + 1;
                const int reachable =
                    score + std::max(run, 0) + static_cast<int>(((to_come + runs_to_come) * kMostPerTwoBytes + 1) / 2);
                if (reachable < *wanted) return reachable - 1;
            }
            i = next;
        }
        // Japanese writes a kanji said twice with 々 ("人々", "時々"),
        // Chinese writes it again ("奶奶", "妈妈"): a run that begins with
        // one kanji twice is seldom Japanese, and the second earns what a
        // rare character does. (Inside a name the same kanji may end one
        // word and begin the next: "会社社長".)
        if (i >= start + 4 && bytes[start] == bytes[start + 2] && bytes[start + 1] == bytes[start + 3] &&
            is_kanji(page, static_cast<unsigned char>(bytes[start]), static_cast<unsigned char>(bytes[start + 1]))) {
            std::size_t length = 2;
            int second = score_character(page, static_cast<unsigned char>(bytes[start + 2]),
                                         static_cast<unsigned char>(bytes[start + 3]), -1, length);
            if (ascii_letter(start + 3)) second /= 2;  // as the run counted it
            if (second > kRare) run -= second - kRare;
        }
        // Ideographs glued inside a Latin word ("M..ller") are accented
        // letters of another code page, not text of this one.
        if (run >= 0 && start > 0 && i < bytes.size() && ascii_letter(start - 1) && ascii_letter(i))
            run = -2 * static_cast<int>(i - start);
        // So is one ideograph made of a byte beyond ASCII and the ASCII
        // letter after it, touching more letters ("吟pa" for "župa", "Fo" and
        // "ęt" for "Foręt"): one accented letter of a Latin word.
        if (run >= 0 && characters == 1 && ends_in_letter &&
            ((start > 0 && ascii_letter(start - 1)) || (i < bytes.size() && ascii_letter(i))))
            run = -2 * static_cast<int>(i - start);
        score += run;
        if (runs_to_come > 0) --runs_to_come;
    }
    return score;
}

}  // namespace

std::optional<int> score_cjk_bytes(std::string_view bytes, std::string_view encoding_name) {
    const std::optional<Page> page = page_of(encoding_name);
    if (!page) return std::nullopt;
    return score_in_page(bytes, *page, std::nullopt);
}

bool has_frequent_cjk_character(std::string_view bytes, std::string_view encoding_name) {
    const std::optional<Page> page = page_of(encoding_name);
    if (!page) return false;
    for (std::size_t i = 0; i < bytes.size();) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        const int trail = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : -1;
        const int third = i + 2 < bytes.size() ? static_cast<unsigned char>(bytes[i + 2]) : -1;
        std::size_t length = 1;
        if (score_character(*page, lead, trail, third, length) == kCommon + 1) return true;
        i += length;
    }
    return false;
}

bool is_first_level_ideograph(std::string_view character) {
    // GB 2312's first level, JIS level 1 kanji, Big5's frequent hanzi.
    static constexpr std::pair<const char*, Page> kPages[] = {
        {"GBK", Page::Gbk}, {"windows-31j", Page::ShiftJis}, {"Big5", Page::Big5}};
    for (const auto& [converter, page] : kPages) {
        const auto encoded = encode_strict(character, converter);
        if (!encoded || encoded->size() != 2) continue;
        std::size_t length = 1;
        if (score_character(page, static_cast<unsigned char>((*encoded)[0]), static_cast<unsigned char>((*encoded)[1]),
                            -1, length) >= kCommon)
            return true;
    }
    return false;
}

bool some_cjk_page_scores_at_least(std::string_view bytes, int wanted) {
    for (Page page : {Page::EucKr, Page::ShiftJis, Page::Gbk, Page::Big5, Page::EucJp}) {
        if (score_in_page(bytes, page, wanted) >= wanted) return true;
    }
    return false;
}

}  // namespace varmo::names_detail
