// End-to-end tests of `a` writing ZIP archives: what other programs (7zz,
// unzip, bsdtar, python's zipfile) and varmo itself read back from them,
// passwords, split volumes, skipped inputs, and that a cancelled or failed
// creation leaves nothing behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "program_runner.h"
#include "varmo/testing/support.h"

namespace varmo::cli::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using varmo::testing::pseudo_random_bytes;
using varmo::testing::read_file;
using varmo::testing::files_in;
using varmo::testing::run_command;
using varmo::testing::shell_quote;
using varmo::testing::TempDir;
using varmo::testing::write_file;

// 2^20 = 1,048,576 bytes.
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// Defaulted == compares all three fields. Folders keep empty bytes and time 0, so two trees are
// equal when their paths match, their files' contents and whole-second times match, and folder or
// file kinds match.
struct Node {
    bool dir = false;
    std::string bytes;
    std::int64_t mtime = 0;
    bool operator==(const Node&) const = default;
};

// Every file and folder under `root` by relative path; folders carry no
// time (extractors set folder times differently).
std::map<std::string, Node> tree_of(const fs::path& root) {
    // Keys are native relative paths. Both sides of each comparison are built with this function,
    // so their spellings agree.
    std::map<std::string, Node> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        Node n;
        n.dir = e.is_directory();
        if (!n.dir) {
            n.bytes = read_file(e.path());
            // The write time is converted from the file clock to system time and cut to whole
            // seconds since the Unix epoch. A file given 170000000 by set_mtime reads back as
            // 170000000.
            n.mtime = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::file_clock::to_sys(e.last_write_time()).time_since_epoch())
                          .count();
        }
        out[fs::relative(e.path(), root).string()] = std::move(n);
    }
    return out;
}

// This is the inverse of tree_of's conversion, so a time set here compares equal once an extractor
// restores it.
void set_mtime(const fs::path& p, std::int64_t unix_seconds) {
    const auto sys = std::chrono::sys_seconds(std::chrono::seconds(unix_seconds));
    fs::last_write_time(p, std::chrono::file_clock::from_sys(sys));
}

// The extractors that must give the source tree back, as shell commands
// with {zip} and {out}.
struct Extractor {
    const char* tool;
    std::string command;
};

// Replaces every occurrence of each key, searching from the start each time. The values are
// shell-quoted, so paths with spaces stay one argument.
std::string fill(std::string command, const fs::path& zip, const fs::path& out) {
    auto put = [&](const std::string& key, const std::string& value) {
        for (auto at = command.find(key); at != std::string::npos; at = command.find(key))
            command.replace(at, key.size(), value);
    };
    put("{zip}", shell_quote(zip.string()));
    put("{out}", shell_quote(out.string()));
    return command;
}

// Each extractor writes into its own folder, work/x-<tool>, and must return 0. An ASSERT failure
// returns from this helper, so the remaining extractors are not run.
void expect_extracted_by_all(const std::vector<Extractor>& extractors, const fs::path& zip, const fs::path& source,
                             const fs::path& work) {
    const auto expected = tree_of(source.parent_path() / source.filename());
    for (const auto& x : extractors) {
        SCOPED_TRACE(x.tool);
        const fs::path out = work / (std::string("x-") + x.tool);
        fs::create_directories(out);
        auto r = run_command(fill(x.command, zip, out));
        ASSERT_EQ(r.exit_code, 0) << r.output;
        // The archive stores the source folder under its own name, so the comparison starts one
        // level down, at out/<name>.
        EXPECT_EQ(tree_of(out / source.filename()), expected);
    }
}

