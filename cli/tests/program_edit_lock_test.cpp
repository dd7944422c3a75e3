// End-to-end tests of what an edit leaves beside its archive and of edits
// that meet: a later edit removes what a killed one left (whatever the
// formats of the two), never a user's folder or file that only looks like a
// work folder; and one edit of an archive runs at a time, so every "Updated"
// has its change in the final archive. The exact moments come from the
// edit's test hold (VARMO_TEST_HOLD="<step>=<flag file>"), never a sleep.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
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
using varmo::testing::run_command;
using varmo::testing::TempDir;
using varmo::testing::write_file;

constexpr std::string_view kBusy = "another program is writing this archive; try again when it has ended";
constexpr std::string_view kBusyKo =
    "다른 프로그램이 이 압축 파일을 쓰고 있습니다. 그 프로그램이 끝난 뒤 다시 해 주세요";

// An archive of each edited kind, made by another program from `tree`.
struct Kind {
    const char* name;  // the archive's file name
    const char* make;  // the command, run in the tree, writing ../<name>
};
const Kind kKinds[] = {
    {"a.zip", "zip -q -r ../w/a.zip ."},
    {"a.7z", "7zz a -bd -bso0 ../w/a.7z ."},
    {"a.tar", "tar cf ../w/a.tar ."},
};

void make_archives(const fs::path& dir) {
    write_file(dir / "tree" / "x.txt", "x");
    write_file(dir / "tree" / "d" / "y.txt", "y");
    fs::create_directories(dir / "w");
    for (const Kind& k : kKinds) ASSERT_EQ(run_command(k.make, dir / "tree").exit_code, 0) << k.make;
}

// The entry names of an archive as our own `l --json`-free reader sees
// them: the stored names read by the other programs.
std::string names_of(const fs::path& dir, const std::string& archive) {
    std::string all;
    for (const std::string& n : stored_names(dir, archive)) all += n + "\n";
    return all;
}

// Waits until the held edit has made its flag file (it is then at the step).
bool wait_for_flag(const fs::path& flag) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(flag) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    return fs::exists(flag);
}

ProgramOptions held_at(const std::string& step, const fs::path& flag, const fs::path& cwd) {
    return {{{"VARMO_TEST_HOLD", step + "=" + flag.string()}}, cwd};
}

// A user's folders that look like work folders beside the archive: one with
// files, one given to the edit as an input, a link under such a name to a
// user's folder, and one extracted from an archive holding it at its top.
// None is removed by any edit, whatever its format.
TEST(ProgramEditLeftovers, FoldersNamedLikeWorkFoldersAreTheUsers) {
    VARMO_REQUIRE_TOOL("zip");
    VARMO_REQUIRE_TOOL("7zz");
    VARMO_REQUIRE_TOOL("tar");
    TempDir dir;
    make_archives(dir.path());
    const fs::path w = dir / "w";
    write_file(w / ".varmo-repack-user01" / "notes.txt", "my notes");
    write_file(w / ".varmo-repack-mine01" / "part.txt", "to add");
    write_file(dir / "users" / "data.txt", "precious");
    fs::create_directory_symlink(dir / "users", w / ".varmo-repack-link01");
    write_file(dir / "holder" / ".varmo-repack-abc123" / "inner.txt", "extracted");
    ASSERT_EQ(run_command("zip -q -r ../holder.zip .", dir / "holder").exit_code, 0);
    auto x = run_varmo({"x", (dir / "holder.zip").string(), "-o", w.string()});
    ASSERT_EQ(x.exit_code, 0) << x.err;
    ASSERT_EQ(read_file(w / ".varmo-repack-abc123" / "inner.txt"), "extracted");
    const auto before = files_in(w);

    for (const Kind& k : kKinds) {
        SCOPED_TRACE(k.name);
        auto r = run_varmo({"edit", k.name, "--add", ".varmo-repack-mine01"}, {{}, w});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(names_of(w, k.name).find(".varmo-repack-mine01/part.txt"), std::string::npos)
            << names_of(w, k.name);
        r = run_varmo({"edit", k.name, "--delete", "x.txt"}, {{}, w});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(files_in(w), before);
        EXPECT_EQ(read_file(w / ".varmo-repack-user01" / "notes.txt"), "my notes");
        EXPECT_EQ(read_file(w / ".varmo-repack-mine01" / "part.txt"), "to add");
        EXPECT_EQ(read_file(w / ".varmo-repack-abc123" / "inner.txt"), "extracted");
        EXPECT_TRUE(fs::is_symlink(w / ".varmo-repack-link01"));
        EXPECT_EQ(read_file(dir / "users" / "data.txt"), "precious");
    }
}

