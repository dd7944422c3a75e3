// End-to-end tests of split sets written over an older set or beside
// another writer of the same set: a creation killed (SIGKILL) at any step
// of its commit leaves, once the next run in the folder has been there, one
// whole set, the old or the new; two creations of one new set never mix
// their volumes, and the one that loses removes only its own files. The
// moments come from the test hold (VARMO_TEST_HOLD="<step>=<flag file>").
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "program_runner.h"
#include "varmo/testing/support.h"

namespace varmo::cli::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using varmo::testing::files_in;
using varmo::testing::read_file;
using varmo::testing::TempDir;
using varmo::testing::write_file;

constexpr std::string_view kBusy = "another program is writing this archive; try again when it has ended";
constexpr const char* kSplit = "70000";
// Three volumes of 70000 bytes, and two.
constexpr std::size_t kOldSize = 190000;
constexpr std::size_t kNewSize = 120000;

bool wait_for_flag(const fs::path& flag) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(flag) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    return fs::exists(flag);
}

ProgramOptions held_at(const std::string& step, const fs::path& flag, const fs::path& cwd) {
    return {{{"VARMO_TEST_HOLD", step + "=" + flag.string()}}, cwd};
}

std::vector<std::string> split_creation(const std::string& input, bool overwrite) {
    std::vector<std::string> args{"a", "-l", "store", "--split", kSplit};
    if (overwrite) args.push_back("--overwrite");
    args.push_back("s.zip");
    args.push_back(input);
    return args;
}

// The names in `dir` that are the program's temporaries or their proofs.
std::vector<std::string> temporaries_in(const fs::path& dir) {
    std::vector<std::string> own;
    for (const std::string& n : files_in(dir))
        if (n.find(".varmo-") != std::string::npos) own.push_back(n);
    return own;
}

// The volumes of s.zip in `dir`, in order.
std::vector<std::string> volumes_in(const fs::path& dir) {
    std::vector<std::string> volumes;
    for (const std::string& n : files_in(dir))
        if (n.starts_with("s.zip.") && n.find(".varmo-") == std::string::npos) volumes.push_back(n);
    return volumes;
}

// The set s.zip in `dir` reads whole, with another program too, and holds
// `input`/big.txt with `content`, and only that.
void expect_whole_set(const fs::path& dir, const std::string& input, const std::string& content,
                      std::size_t volumes) {
    std::vector<std::string> expected;
    for (std::size_t k = 1; k <= volumes; ++k) expected.push_back("s.zip.00" + std::to_string(k));
    EXPECT_EQ(volumes_in(dir), expected);
    fs::remove_all(dir / "out");
    const auto x = run_varmo({"x", "s.zip.001", "-o", "out"}, {{}, dir});
    EXPECT_EQ(x.exit_code, 0) << x.err;
    EXPECT_EQ(files_in(dir / "out"), std::vector<std::string>{input});
    EXPECT_EQ(read_file(dir / "out" / input / "big.txt"), content);
    fs::remove_all(dir / "out");
    if (varmo::testing::have_tool("7zz")) run_tool_ok("7zz t -bd -bso0 s.zip.001", dir);
}

// `a --overwrite --split` of a two-volume set over a three-volume one,
// killed at each step of its writing and commit; then another command in
// the folder (an edit, a creation, a conversion, each of which must first
// finish what the killed one left): the set is the old one while no new
// volume may have taken a name, the new one from the moment the journal of
// the renames is written; after a sweep nothing of the killed run is left.
// A new volume removed by hand meanwhile makes the next run undo the group.
TEST(ProgramSplitSets, AKilledOverwriteOfASetLeavesOneWholeSet) {
    VARMO_REQUIRE_TOOL("zip");
    struct Case {
        const char* step;
        bool new_set;            // the set expected after the next run
        bool remove_second = false;  // the second new volume removed by hand
    };
    const Case cases[] = {
        {"create-volume", false},
        {"group-backups", false},
        {"group-journal", true},
        {"group-renamed@1", true},
        {"group-renamed@2", true},
        {"group-done", true},
        {"group-renamed@1", false, true},
    };
    const std::vector<std::vector<std::string>> next_runs = {
        {"edit", "other.zip", "--add", "note.txt"},
        {"a", "made.zip", "note.txt"},
        {"convert", "--overwrite", "other.zip", "converted.tar"},
    };
    TempDir dir;
    write_file(dir / "old" / "big.txt", random_text(kOldSize, 1));
    write_file(dir / "new" / "big.txt", random_text(kNewSize, 2));
    write_file(dir / "note.txt", "note");
    std::size_t n = 0;
    for (const Case& c : cases) {
        const auto& next = next_runs[n++ % next_runs.size()];
        SCOPED_TRACE(std::string(c.step) + (c.remove_second ? " (a new volume removed)" : "") + ", then " + next[0]);
        for (const std::string& name : volumes_in(dir.path())) fs::remove(dir / name);
        fs::remove(dir / "other.zip");
        run_tool_ok("zip -q other.zip note.txt", dir.path());
        auto made = run_varmo(split_creation("old", false), {{}, dir.path()});
        ASSERT_EQ(made.exit_code, 0) << made.err;
        ASSERT_EQ(volumes_in(dir.path()).size(), 3U);

        const fs::path flag = dir / "flag";
        run_varmo_with(split_creation("new", true), held_at(c.step, flag, dir.path()), [&](int pid) {
            EXPECT_TRUE(wait_for_flag(flag));
            kill(pid, SIGKILL);
        });
        fs::remove(flag);
        if (c.remove_second) {
            for (const std::string& name : temporaries_in(dir.path()))
                if (name.starts_with("s.zip.002.") && name.ends_with(".varmo-tmp")) fs::remove(dir / name);
        }

        const auto r = run_varmo(next, {{}, dir.path()});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        if (c.new_set)
            expect_whole_set(dir.path(), "new", random_text(kNewSize, 2), 2);
        else
            expect_whole_set(dir.path(), "old", random_text(kOldSize, 1), 3);

        // Whatever the killed run left goes with the next sweep there.
        const auto swept = run_varmo({"edit", "other.zip", "--add", "note.txt"}, {{}, dir.path()});
        EXPECT_EQ(swept.exit_code, 0) << swept.err;
        EXPECT_EQ(temporaries_in(dir.path()), std::vector<std::string>{});
        fs::remove(dir / "made.zip");
        fs::remove(dir / "converted.tar");
    }
}

