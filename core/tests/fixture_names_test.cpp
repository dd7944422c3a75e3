// Every archive of the shared fixture corpus, listed, against the names its
// expected list (expected/<first file>.entries.tsv) gives. The corpus comes
// from many programs, so a change to how names are read that costs one of
// them shows here, all archives at once, every wrong one named.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "names/codepage.h"
#include "names/unicode_text.h"
#include "varmo/catalog.h"
#include "varmo/platform/text.h"
#include "varmo/testing/support.h"

namespace varmo {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> split(const std::string& line, char sep) {
    std::vector<std::string> out;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, sep)) out.push_back(field);
    if (!line.empty() && line.back() == sep) out.emplace_back();
    return out;
}

// The expected lists were written by a program that wrote legacy names as
// their raw bytes. Where MANIFEST.tsv says what those bytes spell, this says
// in which code page; any other byte that is no UTF-8 stands for U+FFFD.
const std::map<std::string, std::string> kRawNameCodePage = {
    // MANIFEST: "File 2 - ö.txt; File 3 - ä.txt" (bytes 0x94 and 0x84).
    {"test_read_format_zip_7075_utf8_paths.zip", "cp437"},
};

// Where MANIFEST.tsv says the expected list is wrong or short.
struct Correction {
    std::string from;  // a name of the expected list
    std::string to;    // what the archive holds
};
const std::map<std::string, Correction> kCorrections = {
    // "name uses CP949-extension syllable 뷁: unar/EUC-KR decoders drop it"
    // (the list has a private-use character in its place).
    {"alkegi_low.alz", {"\xEE\x8B\x9F" "테스트.txt", "뷁테스트.txt"}},
    {"alkegi_normal.alz", {"\xEE\x8B\x9F" "테스트.txt", "뷁테스트.txt"}},
    {"alkegi_store.alz", {"\xEE\x8B\x9F" "테스트.txt", "뷁테스트.txt"}},
};
// The program that wrote these lists could not read every entry (ZipCrypto
// of ALZ, the Zstandard coder of 7z): the listing must hold what they give.
const std::set<std::string> kPartialLists = {"alkegi_zip20.alz", "test_read_format_7zip_zstd.7z"};
// Archives varmo reads as something else than the list's program did, for
// reasons that are not names.
const std::map<std::string, std::string> kReadOtherwise = {
    {"test_extract.tar.lzma", "a TAR in an LZMA stream is listed as the single stream"},
    {"test_read_format_iso_rockridge_rr_moved.iso.xz", "an image in an XZ stream is listed as the single stream"},
    {"test_read_format_cab_multi.p1.cab", "files continued across cabinets are refused"},
};

std::string expected_name(const std::string& raw, const std::string& fixture) {
    std::string text;
    if (platform::is_valid_utf8(raw)) {
        text = raw;
    } else if (auto it = kRawNameCodePage.find(fixture); it != kRawNameCodePage.end()) {
        text = decode_name_bytes(raw, false, *encoding_for_label(it->second));
    } else {
        text = platform::lossy_utf8(raw);
    }
    text = names_detail::to_nfc(text);
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

// The paths with every folder they imply: formats that store no folders
// (CAB), or listings that leave them out, compare with lists that name them.
std::set<std::string> with_folders(const std::multiset<std::string>& paths) {
    std::set<std::string> out;
    for (const std::string& p : paths) {
        out.insert(p);
        for (std::size_t slash = p.find('/'); slash != std::string::npos; slash = p.find('/', slash + 1))
            out.insert(p.substr(0, slash));
    }
    return out;
}

struct Fixture {
    fs::path path;
    std::optional<std::string> password;
};

// The archives of the manifest by the name of their first file.
std::map<std::string, Fixture> manifest(const fs::path& root) {
    std::map<std::string, Fixture> out;
    std::ifstream in(root / "MANIFEST.tsv", std::ios::binary);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        const std::vector<std::string> fields = split(line, '\t');
        if (fields.empty() || fields[0].empty()) continue;
        const std::string first = split(fields[0], ' ').front();
        Fixture f{root / first, std::nullopt};
        if (fields.size() > 4 && !fields[4].empty()) f.password = fields[4];
        out[fs::path(first).filename().string()] = f;
    }
    return out;
}

TEST(FixtureNames, EverySharedFixtureListsItsExpectedNames) {
    VARMO_REQUIRE_FIXTURES(root);
    const std::map<std::string, Fixture> archives = manifest(root);
    std::vector<std::string> wrong;
    std::size_t checked = 0;
    for (const auto& file : fs::directory_iterator(root / "expected")) {
        const std::string list = file.path().filename().string();
        const std::string suffix = ".entries.tsv";
        if (list.size() <= suffix.size() || !list.ends_with(suffix)) continue;
        const std::string name = list.substr(0, list.size() - suffix.size());
        const auto it = archives.find(name);
        if (it == archives.end()) {
            wrong.push_back(name + ": not in MANIFEST.tsv");
            continue;
        }
        if (kReadOtherwise.count(name) != 0) continue;
        std::multiset<std::string> expected_paths;
        std::ifstream in(file.path(), std::ios::binary);
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            std::string path = expected_name(split(line, '\t').front(), name);
            if (auto fix = kCorrections.find(name); fix != kCorrections.end() && path == fix->second.from)
                path = fix->second.to;
            expected_paths.insert(path);
        }
        OpenOptions options;
        options.password = it->second.password;
        auto catalog = list_archive(it->second.path, options);
        ++checked;
        if (!catalog) {
            wrong.push_back(fmt::format("{}: {}", name, catalog.error().message()));
            continue;
        }
        std::multiset<std::string> listed_paths;
        for (const CatalogEntry& e : catalog->entries) {
            std::string path = e.path;
            while (!path.empty() && path.back() == '/') path.pop_back();
            listed_paths.insert(path);
        }
        // A single stream: the list's program names its one entry "(stream)".
        if (expected_paths == std::multiset<std::string>{"(stream)"}) {
            if (listed_paths.size() != 1) wrong.push_back(fmt::format("{}: {} entries", name, listed_paths.size()));
            continue;
        }
        const std::set<std::string> expected = with_folders(expected_paths);
        const std::set<std::string> listed = with_folders(listed_paths);
        std::vector<std::string> missing;
        std::vector<std::string> extra;
        std::set_difference(expected.begin(), expected.end(), listed.begin(), listed.end(),
                            std::back_inserter(missing));
        if (kPartialLists.count(name) == 0)
            std::set_difference(listed.begin(), listed.end(), expected.begin(), expected.end(),
                                std::back_inserter(extra));
        if (!missing.empty() || !extra.empty())
            wrong.push_back(fmt::format("{} ({}): expected [{}], listed [{}]", name,
                                        catalog->encoding.value_or("null"), fmt::join(missing, " | "),
                                        fmt::join(extra, " | ")));
    }
    EXPECT_GT(checked, 0U);
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong of " << checked << " archives:\n"
                               << fmt::format("{}", fmt::join(wrong, "\n"));
}

}  // namespace
}  // namespace varmo
