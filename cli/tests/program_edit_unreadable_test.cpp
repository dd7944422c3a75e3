// End-to-end tests of an edit that adds files it cannot read, in every
// writable format, with and without a password, on archives made by 7zz,
// GNU tar and the compressors' own programs: such a file replaces nothing.
// The entry of its name stays whole, the file is named under "skipped" and
// the rest is added; a file that fails only after it was gathered (removed
// meanwhile, or an open that succeeds and a read that does not) keeps the
// entry too, or the edit is refused with the archive as it was.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "foreign_formats.h"
#include "program_runner.h"
#include "varmo/testing/support.h"

namespace varmo::cli::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using varmo::testing::read_file;
using varmo::testing::run_command;
using varmo::testing::shell_quote;
using varmo::testing::TempDir;
using varmo::testing::write_file;

// An archive made by another program from the files given, and read back by
// it. The name is the archive's file name.
const ForeignFormat kFormats[] = {
    {"z.zip", "7zz a -bd -tzip {pw} ../{a} {f} >/dev/null", "7zz x -bd -y {pw} -o{o} {a} >/dev/null"},
    {"p.zip", "7zz a -bd -tzip {pw} ../{a} {f} >/dev/null", "7zz x -bd -y {pw} -o{o} {a} >/dev/null", true},
    {"s.7z", "7zz a -bd {pw} ../{a} {f} >/dev/null", "7zz x -bd -y {pw} -o{o} {a} >/dev/null"},
    {"p.7z", "7zz a -bd {pw} ../{a} {f} >/dev/null", "7zz x -bd -y {pw} -o{o} {a} >/dev/null", true},
    {"t.tar", "tar cf ../{a} {f}", "mkdir -p {o} && tar xf {a} -C {o}"},
    {"t.tar.gz", "tar czf ../{a} {f}", "mkdir -p {o} && tar xzf {a} -C {o}"},
    {"t.tar.zst", "tar --zstd -cf ../{a} {f}", "mkdir -p {o} && tar --zstd -xf {a} -C {o}"},
    {"t.tar.xz", "tar cJf ../{a} {f}", "mkdir -p {o} && tar xJf {a} -C {o}"},
    {"t.tar.bz2", "tar cjf ../{a} {f}", "mkdir -p {o} && tar xjf {a} -C {o}"},
    {"t.tar.lz4", "tar cf - {f} | lz4 -q > ../{a}", "mkdir -p {o} && lz4 -dc {a} | tar xf - -C {o}"},
};

bool have_tools() {
    for (const char* tool : {"7zz", "tar", "zstd", "xz", "bzip2", "lz4"})
        if (!varmo::testing::have_tool(tool)) return false;
    return true;
}

// A file larger than any the writers read whole: it takes their streamed
// path. Sparse, so it costs no disk.
void write_large_file(const fs::path& p) {
    write_file(p, "");
    fs::resize_file(p, std::uint64_t{9} << 20);
}

// The entries of an old archive, each with "old" content.
const std::map<std::string, std::string> kOld{
    {"base.txt", "base"}, {"ok.txt", "old ok"}, {"in/ok.txt", "old in"}, {"in/big.bin", "old big"}};

// The old archive: kOld's entries, and "mem" with "old mem" when asked.
void make_old_archive(const ForeignFormat& format, const fs::path& dir, bool with_mem = false) {
    for (const auto& [name, text] : kOld) write_file(dir / "src" / name, text);
    if (with_mem) write_file(dir / "src" / "mem", "old mem");
    make_foreign_archive(format, format.name, dir / "src", with_mem ? "base.txt ok.txt in mem" : "base.txt ok.txt in");
}

