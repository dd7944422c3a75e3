// End-to-end tests of `a` with inputs that are not plain files and folders
// (FIFOs, sockets, devices), with an input that is the file an overwriting
// output would replace, and of one Ctrl-C ending a creation of any format:
// the other files are archived as other programs read them back, and
// nothing of a cancelled output stays behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "program_runner.h"
#include "varmo/testing/support.h"

namespace varmo::cli::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using varmo::testing::files_in;
using varmo::testing::read_file;
using varmo::testing::run_command;
using varmo::testing::shell_quote;
using varmo::testing::TempDir;
using varmo::testing::write_file;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
// Far above what any of these runs needs: only a hang fails it.
constexpr auto kGenerousBound = 60s;

// Every file below `root` with its content; folders as "<path>/".
std::map<std::string, std::string> tree_contents(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(e.path(), root).generic_string();
        out[e.is_directory() ? rel + "/" : rel] = e.is_directory() ? "" : read_file(e.path());
    }
    return out;
}

struct Format {
    const char* archive;
    const char* extract;  // the other program's command, the archive and folder appended
};

const Format kFormats[] = {
    {"x.zip", "7zz x -y -o{out} {archive}"},
    {"x.tar", "bsdtar -xf {archive} -C {out}"},
    {"x.tar.gz", "bsdtar -xf {archive} -C {out}"},
    {"x.7z", "7zz x -y -o{out} {archive}"},
};

std::string command_for(const Format& f, const fs::path& archive, const fs::path& out) {
    std::string command = f.extract;
    command.replace(command.find("{out}"), 5, shell_quote(out.string()));
    command.replace(command.find("{archive}"), 9, shell_quote(archive.string()));
    return command;
}

TEST(ProgramCreateInputs, FifosSocketsAndDevicesAreLeftOutInEveryFormat) {
    VARMO_REQUIRE_TOOL("7zz");
    VARMO_REQUIRE_TOOL("bsdtar");
    TempDir dir;
    write_file(dir / "in" / "a.txt", "alpha\n");
    write_file(dir / "in" / "sub" / "b.bin", varmo::testing::pseudo_random_bytes(300000, 3));
    // Taken before the special files exist: reading them would never end.
    const auto archived = tree_contents(dir / "in");
    const std::vector<std::string> specials = varmo::testing::make_special_files(dir / "in");

    for (const auto& f : kFormats) {
        SCOPED_TRACE(f.archive);
        const auto start = std::chrono::steady_clock::now();
        auto r = run_varmo({"a", f.archive, "in", "--json"}, {{}, dir.path()});
        EXPECT_LT(std::chrono::steady_clock::now() - start, kGenerousBound);
        ASSERT_EQ(r.exit_code, 2) << r.out << r.err;
        auto doc = nlohmann::json::parse(r.out);
        EXPECT_EQ(doc["ok"], false);
        EXPECT_EQ(doc["report"]["files"], 2);
        std::vector<std::string> skipped;
        for (const auto& issue : doc["report"]["skipped"]) {
            skipped.push_back(issue["path"]);
            EXPECT_EQ(issue["code"], "io");
            EXPECT_NE(issue["message"].get<std::string>().find("not a regular file or folder"), std::string::npos);
        }
        std::sort(skipped.begin(), skipped.end());
        std::vector<std::string> want;
        for (const auto& name : specials) want.push_back("in/" + name);
        EXPECT_EQ(skipped, want);
        // Nothing but the archive beside the inputs: no temporary file.
        EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"in", f.archive}));

        TempDir out;
        auto x = run_command(command_for(f, dir / f.archive, out.path()));
        ASSERT_EQ(x.exit_code, 0) << x.output;
        EXPECT_EQ(tree_contents(out / "in"), archived);
        fs::remove(dir / f.archive);
    }
}

TEST(ProgramCreateInputs, ADeviceGivenByNameIsLeftOutUnread) {
    VARMO_REQUIRE_TOOL("7zz");
    TempDir dir;
    write_file(dir / "ok.txt", "fine\n");
    for (const char* archive : {"z.zip", "z.tar", "z.7z"}) {
        SCOPED_TRACE(archive);
        auto r = run_varmo({"a", archive, "/dev/zero", "ok.txt", "--json"}, {{}, dir.path()});
        ASSERT_EQ(r.exit_code, 2) << r.out << r.err;
        auto doc = nlohmann::json::parse(r.out);
        ASSERT_EQ(doc["report"]["skipped"].size(), 1u);
        EXPECT_EQ(doc["report"]["skipped"][0]["path"], "/dev/zero");
        EXPECT_EQ(doc["report"]["skipped"][0]["message"],
                  "not a regular file or folder (a character device); left out");
        EXPECT_EQ(doc["report"]["files"], 1);
        auto l = run_command("7zz l -ba " + std::string(archive), dir.path());
        EXPECT_EQ(l.exit_code, 0) << l.output;
        EXPECT_NE(l.output.find("ok.txt"), std::string::npos) << l.output;
        EXPECT_EQ(l.output.find("zero"), std::string::npos) << l.output;
    }
    EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"ok.txt", "z.7z", "z.tar", "z.zip"}));
}

