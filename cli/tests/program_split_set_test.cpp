// End-to-end tests of split sets written over an older set or beside
// another writer of the same set: a creation killed (SIGKILL) at any step
// of its commit leaves, once the next run in the folder has been there, one
// whole set, the old or the new; two creations of one new set never mix
// their volumes, and the one that loses removes only its own files. The
// moments come from the test hold (VARMO_TEST_HOLD="<step>=<flag file>").
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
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

// Whether the child `pid` (not yet waited for) ends within `limit`.
bool ends_within(int pid, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    while (std::chrono::steady_clock::now() < until) {
        std::ifstream in(stat);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::size_t close = text.rfind(')');
        if (!in || close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z') return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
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

// A (`a --overwrite --split`) is paused part way through the renames of
// its new set: over no set at all (its placeholder first volume replaced),
// or over a shorter one whose every name already holds one of A's volumes.
// B, another overwriting creation or conversion of the same set, finds it
// held, waits, and is refused; A ends with its whole set.
TEST(ProgramSplitSets, ASecondWriterWaitsWhileASetIsRenamedIn) {
    VARMO_REQUIRE_TOOL("zip");
    struct Case {
        const char* step;
        std::size_t old_volumes;  // 0: no set before A
        bool convert;             // B converts instead of creating
    };
    const Case cases[] = {
        {"group-renamed@1", 0, false},
        {"group-renamed@2", 0, true},
        {"group-renamed@2", 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.step) + ", old volumes " + std::to_string(c.old_volumes) +
                     (c.convert ? ", convert" : ", a"));
        TempDir dir;
        write_file(dir / "old" / "big.txt", random_text(30000, 7));
        write_file(dir / "ina" / "big.txt", random_text(kOldSize, 8));
        write_file(dir / "inb" / "big.txt", random_text(kNewSize, 9));
        run_tool_ok("zip -q -0 -r other.zip inb", dir.path());
        if (c.old_volumes > 0) {
            const auto made = run_varmo(split_creation("old", false), {{}, dir.path()});
            ASSERT_EQ(made.exit_code, 0) << made.err;
            ASSERT_EQ(volumes_in(dir.path()).size(), c.old_volumes);
        }
        const std::vector<std::string> second =
            c.convert ? std::vector<std::string>{"convert", "--overwrite", "--split", kSplit, "-l", "store",
                                                 "other.zip", "s.zip"}
                      : split_creation("inb", true);
        const fs::path flag = dir / "flag";
        ProgramResult b;
        const auto a = run_varmo_with(split_creation("ina", true), held_at(c.step, flag, dir.path()), [&](int) {
            EXPECT_TRUE(wait_for_flag(flag));
            b = run_varmo(second, {{}, dir.path()});
            fs::remove(flag);
        });
        EXPECT_EQ(b.exit_code, 1) << b.err;
        EXPECT_NE(b.err.find(kBusy), std::string::npos) << b.err;
        EXPECT_EQ(a.exit_code, 0) << a.err;
        expect_whole_set(dir.path(), "ina", random_text(kOldSize, 8), 3);
        EXPECT_EQ(temporaries_in(dir.path()), std::vector<std::string>{});
    }
}

// A proof left under the set's first name without its volume (an `a
// --split` killed after its second volume, whose volumes the user then
// deleted), or a file of that name that is no proof of ours: an overwriting
// creation or conversion of the set writes it at once, and leaves nothing
// of the program's beside it; the file that is not ours stays as it was.
TEST(ProgramSplitSets, AProofLeftWithoutItsVolumeNeverHoldsTheSet) {
    VARMO_REQUIRE_TOOL("zip");
    struct Case {
        bool ours;
        bool convert;
    };
    const Case cases[] = {{true, false}, {true, true}, {false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ours ? "a leftover proof" : "a file not ours") + (c.convert ? ", convert" : ", a"));
        TempDir dir;
        write_file(dir / "ina" / "big.txt", random_text(kOldSize, 12));
        write_file(dir / "inb" / "big.txt", random_text(kNewSize, 13));
        run_tool_ok("zip -q -0 -r other.zip inb", dir.path());
        if (c.ours) {
            const fs::path flag = dir / "flag";
            run_varmo_with(split_creation("ina", false), held_at("create-volume@2", flag, dir.path()), [&](int pid) {
                EXPECT_TRUE(wait_for_flag(flag));
                kill(pid, SIGKILL);
            });
            fs::remove(flag);
            fs::remove(dir / "s.zip.001");
            fs::remove(dir / "s.zip.002");
        } else {
            write_file(dir / "s.zip.001.varmo-own", "");
        }
        ASSERT_TRUE(fs::exists(dir / "s.zip.001.varmo-own"));
        const std::vector<std::string> args =
            c.convert ? std::vector<std::string>{"convert", "--overwrite", "--split", kSplit, "-l", "store",
                                                 "other.zip", "s.zip"}
                      : split_creation("inb", true);
        bool ended = false;
        const auto r = run_varmo_with(args, {{}, dir.path()}, [&](int pid) {
            ended = ends_within(pid, 30s);
            if (!ended) kill(pid, SIGKILL);
        });
        ASSERT_TRUE(ended) << "still running after 30 s";
        EXPECT_EQ(r.exit_code, 0) << r.err;
        expect_whole_set(dir.path(), "inb", random_text(kNewSize, 13), 2);
        EXPECT_EQ(temporaries_in(dir.path()),
                  c.ours ? std::vector<std::string>{} : std::vector<std::string>{"s.zip.001.varmo-own"});
    }
}

// While another program holds a claim on the set's first name (its proof
// locked, the volume not yet made), an overwriting creation of the set
// waits for it; one Ctrl-C ends the wait (exit 4) and leaves nothing.
TEST(ProgramSplitSets, OneCtrlCEndsTheWaitForAClaim) {
    TempDir dir;
    write_file(dir / "inb" / "big.txt", random_text(kNewSize, 14));
    write_file(dir / "s.zip.001.varmo-own", "");
    const int held = ::open((dir / "s.zip.001.varmo-own").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    const fs::path busy = dir / "busy";
    bool ended = false;
    const auto r = run_varmo_with(split_creation("inb", true), held_at("busy", busy, dir.path()), [&](int pid) {
        EXPECT_TRUE(wait_for_flag(busy));
        kill(pid, SIGINT);
        std::this_thread::sleep_for(100ms);
        fs::remove(busy);
        ended = ends_within(pid, 10s);
        if (!ended) kill(pid, SIGKILL);
    });
    ::close(held);
    EXPECT_TRUE(ended) << "a Ctrl-C did not end the wait";
    EXPECT_EQ(r.exit_code, 4) << r.err;
    EXPECT_EQ(volumes_in(dir.path()), std::vector<std::string>{});
    EXPECT_EQ(temporaries_in(dir.path()), std::vector<std::string>{"s.zip.001.varmo-own"});
}

// A killed part way through its renames, whose journal then reads as
// nothing (emptied or cut short in place, as a power loss may leave it, or
// removed by hand): the next run in the folder removes nothing that either
// set needs. Where the old set's names hold nothing but its volumes and
// A's, the old set comes back whole from its backups; where A's set runs
// beyond the old one, every backup, part file and journal stays, and each
// set can still be had from them.
TEST(ProgramSplitSets, AJournalThatCannotBeReadNeverCostsASet) {
    VARMO_REQUIRE_TOOL("zip");
    enum class Damage { Emptied, Cut, Removed };
    struct Case {
        Damage damage;
        std::size_t old_size;  // three volumes, or one
    };
    const Case cases[] = {
        {Damage::Emptied, kOldSize},
        {Damage::Cut, kOldSize},
        {Damage::Removed, kOldSize},
        {Damage::Cut, 30000},
        {Damage::Removed, 30000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("damage " + std::to_string(static_cast<int>(c.damage)) + ", old size " +
                     std::to_string(c.old_size));
        TempDir dir;
        // Over one old volume the new set has three, over three it has two.
        const std::size_t new_size = c.old_size == kOldSize ? kNewSize : kOldSize;
        write_file(dir / "old" / "big.txt", random_text(c.old_size, 10));
        write_file(dir / "new" / "big.txt", random_text(new_size, 11));
        write_file(dir / "note.txt", "note");
        const auto made = run_varmo(split_creation("old", false), {{}, dir.path()});
        ASSERT_EQ(made.exit_code, 0) << made.err;
        const std::string old_first = read_file(dir / "s.zip.001");

        const fs::path flag = dir / "flag";
        run_varmo_with(split_creation("new", true), held_at("group-renamed@2", flag, dir.path()), [&](int pid) {
            EXPECT_TRUE(wait_for_flag(flag));
            kill(pid, SIGKILL);
        });
        fs::remove(flag);
        fs::path journal;
        for (const std::string& name : temporaries_in(dir.path()))
            if (name.ends_with(".varmo-commit")) journal = dir / name;
        ASSERT_FALSE(journal.empty());
        if (c.damage == Damage::Emptied) fs::resize_file(journal, 0);
        if (c.damage == Damage::Cut) {
            const std::string text = read_file(journal);
            fs::resize_file(journal, text.find('\n', text.find('\n') + 1) + 1);
        }
        if (c.damage == Damage::Removed) fs::remove(journal);

        const auto r = run_varmo({"a", "next.zip", "note.txt"}, {{}, dir.path()});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        if (c.old_size == kOldSize) {
            expect_whole_set(dir.path(), "old", random_text(c.old_size, 10), 3);
            EXPECT_EQ(temporaries_in(dir.path()), std::vector<std::string>{});
            continue;
        }
        // Kept: the old first volume as its backup, the new set's last
        // volume as its part file, and the journal unless it was removed.
        fs::path backup, part;
        std::size_t journals = 0;
        for (const std::string& name : temporaries_in(dir.path())) {
            if (name.ends_with(".varmo-bak")) backup = dir / name;
            if (name.starts_with("s.zip.003.") && name.ends_with(".varmo-tmp")) part = dir / name;
            journals += name.ends_with(".varmo-commit") ? 1 : 0;
        }
        ASSERT_FALSE(backup.empty());
        ASSERT_FALSE(part.empty());
        EXPECT_EQ(journals, c.damage == Damage::Removed ? 0U : 1U);
        EXPECT_EQ(read_file(backup), old_first);
        // The new set is whole once its last volume has its name.
        fs::rename(part, dir / "s.zip.003");
        expect_whole_set(dir.path(), "new", random_text(new_size, 11), 3);
    }
}

}  // namespace
}  // namespace varmo::cli::testing
