// Legacy entry names in many languages, as ZIPs without the UTF-8 flag (made
// on Unix, and made on Windows as its shell writes them), GNU TARs and CABs
// store them, listed through the real detector. One table over every
// language and container: a change to detection that fixes one row must not
// cost another, so the whole table is checked at once and every wrong row is
// named.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "varmo/catalog.h"
#include "varmo/extract/engine.h"
#include "varmo/testing/support.h"

namespace varmo {
namespace {

namespace fs = std::filesystem;
using testing::run_command;
using testing::TempDir;
using testing::write_file;

struct NameSet {
    std::string stem;    // the archives' file name without the extension
    const char* codec;   // python's codec, as the program that wrote them
    std::vector<std::string> names;  // UTF-8, NFC
    // Names another program added in UTF-8 (still unflagged), after the
    // others or, with `utf8_first`, before them.
    std::vector<std::string> utf8_names = {};
    bool utf8_first = false;
    // The encoding the listing must report, where the set pins it down.
    const char* report = nullptr;
    // One name in another page (`odd_codec`) among the others: it is listed
    // with U+FFFD and flagged undecodable, the others read in their page.
    const char* odd_codec = nullptr;
    std::string odd_name = {};
    // The containers, by letter: z a ZIP made on Unix, t a GNU TAR, d a ZIP
    // made on Windows (host 0), c a CAB. Empty: z and t, with d for the
    // pages Windows writes into ZIPs and c for its ANSI and East Asian pages.
    const char* containers = "";
};

// A dozen names of one page, among which the odd-name sets put one of another.
const std::vector<std::string> kChineseDozen = {
    "第一季度销售报告.xlsx", "会议记录整理.docx", "项目计划书最终版.pdf", "照片.jpg", "工作计划.doc",
    "新建文件夹/说明.txt", "报价单.xlsx", "合同.pdf", "会议纪要.docx", "员工名单.xls", "培训资料.ppt", "发票 2024.pdf"
};
const std::vector<std::string> kRussianDozen = {
    "Отчёт о продажах за март.xlsx", "Фотографии с дня рождения.jpg", "Договор аренды.doc", "Счёт 17.pdf",
    "Смета.xls", "Письмо.doc", "Приказ.docx", "Баланс.xlsx", "Расписание.pdf", "Протокол собрания.doc",
    "Заявление.docx", "Справка.pdf"
};
const std::vector<std::string> kKoreanDatedDozen = {
    "여름 2024-03.xlsx", "물 2023.docx", "집 2024.zip", "목록 부산 2024.jpg", "눈 03.2024.doc", "가족 2024-03.txt",
    "일월 2024.xlsx", "사진첩 03.2024.xlsx", "여름 _v2.docx", "일월 프로젝트 (1).docx", "이월 2024-03.docx", "계획서 _v2.pdf"
};

// Short sets are the few names a small archive holds, with too little text
// for letter statistics; long sets are everyday names. Each archive also
// holds one ASCII name.
const std::vector<NameSet> kSets = {
    {"tr-short", "cp1254", {"Işık.txt", "Kış.doc", "Şişli.jpg"}},
    {"tr-short2", "cp1254", {"Doğuş.txt", "Dağ.jpg"}},
    {"tr-long", "cp1254", {"Gülşen'in doğum günü fotoğrafları.jpg", "Çalışma raporu Şubat ayı.docx", "İstanbul gezisi özeti.txt"}},
    {"tr-iso", "iso8859_9", {"Müşteri listesi.xls", "Ödeme planı.pdf", "Toplantı notları.txt"}},
    // One Turkish word whose only letter beyond ASCII is ş (Baltic ž, Romanian ţ elsewhere).
    {"tr-one", "cp1254", {"Sipariş"}, {}, false, "windows-1254"},
    {"tr-one2", "cp1254", {"Sipariş.pdf"}, {}, false, "windows-1254"},
    // Czech words that read as letters of two Western languages in windows-1252 ("kùò", "ïábelské").
    {"cs-short2", "cp1250", {"kůň.doc", "ďábelské.txt"}},
    {"ru-short", "cp1251", {"Копия.doc", "Клип.avi"}},
    {"ru-short2", "cp1251", {"Антон.jpg", "Туман.mp3"}},
    {"ru-short3", "cp1251", {"Банк.xls"}},
    {"ru-long", "cp1251", {"Отчёт о продажах за март.xlsx", "Фотографии с дня рождения.jpg", "Договор аренды квартиры.doc"}},
    {"ru866-short", "cp866", {"видео.avi", "вино.txt"}},
    {"ru866-long", "cp866", {"Документы для бухгалтерии.txt", "Список сотрудников отдела.doc", "Новая папка/письмо.txt"}},
    {"koi8-short", "koi8_r", {"Привет.txt", "Мир.doc", "Отчёт.xls"}},
    {"koi8-long", "koi8_r", {"Отчёт о продажах за март.xlsx", "Фотографии с дня рождения.jpg", "Договор аренды квартиры.doc"}},
    {"el-short", "iso8859_7", {"Κατάσταση.doc", "Στατιστικά.xls"}},
    {"el-long", "iso8859_7", {"Φωτογραφίες από τις διακοπές.jpg", "Οικονομική έκθεση του έτους.pdf", "Σημειώσεις μαθήματος.txt"}},
    {"el-1253", "cp1253", {"Φωτογραφίες από τις διακοπές.jpg", "Οικονομική έκθεση του έτους.pdf", "Σημειώσεις μαθήματος.txt"}},
    {"he-short", "cp1255", {"בית.doc"}},
    {"he-long", "cp1255", {"מסמכים חשובים.docx", "תמונות מהחופשה.jpg", "רשימת קניות לשבוע.txt"}},
    {"ar-short", "cp1256", {"ملف.txt", "صورة.jpg"}},
    {"ar-long", "cp1256", {"تقرير المبيعات الشهري.pdf", "صور الرحلة الصيفية.jpg", "ملاحظات الاجتماع.docx"}},
    {"ko-short", "cp949", {"사진.jpg", "문서.txt", "보고서.doc"}},
    {"ko-long", "cp949", {"회의록 정리본.docx", "여름 휴가 사진/바다.jpg", "프로젝트 계획서 최종.pdf"}},
    {"ja-short", "shift_jis", {"東京タワー.jpg", "メモ.txt", "議事録.doc"}},
    {"ja-long", "shift_jis", {"会議の議事録.docx", "夏休みの写真/海.jpg", "プロジェクト計画書.pdf"}},
    {"gbk-short", "gbk", {"新建文件夹/说明.txt", "照片.jpg", "工作计划.doc"}},
    {"gbk-long", "gbk", {"第一季度销售报告.xlsx", "会议记录整理.docx", "项目计划书最终版.pdf"}},
    {"big5-short", "big5", {"檔案.txt", "圖片.jpg", "報告.doc"}},
    {"big5-long", "big5", {"第一季銷售報告.xlsx", "會議記錄整理.docx", "專案計畫書最終版.pdf"}},
    {"cp1252-short", "cp1252", {"café.txt", "Noël.doc"}},
    {"cp1252-de", "cp1252", {"Übersicht Bücher.txt", "Größe der Dateien.doc", "Müller an Käthe.txt"}},
    {"cp1252-fr", "cp1252", {"Résumé de l'été.doc", "Réunion à Noël.txt", "Château – façade.jpg"}},
    {"cp1252-es", "cp1252", {"Mañana en España.jpg", "Años de niñez.txt", "¿Qué pasó?.doc"}},
    {"latin1-de", "latin_1", {"umlauts-ÄÖÜäöüß", "bad-pax-äöü", "Straße.txt"}},
    {"latin1-sv", "latin_1", {"Räksmörgås.txt", "Åsa och Östen.jpg", "Båtresa i skärgården.doc"}},
    {"cp437-short", "cp437", {"Größe.txt"}},
    {"cp437-de", "cp437", {"Größe der Dateien für März.doc", "Übersicht.txt", "Bücher/Käse.jpg"}},
    {"cp437-fr", "cp437", {"Réunion de l'équipe à Noël.doc", "Château.txt", "Été/plage.jpg"}},
    {"pl-short", "cp1250", {"Łódź.jpg"}},
    {"pl-long", "cp1250", {"Zażółć gęślą jaźń.txt", "Wakacje/Świnoujście plaża.jpg", "Sprawozdanie końcowe.doc"}},
    {"pl-iso", "iso8859_2", {"Zażółć gęślą jaźń.txt", "Wakacje/Świnoujście plaża.jpg", "Sprawozdanie końcowe.doc"}},
    {"cs-short", "cp1250", {"Příliš žluťoučký kůň úpěl.txt"}},
    {"cs-long", "iso8859_2", {"Příliš žluťoučký kůň úpěl ďábelské ódy.txt", "Fotky z dovolené/Šumava.jpg", "Účetní závěrka.xls"}},
    {"hu-short", "iso8859_2", {"Árvíztűrő tükörfúrógép.txt"}},
    {"hu-long", "cp1250", {"Árvíztűrő tükörfúrógép.txt", "Nyári fényképek/Balaton.jpg", "Költségvetés tervezet.xls"}},
    // DOS programs often stored names in capitals.
    {"ru866-caps", "cp866", {"ПРИКАЗ.TXT", "НАКЛАДНАЯ 12.XLS", "бухгалтерия 1998.dbf"}, {}, false, "IBM866"},
    {"ru866-caps2", "cp866", {"ПРИКАЗ.TXT", "НАКЛАДНАЯ 12.XLS", "ОТЧЕТ ЗА МАРТ.DOC"}, {}, false, "IBM866"},
    {"ru866-caps1", "cp866", {"ПРИКАЗ.TXT"}, {}, false, "IBM866"},
    // Archives added to by two programs: legacy names beside UTF-8 ones.
    {"ru-mixed", "cp1251", {"Договор аренды.docx", "Счёт 15.pdf"}, {"Отчёт.txt"}, false, "windows-1251"},
    {"ru-mixed2", "cp1251", {"Договор аренды.docx", "Счёт 15.pdf"}, {"Отчёт.txt"}, true, "windows-1251"},
    {"de-mixed", "cp1252", {"Übersicht Bücher.txt", "Größe der Dateien.doc"}, {"Müller an Käthe.txt"}, false,
     "windows-1252"},
    {"de-mixed2", "cp1252", {"Übersicht Bücher.txt", "Größe der Dateien.doc"}, {"Müller an Käthe.txt"}, true,
     "windows-1252"},
    {"ko-mixed", "cp949", {"회의록 정리본.docx", "프로젝트 계획서 최종.pdf"}, {"여름 휴가 사진.jpg"}, false, "CP949"},
    {"ko-mixed2", "cp949", {"회의록 정리본.docx", "프로젝트 계획서 최종.pdf"}, {"여름 휴가 사진.jpg"}, true, "CP949"},
    // Short legacy names whose bytes are also valid UTF-8 ("표" is "ǥ",
    // "目录" is "Ŀ¼", "ВІ" is "²"): the archive's code page reads them as
    // words, UTF-8 as stray signs.
    {"ko-utf8like", "cp949", {"표.pdf", "책.doc", "보고서.hwp"}, {}, false, "CP949"},
    {"ko-utf8like10", "cp949", {"표.pdf", "책.doc", "보고서.hwp", "사진/여름.jpg", "회의록.docx", "견적서.xls",
                                "계약서.pdf", "메모.txt", "일정표.xlsx", "목록.txt"}, {}, false, "CP949"},
    {"gbk-utf8like", "gbk", {"目录.txt", "学校.pdf", "工作计划.doc"}},
    {"ru-utf8like", "cp1251", {"ВІ.jpg", "Отчёт.doc", "Смета.xls"}, {}, false, "windows-1251"},
    {"big5-utf8like", "big5", {"蘋.pdf", "檔案.txt", "報告.doc"}},
    // One euro sign, or one word of a neighbouring language, in a Western or
    // Central European archive.
    {"cp1252-euro", "cp1252", {"Rechnung März 2023 €.pdf", "Übersicht.txt", "Größe.doc"}, {}, false,
     "windows-1252"},
    {"cp1252-noel", "cp1252", {"Bücher.txt", "Größe der Dateien.doc", "Noël 2022.jpg"}},
    {"cp1252-senor", "cp1252", {"Müller an Käthe.txt", "Señor García.doc"}},
    {"cp1252-ol", "cp1252", {"Käse.txt", "Øl.txt", "Übersicht.doc"}},
    {"pl-cs", "cp1250", {"Łódź.jpg", "Zażółć gęślą jaźń.txt", "Příliš žluťoučký kůň.doc"}},
    // Half-width katakana in a Shift_JIS archive, EUC-JP names.
    {"ja-halfwidth", "shift_jis", {"東京タワー.jpg", "ｿﾌﾄ.hwp", "議事録.doc"}, {}, false, "Shift_JIS"},
    {"ja-halfwidth2", "shift_jis", {"メモ.txt", "ﾃﾞｰﾀ.doc", "会議の議事録.docx"}, {}, false, "Shift_JIS"},
    {"eucjp-short", "euc_jp", {"発表資料.pptx", "ﾃｽﾄ.txt"}, {}, false, "EUC-JP"},
    {"eucjp-long", "euc_jp", {"会議の議事録.docx", "夏休みの写真/海.jpg", "プロジェクト計画書.pdf"}, {}, false, "EUC-JP"},
    // Kanji-only EUC-JP names, which read as common hanzi in gb18030 too.
    {"eucjp-kanji", "euc_jp", {"報告書 2023年.docx"}, {}, false, "EUC-JP"},
    {"eucjp-kanji2", "euc_jp", {"学校"}, {}, false, "EUC-JP"},
    // Two kanji whose bytes windows-1251 reads as a capitalised word of no
    // language ("Взєе").
    {"eucjp-osaka", "euc_jp", {"大阪.doc"}, {}, false, "EUC-JP"},
    // Latin words whose two letters beyond ASCII are one frequent kanji or
    // hanzi in a double-byte page ("M運", "海rii", "请shtja").
    {"pl-husband", "iso8859_2", {"Mąż.docx"}},
    {"et-jury", "iso8859_4", {"Žürii.txt"}},
    {"sq-matter", "iso8859_2", {"Çështja.zip"}},
    // Readings of other alphabets whose letters read as no words: windows-1256
    // "لثش" and windows-874 "แหิ" for KOI8-R "Акт", Thai for a Ukrainian
    // sentence in KOI8-U, windows-1256's French letters ("Pàrskats") for
    // Latvian in ISO-8859-4.
    {"ru-koi8-act", "koi8_r", {"Акт.txt"}, {}, false, "KOI8-R", nullptr, {}, "zt"},
    {"ru-koi8-letter", "koi8_r", {"Лист.docx"}, {}, false, "KOI8-R", nullptr, {}, "zt"},
    {"uk-koi8u-sentence", "koi8_u", {"День народження Андрійка"}, {}, false, "KOI8-U", nullptr, {}, "zt"},
    {"lv-iso4-report", "iso8859_4", {"Pārskats.doc"}, {}, false, "ISO-8859-4", nullptr, {}, "zt"},
    {"eucjp-kanji3", "euc_jp", {"会議資料.pdf", "見積書.xlsx", "写真"}, {}, false, "EUC-JP"},
    {"gbk-hanzi", "gbk", {"报告.doc", "会议记录.docx", "说明"}, {}, false, "gb18030"},
    // Windows' code page 936 writes € as the lone byte 0x80 (python's cp936 lacks it).
    {"gbk-euro", "cp936", {"报价单 100€.xlsx", "会议记录.docx", "中文文件名.txt"}, {}, false, "gb18030"},
    // The same Cyrillic names in KOI8-R and ISO-8859-5, in ZIP and TAR alike.
    {"koi8-mixed", "koi8_r", {"Договор аренды.docx", "Счёт 15.pdf", "Фото/лето.jpg"}, {}, false, "KOI8-R"},
    {"iso5-short", "iso8859_5", {"Привет.txt", "Мир.doc", "Отчёт.xls"}, {}, false, "ISO-8859-5"},
    {"iso5-long", "iso8859_5", {"Отчёт о продажах за март.xlsx", "Фотографии с дня рождения.jpg"}, {}, false,
     "ISO-8859-5"},
    // Ten DOS names of three Western languages.
    {"cp437-ten", "cp437", {"Größe.txt", "Übersicht.doc", "Bücher.txt", "Käse.jpg", "Résumé.doc", "Château.txt",
                            "Noël.jpg", "Mañana.txt", "Año nuevo.doc", "Niño.jpg"}, {}, false, "IBM437"},
    // Czech in ISO-8859-2 ("Šť" is "©»" in windows-1250).
    {"cs-iso", "iso8859_2", {"Šťastný nový rok.txt", "Žluťoučký kůň.doc"}, {}, false, "ISO-8859-2"},
    // Cyrillic names in capitals.
    {"ru-caps", "cp1251", {"ОТЧЕТ.TXT", "ДОГОВОР.DOC", "СМЕТА.XLS"}, {}, false, "windows-1251"},
    {"koi8-caps", "koi8_r", {"ОТЧЕТ.TXT", "ДОГОВОР.DOC", "СМЕТА.XLS"}, {}, false, "KOI8-R"},
    // Words of languages that seldom write a letter beyond ASCII, alone,
    // against the pages of languages that write one in most words: the
    // windows-1250 "Martedě", "Oů", "Tiramisů" and the IBM852 "Lešon" in a
    // ZIP from Windows; Welsh â is no Baltic ā.
    {"it-final-accent", "cp1252", {"Martedì.doc"}, {}, false, "windows-1252"},
    {"fr-ou", "cp1252", {"Où.doc"}, {}, false, "windows-1252"},
    {"it-tiramisu", "iso8859_15", {"Tiramisù.docx"}, {}, false, "windows-1252"},
    {"fr-lecon-dos", "cp1252", {"Leçon.zip"}, {}, false, "windows-1252", nullptr, {}, "d"},
    {"cy-glan", "iso8859_14", {"Glân.zip"}},
    // Welsh ŵ and ŷ lose points for the letters Icelandic and the Baltic
    // pages have in their place ("tþ", "Gšyl"); the letters tell.
    {"cy-house", "iso8859_14", {"Polisi yswiriant tŷ.pdf"}, {}, false, "ISO-8859-14", nullptr, {}, "zt"},
    {"cy-festival", "iso8859_14", {"Gŵyl.jpg"}, {}, false, "ISO-8859-14", nullptr, {}, "zt"},
    // The plain words of a name tell its language ("Orario scolastico di"
    // is no Czech beside "lunedě"; "Fleta e ... majit" no Lithuanian beside
    // "pagės sė"); a Lithuanian word alone is no Albanian "Mënesio".
    {"it-plain-words", "cp1252", {"Orario scolastico di lunedì.xlsx"}, {}, false, "windows-1252"},
    {"sq-plain-words", "iso8859_2", {"Fleta e pagës së majit.pdf"}},
    {"lt-one-e", "cp1257", {"Mėnesio.txt"}, {}, false, "windows-1257"},
    // One name in capitals, which reads as Arabic letters too; Hebrew,
    // which has no case, beside an extension in capitals.
    {"ru-caps1", "cp1251", {"ДОГОВОР.DOC"}, {}, false, "windows-1251"},
    {"ru-caps2", "cp1251", {"СМЕТА.XLS"}, {}, false, "windows-1251"},
    {"he-caps", "cp1255", {"מסמך.DOC"}, {}, false, "windows-1255"},
    {"he-caps2", "iso8859_8", {"מסמכים חשובים.DOCX", "תמונות.JPG"}},
    // Baltic, Vietnamese (tones as combining marks, listed composed), and
    // pages that differ from a neighbour in a few letters: € and œ, ș and ț,
    // і ї є ґ.
    {"lt-1257", "cp1257", {"Nuotraukos iš kelionės.jpg", "Sąskaita faktūra.pdf", "Žiūrėti vėliau.txt"}},
    {"lt-iso13", "iso8859_13", {"Nuotraukos iš kelionės.jpg", "Įsakymas.doc"}},
    {"lv-iso4", "iso8859_4", {"Rēķins par ūdeni.pdf", "Līgums.doc", "Fotogrāfijas/ceļojums.jpg"}},
    {"et-1257", "cp1257", {"Tööleping.doc", "Õppekava ülevaade.pdf", "Šokolaad.txt"}},
    {"vi-1258", "cp1258", {"Hóa đơn 15.pdf", "Ảnh du lịch.jpg", "Báo cáo tháng 3.docx"}, {}, false,
     "windows-1258"},
    {"fr-iso15", "iso8859_15", {"Café crème €.txt", "Cœur de lion.doc", "Œuvres complètes.pdf"}, {}, false,
     "ISO-8859-15"},
    {"ro-iso16", "iso8859_16", {"Ședință.doc", "Factură 100 €.pdf"}, {}, false, "ISO-8859-16"},
    {"uk-koi8u", "koi8_u", {"Звіт за їжу.doc", "Ґанок.jpg", "Єдність.txt"}, {}, false, "KOI8-U"},
    {"ar-iso6", "iso8859_6", {"تقرير المبيعات.pdf", "صورة.jpg"}, {}, false, "ISO-8859-6"},
    {"mt-iso3", "iso8859_3", {"Ħamrun Ġurnata.txt", "Żebbuġ.doc"}, {}, false, "ISO-8859-3"},
    // One to three short names in the commonest pages, which read as words
    // of a page few archives use too ("Niņo", "Rešu", "јкт", Arabic marks).
    {"es-one", "cp1252", {"Niño.docx"}, {}, false, "windows-1252"},
    {"es-one2", "cp1252", {"España.jpg"}, {}, false, "windows-1252"},
    // (Not in a ZIP made on Windows: there one short word reads as well in
    // IBM852, "Rešu", "Fašade", "ěrsted", and the OEM page comes first.)
    {"fr-one", "cp1252", {"Reçu.pdf"}, {}, false, "windows-1252", nullptr, {}, "ztc"},
    {"fr-one2", "cp1252", {"Façade.jpg"}, {}, false, "windows-1252", nullptr, {}, "ztc"},
    {"fr-one3", "cp1252", {"Île.docx"}, {}, false, "windows-1252"},
    {"no-one", "cp1252", {"Tromsø.jpg"}, {}, false, "windows-1252"},
    {"da-one", "cp1252", {"Ørsted.pdf"}, {}, false, "windows-1252", nullptr, {}, "ztc"},
    {"es-de-two", "cp1252", {"Señal 2023.txt", "Brötchen - Kopie.jpg"}, {}, false, "windows-1252"},
    {"da-three", "cp1252", {"Música/Sang 1.mp3", "Referat bestyrelsesmøde.docx", "Årsregnskab.pdf"}, {}, false,
     "windows-1252"},
    {"ru-one", "cp1251", {"Акт.doc"}, {}, false, "windows-1251"},
    {"ru-one2", "cp1251", {"Школа.jpg"}, {}, false, "windows-1251"},
    {"sr-one", "cp1251", {"Љубав.txt"}, {}, false, "windows-1251"},
    {"bg-one", "cp1251", {"Юли.xlsx"}, {}, false, "windows-1251"},
    {"bg-one2", "cp1251", {"Писмо.doc"}, {}, false, "windows-1251"},
    {"uk-one", "cp1251", {"Київ.jpg"}, {}, false, "windows-1251"},
    {"uk-one2", "cp1251", {"Лист 5.doc"}, {}, false, "windows-1251"},
    {"koi8-one", "koi8_r", {"Ёлка.jpg"}, {}, false, "KOI8-R"},
    {"ja-one", "shift_jis", {"楽譜.jpg"}, {}, false, "Shift_JIS"},
    {"cs-two", "cp1250", {"Přihláška.pdf", "Vyúčtování 2023.xlsx"}, {}, false, "windows-1250"},
    {"pl-iso-two", "iso8859_2", {"Oświadczenie.pdf", "Zaświadczenie o zarobkach.docx"}, {}, false, "ISO-8859-2"},
    // Icelandic letters stand where windows-1252 has them.
    {"is-iso10", "iso8859_10", {"Þjónusta.pdf", "Ferðalag.docx", "Skýrsla.txt"}},
    // A folder whose name in its page happens to be valid UTF-8 ("Ёлка" is
    // "𫪠", "탑" is "ž"), beside files in it that are not.
    {"ru866-folder", "cp866", {"Ёлка/", "Ёлка/Фото 1.jpg", "Ёлка/Фото 2.jpg"}, {}, false, "IBM866"},
    {"ko-folder", "cp949", {"탑/", "탑/사진.jpg", "탑/문서.txt"}, {}, false, "CP949"},
    // Signs in UTF-8 names beside a Shift_JIS one ("«" is "ﾂｫ").
    {"sjis-signs", "shift_jis", {"表紙.doc"}, {"invoice «.txt", "report ».txt", "price €.txt"}, true, "Shift_JIS"},
    // Central European names as the Windows shell writes them, in IBM852.
    {"pl-852", "cp852", {"Władysławowo.jpg", "Sprawozdanie końcowe.doc"}, {}, false, "IBM852", nullptr, {}, "d"},
    {"pl-852-one", "cp852", {"Władysławowo.jpg"}, {}, false, "IBM852", nullptr, {}, "d"},
    {"cs-852", "cp852", {"rozpočet.xls", "Účetní závěrka.xls"}, {}, false, "IBM852", nullptr, {}, "d"},
    {"sk-852", "cp852", {"župa.pdf"}, {}, false, "IBM852", nullptr, {}, "d"},
    {"hu-852", "cp852", {"Árvíztűrő tükörfúrógép.txt"}, {}, false, "IBM852", nullptr, {}, "d"},
    {"hr-852", "cp852", {"Rođendan Ivane/slika.jpg", "Rođendan Ivane/"}, {}, false, "IBM852", nullptr, {}, "d"},
    // Short UTF-8 names, the commonest of all on Unix and what Java before 7
    // wrote unflagged into ZIPs from Windows: UTF-8, not a legacy page's two
    // letters ("УЉ", "체", "ﾅ茎aka"), and never some of them in a page.
    {"utf8-e", "utf-8", {}, {"é.txt"}, false, "UTF-8", nullptr, {}, "ztdc"},
    {"utf8-u", "utf-8", {}, {"ü.txt", "unicode_ü.txt"}, false, "UTF-8", nullptr, {}, "ztdc"},
    {"utf8-ss", "utf-8", {}, {"ß.txt"}, false, "UTF-8", nullptr, {}, "ztdc"},
    {"utf8-unicode-u", "utf-8", {}, {"unicode_ü.txt"}, false, "UTF-8", nullptr, {}, "ztdc"},
    {"utf8-dotless-i", "utf-8", {}, {"ı.txt"}, false, "UTF-8", nullptr, {}, "ztdc"},
    {"utf8-osaka", "utf-8", {}, {"Ōsaka.txt"}, false, "UTF-8", nullptr, {}, "ztdc"},
    {"utf8-three", "utf-8", {}, {"é.txt", "ß.txt", "ü.txt"}, false, "UTF-8", nullptr, {}, "ztdc"},
    // Signs and letters of a script the page does not write are no
    // evidence of a legacy page ("碌g", "掳C", "ТО", "짼", "ยต", "了" read no
    // words): UTF-8 in ZIPs from DOS and in CABs as in TARs.
    {"utf8-micro-gram", "utf-8", {}, {"µg dosage.txt"}, false, "UTF-8", nullptr, {}, "ztdc"},
    {"utf8-cents", "utf-8", {}, {"¢ cents.txt"}, false, "UTF-8", nullptr, {}, "ztdc"},
    {"utf8-degrees", "utf-8", {}, {"°C log.csv"}, false, "UTF-8", nullptr, {}, "ztdc"},
    {"utf8-three-quarters", "utf-8", {}, {"¾ done.txt"}, false, "UTF-8", nullptr, {}, "ztdc"},
    {"utf8-yen", "utf-8", {}, {"¥ rates.csv"}, false, "UTF-8", nullptr, {}, "ztdc"},
    {"utf8-squared", "utf-8", {}, {"² squared.png"}, false, "UTF-8", nullptr, {}, "ztdc"},
    {"utf8-micro", "utf-8", {}, {"µ.txt"}, false, "UTF-8", nullptr, {}, "ztdc"},
    {"utf8-armenian", "utf-8", {}, {"Ձ.txt"}, false, "UTF-8", nullptr, {}, "ztdc"},
    {"utf8-eth", "utf-8", {}, {"ð.txt"}, false, "UTF-8", nullptr, {}, "ztdc"},
    {"utf8-lambda", "utf-8", {}, {"λ.txt"}, false, "UTF-8", nullptr, {}, "ztdc"},
    {"utf8-albanian", "utf-8", {}, {"Fizikë.pdf"}, false, "UTF-8", nullptr, {}, "ztdc"},
    {"utf8-devanagari", "utf-8", {}, {"ह.txt"}, false, "UTF-8", nullptr, {}, "ztdc"},
    {"utf8-copyright", "utf-8", {}, {"© notice.txt"}, false, "UTF-8", nullptr, {}, "ztdc"},
    {"utf8-signs-letters", "utf-8", {}, {"λ.txt", "² squared.png", "Fizikë.pdf"}, false, "UTF-8", nullptr, {},
     "ztdc"},
    {"utf8-signs-pair", "utf-8", {}, {"µg dosage.txt", "¾ done.txt"}, false, "UTF-8", nullptr, {}, "ztdc"},
    // Nor are letters that no table holds, of IPA, of old alphabets or
    // extended ones ("Кѓ" for "ʃ", "ŃŁ" for "ѣ", "Зќ" for "ǝ", gb18030 "眩"
    // beside "µ"), but for what the page reads as words: IBM866 "сад" (a
    // Mongolian letter in UTF-8) and a stem that is one frequent syllable
    // ("표" is "ǥ").
    {"utf8-ipa-esh", "utf-8", {}, {"ʃ.txt"}, false, "UTF-8", nullptr, {}, "ztdc"},
    {"utf8-ipa-esh-ascii", "utf-8", {}, {"ʃ notes.txt"}, false, "UTF-8", nullptr, {}, "ztdc"},
    {"utf8-yat", "utf-8", {}, {"ѣ.pdf"}, false, "UTF-8", nullptr, {}, "ztdc"},
    {"utf8-turned-e", "utf-8", {}, {"ǝ.txt"}, false, "UTF-8", nullptr, {}, "ztdc"},
    {"utf8-yat-beside", "utf-8", {}, {"ѣ.txt", "µ.csv"}, false, "UTF-8", nullptr, {}, "ztdc"},
    {"ru-dos-sad", "cp866", {"сад.txt"}, {}, false, "IBM866", nullptr, {}, "d"},
    {"ru-utf8-esh", "cp1251", {"Отчёт.doc", "Смета.xls"}, {"ʃ.txt", "Größe.pdf"}, false, "windows-1251"},
    {"ko-dos-table", "cp949", {"표.pdf"}, {}, false, "CP949", nullptr, {}, "d"},
    // Albanian ë after a consonant, which no Western language writes, is
    // not Lithuanian ė; nor IBM852's ë macintosh's â.
    {"sq-1250", "cp1250", {"Përshëndetje.png"}},
    {"sq-iso2", "iso8859_2", {"Shtëpia.png", "Mësuesi.pdf"}},
    {"sq-852", "cp852", {"Fëmijët.png"}, {}, false, nullptr, nullptr, {}, "d"},
    // Pages of one script that differ in the capitals (Macintosh "П" is
    // windows-1251 "Џ") or in letters that score alike (ISO-8859-6 "ل" is
    // windows-1256 "ن": the article "ال" tells).
    {"ru-mac", "mac_cyrillic", {"Приказ.docx"}, {}, false, "x-mac-cyrillic"},
    {"ar-iso6-article", "iso8859_6", {"الرحلة.png"}, {}, false, "ISO-8859-6"},
    // Without the article the letters decide ("عمان" is windows-1256 "ظهاو").
    {"ar-iso6-letters", "iso8859_6", {"عمان.xlsx"}, {}, false, "ISO-8859-6"},
    // Short words whose windows-1256 reading is Arabic letters too ("ظهن",
    // "ظرض", "هناحطات"), where Latin and Cyrillic readings tie with both;
    // and a windows-1256 word that ISO-8859-6 reads as another ("غرض").
    {"ar-iso6-short", "iso8859_6", {"عمل.jpg"}, {}, false, "ISO-8859-6", nullptr, {}, "zt"},
    {"ar-iso6-short2", "iso8859_6", {"عرض.png"}, {}, false, "ISO-8859-6", nullptr, {}, "zt"},
    {"ar-iso6-notes", "iso8859_6", {"ملاحظات.png"}, {}, false, "ISO-8859-6", nullptr, {}, "zt"},
    {"ar-1256-short", "cp1256", {"عرض.png"}, {}, false, "windows-1256"},
    // One word with the article, whose bytes gb18030 reads as four common
    // hanzi, two of them frequent ("轻翘抒勤").
    {"ar-article-alone", "cp1256", {"الاجتماع.pdf"}, {}, false, "windows-1256"},
    // UTF-8 names of one script, one CP949 name and one more whose two bytes
    // are valid UTF-8 ("탑" is "ž"): a letter alone is weighed, not kept.
    {"ko-in-greek", "cp949", {"보고서_최종.hwp", "탑.jpg"}, {"Ιανουάριος 1.docx", "Μάρτιος 6.xlsx", "Σχολείο 7.zip"},
     false, "CP949", nullptr, {}, "zt"},
    // Short UTF-8 names from Unix beside legacy ones: letters beside a
    // single-byte page ("Еђ" in windows-1251), signs beside any ("첨").
    {"ru-utf8-letter", "cp1251", {"Отчёт.doc", "Фото 2.jpg"}, {"Ő_354.JPG"}, false, "windows-1251", nullptr, {},
     "ztdc"},
    // The same letter among UTF-8 names beside one legacy name, and
    // Latin-1's signs and letters among UTF-8 names ("¼±" is no CP949
    // "체켜"): UTF-8 where the page reads them as no words of its own.
    {"ru-utf8-among", "cp1251", {"Счёт 17.pdf"}, {"Grüße.txt", "Ő_354.JPG", "Übersicht.doc", "Käse.jpg"}, false,
     "windows-1251", nullptr, {}, "ztdc"},
    {"ko-utf8-latin1-signs", "cp949", {"보고서_최종.hwp"}, {"Отчёт.txt", "µ v2.zip", "¼±.txt", "Фотографии.jpg"},
     true, "CP949", nullptr, {}, "ztdc"},
    {"ko-utf8-sign", "cp949", {"사진.jpg", "문서.hwp"}, {"÷ (4).mp3"}, false, "CP949", nullptr, {}, "zt"},
    // One letter beside a double-byte page: UTF-8 unless the page reads it
    // as a character of its language, frequent for a letter of Latin-1 ("é"
    // is a seldom "챕", "茅", "辿"; "탑" is a common syllable, not "ž").
    {"ko-utf8-e", "cp949", {"사진첩 생일.txt", "프로젝트 목록.txt", "표 밥.doc"}, {"é.txt"}, false, "CP949", nullptr,
     {}, "zt"},
    {"zh-utf8-u", "gb18030", {"旅行.txt", "证明.jpg", "视频.xlsx"}, {"unicode_ü.txt"}, false, "gb18030", nullptr, {},
     "zt"},
    {"ja-utf8-e", "euc_jp", {"夏休み.txt", "契約書 京都.png", "旅行.xlsx"}, {"é.txt"}, false, "EUC-JP", nullptr, {},
     "zt"},
    {"ko-tower", "cp949", {"탑.pdf", "여름 사진.jpg"}, {}, false, "CP949"},
    // A letter of Latin-1 that CP949 reads as a frequent syllable ("ü" is
    // "체", "å" is "책"): UTF-8 beside a few legacy names, the page's beside
    // many.
    {"ko-utf8-u", "cp949", {"사진첩 생일.txt", "프로젝트 목록.txt", "회의록.docx"}, {"ü.txt", "unicode_ü.txt"}, false,
     "CP949", nullptr, {}, "zt"},
    {"ko-book-among", "cp949",
     {"책 1.png", "사진첩 생일.txt", "프로젝트 목록.txt", "회의록.docx", "견적서.xls", "계약서.pdf", "여름 휴가.jpg"}, {},
     false, "CP949", nullptr, {}, "zt"},
    // Words alone that Icelandic or Faroese letters also spell ("Dað",
    // "Sýnav", "Áraðas").
    {"tr-dag", "cp1254", {"Dağ.pdf"}, {}, false, "windows-1254"},
    {"tr-sinav", "iso8859_9", {"Sınav.docx"}},
    {"lt-irasas", "cp1257", {"Įrašas.doc"}, {}, false, "windows-1257"},
    // Valid UTF-8 by chance, giving no letter of a language ("ͼ" for "图"),
    // a sign of a seldom block ("⮪" for "ток") or a seldom ideograph ("祪"
    // for "чек").
    {"zh-one-char", "gb18030", {"图.txt"}, {}, false, "gb18030"},
    {"ru-dos-tok", "cp866", {"ток.txt"}, {}, false, "IBM866", nullptr, {}, "d"},
    {"ru-dos-chek", "cp866", {"чек.pdf"}, {}, false, "IBM866", nullptr, {}, "d"},
    // Words where a wrong page puts a spacing accent or a Greek letter with
    // two marks ("¸ürii", "Ολΰν").
    {"ru-plan", "cp1251", {"План.jpg"}, {}, false, "windows-1251"},
    {"ru-blank", "cp1251", {"Бланк.docx"}, {}, false, "windows-1251"},
    // Greek writes ΐ and ΰ, letters with two marks, after a vowel.
    {"el-1253-cairo", "cp1253", {"Καΐρο 2019.jpg"}, {}, false, nullptr, nullptr, {}, "ztd"},
    {"el-1253-sailing", "cp1253", {"Ιστιοπλοΐα στις Σπέτσες/", "Ιστιοπλοΐα στις Σπέτσες/Ύδρα 2021.jpg"}, {}, false,
     nullptr, nullptr, {}, "ztd"},
    {"el-iso-soothe", "iso8859_7", {"Πραΰνω.txt"}, {}, false, nullptr, nullptr, {}, "zt"},
    {"el-iso-cairo", "iso8859_7", {"Καΐρο 2019.jpg", "Ιστιοπλοΐα στις Σπέτσες.pdf"}, {}, false, nullptr, nullptr, {},
     "zt"},
    {"et-iso15", "iso8859_15", {"Šokolaad ja žürii.txt", "Õed-vennad.pdf"}, {}, false, "ISO-8859-15"},
    // One name of another page among a dozen: the dozen decide.
    {"sjis-odd", "shift_jis", {"会議の議事録.docx", "夏休みの写真/海.jpg", "プロジェクト計画書.pdf", "報告書.doc",
                               "見積書.xlsx", "資料 2024.pdf", "東京タワー.jpg", "メモ.txt", "議事録.doc",
                               "写真/花火.jpg", "予定表.xlsx", "請求書 2024年.pdf"},
     {}, false, "Shift_JIS", "cp1252", "Entwurf für Ärzte - Übersicht.pdf", "ztdc"},
    {"gb-odd", "gb18030", kChineseDozen, {}, false, "gb18030", "cp1251", "Отчёт о продажах.doc", "ztdc"},
    // The page decodes the odd name whole, into letters of another script
    // ("f黵 膔zte", "Pшihlбљka"): shown with U+FFFD all the same.
    {"gb-odd-1252", "gb18030", kChineseDozen, {}, false, "gb18030", "cp1252", "Entwurf für Ärzte - Übersicht.pdf",
     "ztdc"},
    {"ru-odd-1250", "cp1251", kRussianDozen, {}, false, "windows-1251", "cp1250", "Přihláška na kurz.pdf", "ztdc"},
    {"utf8-odd", "utf-8", {}, {"Отчёт.txt", "Фотографии.jpg", "Смета.xls", "Письмо.doc", "Договор.doc"}, false,
     "UTF-8", "utf-8-stray", "Счёт 17.pdf", "ztdc"},
    // UTF-8 names, one with a byte changed ("\uFFFD民票", "K\uFFFD\uFFFDse"),
    // which a page would read whole ("菎乗ｰ醍･ｨ", "K√¿se"): warned, in UTF-8.
    {"utf8-changed-ja", "utf-8", {}, {"会議の議事録.docx", "夏休みの写真.jpg", "報告書.doc", "見積書.xlsx"}, false,
     "UTF-8", "utf-8-changed", "住民票.pdf", "ztdc"},
    {"utf8-changed-de", "utf-8", {}, {"Übersicht Bücher.txt", "Größe der Dateien.doc", "Müller an Käthe.txt"}, false,
     "UTF-8", "utf-8-changed", "Käse.jpg", "ztdc"},
    // The odd name decoded whole into one script, but read poorly there and
    // well in another page: rare CP949 syllables ("뙥먑룕"), Cyrillic signs
    // and letters of three languages ("єё°нј_ГЦБѕ"), common hanzi none
    // of them frequent ("焊绊辑_弥辆" where Korean reads frequent syllables).
    {"ko-odd-sjis", "cp949", kKoreanDatedDozen, {}, false, "CP949", "shift_jis", "見積書.pdf", "ztdc"},
    {"ru-odd-949", "cp1251", kRussianDozen, {}, false, "windows-1251", "cp949", "보고서_최종.hwp", "ztdc"},
    {"gb-odd-949", "gb18030", kChineseDozen, {}, false, "gb18030", "cp949", "보고서_최종.hwp", "ztdc"},
    // A name the archive's page cannot decode no longer lets a page that
    // decodes everything into nonsense win by a point.
    {"ko-odd-1250", "cp949", kKoreanDatedDozen, {}, false, "CP949", "cp1250", "Přihláška na kurz.pdf", "ztdc"},
    // A 2-byte character whose second byte became 0xFF, beside one UTF-8
    // name or more: no ISO-8859-13 "BotĆ’n", but U+FFFD and a warning.
    {"utf8-ff-vi", "utf-8", {}, {"Sữa.jpg"}, false, "UTF-8", "utf-8-ff", "Botón.png", "ztdc"},
    {"utf8-ff-sign", "utf-8", {}, {"¿.txt"}, false, "UTF-8", "utf-8-ff", "Bão.jpg", "ztdc"},
    {"utf8-ff-greek", "utf-8", {}, {"Σημειώσεις.txt", "Αθήνα.jpg"}, false, "UTF-8", "utf-8-ff", "Γάτα.png", "ztdc"},
    {"utf8-ff-cyrillic", "utf-8", {}, {"Отчёт.txt"}, false, "UTF-8", "utf-8-ff", "Книга.pdf", "ztdc"},
    {"utf8-ff-arabic", "utf-8", {}, {"صورة.jpg", "ملف.txt"}, false, "UTF-8", "utf-8-ff", "قلم.docx", "ztdc"},
    {"utf8-ff-degrees", "utf-8", {}, {"Größe.pdf"}, false, "UTF-8", "utf-8-ff", "°F table.csv", "ztdc"},
    // UTF-8 names, one cut short by a byte: "F\xC3te" is no windows-1250 "FĂte".
    {"utf8-cut", "utf-8", {}, {"Réunion Français 1.docx", "Intérêts Crème première 2.zip", "Fenêtre Bientôt 4.jpg",
                              "reçu Leçon 5.zip", "Châteaux Élève Relevé 6.zip"},
     false, "UTF-8", "utf-8-cut", "Fête 3.xlsx", "ztdc"},
    // Bulgarian begins "ъгъл" (angle) with the hard sign.
    {"bg-hard-sign", "cp1251", {"Ъгъл.docx", "Пътуване.xlsx"}, {}, false, "windows-1251"},
    // ... and between consonants as a vowel ("Сърце", heart, is no Greek
    // "Ρϊπφε").
    {"bg-hard-sign-vowel", "cp1251", {"Сърце.jpg"}, {}, false, "windows-1251"},
    // Turkish writes ğ after dotless ı too; Czech doubles č in the
    // possessives of words in -čka.
    {"tr-dotless-soft-g", "cp1254", {"Gece fotoğrafçılığı.jpg"}, {}, false, "windows-1254"},
    {"tr-choir", "cp1254", {"Koro provası perşembe.txt"}, {}, false, "windows-1254"},
    {"cs-possessive", "cp1250", {"Babiččiny buchty.txt"}, {}, false, "windows-1250"},
    // Two letters are too few for a page few archives use to win on them
    // ("Ġk" in ISO-8859-3, "Ņu" in ISO-8859-4).
    {"hu-two-letters", "cp1250", {"Ők.pdf"}, {}, false, "windows-1250", nullptr, {}, "zt"},
    {"es-two-letters", "cp1252", {"Ñu.doc"}, {}, false, "windows-1252", nullptr, {}, "zt"},
    // A ZIP from DOS or Windows holds no Macintosh page ("Tivó", "Tràs").
    {"it-dos-tivu", "cp437", {"Tivù.png"}, {}, false, "IBM437", nullptr, {}, "d"},
    {"it-dos-virtu", "cp437", {"Virtù.pdf"}, {}, false, "IBM437", nullptr, {}, "d"},
    {"pt-dos-tres", "cp437", {"Três.doc"}, {}, false, "IBM437", nullptr, {}, "d"},
    // Where the best letters are a page no writer of the origin uses
    // (Maltese "Ġed" in ISO-8859-3), the next best of the others is
    // weighed, not the commonest page alone (IBM852 "Ňed").
    {"et-dos-rare-page", "cp1257", {"Õed-vennad.jpg"}, {}, false, nullptr, nullptr, {}, "d"},
    // ... and in a TAR or a Unix ZIP, no Maltese "Ġed" in ISO-8859-3: "õed"
    // (sisters) is a word of Estonian.
    {"et-rare-page", "cp1257", {"Õed-vennad.jpg"}, {}, false, nullptr, nullptr, {}, "ztc"},
    {"et-rare-page-15", "iso8859_15", {"Õed-vennad.jpg"}},
    // Short words of a language read as words of it, however seldom their
    // letters meet in its dictionary: Italian ends words in a stressed vowel
    // ("Papà" is no Czech "Papů" in IBM852), Latvian writes long vowels
    // ("Mūzika" is no Hungarian "Műzika" in windows-1250).
    {"it-dos-papa", "cp437", {"Papà.jpg"}, {}, false, "IBM437", nullptr, {}, "d"},
    {"it-dos-ragu", "cp1252", {"Ragù.docx"}, {}, false, "windows-1252", nullptr, {}, "d"},
    {"it-dos-lunedi", "cp1252", {"Lunedì.docx"}, {}, false, "windows-1252", nullptr, {}, "d"},
    {"it-piu", "cp1252", {"Più"}, {}, false, "windows-1252"},
    {"lv-long-vowel", "cp1257", {"Mūzika.mp3"}, {}, false, "windows-1257", nullptr, {}, "ztd"},
    // Romanian ends words in ă, Portuguese seldom in ã (and mostly in ão).
    {"ro-final-a", "cp1250", {"Plajă.jpg"}, {}, false, "windows-1250"},
    {"ro-final-a-2", "cp1250", {"Ciorbă.docx"}, {}, false, "windows-1250"},
    {"ro-final-a-3", "cp1250", {"Bunică"}, {}, false, "windows-1250"},
    {"pt-final-a", "cp1252", {"Mãe.jpg"}, {}, false, "windows-1252"},
    // ... yet "Irmã" (sister) is a word of Portuguese, "Irmă" of none, and
    // "lună" (moon) of Romanian.
    {"pt-final-a-2", "cp1252", {"Irmã.jpg"}, {}, false, "windows-1252"},
    {"ro-final-a-4", "cp1250", {"Lună de miere/IMG_1.jpg"}, {}, false, "windows-1250"},
    // Kanji rare alone make a word ("珈琲", coffee): two characters are no
    // name of another page.
    {"ja-rare-kanji", "cp932", {"浜辺.png", "おじいちゃん.jpg", "珈琲.jpg"}, {}, false, "Shift_JIS"},
    // Chinese begins a name with one hanzi twice ("奶奶", grandma), Japanese
    // writes 々 for it; inside a name one kanji may end a word and begin
    // the next ("会社社長").
    {"zh-reduplicated", "gbk", {"奶奶的菜谱.docx"}, {}, false, "gb18030"},
    {"eucjp-kanji-twice", "euc_jp", {"会社社長.doc"}, {}, false, "EUC-JP"},
    {"eucjp-kanji-twice2", "euc_jp", {"民主主義.txt"}, {}, false, "EUC-JP"},
    // Two common syllables beside two less common ones ("벚꽃 구경", cherry
    // blossom viewing) are Korean, though gb18030 reads four frequent hanzi.
    {"ko-less-common-syllables", "cp949",
     {"캠핑/IMG_6000.jpg", "불꽃놀이.mp4", "돌잔치.mp4", "숙제.docx", "떡볶이.docx", "김장.jpg", "벚꽃 구경.jpg",
      "토끼.jpg", "졸업식.mp4", "제주도.jpg"}},
    // One Hangul syllable as the whole stem, as Korean Windows writes it
    // into a ZIP, is no lone Latin letter of UTF-8 ("키" is "Ű", "칠" "ĥ",
    // "침" "ħ"), as a file or a folder.
    {"ko-dos-key", "cp949", {"키.pdf"}, {}, false, "CP949", nullptr, {}, "d"},
    {"ko-dos-seven", "cp949", {"칠.jpg"}, {}, false, "CP949", nullptr, {}, "d"},
    {"ko-dos-knife", "cp949", {"칼.txt"}, {}, false, "CP949", nullptr, {}, "d"},
    {"ko-dos-needle", "cp949", {"침/", "침/photo 01.jpg"}, {}, false, "CP949", nullptr, {}, "d"},
    // Beside other Korean names, a name valid as UTF-8 by chance is no
    // witness of its own that another program wrote it ("천체" is "õü").
    {"ko-dos-stars-among", "cp949", {"천체.jpg", "여름방학 읽을 책.docx"}, {}, false, "CP949", nullptr, {}, "dc"},
    // Short words of a Cyrillic or Central European page whose bytes are
    // valid UTF-8 by chance read as words of the page: IBM866 "сна" is no
    // Balinese sign, "тип" no "⨯", "рог" and "рок" no Tamil letters;
    // IBM852 "děček" no "d؟ek", "býčí" no "b쟡"; windows-1250 "píšťala" no
    // "p횝ala".
    {"ru-dos-sleep", "cp866", {"сна"}, {}, false, "IBM866", nullptr, {}, "d"},
    {"ru-dos-sleep-folder", "cp866", {"сна/", "сна/photo 01.jpg"}, {}, false, "IBM866", nullptr, {}, "d"},
    {"ru-dos-type", "cp866", {"тип.png"}, {}, false, "IBM866", nullptr, {}, "d"},
    {"ru-dos-horn-rock", "cp866", {"рог.pdf", "рок.txt"}, {}, false, "IBM866", nullptr, {}, "d"},
    {"cs-dos-boy", "cp852", {"děček.jpg"}, {}, false, "IBM852", nullptr, {}, "d"},
    {"cs-dos-bull", "cp852", {"býčí.png"}, {}, false, "IBM852", nullptr, {}, "d"},
    {"cs-dos-pipe", "cp1250", {"píšťala"}, {}, false, "windows-1250", nullptr, {}, "d"},
    // So do words whose UTF-8 reading is one character seldom alone in a
    // name: a seldom ideograph (IBM866 "чай" is "砩"), Braille ("там" is
    // "⠬"), a sign inside a word whose letters are seldom together
    // (IBM852 "rěčka" is "r؟ka"), two letters of a word in one case for a
    // historic letter (windows-1251 "Сё" is "Ѹ"), and in the pages without
    // capitals a word the letter model knows for a letter of a seldom
    // script (windows-874 "เดช" is Malayalam "പ", "โชน" the sign "⪹";
    // windows-1256 "سگ" is "Ӑ", "تپ" IPA "ʁ").
    {"ru-dos-tea", "cp866", {"чай"}, {}, false, "IBM866", nullptr, {}, "d"},
    {"ru-dos-there", "cp866", {"там", "readme.txt"}, {}, false, "IBM866", nullptr, {}, "d"},
    {"hsb-dos-stream", "cp852", {"rěčka.xlsx"}, {}, false, "IBM852", nullptr, {}, "d"},
    {"be-folder-this", "cp1251", {"Сё/", "Сё/list.xlsx"}, {}, false, "windows-1251", nullptr, {}, "zdt"},
    {"th-power", "cp874", {"เดช.odt"}, {}, false, "windows-874", nullptr, {}, "dc"},
    {"th-fish", "cp874", {"โชน.pdf", "notes.md"}, {}, false, "windows-874", nullptr, {}, "dc"},
    {"fa-dog", "cp1256", {"سگ.doc"}, {}, false, "windows-1256", nullptr, {}, "zdtc"},
    {"fa-fever", "cp1256", {"تپ.jpg"}, {}, false, "windows-1256", nullptr, {}, "zdtc"},
    // Among names that read clearly in a page, one valid as UTF-8 by
    // chance is in the page too: one archive, one encoding. KOI8-U's own
    // letters in such a name make the archive KOI8-U ("ківі" is "˦צ").
    {"uk-koi8-kiwi-among", "koi8_u", {"ківі.docx", "Покупки на ринку - список.xlsx"}, {}, false, "KOI8-U", nullptr,
     {}, "zt"},
    {"cs-dos-flute-among", "cp1250", {"Píšťalka.jpg", "Spánkový deník - březen.xlsx"}, {}, false, "windows-1250",
     nullptr, {}, "d"},
    {"ru-dos-basin-among", "cp866", {"таз.txt", "Ночёвка в горном приюте.pdf", "Гончарный кружок по средам.pdf"},
     {}, false, "IBM866", nullptr, {}, "d"},
    {"cs-dos-juice-among", "cp852", {"Báseň.txt", "šťáva.png", "Sbírka básní Jaroslava Seiferta.pdf", "Židle.jpg"},
     {}, false, "IBM852", nullptr, {}, "d"},
    // Valid UTF-8 names of languages whose letters no single-byte page
    // holds stay UTF-8 wherever they come from: Kazakh, Tajik, Mongolian,
    // Chuvash and Bulgarian "ѐ" in Cyrillic, Hindi and Punjabi with their
    // vowel signs, Thaana, the Mongolian script.
    {"kk-utf8", "utf-8", {}, {"Терезені экранның оң.pdf"}, false, "UTF-8", nullptr, {}, "ztdc"},
    {"tg-utf8", "utf-8", {}, {"Гузоришдиҳии хатоҳо ба.png"}, false, "UTF-8", nullptr, {}, "ztdc"},
    {"mn-utf8", "utf-8", {}, {"Хөрвөсөн PNG зургийн.jpg"}, false, "UTF-8", nullptr, {}, "ztdc"},
    {"cv-utf8", "utf-8", {}, {"Ҫӗнӗ Тай Ле.doc"}, false, "UTF-8", nullptr, {}, "ztdc"},
    {"bg-grave-utf8", "utf-8", {}, {"Промѐни които и.odt"}, false, "UTF-8", nullptr, {}, "ztdc"},
    {"kk-utf8-short", "utf-8", {}, {"қала.txt", "data.csv"}, false, "UTF-8", nullptr, {}, "ztdc"},
    {"hi-utf8", "utf-8", {}, {"किताब.pdf"}, false, "UTF-8", nullptr, {}, "ztdc"},
    {"pa-utf8", "utf-8", {}, {"ਕਿਤਾਬ.pdf"}, false, "UTF-8", nullptr, {}, "ztdc"},
    {"dv-utf8", "utf-8", {}, {"ފޮތް.txt"}, false, "UTF-8", nullptr, {}, "ztdc"},
    {"mn-script-utf8", "utf-8", {}, {"ᠮᠣᠩᠭᠣᠯ.txt"}, false, "UTF-8", nullptr, {}, "ztdc"},
    // A lone character the page reads as a word says less than letters of
    // a language it reads as none: "ῶ" beside "ñ.txt" is no Thai "แฟถ".
    {"utf8-omega-enye", "utf-8", {}, {"ῶ", "ñ.txt", "ɲ.txt"}, false, "UTF-8", nullptr, {}, "ztdc"},
    // Two capitals are no word the letter statistics tell ("СЈ" for "ѣ").
    {"utf8-yat-pi", "utf-8", {}, {"π.txt", "ѣ.txt"}, false, "UTF-8", nullptr, {}, "ztdc"},
    {"utf8-yat-squared", "utf-8", {}, {"ѣ.txt", "²"}, false, "UTF-8", nullptr, {}, "ztdc"},
    // A common ideograph alone is a name's as a common word is.
    {"zh-book-utf8", "utf-8", {}, {"书.txt"}, false, "UTF-8", nullptr, {}, "ztdc"},
    {"ja-book-utf8", "utf-8", {}, {"本"}, false, "UTF-8", nullptr, {}, "ztdc"},
};

// Archives whose names are UTF-8 but for one legacy name (a file copied from
// an old Windows machine into a folder later packed on Linux): 1, 5 or 33
// UTF-8 names of one language before it.
std::vector<NameSet> utf8_with_one_legacy_name() {
    struct Utf8Words {
        const char* language;
        std::vector<std::string> words;
    };
    const std::vector<Utf8Words> languages = {
        {"emoji", {"🎉 party", "📷 photos", "✅ done", "❤️ love", "🚀 launch"}},
        {"vi", {"Hóa đơn", "Ảnh du lịch", "Báo cáo tháng", "Hợp đồng", "Tài liệu"}},
        {"ru", {"ДоговорМы", "Отчёт", "Фотографии", "Смета", "Письмо"}},
        {"el", {"Φωτογραφίες", "Σημειώσεις", "Τιμολόγιο", "Αναφορά", "Συνάντηση"}},
        {"de", {"MärzKündigung", "Größe", "Übersicht", "Bücher", "Grüße"}},
        {"ja", {"会議の議事録", "夏休みの写真", "報告書", "見積書", "資料"}},
        // Words run together, which the spelling of a legacy reading
        // forbids: a Bulgarian word that begins with the hard sign, Hebrew
        // final letters and Greek accents inside a run.
        {"bg", {"ЪгълДокументи", "Писмо", "Снимки", "Училище", "Бележки"}},
        {"he", {"מסמכיםחשובים", "תמונות", "קבלה", "חשבון", "דוח"}},
        {"el2", {"ΣημειώσειςΜαθήματος", "Αθήνα", "Βεβαίωση", "Αίτηση", "Γάμος"}},
    };
    struct Legacy {
        const char* codec;
        const char* name;
        const char* report;
    };
    const Legacy legacy[] = {{"cp1251", "Счёт 17.pdf", "windows-1251"},
                             {"cp949", "보고서_최종.hwp", "CP949"},
                             {"cp1252", "Café.txt", "windows-1252"},
                             {"cp932", "表紙.doc", "Shift_JIS"}};
    std::vector<NameSet> out;
    std::size_t next = 0;
    for (const Utf8Words& language : languages) {
        for (const std::size_t count : {1, 5, 33}) {
            const Legacy& l = legacy[next++ % std::size(legacy)];
            NameSet set{"", l.codec, {l.name}, {}, true, l.report};
            for (std::size_t i = 0; i < count; ++i)
                set.utf8_names.push_back(fmt::format("{} {}.jpg", language.words[i % language.words.size()], i + 1));
            set.stem = fmt::format("utf8-{}-{}-{}", language.language, count, l.codec);
            out.push_back(std::move(set));
        }
    }
    return out;
}

const std::vector<NameSet>& all_sets() {
    static const std::vector<NameSet> sets = [] {
        std::vector<NameSet> out = kSets;
        for (NameSet& set : utf8_with_one_legacy_name()) out.push_back(std::move(set));
        return out;
    }();
    return sets;
}

constexpr const char* kAsciiName = "readme.txt";

// The containers a set is written in (NameSet::containers).
std::string containers_of(const NameSet& set) {
    if (*set.containers != '\0') return set.containers;
    const std::string_view codec = set.codec;
    if (set.names.empty()) return "zt";
    // The pages Windows writes: its OEM pages into ZIPs (the shell), its
    // ANSI and East Asian pages into ZIPs (some archivers) and CABs.
    const bool oem = codec == "cp437" || codec == "cp852" || codec == "cp866";
    const bool windows = codec.starts_with("cp125") || codec == "latin_1" || codec == "cp874" ||
                         codec == "shift_jis" || codec == "gbk" || codec == "cp936" || codec == "cp949" ||
                         codec == "big5";
    // A CAB holds no folder entries.
    const bool folder =
        std::any_of(set.names.begin(), set.names.end(), [](const std::string& n) { return n.ends_with('/'); });
    return oem ? "ztd" : windows && !folder ? "ztdc" : windows ? "ztd" : "zt";
}

// The file a set is written to in a container.
std::string file_of(const NameSet& set, char container) {
    switch (container) {
        case 'z': return set.stem + ".zip";
        case 't': return set.stem + ".tar";
        case 'd': return set.stem + ".win.zip";
        default: return set.stem + ".cab";
    }
}

// Writes each set in its containers (containers_of), in one python3 run:
// <stem>.zip (names as raw bytes, UTF-8 flag clear, made on Unix as Info-ZIP
// and python write them), <stem>.win.zip (the same, made on Windows: host 0,
// as the shell writes them), <stem>.tar (GNU format, the same bytes) and
// <stem>.cab (one stored folder, names as raw bytes, no UTF-8 attribute).
void make_archives(const TempDir& dir) {
    std::string sets;
    for (const NameSet& set : all_sets()) {
        std::string names;
        for (const std::string& n : set.names) names += fmt::format("(\"{}\", \"{}\"), ", n, set.codec);
        std::string utf8;
        for (const std::string& n : set.utf8_names) utf8 += fmt::format("(\"{}\", \"utf-8\"), ", n);
        std::string all = set.utf8_first ? utf8 + names : names + utf8;
        if (set.odd_codec != nullptr) all += fmt::format("(\"{}\", \"{}\"), ", set.odd_name, set.odd_codec);
        sets += fmt::format("    (\"{}\", \"{}\", [{}]),\n", set.stem, containers_of(set), all);
    }
    // A letter the code page lacks composed is written as its base letter
    // and combining marks, as Windows writes Vietnamese in windows-1258.
    write_file(dir / "make.py", fmt::format(R"(import io, struct, tarfile, unicodedata, zipfile
class Raw(zipfile.ZipInfo):
    def _encodeFilenameFlags(self):
        return self.raw, self.flag_bits & ~0x800
def encode(name, codec):
    if codec == "utf-8-stray":  # a stray byte before the extension
        stem, dot, ext = name.rpartition(".")
        return stem.encode("utf-8") + b"\xff" + dot.encode() + ext.encode()
    if codec == "utf-8-cut":  # the first letter beyond ASCII lost its second byte
        raw = name.encode("utf-8")
        lead = next(i for i, b in enumerate(raw) if b >= 0x80)
        return raw[:lead + 1] + raw[lead + 2:]
    if codec == "utf-8-ff":  # the second byte of the first letter beyond ASCII became 0xFF
        raw = name.encode("utf-8")
        lead = next(i for i, b in enumerate(raw) if b >= 0x80)
        return raw[:lead + 1] + b"\xff" + raw[lead + 2:]
    if codec == "utf-8-changed":  # the second byte of the first letter beyond ASCII became a lead byte
        raw = bytearray(name.encode("utf-8"))
        lead = next(i for i, b in enumerate(raw) if b >= 0x80)
        raw[lead + 1] = 0xC0
        return bytes(raw)
    out = b""
    for ch in name:
        try:
            out += ch.encode(codec)
        except UnicodeEncodeError:
            if codec == "cp936" and ch == "\u20ac":
                out += b"\x80"
                continue
            base, *marks = unicodedata.normalize("NFD", ch)
            try:
                out += unicodedata.normalize("NFC", base + marks[0]).encode(codec) + "".join(marks[1:]).encode(codec)
            except UnicodeEncodeError:
                out += (base + "".join(marks)).encode(codec)
    return out
def checksum(data, seed):
    s = seed
    n = len(data) // 4 * 4
    for i in range(0, n, 4):
        s ^= struct.unpack_from("<I", data, i)[0]
    t = 0
    for b in data[n:]:
        t = (t << 8) | b
    return s ^ t
def write_cab(path, raw):
    files = [r for r in raw if not r.endswith(b"/")]
    records = b""
    offset = 0
    for r in files:
        records += struct.pack("<IIHHHH", 2, offset, 0, (40 << 9) | (6 << 5) | 15, 12 << 11, 0x20) + r + b"\0"
        offset += 2
    data = b"ok" * len(files)
    sizes = struct.pack("<HH", len(data), len(data))
    block = struct.pack("<I", checksum(sizes, checksum(data, 0))) + sizes + data
    files_at = 36 + 8
    size = files_at + len(records) + len(block)
    head = b"MSCF" + struct.pack("<IIIIIBBHHHHH", 0, size, 0, files_at, 0, 3, 1, 1, len(files), 0, 0x1234, 0)
    folder = struct.pack("<IHH", files_at + len(records), 1, 0)
    with open(path, "wb") as f:
        f.write(head + folder + records + block)
def write_zip(path, raw, host):
    with zipfile.ZipFile(path, "w") as z:
        for r in raw:
            info = Raw("x")
            info.raw = r
            info.create_system = host
            z.writestr(info, b"" if r.endswith(b"/") else b"ok")
for stem, containers, names in [
{}]:
    raw = [encode(n, codec) for n, codec in names] + [b"{}"]
    if "z" in containers:
        write_zip(stem + ".zip", raw, 3)
    if "d" in containers:
        write_zip(stem + ".win.zip", raw, 0)
    if "c" in containers:
        write_cab(stem + ".cab", raw)
    if "t" not in containers:
        continue
    with tarfile.open(stem + ".tar", "w", format=tarfile.GNU_FORMAT, encoding="utf-8",
                      errors="surrogateescape") as t:
        for r in raw:
            info = tarfile.TarInfo(r.decode("utf-8", "surrogateescape"))
            if r.endswith(b"/"):
                info.type = tarfile.DIRTYPE
                t.addfile(info)
            else:
                info.size = 2
                t.addfile(info, io.BytesIO(b"ok"))
)",
                                            sets, kAsciiName));
    auto r = run_command("python3 make.py", dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.output;
}

// The files and folders below `root`, by their paths relative to it
// (folders with a trailing '/').
std::vector<std::string> paths_below(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        out.push_back(e.path().lexically_relative(root).string() + (e.is_directory() ? "/" : ""));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The names with the folders they imply, as paths_below gives them.
std::vector<std::string> with_folders(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const std::string& n : names) {
        out.push_back(n);
        for (std::size_t slash = n.find('/'); slash != std::string::npos && slash + 1 < n.size();
             slash = n.find('/', slash + 1))
            out.push_back(n.substr(0, slash + 1));
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

TEST(LegacyNames, EveryLanguageListsAndExtractsRightInEveryContainer) {
    TempDir dir;
    make_archives(dir);
    std::vector<std::string> wrong;
    std::size_t archives = 0;
    for (const NameSet& set : all_sets()) {
        std::vector<std::string> expected = set.names;
        expected.insert(expected.end(), set.utf8_names.begin(), set.utf8_names.end());
        expected.push_back(kAsciiName);
        const std::vector<std::string> on_disk = with_folders(expected);
        // A listing names a folder entry without its '/'.
        for (std::string& name : expected) {
            if (name.ends_with('/')) name.pop_back();
        }
        std::sort(expected.begin(), expected.end());
        const bool odd = set.odd_codec != nullptr;
        std::optional<std::string> zip_encoding;
        for (const char container : containers_of(set)) {
            const std::string file = file_of(set, container);
            ++archives;
            auto catalog = list_archive(dir / file, {});
            if (!catalog) {
                wrong.push_back(file + ": " + catalog.error().message());
                continue;
            }
            // The names, but the odd one, which alone is undecodable: no
            // sound name is warned, no name with U+FFFD goes unwarned.
            std::vector<std::string> paths;
            int undecodable = 0;
            for (const CatalogEntry& e : catalog->entries) {
                const bool known = std::binary_search(expected.begin(), expected.end(), e.path);
                if (e.name_undecodable) ++undecodable;
                if (known && e.name_undecodable) wrong.push_back(fmt::format("{}: {} warned", file, e.path));
                if (!known && odd && e.name_undecodable) continue;
                paths.push_back(e.path);
            }
            std::sort(paths.begin(), paths.end());
            const std::string encoding = catalog->encoding.value_or("null");
            if (paths != expected) wrong.push_back(fmt::format("{} ({}): {}", file, encoding, fmt::join(paths, " | ")));
            if (undecodable != (odd ? 1 : 0))
                wrong.push_back(fmt::format("{}: {} names undecodable", file, undecodable));
            // A CAB listing reports no encoding.
            if (set.report != nullptr && container != 'c' && encoding != set.report)
                wrong.push_back(fmt::format("{}: encoding {} where the names are {}", file, encoding, set.report));
            // Both formats made on Unix report the encoding their names were
            // read in.
            if (container == 'z') zip_encoding = catalog->encoding;
            else if (container == 't' && catalog->encoding != zip_encoding)
                wrong.push_back(fmt::format("{}: encoding {} where the ZIP reports {}", file, encoding,
                                            zip_encoding.value_or("null")));
            if (odd || (container != 'z' && container != 't')) continue;
            const fs::path out = dir / (file + ".out");
            auto extracted = extract_archive(dir / file, ExtractOptions::for_extract_command(out), ProgressContext::create());
            if (!extracted) {
                wrong.push_back(file + " extracted: " + extracted.error().message());
            } else if (const auto written = paths_below(out); written != on_disk) {
                wrong.push_back(fmt::format("{} extracted: {}", file, fmt::join(written, " | ")));
            }
        }
    }
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong of " << archives << " archives:\n"
                               << fmt::format("{}", fmt::join(wrong, "\n"));
}

}  // namespace
}  // namespace varmo
