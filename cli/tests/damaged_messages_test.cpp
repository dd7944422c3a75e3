// Messages about damaged archives: every shared sample and a few archives
// made by tools, cut to two thirds and with eight bytes changed, are tested
// and listed in-process (the texts are the core's, the sentences the command
// line's in English and Korean). Each text must name its subject once, in
// words: no empty subject, no subject said twice, no code name, and damage
// of an archive that was recognised is damage (or truncation), not a failure
// of another kind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "messages.h"
#include "report.h"
#include "varmo/catalog.h"
#include "varmo/detect.h"
#include "varmo/extract/engine.h"
#include "varmo/extract/test_archive.h"
#include "varmo/progress.h"
#include "varmo/testing/support.h"

namespace varmo::cli {
namespace {

namespace fs = std::filesystem;
using varmo::testing::read_file;
using varmo::testing::run_command;
using varmo::testing::TempDir;
using varmo::testing::write_file;

// Proper names that are written in mixed case.
const std::set<std::string> kMixedCaseNames{"WinZip", "ZipCrypto", "PPMd", "LZMA2", "BCJ2", "ARM64", "RISCV"};

// The words of a text, leaving out paths and file names ("a/b", "x.txt"),
// which are the archive's, not ours.
std::vector<std::string> words_of(std::string_view text) {
    std::string kept;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find(' ', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view token = text.substr(at, end - at);
        const bool path_like = token.find('/') != std::string_view::npos ||
                               (token.find('.') != std::string_view::npos && token.find('.') + 1 < token.size() &&
                                std::isalpha(static_cast<unsigned char>(token[token.find('.') + 1])));
        if (!path_like) kept += std::string(token) + " ";
        at = end + 1;
    }
    std::vector<std::string> words;
    std::string word;
    for (char c : kept) {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
            word.push_back(c);
        } else if (!word.empty()) {
            words.push_back(std::move(word));
            word.clear();
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

// A word as a program names things: "BadData", "ERROR_decompressionFailed".
bool identifier_shaped(const std::string& word) {
    if (kMixedCaseNames.contains(word)) return false;
    for (std::size_t i = 1; i < word.size(); ++i) {
        const auto before = static_cast<unsigned char>(word[i - 1]);
        const auto here = static_cast<unsigned char>(word[i]);
        if (std::islower(before) && std::isupper(here)) return true;  // camelCase, CamelCase
        if (here == '_' && i + 1 < word.size()) return true;           // SNAKE_case
    }
    return false;
}

// Two words in a row said twice: "checksum mismatch in CAB data block
// checksum mismatch".
bool repeats_a_phrase(std::string_view text) {
    std::vector<std::string> words = words_of(text);
    for (auto& w : words) std::transform(w.begin(), w.end(), w.begin(), [](unsigned char c) { return std::tolower(c); });
    static const std::set<std::string> kSmallWords{"the", "a", "an", "of", "in", "is", "at", "to", "and", "or", "by",
                                                   "for", "on", "its", "it"};
    std::set<std::pair<std::string, std::string>> seen;
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        if (kSmallWords.contains(words[i]) || kSmallWords.contains(words[i + 1])) continue;
        if (!seen.insert({words[i], words[i + 1]}).second) return true;
    }
    return false;
}

// A word that says what is wrong, said twice: "checksum mismatch in CRC
// mismatch".
bool repeats_the_fault(std::string_view text) {
    std::size_t count = 0;
    for (std::string w : words_of(text)) {
        std::transform(w.begin(), w.end(), w.begin(), [](unsigned char c) { return std::tolower(c); });
        if (w == "mismatch") ++count;
    }
    return count > 1;
}

// What one run printed about one subject.
struct Said {
    std::string subject;  // the entry or archive the text is about
    std::string text;     // the sentence after it
};

// The faults of one text, or empty.
std::string faults_of(const Said& said) {
    std::string faults;
    if (said.subject.empty()) faults += " [empty subject]";
    const std::string_view text = said.text;
    if (text.empty() || text.ends_with(": ") || text.ends_with(":") || text.find(":  ") != std::string::npos ||
        text.find(": :") != std::string::npos)
        faults += " [empty detail]";
    // The subject said again inside the sentence.
    if (said.subject.size() >= 3 && text.find(said.subject) != std::string::npos &&
        text.find(said.subject + ".") == std::string::npos)
        faults += " [subject repeated]";
    if (repeats_a_phrase(text)) faults += " [phrase repeated]";
    if (repeats_the_fault(text)) faults += " [fault said twice]";
    std::string without = std::string(text);
    for (const std::string& word : words_of(without))
        if (identifier_shaped(word)) faults += " [code name " + word + "]";
    return faults;
}

// Tests and lists one archive and checks every text it yields; with
// `extract_to`, extracts it there too, with one writer and with the pool.
std::vector<std::string> check_archive(const fs::path& path, const fs::path& extract_to = {},
                                       std::size_t* texts = nullptr) {
    std::vector<std::string> faults;
    const std::string display = path.filename().string();
    auto note = [&](std::string_view what, const Said& said) {
        if (texts) ++*texts;
        const std::string f = faults_of(said);
        if (!f.empty()) faults.push_back(fmt::format("{} {}: \"{}: {}\"{}", display, what, said.subject, said.text, f));
    };
    auto error_texts = [&](std::string_view what, const ArchiveError& error, bool recognised) {
        for (bool korean : {false, true})
            note(fmt::format("{} ({})", what, korean ? "ko" : "en"),
                 Said{path.string(), localized_error_message(error, korean)});
        // Damage of an archive that was recognised is not an error of
        // another kind (exit code 1).
        // (A part cut off a split set is named as missing.)
        if (recognised && exit_code_for_error(error) == kExitError &&
            !error.is(ArchiveError::Kind::UnsupportedMethod) && !error.is(ArchiveError::Kind::MissingVolume))
            faults.push_back(fmt::format("{} {}: exit 1 for damage: [{}] {}", display, what, error.code(),
                                         error.message()));
    };

    auto detected = detect_archive(path);
    if (!detected) {
        error_texts("detect", detected.error(), false);
        return faults;
    }
    auto tested = test_archive(*detected, OpenOptions{}, std::make_shared<ProgressContext>());
    if (!tested) {
        error_texts("t", tested.error(), true);
    } else {
        for (const Issue& issue : tested->issues)
            note("t issue", Said{issue_subject(issue.path, path.string()), issue.message});
    }
    auto listed = build_catalog(*detected, OpenOptions{});
    if (!listed) {
        error_texts("l", listed.error(), true);
    } else {
        for (const std::string& warning : listed->warnings) note("l warning", Said{path.string(), warning});
    }
    if (extract_to.empty()) return faults;
    for (unsigned threads : {1u, 0u}) {
        ExtractOptions options;
        options.destination = extract_to / std::to_string(threads);
        options.copy_zone_identifier = false;
        options.threads = threads;
        auto extracted = extract_opened_archive(*detected, options, std::make_shared<ProgressContext>());
        const std::string what = fmt::format("x -mmt{}", threads);
        if (!extracted) {
            error_texts(what, extracted.error(), true);
        } else {
            for (const Issue& issue : extracted->issues)
                note(what + " issue", Said{issue_subject(issue.path, path.string()), issue.message});
        }
    }
    return faults;
}

// A copy cut to two thirds and a copy with eight bytes changed at fixed
// places, beside each other in `dir`, keeping the name's extension.
std::vector<fs::path> damaged_copies(const fs::path& original, const fs::path& dir, const std::string& prefix) {
    const std::string bytes = read_file(original);
    if (bytes.size() < 16) return {};
    const std::string name = original.filename().string();
    const fs::path cut = dir / ("cut-" + prefix + name);
    write_file(cut, bytes.substr(0, bytes.size() * 2 / 3));
    std::string flipped = bytes;
    for (std::size_t k = 0; k < 8; ++k) flipped[flipped.size() * (2 * k + 1) / 16] ^= 0x5A;
    const fs::path flip = dir / ("flip-" + prefix + name);
    write_file(flip, flipped);
    return {cut, flip};
}

TEST(DamagedMessages, EveryTextNamesItsSubjectOnceInWords) {
    VARMO_REQUIRE_FIXTURES(fx);
    TempDir made;
    write_file(made / "in" / "notes.txt", varmo::testing::pseudo_random_bytes(20000, 7, true));
    write_file(made / "in" / "sub" / "data.bin", varmo::testing::pseudo_random_bytes(30000, 8));
    // Archives made by the tools here, one of each kind they write.
    const std::vector<std::pair<std::string, std::string>> tools{
        {"zip", "cd in && zip -qr ../made.zip ."},
        {"7zz", "cd in && 7zz a -bd ../made.7z . >/dev/null"},
        {"tar", "tar -cf made.tar -C in ."},
        {"gzip", "tar -czf made.tar.gz -C in . && gzip -c in/notes.txt > made.gz"},
        {"bzip2", "tar -cjf made.tar.bz2 -C in ."},
        {"xz", "tar -cJf made.tar.xz -C in . && xz --format=lzma -c in/notes.txt > made.lzma"},
        {"zstd", "tar -cf - -C in . | zstd -q > made.tar.zst"},
        {"lz4", "tar -cf - -C in . | lz4 -q > made.tar.lz4 && tar -cf - -C in . | lz4 -q -l > legacy.tar.lz4"},
        {"gcab", "cd in && gcab -cz ../made.cab notes.txt sub/data.bin"},
        {"genisoimage", "genisoimage -quiet -R -J -o made.iso in"},
    };
    std::vector<fs::path> originals;
    for (const auto& [tool, command] : tools) {
        if (!varmo::testing::have_tool(tool)) continue;
        ASSERT_EQ(run_command(command, made.path()).exit_code, 0) << command;
    }
    for (const auto& entry : fs::directory_iterator(made.path()))
        if (entry.is_regular_file()) originals.push_back(entry.path());
    for (const auto& folder : fs::directory_iterator(fx)) {
        if (!folder.is_directory() || folder.path().filename() == "expected") continue;
        for (const auto& entry : fs::directory_iterator(folder.path()))
            if (entry.is_regular_file()) originals.push_back(entry.path());
    }
    std::sort(originals.begin(), originals.end());

    TempDir work;
    std::vector<std::string> faults;
    std::size_t checked = 0;
    for (const fs::path& original : originals) {
        // Each in a folder of its own, so that no other file joins a set.
        const fs::path dir = work / std::to_string(checked);
        fs::create_directories(dir);
        for (const fs::path& copy : damaged_copies(original, dir, "")) {
            ++checked;
            for (std::string& fault : check_archive(copy)) faults.push_back(std::move(fault));
        }
    }
    EXPECT_GT(checked, 200u);
    std::string all;
    for (const std::string& fault : faults) all += fault + "\n";
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults:\n" << all;
}

// One byte changed in the data of an archive of every kind the tools here
// write (and of the shared RAR, ALZ and EGG samples): whatever l, t and x
// say, by any number of writers, names its entry once and says its fault
// once, in English and Korean.
TEST(DamagedMessages, AByteChangedInTheDataIsSaidOnceByEveryCommand) {
    TempDir made;
    std::string notes;
    for (int line = 0; line < 400; ++line) notes += fmt::format("line {} of the notes, with words to pack\n", line);
    write_file(made / "in" / "notes.txt", notes);
    write_file(made / "in" / "sub" / "data.bin", varmo::testing::pseudo_random_bytes(30000, 8));
    write_file(made / "in" / "sub" / "more.txt", notes + notes);
    const std::vector<std::pair<std::string, std::string>> tools{
        {"zip", "cd in && zip -qr ../made.zip ."},
        {"7zz", "cd in && 7zz a -bd ../made.7z . >/dev/null && 7zz a -bd -ms=off ../nonsolid.7z . >/dev/null"},
        {"gzip", "tar -czf made.tar.gz -C in . && gzip -c in/notes.txt > made.gz"},
        {"bzip2", "tar -cjf made.tar.bz2 -C in . && bzip2 -c in/notes.txt > made.bz2"},
        {"xz", "tar -cJf made.tar.xz -C in . && xz --format=lzma -c in/notes.txt > made.lzma"},
        {"zstd", "tar -cf - -C in . | zstd -q > made.tar.zst && zstd -q -c in/notes.txt > made.zst"},
        {"lz4", "tar -cf - -C in . | lz4 -q > made.tar.lz4 && lz4 -q -c in/notes.txt > made.lz4"},
        {"gcab", "cd in && gcab -cz ../made.cab notes.txt sub/data.bin sub/more.txt"},
        {"genisoimage", "genisoimage -quiet -R -J -o made.iso in"},
    };
    std::vector<fs::path> originals;
    for (const auto& [tool, command] : tools) {
        if (!varmo::testing::have_tool(tool)) continue;
        ASSERT_EQ(run_command(command, made.path()).exit_code, 0) << command;
    }
    for (const auto& entry : fs::directory_iterator(made.path()))
        if (entry.is_regular_file()) originals.push_back(entry.path());
    if (const fs::path fx = varmo::testing::shared_fixtures(); !fx.empty()) {
        for (const char* sample : {"rar5/test_read_format_rar5_solid.rar", "rar/test_read_format_rar.rar",
                                   "alz/alkegi_normal.alz", "egg/eggdotnet_lzma_simple.egg"})
            if (fs::exists(fx / sample)) originals.push_back(fx / sample);
    }
    std::sort(originals.begin(), originals.end());

    TempDir work;
    std::vector<std::string> faults;
    std::size_t texts = 0;
    for (std::size_t i = 0; i < originals.size(); ++i) {
        const fs::path dir = work / std::to_string(i);
        fs::create_directories(dir);
        std::string bytes = read_file(originals[i]);
        bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x10);
        const fs::path copy = dir / originals[i].filename();
        write_file(copy, bytes);
        for (std::string& fault : check_archive(copy, dir / "out", &texts)) faults.push_back(std::move(fault));
    }
    // Most of them have a check that the change fails.
    EXPECT_GT(texts, originals.size());
    std::string all;
    for (const std::string& fault : faults) all += fault + "\n";
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults:\n" << all;
}

}  // namespace
}  // namespace varmo::cli
