// End-to-end tests of `a`: the option checks and the missing-input error,
// which come before anything is created.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "program_runner.h"
#include "varmo/testing/support.h"

namespace varmo::cli::testing {
namespace {

namespace fs = std::filesystem;
using varmo::testing::TempDir;
using varmo::testing::write_file;

std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ProgramCreate, BadOptionValuesAreUsageErrorsAndOnlyTheFirstIsReported) {
    TempDir dir;
    write_file(dir / "in.txt", "x");
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"a", "out.gz", "in.txt"}, "error: cannot infer the output format from the file name; pass --format\n"},
        {{"a", "out", "in.txt"}, "error: cannot infer the output format from the file name; pass --format\n"},
        {{"a", "o.zip", "in.txt", "--format", " zip", "--level", "23"},
         "error: unsupported output format:  zip (zip|7z|tar|tar.gz|tar.bz2|tar.xz|tar.zst|tar.lz4)\n"},
        {{"a", "o.zip", "in.txt", "--level", "-1", "--split", "0"},
         "error: invalid level: -1 (store|fast|normal|max|0-22)\n"},
        {{"a", "o.zip", "in.txt", "--split", "0"}, "error: invalid size: 0\n"},
    };
    for (const auto& c : cases) {
        auto r = run_varmo(c.args, {{}, dir.path()});
        EXPECT_EQ(r.exit_code, 1) << c.args[1];
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"in.txt"}));

    auto json = run_varmo({"a", "o.zip", "in.txt", "--level", "x", "--json"}, {{{"VARMO_LANG", "ko"}}, dir.path()});
    EXPECT_EQ(json.exit_code, 1);
    EXPECT_EQ(json.err, "");
    auto doc = nlohmann::json::parse(json.out);
    EXPECT_EQ(doc["error"]["code"], "usage");
    EXPECT_EQ(doc["error"]["message"], "잘못된 압축 수준: x (store|fast|normal|max|0-22)");
}

TEST(ProgramCreate, AMissingInputStopsBeforeAnythingIsCreated) {
    TempDir dir;
    write_file(dir / "in.txt", "x");
    auto r = run_varmo({"a", "o.zip", "in.txt", "gone", "also-gone"}, {{}, dir.path()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "error: gone: I/O error: not found\n");
    auto json = run_varmo({"a", "o.zip", "gone", "--json"}, {{}, dir.path()});
    EXPECT_EQ(json.exit_code, 1);
    auto doc = nlohmann::json::parse(json.out);
    EXPECT_EQ(doc["path"], "gone");
    EXPECT_EQ(doc["error"]["code"], "not-found");
    EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"in.txt"}));
}

TEST(ProgramCreate, SevenZipArchivesThat7zzTests) {
    VARMO_REQUIRE_TOOL("7zz");
    TempDir dir;
    fs::create_directories(dir / "tree" / "empty");
    write_file(dir / "tree" / "a.txt", std::string(50000, 'a'));
    write_file(dir / "tree" / "zero", "");
    for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--no-solid", "-l", "store"}}) {
        fs::remove_all(dir / "out.7z");
        std::vector<std::string> args = {"a", "out.7z", "tree"};
        args.insert(args.end(), extra.begin(), extra.end());
        auto r = run_varmo(args, {{}, dir.path()});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        auto t = varmo::testing::run_command("7zz t out.7z", dir.path());
        EXPECT_EQ(t.exit_code, 0) << t.output;
        EXPECT_NE(t.output.find("Files: 2"), std::string::npos) << t.output;
        EXPECT_NE(t.output.find("Folders: 2"), std::string::npos) << t.output;
    }
    // A password waits for the encrypting writer: a clear error, no output.
    auto p = run_varmo({"a", "-p", "Secret", "secret.7z", "tree"}, {{}, dir.path()});
    EXPECT_EQ(p.exit_code, 1);
    EXPECT_NE(p.err.find("password"), std::string::npos) << p.err;
    EXPECT_FALSE(fs::exists(dir / "secret.7z"));
}

}  // namespace
}  // namespace varmo::cli::testing