// Files that cannot be read, named directly, found in a folder and in a
// folder spelt ".", one small and one streamed, each under the name of an
// entry: every entry stays as it was, each such file is named under
// "skipped" as "permission-denied", exit 2, and the readable file beside
// them is added.
TEST(ProgramEditUnreadable, AFileThatCannotBeReadReplacesNoEntry) {
    if (!have_tools()) GTEST_SKIP() << "needs 7zz, tar, zstd, xz, bzip2 and lz4";
    // Root reads everything: as root the program runs as nobody, on files
    // made nobody's, so that mode 000 holds.
    const bool root = ::geteuid() == 0;
    if (root && !varmo::testing::have_tool("setpriv")) GTEST_SKIP() << "root without setpriv reads every file";
    const std::string prefix = root ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
    struct Way {
        std::string cwd;                  // below the test folder
        std::vector<std::string> args;   // after "edit <archive>"
        std::set<std::string> skipped;   // the paths named
    };
    const Way ways[] = {
        {"", {"--add", "ok.txt", "in"}, {"ok.txt", "in/ok.txt", "in/big.bin"}},
        {"in", {"--add", "."}, {"./ok.txt", "./big.bin"}},
    };
    for (const ForeignFormat& format : kFormats) {
        for (const Way& way : ways) {
            SCOPED_TRACE(format.name + " edit in '" + way.cwd + "' " + fmt::format("{}", fmt::join(way.args, " ")));
            TempDir dir;
            make_old_archive(format, dir.path());
            write_file(dir / "ok.txt", "new ok");
            write_file(dir / "in" / "ok.txt", "new in");
            write_file(dir / "in" / "new.txt", "new");
            write_large_file(dir / "in" / "big.bin");
            if (root) {
                ASSERT_EQ(run_command("chown -R 65534:65534 . && chmod 755 .", dir.path()).exit_code, 0);
            }
            ASSERT_EQ(run_command("chmod 000 ok.txt in/ok.txt in/big.bin", dir.path()).exit_code, 0);
            std::string command = prefix + shell_quote(program_arguments({})[0]) + " edit " +
                                  shell_quote((way.cwd.empty() ? "" : "../") + format.name);
            for (const std::string& a : with_password(format, way.args)) command += " " + shell_quote(a);
            const auto r = run_command(command + " --json 2>/dev/null", dir / way.cwd);
            run_command("chmod 644 ok.txt in/ok.txt in/big.bin", dir.path());
            ASSERT_EQ(r.exit_code, 2) << r.output;
            const auto doc = nlohmann::json::parse(r.output);
            std::set<std::string> paths;
            for (const auto& issue : doc["skipped"]) {
                EXPECT_EQ(issue["code"], "permission-denied") << r.output;
                paths.insert(issue["path"].get<std::string>());
            }
            EXPECT_EQ(paths, way.skipped) << r.output;
            auto expected = kOld;
            expected["in/new.txt"] = "new";
            EXPECT_EQ(foreign_contents(dir.path(), format.name, format), expected);
        }
    }
}

bool wait_for_flag(const fs::path& flag) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(flag) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    return fs::exists(flag);
}

// Files that fail only after the edit gathered them: removed while it held
// at "edit-gathered", or one that opens but cannot be read (the program's
// own /proc/self/mem, whose first page is never mapped). The entries they
// would replace stay (exit 2) or the edit is refused with the archive as it
// was (exit 1); never exit 0, never an entry lost.
TEST(ProgramEditUnreadable, AFileThatFailsAfterItWasGatheredCostsNoEntry) {
    if (!have_tools()) GTEST_SKIP() << "needs 7zz, tar, zstd, xz, bzip2 and lz4";
    if (!fs::exists("/proc/self/mem")) GTEST_SKIP() << "needs /proc";
    for (const ForeignFormat& format : kFormats) {
        for (const bool removed : {true, false}) {
            SCOPED_TRACE(format.name + (removed ? " removed after gathering" : " /proc/self/mem"));
            TempDir dir;
            make_old_archive(format, dir.path(), true);
            const std::string before = read_file(dir / format.name);
            ProgramResult r;
            if (removed) {
                write_file(dir / "in" / "ok.txt", "new in");
                write_file(dir / "in" / "new.txt", "new");
                write_large_file(dir / "in" / "big.bin");
                const fs::path flag = dir / "flag";
                r = run_varmo_with(with_password(format, {"edit", format.name, "--add", "in"}),
                                   {{{"VARMO_TEST_HOLD", "edit-gathered=" + flag.string()}}, dir.path()}, [&](int) {
                                       ASSERT_TRUE(wait_for_flag(flag));
                                       fs::remove(dir / "in" / "ok.txt");
                                       fs::remove(dir / "in" / "big.bin");
                                       fs::remove(flag);
                                   });
            } else {
                r = run_varmo(with_password(format, {"edit", format.name, "--add", "/proc/self/mem"}),
                              {{}, dir.path()});
            }
            ASSERT_TRUE(r.exit_code == 1 || r.exit_code == 2) << r.exit_code << r.err;
            if (r.exit_code == 1) {
                EXPECT_EQ(read_file(dir / format.name), before);
                continue;
            }
            auto expected = kOld;
            expected["mem"] = "old mem";
            if (removed) expected["in/new.txt"] = "new";
            EXPECT_EQ(foreign_contents(dir.path(), format.name, format), expected);
        }
    }
}

}  // namespace
}  // namespace varmo::cli::testing
