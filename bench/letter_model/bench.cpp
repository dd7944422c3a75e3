// bench.cpp - the letter model's scoring: one name and an archive's sample of
// names, read in the languages of one code page and of every page.
#include <benchmark/benchmark.h>

#include <array>
#include <string>

#include "names/letter_model.h"

namespace {

using namespace varmo::names_detail;

// A single name mixing several accented letters, an en dash and a slash, used by the one-name
// cases below.
const std::string kName = "Entwurf für Ärzte – Größe/Übersicht.pdf";

// Names of several scripts, as a caller would pass an archive's sample.
const std::string kSample =
    "Dokumenty/Prašymas dėl atostogų.docx\nRozpočet 2024 – "
    "návrh.xlsx\nKørekort og høstferien/Tromsø nordlys.jpg\n"
    "Привет мир/Документы/Отчёт за год.doc\nΕλληνικά/έγγραφα.txt\nİşçi "
    "Ödemeleri Şubat.pdf\nŁódź – Władysławowo.zip\n"
    "Água e luz – orçamento.ods\nGioventù già città.mp3\n";

// A reading of ASCII-heavy names: most words cost nothing.
const std::string kAscii =
    "project/src/main.cpp\nproject/docs/readme_final_v2.txt\nproject/"
    "Makefile\nCafé/menu.pdf\n";

// Times best_letter_fit over one language set. Bytes processed are iterations times the text
// length, so a short name and a long sample report comparable throughput.
void BM_BestFitOnePage(benchmark::State& state, const std::string& text, LanguageSet languages) {
    for (auto _ : state) benchmark::DoNotOptimize(best_letter_fit(text, languages));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_AllFits(benchmark::State& state, const std::string& text) {
    // The array of one LetterFit per language is created once, outside the timed loop, so only the
    // scoring is measured; letter_fits writes into it on each pass.
    std::array<LetterFit, kLanguageCount> fits{};
    for (auto _ : state) {
        letter_fits(text, LanguageSet::all(), std::span<LetterFit, kLanguageCount>(fits));
        benchmark::DoNotOptimize(fits);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_OneLanguage(benchmark::State& state, const std::string& text) {
    // Scores against German alone, with no language set to walk, as a base cost for one language.
    for (auto _ : state) benchmark::DoNotOptimize(letter_fit(text, Language::German));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Every page's languages, as the code-page choice asks for them.
void BM_EveryPage(benchmark::State& state, const std::string& text) {
    // There are 25 page labels. Each iteration looks every label up through languages_of_encoding
    // and then runs best_letter_fit on it, so the lookup is part of the time. The byte count still
    // counts the text once per iteration, not once per page.
    static const char* const pages[] = {"IBM437",       "IBM850",       "windows-1252", "ISO-8859-15",  "macintosh",
                                        "windows-1250", "ISO-8859-2",   "IBM852",       "ISO-8859-16",  "windows-1257",
                                        "ISO-8859-13",  "ISO-8859-4",   "ISO-8859-10",  "ISO-8859-3",   "ISO-8859-14",
                                        "windows-1254", "windows-1258", "windows-1251", "KOI8-R",       "KOI8-U",
                                        "IBM866",       "windows-1253", "windows-1255", "windows-1256", "windows-874"};
    for (auto _ : state) {
        for (const char* p : pages) benchmark::DoNotOptimize(best_letter_fit(text, languages_of_encoding(p)));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Computed once at static initialisation, so BM_BestFitOnePage times only the fit and never the
// lookup.
const LanguageSet kWestern = languages_of_encoding("windows-1252");
const LanguageSet kCentral = languages_of_encoding("windows-1250");

// Each capture registers the function under "function/suffix" with the trailing arguments bound to
// its extra parameters.
BENCHMARK_CAPTURE(BM_OneLanguage, name, kName);
BENCHMARK_CAPTURE(BM_BestFitOnePage, name_1252, kName, kWestern);
BENCHMARK_CAPTURE(BM_BestFitOnePage, sample_1252, kSample, kWestern);
BENCHMARK_CAPTURE(BM_BestFitOnePage, sample_1250, kSample, kCentral);
BENCHMARK_CAPTURE(BM_BestFitOnePage, ascii_1252, kAscii, kWestern);
BENCHMARK_CAPTURE(BM_AllFits, sample, kSample);
BENCHMARK_CAPTURE(BM_EveryPage, name, kName);
BENCHMARK_CAPTURE(BM_EveryPage, sample, kSample);

}  // namespace

// Supplies main(), which runs every benchmark registered above.
BENCHMARK_MAIN();