// A: `a --split s.zip` (no old set) has made its first volume; B: `a
// --overwrite --split s.zip` meanwhile finds the set's name held and waits
// for A, then replaces A's whole set: both exit 0 and the set is B's, with
// none of A's volumes beyond it.
TEST(ProgramSplitSets, AnOverwriteWaitsForANewSetsCreation) {
    TempDir dir;
    write_file(dir / "ina" / "big.txt", random_text(kOldSize, 3));
    write_file(dir / "inb" / "big.txt", random_text(kNewSize, 4));
    const fs::path flag = dir / "flag";
    const fs::path busy = dir / "busy";
    ProgramResult b;
    std::thread second;
    const auto a = run_varmo_with(split_creation("ina", false), held_at("create-volume@1", flag, dir.path()), [&](int) {
        EXPECT_TRUE(wait_for_flag(flag));
        second = std::thread([&] { b = run_varmo(split_creation("inb", true), held_at("busy", busy, dir.path())); });
        EXPECT_TRUE(wait_for_flag(busy));
        fs::remove(flag);
    });
    fs::remove(busy);
    second.join();
    EXPECT_EQ(a.exit_code, 0) << a.err;
    EXPECT_EQ(b.exit_code, 0) << b.err;
    expect_whole_set(dir.path(), "inb", random_text(kNewSize, 4), 2);
    EXPECT_EQ(temporaries_in(dir.path()), std::vector<std::string>{});
}

// A has chosen the name s.zip for a new set when B, overwriting, takes it
// (nothing there yet): A is refused with a clear message (exit 1) and
// removes nothing, and B's set is whole. Once B has ended, another A finds
// the name taken and makes "s (2).zip".
TEST(ProgramSplitSets, ANewSetWhoseNameAnotherWriterHoldsIsRefused) {
    TempDir dir;
    write_file(dir / "ina" / "big.txt", random_text(kOldSize, 5));
    write_file(dir / "inb" / "big.txt", random_text(kNewSize, 6));
    const fs::path named = dir / "named";
    const fs::path locked = dir / "locked";
    ProgramResult b;
    std::thread second;
    const auto a = run_varmo_with(split_creation("ina", false), held_at("output-named", named, dir.path()), [&](int) {
        EXPECT_TRUE(wait_for_flag(named));
        second = std::thread([&] { b = run_varmo(split_creation("inb", true), held_at("locked", locked, dir.path())); });
        EXPECT_TRUE(wait_for_flag(locked));
        fs::remove(named);
    });
    fs::remove(locked);
    second.join();
    EXPECT_EQ(a.exit_code, 1) << a.err;
    EXPECT_NE(a.err.find(kBusy), std::string::npos) << a.err;
    EXPECT_EQ(b.exit_code, 0) << b.err;
    expect_whole_set(dir.path(), "inb", random_text(kNewSize, 6), 2);
    EXPECT_EQ(temporaries_in(dir.path()), std::vector<std::string>{});

    const auto again = run_varmo(split_creation("ina", false), {{}, dir.path()});
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_TRUE(fs::exists(dir / "s (2).zip.003"));
    expect_whole_set(dir.path(), "inb", random_text(kNewSize, 6), 2);
}

}  // namespace
}  // namespace varmo::cli::testing
