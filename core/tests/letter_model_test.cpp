// Tests of the letter models: the right code page's reading of a name reads
// better than the readings of the same bytes in the other pages. Every name
// is encoded in its page and decoded in the others through the converters
// the name code uses, never spelt by hand.
#include "names/letter_model.h"

#include <gtest/gtest.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "names/codepage.h"
#include "names/reading_score.h"

namespace varmo::names_detail {
namespace {

using L = Language;

// The ICU converter of a page, as encode_strict names it.
const char* converter_of(std::string_view page) {
    // encode_strict takes ICU converter names, so the two DOS pages get ICU's own spelling here.
    // Every other label in this file passes through unchanged, and decode_in looks the same pages
    // up through a separate table of labels.
    if (page == "IBM437") return "ibm-437";
    if (page == "IBM852") return "ibm-852";
    return page.data();  // the page names below are NUL-terminated literals
}

// Vietnamese in windows-1258 keeps the tone marks apart from the letter.
std::string split_tone_marks(std::string_view text) {
    // One status is threaded through every ICU call and tested only once, at the end. The check at
    // the end therefore reports a failure from any step as one failed expectation, not as an early
    // return.
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    // Full decomposition puts each letter first and its combining marks after it, so the loop
    // below can regroup the marks letter by letter.
    icu::UnicodeString decomposed = nfd->normalize(icu::UnicodeString::fromUTF8(text), status);
    icu::UnicodeString out;
    icu::UnicodeString tones;
    // Emits one letter: its base and non-tone marks recomposed by NFC, then its tone marks left
    // combining after it, and clears both buffers. For ế, NFD gives e, U+0302, U+0301. The
    // circumflex stays in base and the acute goes to tones, so the output is ê followed by a
    // combining acute.
    auto flush = [&](icu::UnicodeString& base) {
        out += nfc->normalize(base, status);
        out += tones;
        base.remove();
        tones.remove();
    };
    icu::UnicodeString base;
    for (int32_t i = 0; i < decomposed.length(); ++i) {
        const char16_t c = decomposed[i];
        // Only these five combining marks count as tones and are held back. They are tested first
        // because they also lie in the mark range checked next.
        const bool tone = c == 0x300 || c == 0x301 || c == 0x303 || c == 0x309 || c == 0x323;
        const bool mark = c >= 0x300 && c <= 0x36F;
        if (tone) {
            tones += c;
        } else if (mark) {
            // Other combining marks, such as a circumflex, breve or horn, stay with their base, so
            // NFC rebuilds a precomposed letter from them.
            base += c;
        } else {
            // Any character that is not a combining mark starts a new letter, so the one gathered
            // so far is written out first. On the first character both buffers are empty and
            // nothing is written.
            flush(base);
            base += c;
        }
    }
    // The last letter is still in the buffers when the loop ends.
    flush(base);
    std::string utf8;
    out.toUTF8String(utf8);
    EXPECT_TRUE(U_SUCCESS(status));
    return utf8;
}

// The bytes of a name in a page; empty when the page cannot hold it (or has
// no ICU converter: ISO-8859-16 is decoded by varmo's own table only).
std::string encode_in(std::string_view text, std::string_view page) {
    std::string source(text);
    // Only windows-1258 gets the split form. Every other page is given the precomposed text, which
    // is what its single bytes hold.
    if (page == "windows-1258") source = split_tone_marks(text);
    // encode_strict gives no value when the page cannot hold the text. That becomes the empty
    // string every caller tests for.
    auto bytes = encode_strict(source, converter_of(page));
    return bytes ? *bytes : std::string();
}

std::string decode_in(std::string_view bytes, std::string_view page) {
    // encoding_for_label knows the US DOS page under the cp437 label rather than IBM437; every
    // other label goes through as is. An unknown label fails the expectation and yields an empty
    // reading, so the comparison that follows still runs.
    auto encoding = encoding_for_label(page == "IBM437" ? "cp437" : page);
    EXPECT_TRUE(encoding.has_value()) << page;
    return encoding ? decode_name_bytes(bytes, false, *encoding) : std::string();
}

// Scores the text only against the languages the page serves and keeps the cheapest. A right and a
// wrong reading of one name are thus each judged by their own page's languages.
LetterFit fit_in_page(std::string_view text, std::string_view page) {
    return best_letter_fit(text, languages_of_encoding(page));
}

// ---------------------------------------------------------------------------
// Pairs: a name in its page against its reading in one wrong page
// ---------------------------------------------------------------------------

struct Pair {
    // The name as UTF-8 text, the page it is encoded in, and the page whose reading of those same
    // bytes must score worse.
    std::string_view name;
    std::string_view right;
    std::string_view wrong;
    // Bits by which the wrong reading may read better: letters alone do not
    // settle it, and how common each page is must (ISO-8859-3 is rare).
    int leeway_bits = 0;
};

TEST(LetterModel, RightPageReadsBetterThanTheWrongOne) {
    // A name may appear twice with its pages swapped, as rozpočet, Привет мир and Документы do, so
    // each direction of a misreading is checked on its own.
    const Pair pairs[] = {
        {"Kørekort", "windows-1252", "windows-1250"},
        {"Atostogų", "windows-1257", "windows-1252"},
        {"Prašymas", "windows-1257", "windows-1254"},
        {"pažyma", "windows-1257", "windows-1254"},
        {"Rođendan Ivane", "windows-1250", "windows-1257"},
        {"Tromsø nordlys", "windows-1252", "windows-1257"},
        {"Água e luz", "windows-1252", "windows-1257"},
        {"Bátsferð", "windows-1252", "ISO-8859-4"},
        {"Õed-vennad", "windows-1252", "ISO-8859-3", 12},
        {"План", "windows-1251", "windows-1253"},
        {"Бланк", "windows-1251", "windows-1253"},
        {"Šokolaad ja žürii", "ISO-8859-15", "ISO-8859-2"},
        {"Forêt", "windows-1252", "windows-1250"},
        {"Gioventù", "windows-1252", "windows-1250", 12},
        {"Exámenes", "windows-1252", "IBM437"},
        {"høstferien", "windows-1252", "ISO-8859-16"},
        {"på takrenner", "windows-1252", "ISO-8859-16"},
        {"rozpočet", "IBM852", "windows-1250"},
        {"Władysławowo", "IBM852", "IBM437"},
        {"rozpočet", "windows-1250", "IBM852"},
        {"Привет мир", "KOI8-R", "windows-1251"},
        {"Привет мир", "windows-1251", "KOI8-R"},
        {"Документы", "KOI8-R", "windows-1251"},
        {"Документы", "windows-1251", "KOI8-R"},
        {"Отчёт", "windows-1251", "ISO-8859-5"},
        {"ток", "IBM866", "windows-1251"},
        {"чек", "IBM866", "KOI8-R"},
        {"Ελληνικά", "windows-1253", "windows-1251"},
        {"Işık", "windows-1254", "windows-1252"},
        {"Łódź", "windows-1250", "windows-1252"},
        {"Entwurf für Ärzte", "windows-1252", "windows-1256"},
    };
    for (const auto& p : pairs) {
        const std::string bytes = encode_in(p.name, p.right);
        // ASSERT stops the whole test here: a name its own page cannot hold leaves no bytes to
        // misread.
        ASSERT_FALSE(bytes.empty()) << p.name << " in " << p.right;
        const std::string right = decode_in(bytes, p.right);
        const std::string wrong = decode_in(bytes, p.wrong);
        // If the wrong page read the bytes to the same text, both scores would be equal and the
        // pair would test nothing.
        ASSERT_NE(right, wrong) << p.name;
        const LetterFit r = fit_in_page(right, p.right);
        const LetterFit w = fit_in_page(wrong, p.wrong);
        // The leeway is turned into cost units through kCostPerBit. With 12 bits, as for
        // Õed-vennad, the right reading passes while it costs less than the wrong one plus twelve
        // bits' worth. With no leeway the right reading must be strictly cheaper, so a tie fails.
        EXPECT_LT(r.cost, w.cost + p.leeway_bits * kCostPerBit)
            << p.name << " (" << p.right << ", " << language_name(r.language) << " " << r.cost << ") against \""
            << wrong << "\" (" << p.wrong << ", " << language_name(w.language) << " " << w.cost << ")";
    }
}

// ---------------------------------------------------------------------------
// Everyday words of each language against every page of the same script
// ---------------------------------------------------------------------------

const std::string_view kLatinPages[] = {
    "IBM437",      "windows-1250", "windows-1252", "windows-1254", "windows-1257", "windows-1258",
    "ISO-8859-2",  "ISO-8859-3",   "ISO-8859-4",   "ISO-8859-10",  "ISO-8859-13",  "ISO-8859-14",
    "ISO-8859-15", "ISO-8859-16",  "macintosh",    "IBM852",
};
// Each list holds the pages that compare_words reads a word of that script in. Each group's own
// page is in its list and is skipped there.
const std::string_view kCyrillicPages[] = {"windows-1251", "KOI8-R", "KOI8-U",
                                           "ISO-8859-5",   "IBM866", "x-mac-cyrillic"};
const std::string_view kGreekPages[] = {"windows-1253", "ISO-8859-7"};
const std::string_view kHebrewPages[] = {"windows-1255", "ISO-8859-8"};
const std::string_view kArabicPages[] = {"windows-1256", "ISO-8859-6"};

// One group of words written in one page and compared against every other page in pages. pages
// views one of the namespace-scope arrays above, so it outlives the group.
struct Words {
    std::string_view page;                    // where the words are written
    std::span<const std::string_view> pages;  // what they are read in
    std::vector<std::string_view> words;
};

// The words the models were looked at with.
std::vector<Words> tuned_words() {
    // Several groups share one page. Every word must encode in its group's page, or compare_words
    // counts a failed expectation for it.
    return {
        {"windows-1252",
         kLatinPages,
         {"Übersicht", "Größe", "Rechnungsprüfung", "Käse", "Straßenbahn", "Geschäftsbericht"}},
        {"windows-1252", kLatinPages, {"Été", "Crème brûlée", "Noël", "Fenêtre", "Garçon", "Élève", "Bibliothèque"}},
        {"windows-1252", kLatinPages, {"Año nuevo", "Señora", "Canción", "Jardín", "Pingüino", "Exámenes"}},
        {"windows-1252", kLatinPages, {"Ação", "Coração", "Informática", "Pão", "Férias", "Avó"}},
        {"windows-1252", kLatinPages, {"Città", "Perché", "Università", "Caffè", "Così"}},
        {"windows-1252", kLatinPages, {"Café", "Ruïne", "Financiële", "Geïnteresseerd"}},
        {"windows-1252", kLatinPages, {"Sóc", "Plaça", "Informàtica", "Cançó", "Família"}},
        {"windows-1252", kLatinPages, {"Sjukhus på ön", "Räkning", "Körkort", "Sällskap", "Jämförelse"}},
        {"windows-1252", kLatinPages, {"Kørekort", "Æble", "Sø", "Bøger", "Blåbær", "Hjælp"}},
        {"windows-1252", kLatinPages, {"Tromsø", "Søknad", "Påske", "Smørbrød", "Fjæra"}},
        {"windows-1252", kLatinPages, {"Bátsferð", "Þjóðhátíð", "Fjölskylda", "Myndir", "Sumarfrí"}},
        {"windows-1252", kLatinPages, {"Føroyar", "Bóndi", "Sjúkrahús", "Ørindi"}},
        {"windows-1252", kLatinPages, {"Kesämökki", "Hyvää päivää", "Työhakemus", "Äiti"}},
        {"windows-1257", kLatinPages, {"Õed-vennad", "Sünnipäev", "Tööleping", "Jõulud", "Šokolaad"}},
        {"windows-1250",
         kLatinPages,
         {"Łódź", "Zdjęcia", "Wakacje nad morzem", "Świąteczne", "Żółw", "Faktura VAT zaległa"}},
        {"windows-1250", kLatinPages, {"Dovolená", "Účetnictví", "Přihláška", "Smlouva o dílo", "Žádost"}},
        {"windows-1250", kLatinPages, {"Ďakujem", "Žiadosť", "Ľudia", "Dovolenka pri mori", "Rozpočet"}},
        {"windows-1250", kLatinPages, {"Szülinap", "Öröm", "Köszönöm", "Fényképek", "Előadás"}},
        {"windows-1250", kLatinPages, {"Rođendan", "Čestitka", "Kuća", "Putovanje u Šibenik", "Ljeto"}},
        {"windows-1250", kLatinPages, {"Računi", "Šolsko leto", "Življenjepis", "Počitnice"}},
        {"windows-1250", kLatinPages, {"Şcoala", "Ţară", "Vacanţă", "Fotografii de la mare"}},
        {"windows-1252", kLatinPages, {"Fëmijët", "Çelësi", "Përshëndetje", "Mëngjes"}},
        {"windows-1254", kLatinPages, {"Işık", "Doğum günü", "Öğrenci", "Şirket", "Çalışma"}},
        {"windows-1257", kLatinPages, {"Atostogų", "Prašymas", "pažyma", "Gimtadienis", "Sąskaita"}},
        {"windows-1257", kLatinPages, {"Ziemassvētki", "Bērni", "Rēķins", "Ģimene", "Līgums"}},
        {"ISO-8859-3", kLatinPages, {"Ħobż", "Ċittadin", "Ġenituri", "Żmien"}},
        {"ISO-8859-3", kLatinPages, {"Ĉambro", "Ĝardeno", "Ŝipo", "Ĵurnalo", "Aŭto"}},
        {"ISO-8859-14", kLatinPages, {"Ŵyr", "Tŷ", "Cân", "Siôn"}},
        {"windows-1252", kLatinPages, {"Fáilte", "Béal", "Scoil na mBráithre", "Éire"}},
        {"windows-1258", kLatinPages, {"Họp", "Tiếng Việt", "Hà Nội", "Gia đình", "Ảnh"}},
        {"windows-1251", kCyrillicPages, {"Привет", "Документы", "Отчёт", "План", "Бланк", "Фотографии"}},
        {"windows-1251", kCyrillicPages, {"Їжак", "Фото з відпустки", "Рахунок", "Ґанок"}},
        {"windows-1251", kCyrillicPages, {"Дзякуй", "Ўзор", "Рахунак"}},
        {"windows-1251", kCyrillicPages, {"Снимки", "Сметка", "Договор за наем"}},
        {"windows-1251", kCyrillicPages, {"Ђак", "Љубав", "Њива", "Ћерка", "Рачун"}},
        {"windows-1251", kCyrillicPages, {"Ѓоргија", "Ќерка", "Ѕвезда", "Сметка"}},
        {"windows-1253", kGreekPages, {"Ελληνικά", "Αρχείο", "Καλημέρα κόσμε", "Φωτογραφίες"}},
        {"windows-1255", kHebrewPages, {"בית", "שלום", "תמונות", "מסמכים"}},
        {"windows-1256", kArabicPages, {"مرحبا", "صور", "ملفات", "تقرير"}},
    };
}

// Held out: looked at only through the share reported below, never to tune.
std::vector<Words> held_out_words() {
    // Same layout as tuned_words, with more words a group. Both tables go through the one
    // compare_words and must meet the same 90 percent bar.
    return {
        {"windows-1252",
         kLatinPages,
         {"Fußball", "Schlüssel", "Müllabfuhr", "Gemüse", "Hochzeitsgäste", "Führerschein", "Tür", "Bäckerei",
          "Überweisung", "Frühstück"}},
        {"windows-1252",
         kLatinPages,
         {"Fiançailles", "Déménagement", "Reçu", "Hôpital", "Goûter", "Château", "Mariée", "Réunion", "Dépenses",
          "Cahier d'été"}},
        {"windows-1252",
         kLatinPages,
         {"Niño", "Mañana", "Cumpleaños", "Teléfono", "Música", "Paella en familia", "Árbol", "Montaña", "Razón",
          "Lección"}},
        {"windows-1252",
         kLatinPages,
         {"Irmã", "Língua", "Eleições", "Orçamento", "Ônibus", "Mãe", "Fotos da praia", "Caminhão", "Relatório",
          "Lição"}},
        {"windows-1252",
         kLatinPages,
         {"Papà", "Lunedì", "Però", "Virtù", "Tè verde", "Gelato più buono", "Età", "Bontà", "Viaggio a Cefalù",
          "Caffè"}},
        {"windows-1252",
         kLatinPages,
         {"Coördinatie", "Reünie", "Idee", "Categorieën", "Ideeën", "Zeeën", "Knieën", "België", "Patiënten", "Oliën"}},
        {"windows-1252",
         kLatinPages,
         {"Nadal", "Col·legi", "Pressupost", "Vacances d'estiu", "Església", "Àvia", "Següent", "Lliçó", "Menú",
          "Fàbrica"}},
        {"windows-1252",
         kLatinPages,
         {"Midsommarafton", "Läkare", "Skärgården", "Fönster", "Björn", "Kyrkogård", "Måndag", "Tåg", "Äpple",
          "Kvällsmat"}},
        {"windows-1252",
         kLatinPages,
         {"Smørrebrød", "Ærø", "Fødselsdag", "Købmand", "Gæster", "Kærlighed", "Rødgrød", "Øl", "Kø", "Lånefrist"}},
        {"windows-1252",
         kLatinPages,
         {"Fjellturer", "Ørret", "Bryllup på Røros", "Nøkler", "Skiføre", "Håndball", "Fødselsdag", "Kjøkken",
          "Hyttetur", "Kåre"}},
        {"windows-1252",
         kLatinPages,
         {"Þakkir", "Ísland", "Ferðalag", "Afmæli", "Jól", "Reikningur", "Vinnustaður", "Ljósmyndir", "Skóli",
          "Hátíð"}},
        {"windows-1252", kLatinPages, {"Tórshavn", "Fótbóltur", "Jól", "Vónin", "Dóttir", "Ferðin", "Gásin", "Hús"}},
        {"windows-1252",
         kLatinPages,
         {"Sähkölasku", "Hääkuvat", "Joulu", "Yö", "Järvi", "Mökkireissu", "Lämpö", "Vesimeloni", "Käyttöohje",
          "Säästö"}},
        {"windows-1257",
         kLatinPages,
         {"Jõulupuu", "Õpetaja", "Ülevaade", "Äri", "Töö", "Päevik", "Söök", "Mänguasjad", "Kõne", "Sõber"}},
        {"windows-1250",
         kLatinPages,
         {"Książka", "Źródło", "Gęś", "Świadectwo", "Ślub", "Ćwiczenia", "Pożegnanie", "Dzień dobry", "Łąka",
          "Wniosek o urlop"}},
        {"windows-1250",
         kLatinPages,
         {"Účtenka", "Řidičský průkaz", "Čtvrtek", "Návod", "Škola", "Dítě", "Kočka", "Pojištění", "Večeře", "Výlet"}},
        {"windows-1250",
         kLatinPages,
         {"Ďalšie", "Štvrtok", "Mäso", "Ľahko", "Kôň", "Ústav", "Ťava", "Výplata", "Cestovný pas", "Príloha"}},
        {"windows-1250",
         kLatinPages,
         {"Őszi kirándulás", "Kürtőskalács", "Számla", "Nyaralás", "Iskola", "Születésnap", "Bérlet", "Hűtő", "Útlevél",
          "Gyümölcs"}},
        {"windows-1250",
         kLatinPages,
         {"Đak", "Žuto", "Čaša", "Svečanost", "Ćevapi", "Računalo", "Godišnji odmor", "Škola", "Putovnica", "Večera"}},
        {"windows-1250",
         kLatinPages,
         {"Đurđevdan", "Džamija", "Šećer", "Čaršija", "Ćuprija", "Sarajevo ljeto", "Hošaf", "Bašta"}},
        {"windows-1250",
         kLatinPages,
         {"Đorđe", "Šabac", "Čačak", "Ćirilica", "Žurka", "Đački", "Račun za struju", "Leskovačka"}},
        {"windows-1250",
         kLatinPages,
         {"Šola", "Čevlji", "Žlica", "Pošta", "Kočija", "Delovni čas", "Prošnja", "Življenje", "Nočna", "Češnja"}},
        {"windows-1250",
         kLatinPages,
         {"Mulţumesc", "Şcoală", "Pâine", "Bunică", "Fotografii din vacanţă", "Învăţământ", "Ţigară", "Mâine", "Lecţie",
          "Sărbători"}},
        {"windows-1252",
         kLatinPages,
         {"Shtëpia", "Gëzuar", "Çmimi", "Mësuesi", "Fjalëkalim", "Ëndërr", "Nënë", "Vëlla"}},
        {"windows-1254",
         kLatinPages,
         {"Güneş", "Ağaç", "Kız", "Öğretmen", "Çocuklar", "Şehir", "Tatil fotoğrafları", "Ödev", "Düğün", "Sınav"}},
        {"windows-1257",
         kLatinPages,
         {"Šventės", "Mokykla", "Sąrašas", "Ąžuolas", "Žiema", "Pažymėjimas", "Įstaiga", "Ūkis", "Vėjas",
          "Džiaugsmas"}},
        {"windows-1257",
         kLatinPages,
         {"Dzimšanas diena", "Ūdens", "Ķirsis", "Ņemt", "Čeks", "Pārskats", "Grāmata", "Skola", "Ēdiens", "Ļoti"}},
        {"ISO-8859-3", kLatinPages, {"Ħaġar", "Ġnien", "Żejt", "Ċirasa", "Xogħol", "Tfajla", "Għawdex", "Ħbieb"}},
        {"ISO-8859-3", kLatinPages, {"Ŝlosilo", "Ĉiutage", "Ĝojo", "Manĝaĵo", "Eĥo", "Ĉevalo", "Ĵaŭdo", "Ŝuo"}},
        {"ISO-8859-14", kLatinPages, {"Ŵy", "Gŵyl", "Dŵr", "Tŷ bach", "Pêl-droed", "Llŷn"}},
        {"windows-1252",
         kLatinPages,
         {"Gúna", "Bainis", "Cáisc", "Máthair", "Óstán", "Bóthar", "Príomhoide", "Ríomhaire"}},
        {"windows-1258",
         kLatinPages,
         {"Tết", "Đám cưới", "Trường học", "Mẹ", "Hóa đơn", "Sinh nhật", "Công việc", "Nhà", "Bố", "Phở"}},
        {"windows-1251",
         kCyrillicPages,
         {"Счёт", "Свадьба", "Заявление", "Договор", "Письмо", "Зима", "Неделя", "Школа", "Деньги", "Семья"}},
        {"windows-1251",
         kCyrillicPages,
         {"Їжа", "Свято", "Дякую", "Щоденник", "Подорож", "Українська", "Ґудзик", "Весілля", "Дитина", "Рік"}},
        {"windows-1251", kCyrillicPages, {"Вучань", "Сям'я", "Ўлада", "Дзеці", "Рахунак", "Зіма", "Кніга", "Свята"}},
        {"windows-1251",
         kCyrillicPages,
         {"Сватба", "Щастие", "Ябълка", "Писмо", "Училище", "Фактура", "Гора", "Пътуване"}},
        {"windows-1251",
         kCyrillicPages,
         {"Ђурђевдан", "Љиљана", "Њушка", "Ћуприја", "Џеп", "Школа", "Рачуноводство", "Слава"}},
        {"windows-1251",
         kCyrillicPages,
         {"Ѓевгелија", "Ќебапи", "Љубов", "Џемпер", "Ѕвонче", "Њива", "Училиште", "Сметка"}},
        {"windows-1253",
         kGreekPages,
         {"Οικογένεια", "Διακοπές", "Σχολείο", "Λογαριασμός", "Γενέθλια", "Πάσχα", "Ταξίδι", "Δουλειά"}},
        {"windows-1255", kHebrewPages, {"משפחה", "חופשה", "חשבונית", "יום הולדת", "עבודה", "ספר", "ילדים", "מכתב"}},
        {"windows-1256", kArabicPages, {"عائلة", "مدرسة", "فاتورة", "عطلة", "كتاب", "رسالة", "عيد ميلاد", "عمل"}},
        {"windows-1256", kArabicPages, {"خانواده", "مدرسه", "گزارش", "پرونده", "عکس", "تعطيلات", "نامه", "کتاب"}},
    };
}

// Two readings that are the same text, up to the two spellings of Romanian
// (ş, ţ with a cedilla in the older pages, ș, ț with a comma below).
bool same_reading(std::string_view a, std::string_view b) {
    // Rewrites each comma-below letter to its cedilla form, so both spellings of a Romanian
    // reading fold to one string.
    auto fold = [](std::string_view text) {
        std::string out(text);
        for (auto [from, to] :
             {std::pair<std::string_view, std::string_view>{"ș", "ş"}, {"ț", "ţ"}, {"Ș", "Ş"}, {"Ț", "Ţ"}}) {
            // The search resumes at the replaced spot. The cedilla form never contains the
            // comma-below form, so no replacement is found twice and the loop ends.
            for (std::size_t at = out.find(from); at != std::string::npos; at = out.find(from, at)) {
                out.replace(at, from.size(), to);
            }
        }
        return out;
    };
    // Both sides are folded, so the order of the arguments does not matter.
    return fold(a) == fold(b);
}

// Tally of one table. words counts the words that could be encoded, and won counts those whose
// right reading beat every differing reading. lost holds one line per losing comparison, so a word
// that loses in three pages adds three lines.
struct Outcome {
    int words = 0;
    int won = 0;
    std::vector<std::string> lost;
};

// Whether the word's reading in its page beats its reading in every other
// page of the script whose text differs.
Outcome compare_words(const std::vector<Words>& table) {
    Outcome outcome;
    for (const auto& group : table) {
        for (std::string_view word : group.words) {
            // Each word is encoded once, and the same bytes are then read in every page of its
            // script.
            const std::string bytes = encode_in(word, group.page);
            EXPECT_FALSE(bytes.empty()) << word << " in " << group.page;
            // A word its page cannot hold fails the expectation above and is left out of both
            // counts, so it does not lower the share.
            if (bytes.empty()) continue;
            const std::string right = decode_in(bytes, group.page);
            const LetterFit r = fit_in_page(right, group.page);
            // Counted only once bytes exist and the right reading has been scored.
            ++outcome.words;
            bool won = true;
            for (std::string_view other : group.pages) {
                // The word's own page is in its script's list but is never its own rival.
                if (other == group.page) continue;
                const std::string reading = decode_in(bytes, other);
                // A page that reads the bytes to the same text, up to the Romanian folding, is no
                // rival. Scoring the same text would tie, and a tie counts as a loss below.
                if (same_reading(reading, right)) continue;
                const LetterFit w = fit_in_page(reading, other);
                // A tie is a loss: the right reading must be strictly cheaper than each rival.
                // Every losing page is recorded, not only the first.
                if (w.cost <= r.cost) {
                    won = false;
                    outcome.lost.push_back(std::string(word) + " (" + std::string(group.page) + " " +
                                           std::to_string(r.cost) + ") to \"" + reading + "\" (" + std::string(other) +
                                           " " + std::to_string(w.cost) + ")");
                }
            }
            // won stays true only when no page of the script tied or beat the right reading.
            if (won) ++outcome.won;
        }
    }
    return outcome;
}

TEST(LetterModel, TunedWordsReadBestInTheirPage) {
    // The counts and every losing comparison are printed whether or not the test passes, so the
    // share can be followed as the models change.
    const Outcome o = compare_words(tuned_words());
    std::cout << "tuned words read best in their page: " << o.won << " of " << o.words << "\n";
    for (const auto& l : o.lost) std::cout << "  " << l << "\n";
    // The bar is kept in integers: won times 100 must reach words times 90. With 180 words, at
    // least 162 must win.
    EXPECT_GE(o.won * 100, o.words * 90);
}

TEST(LetterModel, HeldOutWordsReadBestInTheirPage) {
    // Same table walk, printout and bar as the tuned words, on words kept apart from them.
    const Outcome o = compare_words(held_out_words());
    std::cout << "held-out words read best in their page: " << o.won << " of " << o.words << "\n";
    for (const auto& l : o.lost) std::cout << "  " << l << "\n";
    // Most, not all: some words read as well in a page of a neighbour.
    EXPECT_GE(o.won * 100, o.words * 90);
}

// ---------------------------------------------------------------------------
// The scorer itself
// ---------------------------------------------------------------------------

TEST(LetterModel, WordsOfAsciiLettersCostNothing) {
    // Underscores, digits, spaces and the dot are no letters. A text whose words are all ASCII
    // letters costs nothing and counts no letters.
    const LetterFit f = letter_fit("report_2024 final.pdf", L::German);
    EXPECT_EQ(f.cost, 0);
    EXPECT_EQ(f.letters, 0);
    // A word with one letter beyond ASCII is scored whole.
    const LetterFit g = letter_fit("Größe", L::German);
    EXPECT_EQ(g.letters, 5);
    EXPECT_EQ(g.foreign, 0);
    EXPECT_GT(g.cost, 0);
}

TEST(LetterModel, ForeignLettersAndSignsAreCharged) {
    // ř is no German letter.
    const LetterFit f = letter_fit("křrekort", L::German);
    EXPECT_EQ(f.foreign, 1);
    EXPECT_GE(f.cost, kForeignLetterCost);
    // A spacing cedilla where a letter belongs costs like a foreign letter;
    // a sign standing apart costs less.
    const LetterFit touching = letter_fit("\u00B8\u00FCrii", L::Estonian);
    EXPECT_EQ(touching.foreign, 1);
    const LetterFit apart = letter_fit("\u00FCrii \u00A9", L::Estonian);
    const LetterFit plain = letter_fit("\u00FCrii", L::Estonian);
    // Subtracting the cost of the same word without the sign isolates the sign's charge. The ©
    // standing apart after a space adds exactly kLoneSignCost, while the cedilla touching the word
    // adds exactly kForeignLetterCost.
    EXPECT_EQ(apart.cost - plain.cost, kLoneSignCost);
    EXPECT_EQ(touching.cost - plain.cost, kForeignLetterCost);
    // U+FFFD and invalid bytes.
    EXPECT_EQ(letter_fit("a\xFF", L::German).foreign, 1);
    EXPECT_EQ(letter_fit("\xEF\xBF\xBD", L::German).foreign, 1);
}

TEST(LetterModel, CaseAndFinalSigma) {
    // Upper and lower case read alike; final sigma is sigma.
    EXPECT_EQ(letter_fit("ΛΟΓΟΣ", L::Greek).cost, letter_fit("λογος", L::Greek).cost);
    EXPECT_EQ(letter_fit("ÜBERSICHT", L::German).cost, letter_fit("übersicht", L::German).cost);
    // Turkish casing pairs the dotted İ with i. Equal costs show that İŞÇİ is lowered that way.
    EXPECT_EQ(letter_fit("İŞÇİ", L::Turkish).cost, letter_fit("işçi", L::Turkish).cost);
    // A word whose case breaks from lower to upper is counted.
    EXPECT_EQ(letter_fit("пРИВЕТ мир", L::Russian).case_breaks, 1);
    EXPECT_EQ(letter_fit("Привет МИР", L::Russian).case_breaks, 0);
}

TEST(LetterModel, BestFitIsTheCheapestCandidate) {
    const std::string_view text = "Søknad om ferie";
    LetterFit fits[kLanguageCount];
    const LanguageSet candidates{L::Norwegian, L::Danish, L::German, L::Polish};
    // letter_fits writes each candidate's fit at its language's index in the array; only the
    // candidates' slots are read below.
    letter_fits(text, candidates, std::span<LetterFit, kLanguageCount>(fits));
    const LetterFit best = best_letter_fit(text, candidates);
    for (Language l : {L::Norwegian, L::Danish, L::German, L::Polish}) {
        EXPECT_EQ(fits[static_cast<int>(l)].language, l);
        // The best candidate can cost no more than any single candidate's fit.
        EXPECT_LE(best.cost, fits[static_cast<int>(l)].cost);
    }
    // ø belongs to both Norwegian and Danish, so either may win; German and Polish must not.
    EXPECT_TRUE(best.language == L::Norwegian || best.language == L::Danish);
    // With no candidates, the best fit counts no letters.
    EXPECT_EQ(best_letter_fit(text, {}).letters, 0);
}

// The scoring reads the text once for every language; it must give exactly
// what scoring each language on its own gives.
void expect_same_fits(std::string_view text) {
    LetterFit fits[kLanguageCount];
    // letter_fits reads the text once for all languages; letter_fit_one_by_one is the reference
    // each result is held to.
    letter_fits(text, LanguageSet::all(), std::span<LetterFit, kLanguageCount>(fits));
    LetterFit plain[kLanguageCount];
    for (int i = 0; i < kLanguageCount; ++i) {
        const auto l = static_cast<Language>(i);
        plain[i] = letter_fit_one_by_one(text, l);
        const LetterFit one = letter_fit(text, l);
        // Both the single-language call and the batched slot must match the reference in every
        // counted field.
        for (const LetterFit& f : {one, fits[i]}) {
            EXPECT_EQ(f.language, l);
            EXPECT_EQ(f.cost, plain[i].cost) << text << " in " << language_name(l);
            EXPECT_EQ(f.letters, plain[i].letters) << text << " in " << language_name(l);
            EXPECT_EQ(f.foreign, plain[i].foreign) << text << " in " << language_name(l);
            EXPECT_EQ(f.case_breaks, plain[i].case_breaks) << text << " in " << language_name(l);
            EXPECT_EQ(f.known_words, plain[i].known_words) << text << " in " << language_name(l);
        }
    }
    // The best fit of each page's languages: the cheapest once each
    // language's charge is added, the first on a tie.
    const auto charged = [](const LetterFit& f) { return f.cost + charge_of(f.language); };
    for (std::string_view page : {"IBM437", "windows-1252", "windows-1250", "ISO-8859-4", "windows-1257", "ISO-8859-3",
                                  "windows-1251", "KOI8-U", "windows-1256", "UTF-8"}) {
        const LanguageSet set = languages_of_encoding(page);
        const LetterFit* expected = nullptr;
        for (int i = 0; i < kLanguageCount; ++i) {
            if (set.contains(static_cast<Language>(i)) && (!expected || charged(plain[i]) < charged(*expected))) {
                expected = &plain[i];
            }
        }
        // Every page listed serves at least one language; UTF-8 serves them all.
        ASSERT_NE(expected, nullptr);
        const LetterFit best = best_letter_fit(text, set);
        EXPECT_EQ(best.language, expected->language) << text << " in " << page;
        // best.cost must equal the charged sum, while its letters, foreign letters and case breaks
        // stay those of the chosen language's plain fit.
        EXPECT_EQ(best.cost, charged(*expected)) << text << " in " << page;
        EXPECT_EQ(best.letters, expected->letters) << text << " in " << page;
        EXPECT_EQ(best.foreign, expected->foreign) << text << " in " << page;
        EXPECT_EQ(best.case_breaks, expected->case_breaks) << text << " in " << page;
        // Words of ASCII letters counted too, as the choice of a page counts them.
        std::optional<LetterFit> with_ascii;
        // The third argument counts words of ASCII letters too. The expected best is picked by the
        // same charged sum and first-on-tie rule.
        for (int i = 0; i < kLanguageCount; ++i) {
            if (!set.contains(static_cast<Language>(i))) continue;
            const LetterFit f = letter_fit_one_by_one(text, static_cast<Language>(i), true);
            if (!with_ascii || charged(f) < charged(*with_ascii)) with_ascii = f;
        }
        const LetterFit best_with_ascii = best_letter_fit(text, set, true);
        // with_ascii holds a value here, since the ASSERT above ensured that the page serves some
        // language.
        EXPECT_EQ(best_with_ascii.language, with_ascii->language) << text << " in " << page;
        EXPECT_EQ(best_with_ascii.cost, charged(*with_ascii)) << text << " in " << page;
        EXPECT_EQ(best_with_ascii.foreign, with_ascii->foreign) << text << " in " << page;
    }
}

TEST(LetterModel, ReadingOnceScoresAsEachLanguageAlone) {
    // The texts cover the empty string, pure ASCII, several scripts, signs and punctuation,
    // combining marks, format characters and invalid UTF-8. Each is checked against the one-by-one
    // reference.
    const std::string_view texts[] = {
        "",
        "report_2024 final.pdf",
        "Entwurf für Ärzte – Größe/Übersicht.pdf",
        "Kørekort og høstferien\nTromsø nordlys.jpg",
        "Prašymas dėl atostogų.docx",
        "Rozpočet 2024 – návrh.xlsx",
        "Łódź – Władysławowo",
        "l’été, l·l, col·lecció, sім’я, ‘quoted’ «guillemets» … ‑",
        "Привет мир/Документы/Отчёт за год.doc",
        "пРИВЕТ МИР hELLO",
        "ΛΟΓΟΣ λόγος έγγραφα.txt",
        "İŞÇİ işçi Ödemeleri Şubat",
        "שלום עולם.txt",
        "مرحبا بالعالم/نامه‌ها",
        "ภาษาไทย เอกสาร",
        "Tiếng Việt – hóa đơn",
        "Şokolaad ja žürii ©2024 № 5 € ¤x ¤ x¤",
        "a\xFF\xFE b \xEF\xBF\xBD c\x01 d\xE2\x82",
        "日本語のファイル 中文 한국어 abcé",
        "Õed-vennad Ġed Gioventù Gioventů",
        "Papà Papů, lunedì/Mūzika città-più ÕED Öl Purè",
        "ÆØÅ æøå ÐÞ ðþ ß ẞ ŉ ǅ Ǆ ǆ",
        "e\u0301te\u0301 combining\u0308 \u0301alone",
        "x\u00ADy z\u200Dw \u200E\u200F",
        "¿¡Qué!? «Ça» — ‘ok’ ’’ ·· ‘é",
    };
    for (std::string_view text : texts) expect_same_fits(text);
    // Every text's bytes read in other pages, as the code-page choice scores
    // them.
    for (std::string_view text : texts) {
        // Each text is encoded in three pages and read back in five others, so the reference is
        // also checked on the misread text that the code-page choice scores. A text a page cannot
        // hold is skipped.
        for (std::string_view page : {"windows-1252", "windows-1250", "windows-1251"}) {
            const std::string bytes = encode_in(text, page);
            if (bytes.empty()) continue;
            for (std::string_view other : {"IBM437", "windows-1257", "KOI8-R", "windows-1253", "windows-1256"}) {
                expect_same_fits(decode_in(bytes, other));
            }
        }
    }
    // Mixes of letters, signs and bytes of every kind, from a fixed seed.
    const std::string_view pieces[] = {"a", "Z", "é",  "Ü", "ř", "ß", "ø",    "ж",    "Ї",      "ς",      "ω", "ש",
                                       "ب", "ก", "ệ",  "ı", "İ", " ", "/",    "1",    "-",      "’",      "·", "«",
                                       "©", "€", "\t", "l", "L", "x", "\xFF", "\xC3", "\u0301", "\u200C", "中"};
    // A linear congruential generator with a fixed seed repeats the same 300 texts on every run;
    // their lengths cycle from 0 to 39 pieces.
    std::uint32_t seed = 12345;
    for (int n = 0; n < 300; ++n) {
        std::string text;
        const int length = n % 40;
        for (int k = 0; k < length; ++k) {
            seed = seed * 1664525u + 1013904223u;
            // The high bits of the state pick the piece, since the low bits of such a generator
            // repeat with a short period.
            text += pieces[(seed >> 16) % std::size(pieces)];
        }
        expect_same_fits(text);
    }
    // Texts longer than the words a call reads at once.
    std::string long_text;
    // 400 repeats of the two words give 5600 letters in 800 words.
    for (int k = 0; k < 400; ++k) long_text += "Größe Übersicht ";
    expect_same_fits(long_text);
    std::string long_word;
    // 3000 copies of é make a single word of 6000 bytes.
    for (int k = 0; k < 3000; ++k) long_word += "é";
    expect_same_fits(long_word);
    expect_same_fits(long_word.substr(0, 4094));  // 2047 letters and the word's end
    // 4096 and 4098 bytes give 2048 and 2049 letters. Cutting at an even byte count keeps every
    // two-byte é whole.
    expect_same_fits(long_word.substr(0, 4096));
    expect_same_fits(long_word.substr(0, 4098));
}

// The dictionaries' short words with a letter beyond ASCII, in any case;
// the same letters in another language, or a word no dictionary has, are
// none.
TEST(LetterModel, ShortWordsOfTheDictionariesAreKnown) {
    // Each case names the language to score against and whether exactly one dictionary word must
    // be found.
    struct Case {
        const char* word;
        Language language;
        bool known;
    };
    // The false cases include a word under a language whose letters or dictionary it does not fit,
    // a word of two letters, and a word of seven.
    const Case cases[] = {
        {"Papà", L::Italian, true},      {"lunedì", L::Italian, true},   {"RAGÙ", L::Italian, true},
        {"città", L::Italian, true},     {"Mūzika", L::Latvian, true},   {"õed", L::Estonian, true},
        {"domů", L::Czech, true},        {"Mãe", L::Portuguese, true},   {"Irmã", L::Portuguese, true},
        {"Plajă", L::Romanian, true},    {"Größe", L::German, true},     {"Műzika", L::Hungarian, false},
        {"ġed", L::Maltese, false},      {"Lunedý", L::Czech, false},    {"Ragů", L::Czech, false},
        {"città", L::Czech, false},      {"Irmă", L::Romanian, false},   {"pajűris", L::Lithuanian, false},
        {"öl", L::German, false},  // two letters tell too little: never looked up
        {"Fenêtres", L::French, false},  // seven letters are enough for the model
    };
    for (const Case& c : cases) {
        const LetterFit fit = letter_fit(c.word, c.language);
        // Each case is a single word, so known_words is 1 or 0.
        EXPECT_EQ(fit.known_words, c.known ? 1 : 0) << c.word << " in " << language_name(c.language);
        if (c.known) {
            // A known word may cost no more than two and a half bits a letter: Papà, with four
            // letters, at most 10 bits' worth.
            EXPECT_LE(fit.cost, fit.letters * 5 * kCostPerBit / 2) << c.word;
        }
    }
}

TEST(LetterModel, LanguagesOfEncodings) {
    EXPECT_TRUE(languages_of_encoding("windows-1250").contains(L::Czech));
    EXPECT_FALSE(languages_of_encoding("windows-1250").contains(L::Danish));
    EXPECT_TRUE(languages_of_encoding("windows-1257").contains(L::Lithuanian));
    EXPECT_TRUE(languages_of_encoding("KOI8-U").contains(L::Ukrainian));
    EXPECT_TRUE(languages_of_encoding("windows-1256").contains(L::Persian));
    // UTF-8 serves every language, while a multi-byte page or an unknown label serves none.
    EXPECT_EQ(languages_of_encoding("UTF-8"), LanguageSet::all());
    EXPECT_TRUE(languages_of_encoding("Shift_JIS").empty());
    EXPECT_TRUE(languages_of_encoding("no such page").empty());
    // Every single-byte page varmo reads names in serves some language.
    for (std::string_view page : kLatinPages) EXPECT_FALSE(languages_of_encoding(page).empty()) << page;
    for (std::string_view page : kCyrillicPages) EXPECT_FALSE(languages_of_encoding(page).empty()) << page;
    // Walks the enum from L::German to L::English by integer steps and asks for the name of each
    // value in that range.
    for (Language l = L::German; l <= L::English; l = static_cast<Language>(static_cast<int>(l) + 1)) {
        EXPECT_FALSE(language_name(l).empty());
    }
}

}  // namespace
}  // namespace varmo::names_detail
