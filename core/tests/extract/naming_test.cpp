// Extraction names its outputs by the destination's file system: a tar.gz
// and a ZIP made by python3, holding names that Linux takes as they are and
// Windows does not, extracted with the rules the test folder has (Linux) and
// with Windows names forced.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "extract/extract_fixtures.h"
#include "varmo/detect.h"
#include "varmo/extract/engine.h"
#include "varmo/extract/test_archive.h"
#include "varmo/platform/naming.h"
#include "varmo/testing/support.h"

namespace varmo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// 200 Hangul syllables and '.txt': 604 bytes, but only 204 UTF-16 units.
std::string hangul(int syllables) {
    std::string s;
    for (int i = 0; i < syllables; ++i) s += "\xED\x95\x9C";
    return s;
}
const std::string kLongName = hangul(200) + ".txt";
const std::string kLongNameCut = hangul(83) + ".txt";  // 253 bytes

struct Entry {
    std::string name, data;
};

const std::vector<Entry>& entries() {
    static const std::vector<Entry> list = {
        {"README", "upper"},       {"readme", "lower"},          {"aux.h", "device"}, {"a:b.txt", "colon"},
        {"trailing. ", "trailing"}, {kLongName, "long"},          {"../x", "outside"},
    };
    return list;
}

// Writes the archive with python3: "tar.gz" through tarfile, "zip" through
// zipfile. Names travel as hex so that the shell never sees them.
void make_archive(const fs::path& archive, const std::string& kind, const std::vector<Entry>& list = entries()) {
    std::string pairs;
    for (const Entry& e : list) {
        std::string hex;
        for (unsigned char c : e.name) hex += testing::fmt_hex(c);
        pairs += "(bytes.fromhex('" + hex + "').decode(), b'" + e.data + "'),";
    }
    std::string script = "import io, sys, tarfile, zipfile\nentries = [" + pairs + "]\n";
    if (kind == "zip") {
        script +=
            "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
            "    for name, data in entries:\n"
            "        z.writestr(name, data)\n";
    } else {
        script +=
            "with tarfile.open(sys.argv[1], 'w:gz') as t:\n"
            "    for name, data in entries:\n"
            "        i = tarfile.TarInfo(name); i.size = len(data); i.mtime = 1600000000\n"
            "        t.addfile(i, io.BytesIO(data))\n";
    }
    testing::write_file(archive.parent_path() / "make.py", script);
    auto made = testing::run_command("python3 " + testing::shell_quote((archive.parent_path() / "make.py").string()) +
                                     " " + testing::shell_quote(archive.string()));
    ASSERT_EQ(made.exit_code, 0) << made.output;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(ExtractNaming, NamesFollowTheDestinationsFileSystem) {
    VARMO_REQUIRE_TOOL("python3");
    TempDir dir;
    ASSERT_FALSE(platform::naming_rules_of(dir.path()).windows_names) << "the test expects a Linux file system";

    for (const std::string kind : {"tar.gz", "zip"}) {
        const fs::path archive = dir / ("names." + kind);
        make_archive(archive, kind);

        for (bool windows : {false, true}) {
            SCOPED_TRACE(kind + (windows ? ", windows names forced" : ", linux names"));
            std::optional<platform::ScopedWindowsNaming> forced;
            if (windows) forced.emplace();

            const fs::path out = dir / (kind + (windows ? "-windows" : "-linux"));
            ExtractOptions options = ExtractOptions::for_extract_command(out);
            options.copy_zone_identifier = false;
            auto report = extract_archive(archive, options, ProgressContext::create());
            ASSERT_TRUE(report) << report.error().message();

            std::map<std::string, std::string> expected_tree;
            std::vector<std::string> expected_fixed;
            if (windows) {
                expected_tree = {{"README", "upper"},      {"readme (2)", "lower"},     {"_aux.h", "device"},
                                 {"a_b.txt", "colon"},     {"trailing__", "trailing"}, {kLongNameCut, "long"}};
                expected_fixed = {"aux.h", "a:b.txt", "trailing. ", kLongName};
            } else {
                expected_tree = {{"README", "upper"},     {"readme", "lower"},          {"aux.h", "device"},
                                 {"a:b.txt", "colon"},    {"trailing. ", "trailing"}, {kLongNameCut, "long"}};
                // The cut is the one change a Linux file system needs.
                expected_fixed = {kLongName};
            }
            EXPECT_EQ(testing::tree_contents(out), expected_tree);
            EXPECT_FALSE(fs::exists(dir / "x"));
            EXPECT_EQ(report->unsafe_paths, (std::vector<std::string>{"../x"}));
            EXPECT_EQ(sorted(report->fixed_names), sorted(expected_fixed));
            EXPECT_EQ(report->renamed, windows ? 1u : 0u);
            if (windows) {
                ASSERT_EQ(report->renamed_paths.size(), 1u);
                EXPECT_EQ(report->renamed_paths[0].entry, "readme");
                EXPECT_EQ(report->renamed_paths[0].path, out / "readme (2)");
            } else {
                EXPECT_TRUE(report->renamed_paths.empty());
            }
            EXPECT_EQ(report->files, 6u);
            EXPECT_TRUE(report->issues.empty());
        }
    }
}

// A file whose name comes to nothing (a lone backslash or "." leaves no
// component) keeps its data under the made-up name, numbered apart and
// reported as repaired under its stored spelling; the test counts it.
TEST(ExtractNaming, FilesWhoseNamesComeToNothingAreWrittenAsUnnamed) {
    VARMO_REQUIRE_TOOL("python3");
    TempDir dir;
    const std::vector<Entry> list = {{"\\", "backslash"}, {".", "dot"}, {"after.txt", "after"}};
    for (const std::string kind : {"tar.gz", "zip"}) {
        SCOPED_TRACE(kind);
        const fs::path archive = dir / ("nothing." + kind);
        make_archive(archive, kind, list);
        auto tested = test_archive(*detect_archive(archive), {}, ProgressContext::create());
        ASSERT_TRUE(tested) << tested.error().message();
        EXPECT_EQ(tested->files, 3u);

        const fs::path out = dir / kind;
        ExtractOptions options = ExtractOptions::for_extract_command(out);
        options.copy_zone_identifier = false;
        auto report = extract_archive(archive, options, ProgressContext::create());
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_EQ(testing::tree_contents(out),
                  (std::map<std::string, std::string>{
                      {"unnamed", "backslash"}, {"unnamed (2)", "dot"}, {"after.txt", "after"}}));
        // Listed as the archive spells them: their normal forms ("", "/")
        // would tell the user nothing.
        EXPECT_EQ(sorted(report->fixed_names), (std::vector<std::string>{".", "\\"}));
        EXPECT_TRUE(report->unsafe_paths.empty());
        EXPECT_TRUE(report->issues.empty());
        EXPECT_EQ(report->files, 3u);
    }
}

}  // namespace
}  // namespace varmo