// An edit killed right before its swap leaves its temporaries (the ZIP
// output or the work folder, and the backup), each with its proof; an edit
// that adds the folder holding them archives none of them, and the next
// edit in that folder removes them, whatever the formats of the edits.
TEST(ProgramEditLeftovers, WhatAKilledEditLeftIsRemovedByTheNextEditOfAnyFormat) {
    VARMO_REQUIRE_TOOL("zip");
    VARMO_REQUIRE_TOOL("7zz");
    VARMO_REQUIRE_TOOL("tar");
    TempDir dir;
    make_archives(dir.path());
    const fs::path w = dir / "w";
    write_file(dir / "new.txt", "new");
    const auto clean = files_in(w);
    for (std::size_t i = 0; i < std::size(kKinds); ++i) {
        const Kind& killed = kKinds[i];
        const Kind& next = kKinds[(i + 1) % std::size(kKinds)];
        SCOPED_TRACE(std::string(killed.name) + " then " + next.name);
        const std::string old_bytes = read_file(w / killed.name);
        const fs::path flag = dir / "flag";
        run_varmo_with({"edit", killed.name, "--add", "../new.txt"}, held_at("swap", flag, w), [&](int pid) {
            EXPECT_TRUE(wait_for_flag(flag));
            kill(pid, SIGKILL);
        });
        fs::remove(flag);
        EXPECT_EQ(read_file(w / killed.name), old_bytes);
        const auto left = files_in(w);
        EXPECT_GT(left.size(), clean.size());
        EXPECT_NE(std::find(left.begin(), left.end(), std::string(killed.name) + ".varmo-bak"), left.end());

        // Adding the folder that holds them archives none of them, and
        // removes none (what an edit is given is never removed, nor what
        // lies below it).
        auto r = run_varmo({"edit", next.name, "--add", "../w", "--into", "snap"}, {{}, w});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        const std::string names = names_of(w, next.name);
        EXPECT_EQ(names.find(".varmo-"), std::string::npos) << names;
        EXPECT_NE(names.find(std::string("snap/w/") + killed.name), std::string::npos) << names;
        EXPECT_EQ(files_in(w), left);
        // The next edit of another archive there removes them.
        r = run_varmo({"edit", next.name, "--delete", "snap"}, {{}, w});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(files_in(w), clean);
    }
}

// A second edit of an archive that another edit holds waits for it; when
// it does not end in time the second is refused (exit 1, archive as the
// first left it). Either way every "Updated" has its change in the final
// archive, the second's made on the first one's result.
TEST(ProgramEditLock, OneEditOfAnArchiveAtATime) {
    VARMO_REQUIRE_TOOL("zip");
    VARMO_REQUIRE_TOOL("7zz");
    VARMO_REQUIRE_TOOL("tar");
    TempDir dir;
    make_archives(dir.path());
    const fs::path w = dir / "w";
    write_file(dir / "one.txt", "1");
    write_file(dir / "two.txt", "2");
    write_file(dir / "three.txt", "3");
    bool korean = false;
    for (const Kind& k : kKinds) {
        SCOPED_TRACE(k.name);
        const fs::path flag = dir / "flag";
        // The first is held until the second has given up.
        ProgramResult first, second;
        run_varmo_with({"edit", k.name, "--add", "../one.txt"}, held_at("swap", flag, w), [&](int) {
            EXPECT_TRUE(wait_for_flag(flag));
            ProgramOptions options{{}, w};
            if (korean) options.env["VARMO_LANG"] = "ko";
            second = run_varmo({"edit", k.name, "--add", "../two.txt"}, options);
            fs::remove(flag);
        });
        auto names = names_of(w, k.name);
        EXPECT_EQ(second.exit_code, 1) << second.err;
        EXPECT_NE(second.err.find(korean ? kBusyKo : kBusy), std::string::npos) << second.err;
        EXPECT_NE(names.find("one.txt"), std::string::npos) << names;
        EXPECT_EQ(names.find("two.txt"), std::string::npos) << names;
        korean = !korean;

        // The first is let go while the second waits: both changes are in.
        std::thread held([&] {
            first = run_varmo_with({"edit", k.name, "--add", "../two.txt"}, held_at("swap", flag, w),
                                   [&](int) { EXPECT_TRUE(wait_for_flag(flag)); });
        });
        ASSERT_TRUE(wait_for_flag(flag));
        second = run_varmo_with({"edit", k.name, "--add", "../three.txt"}, {{}, w}, [&](int) {
            std::this_thread::sleep_for(300ms);
            fs::remove(flag);
        });
        held.join();
        EXPECT_EQ(first.exit_code, 0) << first.err;
        EXPECT_EQ(second.exit_code, 0) << second.err;
        names = names_of(w, k.name);
        for (const char* n : {"one.txt", "two.txt", "three.txt", "x.txt"})
            EXPECT_NE(names.find(n), std::string::npos) << n << "\n" << names;
        EXPECT_EQ(files_in(w), (std::vector<std::string>{"a.7z", "a.tar", "a.zip"}));
    }
}

}  // namespace
}  // namespace varmo::cli::testing