TEST(ProgramCreateZip, ToolsExtractTheIdenticalTree) {
    VARMO_REQUIRE_TOOL("7zz");
    VARMO_REQUIRE_TOOL("unzip");
    VARMO_REQUIRE_TOOL("bsdtar");
    TempDir dir;
    const fs::path src = dir / "tree";
    fs::create_directories(src / "empty");
    write_file(src / "한글 폴더" / "파일.txt", "Hangul name\n");
    write_file(src / "zero", "");
    write_file(src / "b64", pseudo_random_bytes(64, 1));
    write_file(src / "z65", std::string(65, 'z'));
    write_file(src / "Photo.JPG", pseudo_random_bytes(3000, 2, true));
    write_file(src / "notes.txt", pseudo_random_bytes(3000, 2, true));
    write_file(src / "A.txt", "upper\n");
    write_file(src / "a.txt", "lower\n");
    write_file(src / "read-only.txt", "keep me\n");
    // Read-only for everyone: the extractors must still write the file's content and keep its
    // time.
    fs::permissions(src / "read-only.txt", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    write_file(src / "large.bin", pseudo_random_bytes(9 * kMiB, 3, true));
    set_mtime(src / "b64", 170000000);  // 1975: no DOS time, kept in the extended timestamp

    auto r = run_varmo({"a", "out.zip", "tree"}, {{}, dir.path()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Ten files, counting 파일.txt, A.txt and a.txt, and three folders: tree, empty and 한글 폴더.
    EXPECT_EQ(r.err.rfind("Created out.zip  (10 files, 3 folders, ", 0), 0u) << r.err;

    const std::vector<Extractor> extractors = {
        {"7zz", "7zz x -bd -y -o{out} {zip} >/dev/null"},
        {"unzip", "unzip -q {zip} -d {out}"},
        {"bsdtar", "bsdtar -xf {zip} -C {out}"},
        {"varmo", std::string(VARMO_CLI_PROGRAM) + " x {zip} -o {out} -q"},
    };
    expect_extracted_by_all(extractors, dir / "out.zip", src, dir.path());

    // python's own reader checks every CRC; precompressed names and tiny
    // files are stored, the rest deflated.
    auto py = run_command(
        "python3 -c 'import sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); assert z.testzip() is None; "
        "print(\" \".join(f\"{i.filename}={i.compress_type}\" for i in z.infolist() if not i.is_dir()))' " +
        shell_quote((dir / "out.zip").string()));
    ASSERT_EQ(py.exit_code, 0) << py.output;
    // In zipfile, compress_type 0 is stored and 8 is deflated. Photo.JPG and notes.txt hold the
    // same bytes, yet only the .JPG is stored, so the choice follows the name. The 64 random bytes
    // of b64 are stored, while the 65 repeated bytes of z65 are deflated.
    for (const char* expected : {"tree/Photo.JPG=0", "tree/b64=0", "tree/z65=8", "tree/notes.txt=8",
                                 "tree/large.bin=8", "tree/zero=0"})
        EXPECT_NE(py.output.find(expected), std::string::npos) << expected << " in " << py.output;
}

TEST(ProgramCreateZip, PasswordArchivesOpenWithThePassword) {
    VARMO_REQUIRE_TOOL("7zz");
    VARMO_REQUIRE_TOOL("bsdtar");
    TempDir dir;
    const fs::path src = dir / "secret";
    write_file(src / "small.txt", pseudo_random_bytes(5000, 4, true));
    write_file(src / "tiny", "x");
    write_file(src / "large.bin", pseudo_random_bytes(9 * kMiB, 5, true));

    auto r = run_varmo({"a", "s.zip", "secret", "-p", "Secret"}, {{}, dir.path()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto t = run_command("7zz t -bd -pSecret s.zip", dir.path());
    EXPECT_EQ(t.exit_code, 0) << t.output;
    EXPECT_NE(t.output.find("Everything is Ok"), std::string::npos) << t.output;
    auto wrong = run_command("7zz t -bd -pWrong s.zip", dir.path());
    EXPECT_NE(wrong.exit_code, 0);
    // Both extractors are given the password on the command line, and each must rebuild the same
    // tree, times included.
    expect_extracted_by_all({{"7zz", "7zz x -bd -y -pSecret -o{out} {zip} >/dev/null"},
                             {"bsdtar", "bsdtar --passphrase Secret -xf {zip} -C {out}"}},
                            dir / "s.zip", src, dir.path());
}

TEST(ProgramCreateZip, SplitVolumesJoinForOtherProgramsAndForVarmo) {
    VARMO_REQUIRE_TOOL("7zz");
    TempDir dir;
    const fs::path src = dir / "data";
    write_file(src / "r1.bin", pseudo_random_bytes(2 * kMiB, 6));
    // 2 MiB + 1.5 MiB = 3.5 MiB of input. Volumes of 1 MiB are expected to hold it as three full
    // volumes and a fourth with the rest.
    write_file(src / "r2.bin", pseudo_random_bytes(kMiB + kMiB / 2, 7));

    auto r = run_varmo({"a", "v.zip", "data", "--split", "1m"}, {{}, dir.path()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("\n  4 volumes\n"), std::string::npos) << r.err;
    EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"data", "v.zip.001", "v.zip.002", "v.zip.003",
                                                              "v.zip.004"}));
    // Every volume but the last is cut at exactly the --split size.
    for (const char* v : {"v.zip.001", "v.zip.002", "v.zip.003"}) EXPECT_EQ(fs::file_size(dir / v), kMiB) << v;
    // Both extractors are given the first volume and must find the others beside it.
    expect_extracted_by_all({{"7zz", "7zz x -bd -y -o{out} {zip} >/dev/null"},
                             {"varmo", std::string(VARMO_CLI_PROGRAM) + " x {zip} -o {out} -q"}},
                            dir / "v.zip.001", src, dir.path());
}

TEST(ProgramCreateZip, AnUnreadableInputIsSkippedWithExitCode2) {
    TempDir dir;
    write_file(dir / "ok.txt", "fine\n");
    // Reading a process's memory from offset 0 always fails (EIO), whoever
    // runs the test.
    auto r = run_varmo({"a", "o.zip", "ok.txt", "/proc/self/mem", "--json"}, {{}, dir.path()});
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    auto doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc["ok"], false);
    EXPECT_EQ(doc["report"]["files"], 1);
    ASSERT_EQ(doc["report"]["skipped"].size(), 1u);
    EXPECT_EQ(doc["report"]["skipped"][0]["path"], "/proc/self/mem");
    EXPECT_EQ(doc["report"]["skipped"][0]["code"], "io");
    EXPECT_EQ(doc["report"]["skipped"][0]["message"], "I/O error: Input/output error (os error 5)");
    // The skipped input leaves no entry, so extraction yields only ok.txt.
    auto x = run_varmo({"x", "o.zip", "-o", "out", "-q"}, {{}, dir.path()});
    EXPECT_EQ(x.exit_code, 0) << x.err;
    EXPECT_EQ(files_in(dir / "out"), std::vector<std::string>{"ok.txt"});
}

TEST(ProgramCreateZip, CtrlCLeavesNothingAndKeepsAnExistingDestination) {
    TempDir dir;
    fs::create_directories(dir / "in");
    // A sparse file of zeros: long to compress, nothing on disk.
    { std::ofstream(dir / "in" / "zeros.bin"); }
    fs::resize_file(dir / "in" / "zeros.bin", 2048 * kMiB);
    // An existing archive under the output's name. After a cancelled --overwrite it must hold
    // these bytes unchanged.
    write_file(dir / "out.zip", "the old archive");

    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> left;
    };
    // The first case replaces out.zip, and the second writes new volumes. Afterwards, each must
    // leave the folder exactly as it was.
    const Case cases[] = {
        {{"a", "out.zip", "in", "--overwrite"}, {"in", "out.zip"}},
        {{"a", "v.zip", "in", "--split", "1m"}, {"in", "out.zip"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1]);
        auto r = run_varmo_with(c.args, {{}, dir.path()}, [&](int pid) {
            // As soon as the output exists, the creation is under way.
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            // The folder starts with two entries (in and out.zip), and a third shows the new
            // output has been opened. The deadline keeps a run that never creates it from hanging,
            // and the signal is sent either way.
            while (files_in(dir.path()).size() == 2 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(5ms);
            kill(pid, SIGINT);
        });
        EXPECT_EQ(r.exit_code, 4) << r.err;
        EXPECT_NE(r.err.find("error: " + c.args[1] + ": cancelled"), std::string::npos) << r.err;
        // Even with --overwrite, the new archive is written beside out.zip and removed on cancel,
        // so the old file survives.
        EXPECT_EQ(files_in(dir.path()), c.left);
        EXPECT_EQ(read_file(dir / "out.zip"), "the old archive");
    }
}

TEST(ProgramCreateZip, AFullDiskFailsCleanly) {
    VARMO_REQUIRE_TOOL("unshare");
    // A throwaway user and mount namespace checks that tmpfs can be mounted without privileges;
    // otherwise the test is skipped.
    if (run_command("unshare -rm sh -c 'mount -t tmpfs -o size=64k tmpfs /mnt'").exit_code != 0)
        GTEST_SKIP() << "no user namespaces with tmpfs mounts here";
    TempDir dir;
    // Below the free space of a 1 MiB file system, but the archive's headers
    // carry it above: the disk fills while writing.
    for (int i = 0; i < 2000; ++i)
        write_file(dir / "in" / ("f" + std::to_string(i)), pseudo_random_bytes(500, static_cast<std::uint32_t>(i)));
    fs::create_directories(dir / "mnt");
    // Inside the namespace, the 1 MiB tmpfs covers dir/mnt while result.json is written outside
    // it. "ls -A mnt" then prints any file left on the full disk.
    auto r = run_command("unshare -rm sh -c 'mount -t tmpfs -o size=1m tmpfs mnt && " +
                             std::string(VARMO_CLI_PROGRAM) +
                             " a mnt/out.zip in --json > result.json; echo \"rc=$?\"; ls -A mnt'",
                         dir.path());
    // Exit code 1, and nothing listed after it: the partial archive was removed from the full file
    // system.
    EXPECT_EQ(r.output, "rc=1\n");
    auto doc = nlohmann::json::parse(read_file(dir / "result.json"));
    EXPECT_EQ(doc["error"]["code"], "disk-full") << doc.dump();
    // Failing while writing, not refused beforehand for want of space.
    EXPECT_NE(doc["error"]["message"].get<std::string>().find("No space left on device"), std::string::npos)
        << doc.dump();
}

}  // namespace
}  // namespace varmo::cli::testing
