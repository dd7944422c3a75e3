// Tests of the entry-name code pages: labels, the IBM437 table, the Korean
// test, detection with a fixed or the real detector, and archive decoding.
#include "names/codepage.h"
#include "names/reading_score.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace varmo {
namespace {

// Names as their legacy code pages store them (made with python3's codecs).
constexpr std::string_view kKoreanCp949 = "\xC7\xD1\xB1\xDB \xB9\xAE\xBC\xAD.txt";       // 한글 문서.txt
constexpr std::string_view kKoreanPath = "\xBB\xE7\xC1\xF8/\xBF\xA9\xB8\xA7 \xC8\xDE\xB0\xA1.jpg";  // 사진/여름 휴가.jpg
constexpr std::string_view kJapaneseSjis = "\x95\\\x82\xBE\x82\xE6/\x88\xEA\x97\x97\x95\\.txt";  // 表だよ/一覧表.txt
constexpr std::string_view kJapaneseSjis2 =
    "\x93\xFA\x96{\x8C\xEA\x82\xCC\x83t\x83@\x83" "C\x83\x8B\x96\xBC.txt";  // 日本語のファイル名.txt
constexpr std::string_view kGermanCp437 = "\x9A" "bersicht Gr\x94\xE1" "e.txt";  // Übersicht Größe.txt
// The names of Python's testtar.tar in ISO-8859-1, which detectors read as Greek.
constexpr std::string_view kGermanLatin1 = "ustar/umlauts-\xC4\xD6\xDC\xE4\xF6\xFC\xDF";  // ÄÖÜäöüß
constexpr std::string_view kGermanLatin1b = "pax/bad-pax-\xE4\xF6\xFC";                      // äöü
constexpr std::string_view kFrenchLatin1 = "r\xE9sum\xE9 No\xEBl.doc";                         // résumé Noël.doc
constexpr std::string_view kRussian1251 = "\xCF\xF0\xE8\xE2\xE5\xF2 \xEC\xE8\xF0.txt";         // Привет мир.txt
constexpr std::string_view kRussian1251b =
    "\xC4\xEE\xEA\xF3\xEC\xE5\xED\xF2\xFB/\xEE\xF2\xF7\xB8\xF2.doc";  // Документы/отчёт.doc
constexpr std::string_view kRussianKoi8 = "\xF0\xD2\xC9\xD7\xC5\xD4 \xCD\xC9\xD2.txt";          // Привет мир.txt
constexpr std::string_view kGreek = "\xC5\xEB\xEB\xE7\xED\xE9\xEA\xDC/\xE1\xF1\xF7\xE5\xDF\xEF.txt";  // Ελληνικά/αρχείο.txt
constexpr std::string_view kBank1251 = "\xC1\xE0\xED\xEA.xls";                                // Банк.xls
constexpr std::string_view kHebrew1255 = "\xE1\xE9\xFA.doc";                                   // בית.doc
constexpr std::string_view kVideo866 = "\xA2\xA8\xA4\xA5\xAE.avi";                             // видео.avi
constexpr std::string_view kTurkish1254 = "I\xFE\xFDk.txt";                                     // Işık.txt
constexpr std::string_view kPolish1250 = "\xA3\xF3" "d\x9F.jpg";                                // Łódź.jpg
constexpr std::string_view kGermanCp437b = "Gr\x94\xE1" "e.txt";                                // Größe.txt
constexpr std::string_view kOrder866 = "\x8F\x90\x88\x8A\x80\x87.TXT";                              // ПРИКАЗ.TXT
constexpr std::string_view kReportUtf8 = "\xD0\x9E\xD1\x82\xD1\x87\xD1\x91\xD1\x82.txt";  // Отчёт.txt
// One letter, in many code pages: "é", "й", "ι", "И", ...
constexpr std::string_view kTieByte = "\xE9.txt";
constexpr std::string_view kGreekb = "\xCA\xE1\xEB\xE7\xEC\xDD\xF1\xE1 \xEA\xFC\xF3\xEC\xE5.txt";  // Καλημέρα κόσμε.txt

// A detector with a fixed guess that counts how it is used.
struct DetectorLog {
    int made = 0;
    int asked = 0;
    std::string fed;
};

class FixedDetector final : public CharsetDetector {
public:
    FixedDetector(std::string guess, DetectorLog& log) : guess_(std::move(guess)), log_(log) { ++log_.made; }
    void feed(std::string_view bytes) override { log_.fed.append(bytes); }
    std::string guess() override {
        ++log_.asked;
        return guess_;
    }

private:
    std::string guess_;
    DetectorLog& log_;
};

ScopedCharsetDetector fixed_detector(std::string guess, DetectorLog& log) {
    return ScopedCharsetDetector([guess, &log] { return std::make_unique<FixedDetector>(guess, log); });
}

TEST(EncodingForLabel, Table) {
    struct Case { std::string_view label; std::string_view name; std::string_view report; };
    const Case cases[] = {
        {"CP437", "IBM437", "IBM437"},
        {"ibm437", "IBM437", "IBM437"},
        {"euc-kr", "EUC-KR", "CP949"},
        {" Windows-949\t", "EUC-KR", "CP949"},
        {"ks_c_5601-1987", "EUC-KR", "CP949"},
        {"sjis", "Shift_JIS", "Shift_JIS"},
        {"SHIFT_JIS", "Shift_JIS", "Shift_JIS"},
        {"gbk", "GBK", "GBK"},
        {"gb2312", "GBK", "GBK"},
        {"big5-hkscs", "Big5", "Big5"},
        {"latin1", "windows-1252", "windows-1252"},
        {"utf8", "UTF-8", "UTF-8"},
        {"cp1251", "windows-1251", "windows-1251"},
        {"iso-8859-16", "ISO-8859-16", "ISO-8859-16"},
        // The character-set detector's names of code pages beyond the standard.
        {"IBM852", "IBM852", "IBM852"},
        {"EUC-TW", "EUC-TW", "EUC-TW"},
    };
    for (const Case& c : cases) {
        auto e = encoding_for_label(c.label);
        ASSERT_TRUE(e) << c.label;
        EXPECT_EQ(e->name(), c.name) << c.label;
        EXPECT_EQ(e->report_name(), c.report) << c.label;
    }
    // Windows code page names and the name reports show for EUC-KR.
    const std::pair<std::string_view, std::string_view> windows[] = {
        {"CP949", "EUC-KR"}, {"uhc", "EUC-KR"}, {" cp932 ", "Shift_JIS"}, {"cp936", "GBK"}, {"cp950", "Big5"}};
    for (const auto& [label, name] : windows) {
        auto e = encoding_for_label(label);
        ASSERT_TRUE(e) << label;
        EXPECT_EQ(e->name(), name) << label;
    }
    // Not labels; the IBM437 names take no white space.
    for (std::string_view bad : {"cp9490", " cp437", "ibm-437", "", "klingon", "x-cp949"}) {
        EXPECT_FALSE(encoding_for_label(bad)) << bad;
    }
}

TEST(DecodeNameBytes, FlagsTablesAndConverters) {
    const NameEncoding ibm437 = NameEncoding::ibm437();
    const NameEncoding euc_kr = NameEncoding::euc_kr();
    const NameEncoding sjis = *encoding_for_label("shift_jis");

    EXPECT_EQ(decode_name_bytes("\x81\x80\xFF\xE1", false, ibm437), "\xC3\xBC\xC3\x87\xC2\xA0\xC3\x9F");  // üÇ ß
    EXPECT_EQ(decode_name_bytes(kGermanCp437, false, ibm437), "\xC3\x9C" "bersicht Gr\xC3\xB6\xC3\x9F" "e.txt");
    EXPECT_EQ(decode_name_bytes(kKoreanCp949, false, euc_kr), "\xED\x95\x9C\xEA\xB8\x80 \xEB\xAC\xB8\xEC\x84\x9C.txt");
    // CP949's extension: 81 41 is U+AC02.
    EXPECT_EQ(decode_name_bytes("\x81\x41", false, euc_kr), "\xEA\xB0\x82");
    EXPECT_EQ(decode_name_bytes(kJapaneseSjis, false, sjis),
              "\xE8\xA1\xA8\xE3\x81\xA0\xE3\x82\x88/\xE4\xB8\x80\xE8\xA6\xA7\xE8\xA1\xA8.txt");
    // The UTF-8 flag wins over the encoding; bad bytes become U+FFFD.
    EXPECT_EQ(decode_name_bytes("a\xFF", true, sjis), "a\xEF\xBF\xBD");
    // Decomposed UTF-8 comes out in NFC.
    EXPECT_EQ(decode_name_bytes("e\xCC\x81", true, ibm437), "\xC3\xA9");
    // ASCII passes unchanged.
    EXPECT_EQ(decode_name_bytes("plain/name.txt", false, euc_kr), "plain/name.txt");
    // A lead byte without its trail is replaced, never dropped silently.
    EXPECT_EQ(decode_name_bytes("a\xC7", false, euc_kr), "a\xEF\xBF\xBD");
}

// Windows' code page 936 writes the euro sign as the lone byte 0x80; the
// detector names such archives gb18030, whose other bytes keep their reading.
TEST(DecodeNameBytes, Gb18030ReadsTheLoneByte80AsTheEuroSign) {
    const NameEncoding gb18030 = *encoding_for_label("gb18030");
    const NameEncoding gbk = *encoding_for_label("gbk");
    const struct {
        std::string_view bytes;
        std::string_view text;
    } cases[] = {
        {"\xB1\xA8\xBC\xDB 100\x80.xlsx", "\xE6\x8A\xA5\xE4\xBB\xB7 100\xE2\x82\xAC.xlsx"},  // 报价 100€.xlsx
        {"\x80\x80", "\xE2\x82\xAC\xE2\x82\xAC"},
        {"\xA2\xE3", "\xE2\x82\xAC"},                   // GB18030's own two-byte €
        {"\x95\x32\x82\x36\x80", "\xF0\xA0\x80\x80\xE2\x82\xAC"},  // U+20000 in four bytes, then €
        {"\x81\x30\x81\x30", "\xC2\x80"},              // four bytes for U+0080, not a euro sign
        {"a\xFF\x80", "a\xEF\xBF\xBD\xE2\x82\xAC"},  // other bad bytes stay U+FFFD
        {"\xB1", "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_name_bytes(c.bytes, false, gb18030), c.text) << c.bytes;
    // GBK read as asked for, without detection, agrees.
    EXPECT_EQ(decode_name_bytes(cases[0].bytes, false, gbk), cases[0].text);
    // Only the gb18030 reading takes 0x80 as €: other code pages keep theirs.
    EXPECT_EQ(decode_name_bytes("\x80", false, *encoding_for_label("ibm866")), "\xD0\x90");   // А
    EXPECT_EQ(decode_name_bytes("\x80", false, NameEncoding::ibm437()), "\xC3\x87");         // Ç
}

TEST(DecodeNameBytes, UnmappedBytesBecomeReplacementCharacterNeverSub) {
    const std::string_view labels[] = {"ibm866", "iso-8859-3", "iso-8859-6", "iso-8859-7", "iso-8859-8", "koi8-u",
                                       "macintosh", "windows-874", "windows-1253", "windows-1255", "x-mac-cyrillic",
                                       "gbk", "big5", "euc-jp", "shift_jis", "euc-kr", "iso-8859-16", "utf-16le"};
    for (std::string_view label : labels) {
        const NameEncoding e = *encoding_for_label(label);
        for (int b = 0x80; b <= 0xFF; ++b) {
            const char byte = static_cast<char>(b);
            const std::string text = decode_name_bytes(std::string_view(&byte, 1), false, e);
            EXPECT_EQ(text.find('\x1A'), std::string::npos) << label << " byte " << b;
            EXPECT_FALSE(text.empty()) << label << " byte " << b;
        }
    }
    EXPECT_EQ(decode_name_bytes("\xD2", false, *encoding_for_label("windows-1253")), "\xEF\xBF\xBD");
}

// A name is lossy when its decoding put U+FFFD in place of bytes it could
// not read, not when the text holds U+FFFD: a page that encodes that
// character (UTF-8, gb18030) reads it whole.
TEST(DecodeNameBytes, SaysWhetherBytesWereLost) {
    const NameEncoding gb18030 = *encoding_for_label("gb18030");
    const NameEncoding sjis = *encoding_for_label("shift_jis");
    const struct {
        std::string_view bytes;
        bool utf8_flag;
        NameEncoding encoding;
        std::string_view text;
        bool lossy;
    } cases[] = {
        {"a\xEF\xBF\xBD.txt", true, NameEncoding::ibm437(), "a\xEF\xBF\xBD.txt", false},  // U+FFFD stored in UTF-8
        {"a\xEF\xBF\xBD.txt", false, NameEncoding::utf8(), "a\xEF\xBF\xBD.txt", false},
        {"a\x84\x31\xA4\x37", false, gb18030, "a\xEF\xBF\xBD", false},  // gb18030's own U+FFFD
        {"a\xFF.txt", true, sjis, "a\xEF\xBF\xBD.txt", true},                // invalid UTF-8 under the flag
        {"a\xED\xA0\x80", true, sjis, "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", true},  // an encoded surrogate
        {"a\x81 b.txt", false, sjis, "a\xEF\xBF\xBD b.txt", true},           // a lead byte without its trail
        {"\xD2", false, *encoding_for_label("windows-1253"), "\xEF\xBF\xBD", true},  // no character for the byte
        {"\xB1", false, gb18030, "\xEF\xBF\xBD", true},
        {"\x80", false, gb18030, "\xE2\x82\xAC", false},  // the euro sign, not a loss
        {"\x81\x80\xFF", false, NameEncoding::ibm437(), "\xC3\xBC\xC3\x87\xC2\xA0", false},
        {"plain.txt", false, sjis, "plain.txt", false},
    };
    for (const auto& c : cases) {
        bool lossy = !c.lossy;
        EXPECT_EQ(decode_name_bytes(c.bytes, c.utf8_flag, c.encoding, &lossy), c.text) << c.bytes;
        EXPECT_EQ(lossy, c.lossy) << c.bytes;
        lossy = !c.lossy;
        decode_name_bytes_as_stored(c.bytes, c.utf8_flag, c.encoding, &lossy);
        EXPECT_EQ(lossy, c.lossy) << c.bytes;
    }
}

// Each name of an archive carries its own word: a stored U+FFFD or a name of
// its own valid Unicode path is whole, a name in a page that cannot read it
// is not.
TEST(DecodeArchiveNames, MarksOnlyTheNamesThatLostBytes) {
    const std::vector<RawEntryName> raw = {
        {"ok.txt", false, std::nullopt},
        {"a\xEF\xBF\xBD.txt", true, std::nullopt},
        {"b\xFF.txt", true, std::nullopt},
        {"c\x81 .txt", false, std::nullopt},
        {"d\x81 .txt", false, std::string_view("d\xEF\xBF\xBD.txt")},
    };
    OpenOptions options;
    options.encoding = "shift_jis";
    const DecodedArchiveNames labelled = decode_archive_names(raw, {}, options);
    EXPECT_EQ(labelled.undecodable, (std::vector<bool>{false, false, true, true, true}));
    // Without a label a name's own Unicode path is taken, and it is whole.
    options.encoding.reset();
    const DecodedArchiveNames detected = decode_archive_names(raw, {}, options);
    ASSERT_EQ(detected.undecodable.size(), raw.size());
    EXPECT_FALSE(detected.undecodable[1]);
    EXPECT_TRUE(detected.undecodable[2]);
    EXPECT_EQ(detected.names[4], "d\xEF\xBF\xBD.txt");
    EXPECT_FALSE(detected.undecodable[4]);
}

TEST(LooksLikeKorean, Cases) {
    EXPECT_TRUE(looks_like_korean(kKoreanCp949));
    EXPECT_TRUE(looks_like_korean(kKoreanPath));
    EXPECT_FALSE(looks_like_korean(""));
    EXPECT_FALSE(looks_like_korean("plain ascii.txt"));
    EXPECT_FALSE(looks_like_korean("\xC7\xD1\xB1"));   // a lone lead byte at the end
    EXPECT_FALSE(looks_like_korean("\xC7\xD1\x80\x41"));  // lead 0x80
    EXPECT_FALSE(looks_like_korean("\xC8\x41"));          // lead 0xC7..0xFE needs a high trail
    EXPECT_FALSE(looks_like_korean(kGermanCp437));        // structure fails
    // Valid CP949 but rare syllables (똠 is 8C 63, a UHC extension): not a third common.
    EXPECT_FALSE(looks_like_korean("\x8C\x63\x8C\x63\x8C\x63 \xC7\xD1"));
    EXPECT_TRUE(looks_like_korean("\x8C\x63\x8C\x63 \xC7\xD1"));  // 1 common of 3
}

TEST(DetectNameEncoding, AsciiAndUtf8NeverAskTheDetector) {
    DetectorLog log;
    auto scope = fixed_detector("Shift_JIS", log);
    const std::string_view ascii[] = {"a.txt", "dir/b.txt", ""};
    EXPECT_TRUE(detect_name_encoding(ascii).is_utf8());
    EXPECT_EQ(log.made, 0);

    const std::string_view utf8[] = {"a.txt", "\xED\x95\x9C.txt"};
    EXPECT_TRUE(detect_name_encoding(utf8).is_utf8());
    EXPECT_EQ(log.asked, 0);
}

// The names decide: each sample is read in every code page and the best
// reading wins whatever the detector guesses. The detector is asked only when
// different readings tie, and its guess counts only when it is one of them.
TEST(DetectNameEncoding, TheBestReadingWinsAndTheGuessBreaksTies) {
    struct Case { std::string_view guess; std::string_view text; std::string_view expect; bool tie; };
    const Case cases[] = {
        {"SHIFT_JIS", kKoreanCp949, "EUC-KR", false},
        {"WINDOWS-1252", kKoreanCp949, "EUC-KR", false},
        {"GB18030", kKoreanCp949, "EUC-KR", false},
        {"EUC-KR", kJapaneseSjis2, "Shift_JIS", false},
        {"BIG5", kJapaneseSjis, "Shift_JIS", false},
        {"EUC-KR", kGermanCp437, "IBM437", false},
        {"WINDOWS-1252", kGermanCp437, "IBM437", false},
        {"ISO-8859-7", kGermanCp437b, "IBM437", false},  // "Gr”áe" is no word
        {"WINDOWS-1252", "Ma\x8C" "tre.txt", "IBM437", false},  // "Maître", not "MaŒtre"
        {"ISO-8859-7", kFrenchLatin1, "windows-1252", false},
        // x-mac-cyrillic agrees but for a few letters: the common page wins.
        {"KOI8-R", kRussian1251, "windows-1251", false},
        {"WINDOWS-1251", kRussianKoi8, "KOI8-R", false},
        {"UTF-8", kRussian1251, "windows-1251", false},
        {"", kVideo866, "IBM866", false},  // Thai consonants in windows-874 read as no words
        {"ISO-8859-7", kOrder866, "IBM866", false},   // DOS capitals: C1 controls in ISO code pages
        {"WINDOWS-1252", kOrder866, "IBM866", false},  // and "ÅÉêèÇç" in IBM437
        {"", kTurkish1254, "windows-1254", false},    // "Işık", not Icelandic "Iþýk": the letters tell
        {"ISO-8859-2", kPolish1250, "windows-1250", false},
        {"WINDOWS-1255", kHebrew1255, "windows-1255", false},  // "αιϊ" in windows-1253 reads as no words
        // Readings that agree are one reading: the first code page of them
        // stands for all, and the detector is not asked.
        {"ISO-8859-7", kGreek, "windows-1253", false},
        {"ISO-8859-2", kGermanLatin1b, "windows-1252", true},  // "äöü" ties with KOI8-R "ДЖЭ"
        // Readings that tie but differ: the guess breaks the tie when it is
        // one of them (or reads as one of them), else the first of them.
        {"WINDOWS-1251", kTieByte, "windows-1251", true},
        {"KOI8-R", kTieByte, "KOI8-R", true},
        {"ISO-8859-1", kTieByte, "windows-1252", true},
        {"SHIFT_JIS", kTieByte, "windows-1252", true},  // "é" is a word of its page's languages, "Θ" none
        // A guess that is none of the candidates is scored too: taken when
        // it reads the names better than the best common page (as well as
        // the best rarer one) and no candidate alike.
        {"IBM852", "k\x85\xE5.doc", "IBM852", true},                 // "kůň", not "kàσ"
        {"IBM852", "\xA6lu\x9Cou\x9Fk\xEC k\x85\xE5.txt", "IBM852", true},  // "Žluťoučký kůň"
        {"IBM852", "Re\xE7u.pdf", "windows-1252", false},  // "Reçu": IBM852 "Rešu" only as well
    };
    for (const Case& c : cases) {
        DetectorLog log;
        auto scope = fixed_detector(std::string(c.guess), log);
        const std::string_view texts[] = {"ascii.txt", c.text};
        EXPECT_EQ(detect_name_encoding(texts).name(), c.expect) << c.guess << " " << c.text;
        EXPECT_EQ(log.asked, c.tie ? 1 : 0) << c.guess << " " << c.text;
        if (c.tie) {
            EXPECT_EQ(log.fed, std::string(c.text) + " ");  // ASCII texts are not fed
        }
    }
}

// Names that read as UTF-8 beside legacy ones are UTF-8 to themselves and
// stay out of the sample the legacy encoding is chosen over.
TEST(DetectNameEncoding, Utf8NamesBesideLegacyOnesAreNotSampled) {
    DetectorLog log;
    auto scope = fixed_detector("WINDOWS-1251", log);
    const std::string_view texts[] = {kReportUtf8, kRussian1251};
    EXPECT_EQ(detect_name_encoding(texts).name(), "windows-1251");

    const NameEncoding cp1251 = *encoding_for_label("windows-1251");
    EXPECT_TRUE(encoding_of_name(kReportUtf8, cp1251).is_utf8());
    EXPECT_EQ(encoding_of_name(kRussian1251, cp1251), cp1251);
    EXPECT_EQ(encoding_of_name("plain.txt", cp1251), cp1251);
}

// A name that is valid UTF-8 in an archive of a legacy code page is UTF-8
// only when its reading in that code page makes no sense or reads clearly
// worse: short legacy names often happen to be valid UTF-8.
TEST(EncodingOfName, ValidUtf8ReadsAsUtf8OnlyWhereTheCodePageReadsWorse) {
    struct Case { std::string_view bytes; std::string_view label; bool utf8; };
    const Case cases[] = {
        {"\xC7\xA5.pdf", "euc-kr", false},              // 표.pdf, not ǥ.pdf
        {"\xC3\xA5.doc", "euc-kr", false},              // 책.doc, not å.doc
        {"\xC4\xBF\xC2\xBC.txt", "gbk", false},         // 目录.txt, not Ŀ¼.txt
        {"\xD1\xA7\xD0\xA3.pdf", "gb18030", false},     // 学校.pdf, not ѧУ.pdf
        {"\xC2\xB2.jpg", "windows-1251", false},        // ВІ.jpg, not ².jpg
        {"\xC4\xAB.pdf", "big5", false},                // 蘋.pdf, not ī.pdf
        {kReportUtf8, "windows-1251", true},            // Отчёт.txt
        {"\xEC\x97\xAC\xEB\xA6\x84 \xED\x9C\xB4\xEA\xB0\x80.jpg", "euc-kr", true},  // 여름 휴가.jpg
        {"M\xC3\xBCller an K\xC3\xA4the.txt", "windows-1252", true},               // Müller an Käthe.txt
        {"\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82.txt", "gbk", true},       // привет.txt
        {"caf\xC3\xA9.txt", "ibm437", true},
        // What another program wrote in UTF-8 beside one legacy name: emoji,
        // words run together, letters of languages without a table here.
        {"\xF0\x9F\x8E\x89 party.jpg", "ibm866", true},                          // 🎉, not ЁЯОЙ
        {"\xE2\x9C\x85 done.txt", "windows-1251", true},                           // ✅, not вњ…
        {"\xD0\x94\xD0\xBE\xD0\xB3\xD0\xBE\xD0\xB2\xD0\xBE\xD1\x80\xD0\x9C\xD1\x8B.jpg", "gb18030", true},  // ДоговорМы
        {"M\xC3\xA4rzK\xC3\xBCndigung.pdf", "euc-kr", true},                        // MärzKündigung
        {"H\xC3\xB3" "a \xC4\x91\xC6\xA1n 15.pdf", "euc-kr", true},               // Hóa đơn 15.pdf
    };
    for (const Case& c : cases) {
        const NameEncoding legacy = *encoding_for_label(c.label);
        EXPECT_EQ(encoding_of_name(c.bytes, legacy).is_utf8(), c.utf8) << c.bytes << " in " << c.label;
    }
    EXPECT_TRUE(reads_clearly_as_utf8(kReportUtf8));
    EXPECT_TRUE(reads_clearly_as_utf8("\xEC\x97\xAC\xEB\xA6\x84 \xED\x9C\xB4\xEA\xB0\x80.jpg"));
    EXPECT_FALSE(reads_clearly_as_utf8("\xC3\xA5.doc"));  // å, or 책 in CP949
    EXPECT_FALSE(reads_clearly_as_utf8("\xC7\xA5.pdf"));
    EXPECT_FALSE(reads_clearly_as_utf8("caf\xE9.txt"));   // no UTF-8 at all
}

// The code page of an archive whose names are UTF-8 but for one legacy name
// is chosen from that name alone, however many UTF-8 names come before it.
TEST(DetectNameEncoding, TheLegacyNamesAloneChooseTheCodePage) {
    DetectorLog log;
    auto scope = fixed_detector("", log);
    const std::string_view mixed[] = {"\xF0\x9F\x8E\x89 party.jpg", "\xE2\x9C\x85 done.txt",
                                      "H\xC3\xB3" "a \xC4\x91\xC6\xA1n.pdf", "M\xC3\xA4rzK\xC3\xBCndigung.pdf",
                                      "Caf\xE9.txt"};
    EXPECT_EQ(detect_name_encoding(mixed).name(), "windows-1252");
    // "表紙" with the trail byte 0x5C: one character in Shift_JIS, not a
    // separator between signs.
    const std::string_view sjis[] = {"\x95\x5C\x8E\x86.doc"};
    EXPECT_EQ(detect_name_encoding(sjis).name(), "Shift_JIS");
}

TEST(ReadsAsUtf8Name, LettersOfOneScriptAWordAndNoControls) {
    struct Case { std::string_view text; bool utf8; };
    const Case cases[] = {
        {kReportUtf8, true},
        {"\xED\x95\x9C\xEA\xB8\x80 \xE6\x96\x87\xE6\x9B\xB8.txt", true},  // 한글 文書.txt
        {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x95.txt", true},  // 日本語のフ.txt
        {"Stra\xC3\x9F" "e \xE2\x80\x93 Caf\xC3\xA9.txt", true},              // Straße – Café.txt
        {"\xC2\x8F.txt", false},                                            // a C1 control
        {"\xEE\x80\x80.txt", false},                                        // private use
        {"\xEF\xBF\xBD.txt", false},                                        // U+FFFD
        {"\xD0\x9E\xCE\xB1.txt", false},                                   // Cyrillic and Greek in one word
    };
    for (const Case& c : cases) EXPECT_EQ(reads_as_utf8_name(c.text), c.utf8) << c.text;
}

// Letters of two scripts in one word are what a page of another script
// makes of a name; kanji with kana and hanja with Hangul are one writing.
// The quick look over the common blocks must never clear what the full one
// finds, so the table runs through both (letters outside those blocks).
TEST(MixesScriptsInAWord, Table) {
    struct Case { const char* text; bool mixed; };
    const Case cases[] = {
        {"Entwurf f\u00FCr \u00C4rzte.pdf", false},
        {"Entwurf f\u9EF5 \u8194zte.pdf", true},          // "f黵 膔zte"
        {"P\u0448ihl\u0431\u0459ka na kurz.pdf", true},  // "Pшihlбљka"
        {"\u041E\u0442\u0447\u0451\u0442 2024.doc", false},
        {"\u0421\u0447\u0451\u0442x.doc", true},        // Cyrillic and an ASCII letter
        {"\u6771\u4EAC\u30BF\u30EF\u30FC.jpg", false}, // kanji with katakana
        {"\uBCF4\uACE0\u66F8.hwp", false},               // Hangul with hanja
        {"\u30BF\u30EF\uBCF4\uACE0.hwp", true},         // katakana with Hangul
        {"\u0391\u03B8\u03AE\u03BD\u03B1 1.jpg", false},
        {"\u0391\u03B8\u03AEna.jpg", true},
        {"\u03B1\u03B2\u2C80.txt", true},                // Greek and Coptic: past the quick look
        {"\uFF7A\uFF78\u6674.hwp", false},               // half-width katakana with a kanji
        {"\uFF7A\uFF78\uBCF4.hwp", true},                // half-width katakana with Hangul
        {"H\u1EE3p \u0111\u1ED3ng.pdf", false},          // Vietnamese
        {"caf\u00E9 \u2013 \u00AB\u00BB.txt", false},   // signs between words
        {"\u05DE\u05E1\u05DE\u05DA \u0645\u0644\u0641.txt", false},  // Hebrew word, Arabic word
    };
    for (const Case& c : cases) EXPECT_EQ(names_detail::mixes_scripts_in_a_word(c.text), c.mixed) << c.text;
}

// A windows-1252 name among gb18030 ones: gb18030 pairs "ü" with the "r"
// after it ("f黵"). The name keeps its ASCII bytes, each run beyond ASCII
// one U+FFFD; a name the page reads as words is left alone.
TEST(MaskNameOfAnotherPage, KeepsTheAsciiBytesOfAGarbledName) {
    const NameEncoding gb18030 = *encoding_for_label("gb18030");
    const std::string bytes = "Entwurf f\xFCr \xC4rzte - \xDC" "bersicht.pdf";
    std::string text = decode_name_bytes(bytes, false, gb18030);
    ASSERT_TRUE(mask_name_of_another_page(bytes, text, gb18030));
    EXPECT_EQ(text, "Entwurf f\uFFFDr \uFFFDrzte - \uFFFD" "bersicht.pdf");
    const std::string sound = "\xBB\xE1\xD2\xE9\xBC\xC7\xC2\xBC.docx";  // 会议记录
    std::string kept = decode_name_bytes(sound, false, gb18030);
    EXPECT_FALSE(mask_name_of_another_page(sound, kept, gb18030));
    EXPECT_EQ(kept, "\u4F1A\u8BAE\u8BB0\u5F55.docx");
}

TEST(DetectNameEncoding, FeedsAtMostAbout64KiB) {
    DetectorLog log;
    auto scope = fixed_detector("windows-1251", log);
    std::string name;
    for (int i = 0; i < 250; ++i) name += "\xE9\xFF\xE9 ";  // words of no language in any script: a tie
    std::vector<std::string_view> texts(200, name);
    detect_name_encoding(texts);
    EXPECT_EQ(log.asked, 1);
    EXPECT_EQ(log.fed.size(), 66u * 1001);  // stops once 65536 bytes were fed
}

TEST(DetectNameEncoding, RealDetectorOnTypicalNames) {
    const std::string_view korean[] = {kKoreanCp949, kKoreanPath};
    EXPECT_EQ(detect_name_encoding(korean).report_name(), "CP949");
    const std::string_view japanese[] = {kJapaneseSjis, kJapaneseSjis2};
    EXPECT_EQ(detect_name_encoding(japanese).name(), "Shift_JIS");
    const std::string_view german[] = {kGermanCp437};
    EXPECT_EQ(detect_name_encoding(german).name(), "IBM437");
    // Sampled together, as an archive's names are: what the detector alone
    // takes for Greek.
    const std::string_view latin1[] = {kGermanLatin1, kGermanLatin1b};
    EXPECT_EQ(detect_name_encoding(latin1).name(), "windows-1252");
    const std::string_view french[] = {kFrenchLatin1};
    EXPECT_EQ(detect_name_encoding(french).name(), "windows-1252");
    const std::string_view russian[] = {kRussian1251, kRussian1251b};
    EXPECT_EQ(detect_name_encoding(russian).name(), "windows-1251");
    // Greek without the capital accented alpha reads alike in both code pages.
    const std::string_view greek[] = {kGreek, kGreekb};
    EXPECT_EQ(detect_name_encoding(greek).name(), "windows-1253");
}

TEST(ReadsAsWesternEuropean, OneLanguagesLettersAndCommonPunctuation) {
    struct Case { std::string_view text; bool western; };
    const Case cases[] = {
        {"umlauts-ÄÖÜäöüß", true},
        {"Übersicht/Bücher Größe.txt", true},
        {"Café Müller.txt", true},                // German with a loan-word accent
        {"L’été à la plage – n° 2.jpg", true},    // French with quotes, dash, degree sign
        {"Año 1º ¿qué?.txt", true},
        {"smørrebrød på Ærø", true},
        {"plain.txt", false},                     // nothing beyond ASCII
        {"Größe à la carte", false},              // German ß with a French letter ...
        {"à la carte Größe", false},              // ... in either order
        {"ÏðèâåòÌèð", false},                     // Cyrillic read in windows-1252
        {"ÅëëçíéêÜ/áñ÷åßï", false},               // Greek read in windows-1252
        {"rΘsumΘ", false},                        // Latin-1 read in IBM437
        {"Gr÷▀e", false},
        {"caf\xEF\xBF\xBD", false},                  // U+FFFD
        {"a\xC2\x81" "b", false},                     // a C1 control
    };
    for (const Case& c : cases) EXPECT_EQ(reads_as_western_european(c.text), c.western) << c.text;
}

TEST(ReadsAsLatinLanguage, CentralEuropeanAndTurkish) {
    struct Case { LatinLanguages group; std::string_view text; bool reads; };
    const Case cases[] = {
        {LatinLanguages::CentralEuropean, "Łódź.jpg", true},
        {LatinLanguages::CentralEuropean, "Příliš žluťoučký kůň úpěl.txt", true},
        {LatinLanguages::CentralEuropean, "ÁRVÍZTŰRŐ tükörfúrógép.txt", true},
        {LatinLanguages::CentralEuropean, "Łódź Příliš", false},     // Polish ł with Czech ř
        {LatinLanguages::CentralEuropean, "Gr”áe.txt", false},       // a quote inside a word
        {LatinLanguages::CentralEuropean, "„Łódź” – plan.txt", true},  // quotes and a dash between words
        {LatinLanguages::CentralEuropean, "Größe.txt", false},
        {LatinLanguages::Turkish, "İstanbul Şişli ağaç.txt", true},
        {LatinLanguages::Turkish, "Iþýk.txt", false},
        {LatinLanguages::Western, "Iþýk.txt", true},                // Icelandic letters: the guess decides
        {LatinLanguages::Western, "l’été – n° 2", true},
        {LatinLanguages::Western, "„” – n° 2", false},              // punctuation only
    };
    for (const Case& c : cases) EXPECT_EQ(reads_as_latin_language(c.text, c.group), c.reads) << c.text;
}

TEST(ReadsAsScript, LettersOfTheScriptInWordsOfTheirOwn) {
    struct Case { NameScript script; std::string_view text; bool reads; };
    const Case cases[] = {
        {NameScript::Cyrillic, "Копия.doc Клип-2.avi", true},
        {NameScript::Cyrillic, "Отчёт «Итоги» № 5.txt", true},
        {NameScript::Cyrillic, "Straяe.txt", false},              // Latin-1 "Straße" in windows-1251
        {NameScript::Cyrillic, "ó¿ñÑ«.avi", false},
        {NameScript::Cyrillic, "report.txt", false},              // no letter of the script
        {NameScript::Greek, "Κατάσταση.doc Στατιστικά.xls", true},
        {NameScript::Greek, "umlauts-ΔΦάδφόί", false},           // Latin-1 "ÄÖÜäöüß": three accents
        {NameScript::Greek, "Δ╫.txt", false},                     // a box-drawing sign
        {NameScript::Hebrew, "בית.doc", true},
        {NameScript::Hebrew, "שָׁלוֹם.txt", true},                 // with points
        {NameScript::Arabic, "ملف\u200C صورة.jpg", true},
        {NameScript::Arabic, "בית.doc", false},                   // another script
    };
    for (const Case& c : cases) EXPECT_EQ(reads_as_script(c.text, c.script), c.reads) << c.text;
}

TEST(DecodeArchiveNames, LabelsUnicodeNamesAndReport) {
    const std::string unicode = "\xEC\x9C\xA0\xEB\x8B\x88\xEC\xBD\x94\xEB\x93\x9C.txt";  // 유니코드.txt
    const RawEntryName entries[] = {
        {"docs\\readme.txt", false, std::nullopt},
        {kKoreanCp949, false, std::nullopt},
        {"\xB0\xA1.txt", false, std::string_view(unicode)},  // 가.txt
        {"\xED\x95\x9C/./x", true, std::nullopt},
    };

    OpenOptions none;
    DetectorLog log;
    {
        auto scope = fixed_detector("WINDOWS-1252", log);
        DecodedArchiveNames d = decode_archive_names(entries, "", none);
        EXPECT_EQ(d.encoding, "CP949");
        EXPECT_EQ(d.names[0], "docs/readme.txt");
        EXPECT_EQ(d.names[1], "\xED\x95\x9C\xEA\xB8\x80 \xEB\xAC\xB8\xEC\x84\x9C.txt");
        EXPECT_EQ(d.names[2], unicode);  // the Unicode path wins without a label
        EXPECT_EQ(d.names[3], "\xED\x95\x9C/x");
        EXPECT_FALSE(d.comment);
    }

    OpenOptions cp437;
    cp437.encoding = "CP437";
    DecodedArchiveNames d = decode_archive_names(entries, "caf\x82", cp437);
    EXPECT_EQ(d.encoding, "IBM437");
    EXPECT_EQ(d.names[2], "\xE2\x96\x91\xC3\xAD.txt");  // a label ignores the Unicode path
    EXPECT_EQ(d.comment, "caf\xC3\xA9");

    // An unknown label falls back to detection but still ignores Unicode paths.
    OpenOptions unknown;
    unknown.encoding = "klingon";
    {
        auto scope = fixed_detector("WINDOWS-1252", log);
        d = decode_archive_names(entries, "", unknown);
    }
    EXPECT_EQ(d.encoding, "CP949");
    EXPECT_EQ(d.names[2], "\xEA\xB0\x80.txt");

    // All-ASCII unflagged names report UTF-8, even with a label or a non-ASCII comment.
    const RawEntryName ascii[] = {{"a.txt", false, std::nullopt}, {"\xED\x95\x9C", true, std::nullopt}};
    OpenOptions euc;
    euc.encoding = "euc-kr";
    EXPECT_EQ(decode_archive_names(ascii, "", euc).encoding, "UTF-8");
    DetectorLog quiet;
    auto scope = fixed_detector("Shift_JIS", quiet);
    EXPECT_EQ(decode_archive_names(ascii, "", none).encoding, "UTF-8");
    EXPECT_EQ(quiet.made, 0);
    d = decode_archive_names(ascii, kKoreanCp949, none);
    EXPECT_EQ(d.encoding, "UTF-8");
    // The comment alone is read where it reads best, whatever the guess.
    EXPECT_EQ(d.comment, decode_name_bytes(kKoreanCp949, false, NameEncoding::euc_kr()));
}

// An archive added to by two programs: each unflagged name in its own
// encoding, the report naming the legacy one; a label reads them all in it.
TEST(DecodeArchiveNames, Utf8NamesBesideLegacyOnesKeepTheirReading) {
    const RawEntryName entries[] = {{kReportUtf8, false, std::nullopt}, {kRussian1251, false, std::nullopt}};
    DetectorLog log;
    auto scope = fixed_detector("WINDOWS-1251", log);
    DecodedArchiveNames d = decode_archive_names(entries, kReportUtf8, OpenOptions{});
    EXPECT_EQ(d.encoding, "windows-1251");
    EXPECT_EQ(d.names[0], kReportUtf8);
    EXPECT_EQ(d.names[1], "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD0\xBC\xD0\xB8\xD1\x80.txt");
    EXPECT_EQ(d.comment, kReportUtf8);

    OpenOptions label;
    label.encoding = "windows-1251";
    d = decode_archive_names(entries, "", label);
    EXPECT_EQ(d.names[0], "\xD0\xA0\xD1\x9B\xD0\xA1\xE2\x80\x9A\xD0\xA1\xE2\x80\xA1\xD0\xA1\xE2\x80\x98\xD0\xA1\xE2\x80\x9A.txt");
}

// Names of the pages few archives use against the common pages of their
// script, through the real detector: a rarer page wins on what several names
// show together (the detector's letter statistics, one language across the
// names, letters where the language writes them), a common page keeps the
// names its languages spell so. One table: a rule that fixes one row must
// not cost another.
TEST(DetectNameEncoding, RarerPagesWinOnEvidenceAcrossNames) {
    struct Case { std::vector<std::string_view> names; std::string_view expect; };
    const Case cases[] = {
        // Latvian "Sanāksme", "Grāmatvedība": French-looking "Sanâksme",
        // "Grâmatvedîba" in windows-1252.
        {{"San\xE2ksme.zip", "Gr\xE2matved\xEE" "ba.zip"}, "windows-1257"},
        // Lithuanian "Mėnesio" is "Mënesio" in windows-1252, Albanian to
        // look at; "išlaidos" beside it tells (alone it reads as Albanian).
        {{"M\xEBnesio ataskaita.txt", "Kelion\xEBs i\xF0laidos.jpg", "Vilnius.png"}, "windows-1257"},
        // Welsh "Gŵyl", "Cân", "Llŷn": Baltic "Gšyl", "Cān", "Llžn" mix two languages.
        {{"Cyfarfod G\xF0yl C\xE2n 1.txt", "Ll\xFEn 3.docx", "T\xF0r Ll\xFEn 4.docx"}, "ISO-8859-14"},
        // Sami "Ráđđi" is "Rášši" in ISO-8859-4 and ISO-8859-2.
        {{"R\xE1\xB9\xB9i/", "R\xE1\xB9\xB9i/Vuo\xB9\xB9u 1.txt", "R\xE1\xB9\xB9i/M\xE1\xBFggas 2.txt"}, "ISO-8859-10"},
        // Vietnamese "Hợp", a tone mark on its vowel.
        {{"H\xF5\xF2p.jpg", "Gi\xE1o.xlsx"}, "windows-1258"},
        // The common pages keep their own.
        {{"Ma\xF1" "ana.zip", "Espa\xF1" "a.pdf"}, "windows-1252"},          // Mañana, not Latvian "Maņana"
        {{"Qualit\xE0.xlsx", "Societ\xE0.png"}, "windows-1252"},              // Qualità, no Lithuanian doubles "pp"
        {{"Verit\xE0.jpg", "Venerd\xEC.xlsx"}, "windows-1252"},               // Venerdì, not a tone mark on "d"
        {{"Eyjafj\xF6r\xF0ur.docx"}, "windows-1252"},                        // Icelandic ð after r, no Turkish ğ
        {{"\xDEikayet.pdf", "Ba\xFEvuru.png"}, "windows-1254"},              // Şikayet: no y in Esperanto
        {{"Bra\xBAov.xlsx", "Timi\xBAoara.doc"}, "windows-1250"},            // Braşov
        {{"\xD8\xEA\xEE\xEB\xE0.xlsx", "\xCB\xE8\xF1\xF2.txt"}, "windows-1251"},  // Школа, Лист
    };
    for (const Case& c : cases) {
        EXPECT_EQ(detect_name_encoding(c.names).name(), c.expect) << c.names.front();
    }
}

// Every name of the archive is valid UTF-8, but only by chance: "표" in CP949
// is "ǥ", "탑" is "ž", lone letters with a mark. A code page that reads them
// clearly better wins; names that read well as UTF-8 stay UTF-8.
TEST(DecodeArchiveNames, LegacyNamesThatAreAllValidUtf8) {
    const RawEntryName korean[] = {{"\xC7\xA5/", false, std::nullopt},
                                   {"\xC7\xA5/\xC5\xBE 1.docx", false, std::nullopt},
                                   {"\xC7\xA5/\xC7\xA5 2.zip", false, std::nullopt}};
    DecodedArchiveNames d = decode_archive_names(korean, "", OpenOptions{});
    EXPECT_EQ(d.encoding, "CP949");
    EXPECT_EQ(d.names[0], "\xED\x91\x9C");                                   // 표
    EXPECT_EQ(d.names[1], "\xED\x91\x9C/\xED\x83\x91 1.docx");               // 표/탑 1.docx
    const std::string_view paths[] = {"\xC7\xA5/", "\xC7\xA5/\xC5\xBE 1.docx"};
    EXPECT_EQ(detect_name_encoding(paths).report_name(), "CP949");

    const RawEntryName western[] = {{"M\xC3\xBCller.txt", false, std::nullopt},
                                    {"caf\xC3\xA9.txt", false, std::nullopt}};
    d = decode_archive_names(western, "", OpenOptions{});
    EXPECT_EQ(d.encoding, "UTF-8");
    EXPECT_EQ(d.names[0], "M\xC3\xBCller.txt");
    const std::string_view russian[] = {kReportUtf8};
    EXPECT_TRUE(detect_name_encoding(russian).is_utf8());
}

// Greek writes ΐ and ΰ after a vowel ("Καΐρο", "Πραΰνω"): every word of the
// Greek spelling dictionary the letter model learns from that holds one
// reads as a Greek word in a Greek page, each letter earning its points;
// after anything else they are a wrong page's bytes ("Ολΰν" for "План").
TEST(ScoreTextReading, EveryGreekWordWithDialytikaAndTonosReadsAsAWord) {
    const char* const dictionary = "/usr/share/hunspell/el_GR.dic";
    std::ifstream in(dictionary, std::ios::binary);
    ASSERT_TRUE(in) << dictionary << " is missing: scripts/setup installs hunspell-el";
    const auto iso = encoding_for_label("ISO-8859-7");  // the dictionary's own page
    ASSERT_TRUE(iso);
    std::string line;
    std::getline(in, line);  // the word count
    std::vector<std::string> wrong;
    std::size_t words = 0;
    while (std::getline(in, line)) {
        const std::string bytes = line.substr(0, line.find_first_of("/\t \r"));
        // ΐ is 0xC0 and ΰ 0xE0 in ISO-8859-7; every other byte beyond ASCII a letter.
        if (bytes.find_first_of("\xC0\xE0") == std::string::npos) continue;
        ++words;
        const std::string word = decode_name_bytes(bytes, false, *iso);
        const auto letters = static_cast<int>(
            std::count_if(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }));
        const names_detail::ReadingScore r = names_detail::score_text_reading(word + ".jpg", false);
        if (r.nonsense || r.score != 2 * letters) wrong.push_back(fmt::format("{} ({} points)", word, r.score));
    }
    ASSERT_GT(words, 1000u);
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << words << " words read as no word:\n"
                               << fmt::format("{}", fmt::join(wrong, "\n"));
    EXPECT_LT(names_detail::score_text_reading("Ολΰν.jpg", false).score, 0);
}

}  // namespace
}  // namespace varmo