TEST(ProgramCreateInputs, AnInputThatAnOverwritingOutputWouldReplaceIsRefusedBeforeAnythingIsWritten) {
    TempDir dir;
    write_file(dir / "other.txt", "other\n");
    for (const char* name : {"keep.zip", "keep.7z", "keep.tar.gz", "keep.zip.001"})
        write_file(dir / name, std::string("old content of ") + name);
    fs::create_symlink("keep.zip", dir / "alias.zip");
    const std::map<std::string, std::string> before = tree_contents(dir.path());

    struct Case {
        std::vector<std::string> args;
        std::string input;  // as the message names it
    };
    const Case cases[] = {
        {{"a", "--overwrite", "keep.zip", "keep.zip", "other.txt"}, "keep.zip"},
        {{"a", "--overwrite", "keep.7z", "other.txt", "./keep.7z"}, "./keep.7z"},
        {{"a", "--overwrite", "keep.tar.gz", "keep.tar.gz"}, "keep.tar.gz"},
        {{"a", "--overwrite", "keep", "--format", "zip", "alias.zip"}, "alias.zip"},
        {{"a", "--overwrite", "--split", "100k", "keep.zip", "other.txt", "keep.zip.001"}, "keep.zip.001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        auto r = run_varmo(c.args, {{}, dir.path()});
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_NE(r.err.find(c.input + ": this input is the file the archive would replace; nothing was written"),
                  std::string::npos)
            << r.err;
    }
    auto r = run_varmo({"a", "--overwrite", "--json", "keep.zip", "keep.zip"}, {{}, dir.path()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(nlohmann::json::parse(r.out)["error"]["code"], "other") << r.out;
    r = run_varmo({"a", "--overwrite", "keep.zip", "keep.zip"}, {{{"VARMO_LANG", "ko"}}, dir.path()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("keep.zip: 이 입력은 새 압축 파일이 덮어쓸 파일"), std::string::npos) << r.err;
    EXPECT_EQ(tree_contents(dir.path()), before);

    // Without --overwrite nothing is replaced: a free name is taken and the
    // old archive is archived like any file.
    r = run_varmo({"a", "keep.zip", "keep.zip", "other.txt"}, {{}, dir.path()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(dir / "keep.zip"), "old content of keep.zip");
    EXPECT_EQ(stored_names(dir.path(), "keep (2).zip"), (std::set<std::string>{"keep.zip", "other.txt"}));
}

TEST(ProgramCreateInputs, OneCtrlCEndsACreationOfEveryFormatAndLeavesNothing) {
    TempDir dir;
    fs::create_directories(dir / "in");
    // A sparse file of zeros: long to read and compress, nothing on disk.
    { std::ofstream(dir / "in" / "zeros.bin"); }
    fs::resize_file(dir / "in" / "zeros.bin", 2048 * kMiB);

    struct Case {
        const char* archive;
        std::chrono::milliseconds into;  // how long the creation runs first
        const char* level = "normal";
        const char* password = nullptr;
    };
    // Plain TAR writes what it reads: it is stopped at once, so that the
    // test never writes much to the disk. At the top xz level the encoder
    // holds many large blocks when the signal comes; they are dropped, not
    // compressed. At the top 7z level the LZMA2 chunks are primed with tens
    // of MiB each, and libzstd's workers hold large jobs: none is waited for.
    const Case cases[] = {{"x.tar.xz", 1000ms},          {"x.tar.xz", 1000ms, "max"},
                          {"x.tar.gz", 1000ms},          {"x.tar.bz2", 1000ms, "max"},
                          {"x.tar.zst", 1000ms, "max"},  {"x.tar.lz4", 300ms},
                          {"x.zip", 1000ms, "max"},      {"x.7z", 1000ms},
                          {"x.7z", 1000ms, "max"},       {"x.7z", 1000ms, "max", "secret"},
                          {"x.tar", 0ms}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.archive) + " " + c.level + (c.password ? " with a password" : ""));
        std::vector<std::string> args{"a", "-l", c.level};
        if (c.password) args.insert(args.end(), {"-p", c.password});
        args.insert(args.end(), {c.archive, "in"});
        std::chrono::steady_clock::time_point signalled;
        auto r = run_varmo_with(args, {{}, dir.path()}, [&](int pid) {
            // As soon as the output exists, the creation is under way.
            const auto deadline = std::chrono::steady_clock::now() + kGenerousBound;
            while (files_in(dir.path()).size() == 1 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(5ms);
            std::this_thread::sleep_for(c.into);
            signalled = std::chrono::steady_clock::now();
            kill(pid, SIGINT);
        });
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, kGenerousBound);
        EXPECT_EQ(r.exit_code, 4) << r.err;
        EXPECT_NE(r.err.find(std::string("error: ") + c.archive + ": cancelled"), std::string::npos) << r.err;
        EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"in"});
    }
}

}  // namespace
}  // namespace varmo::cli::testing
