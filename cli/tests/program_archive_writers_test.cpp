// End-to-end tests of the commands that replace an archive (an edit, and a
// creation or conversion that overwrites) when they meet: one writes the
// archive at a time, the other waits for it or is refused, so every exit 0
// has its result in the archive when both have ended; of the program's own
// temporaries, never archived however their folder is reached; and of
// inputs named by the user, added wherever they lie. The exact moments come
// from the test hold (VARMO_TEST_HOLD="<step>=<flag file>"), never a sleep.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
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
constexpr std::string_view kBusyKo = "다른 프로그램이 이 압축 파일을 쓰고 있습니다. 그 프로그램이 끝난 뒤 다시 해 주세요";

// An archive of each replaced kind, made by another program from `tree`.
struct Kind {
    const char* name;  // the archive's file name
    const char* make;  // the command, run in the tree, writing ../w/<name>
};
const Kind kKinds[] = {
    {"a.zip", "zip -q -r ../w/a.zip ."},
    {"a.7z", "7zz a -bd -bso0 ../w/a.7z ."},
    {"a.tar.gz", "tar czf ../w/a.tar.gz ."},
};

#define REQUIRE_ARCHIVERS()         \
    VARMO_REQUIRE_TOOL("zip");     \
    VARMO_REQUIRE_TOOL("7zz");     \
    VARMO_REQUIRE_TOOL("tar");     \
    VARMO_REQUIRE_TOOL("python3")

// w/ holds the archive of `kind` made from tree/ (x.txt, d/y.txt); new/
// (n.txt) and one.txt are beside it.
void make_fixture(const fs::path& dir, const Kind& kind) {
    write_file(dir / "tree" / "x.txt", "x");
    write_file(dir / "tree" / "d" / "y.txt", "y");
    write_file(dir / "new" / "n.txt", "n");
    write_file(dir / "one.txt", "1");
    fs::create_directories(dir / "w");
    run_tool_ok(kind.make, dir / "tree");
}

// The entry names as other programs read them, folders without their '/'.
std::set<std::string> names_in(const fs::path& dir, const std::string& archive) {
    std::set<std::string> names;
    for (std::string n : stored_names(dir, archive)) {
        if (n.ends_with('/')) n.pop_back();
        names.insert(std::move(n));
    }
    return names;
}

bool wait_for_flag(const fs::path& flag) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(flag) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    return fs::exists(flag);
}

ProgramOptions held_at(const std::string& step, const fs::path& flag, const fs::path& cwd) {
    return {{{"VARMO_TEST_HOLD", step + "=" + flag.string()}}, cwd};
}

// Runs `first` held at `step`; once it is there, runs `second`, which
// stops when it finds the archive held ("busy"); then lets the first end
// before the second goes on. Both results are returned.
std::pair<ProgramResult, ProgramResult> one_after_the_other(const std::vector<std::string>& first,
                                                            const std::string& step,
                                                            const std::vector<std::string>& second,
                                                            const fs::path& dir, const fs::path& cwd) {
    const fs::path flag = dir / "flag";
    const fs::path busy = dir / "busy";
    ProgramResult later;
    std::thread waiting;
    ProgramResult earlier = run_varmo_with(first, held_at(step, flag, cwd), [&](int) {
        EXPECT_TRUE(wait_for_flag(flag));
        waiting = std::thread([&] { later = run_varmo(second, held_at("busy", busy, cwd)); });
        // The second has found the archive held: the first may end now.
        EXPECT_TRUE(wait_for_flag(busy));
        fs::remove(flag);
    });
    fs::remove(busy);
    waiting.join();
    return {earlier, later};
}

// An edit held before its swap and a creation that overwrites the archive,
// then the other way round: the later one waits for the earlier one and
// works on its result, in every replaced format.
TEST(ProgramArchiveLock, AnEditAndAnOverwritingCreationTakeTurns) {
    REQUIRE_ARCHIVERS();
    for (const Kind& k : kKinds) {
        SCOPED_TRACE(k.name);
        TempDir dir;
        make_fixture(dir.path(), k);
        const fs::path w = dir / "w";
        const std::vector<std::string> edit{"edit", k.name, "--add", "../one.txt"};
        const std::vector<std::string> create{"a", "--overwrite", k.name, "../new"};

        auto [edited, created] = one_after_the_other(edit, "swap", create, dir.path(), w);
        EXPECT_EQ(edited.exit_code, 0) << edited.err;
        EXPECT_EQ(created.exit_code, 0) << created.err;
        EXPECT_EQ(names_in(w, k.name), (std::set<std::string>{"new", "new/n.txt"}));

        std::tie(created, edited) = one_after_the_other(create, "locked", edit, dir.path(), w);
        EXPECT_EQ(created.exit_code, 0) << created.err;
        EXPECT_EQ(edited.exit_code, 0) << edited.err;
        EXPECT_EQ(names_in(w, k.name), (std::set<std::string>{"new", "new/n.txt", "one.txt"}));
        EXPECT_EQ(files_in(w), std::vector<std::string>{k.name});
    }
}

// A conversion that overwrites holds its destination from before it reads
// the source: an edit waits for it, and it waits for an edit.
TEST(ProgramArchiveLock, AnEditAndAnOverwritingConversionTakeTurns) {
    REQUIRE_ARCHIVERS();
    for (const Kind& k : {kKinds[0], kKinds[2]}) {
        SCOPED_TRACE(k.name);
        TempDir dir;
        make_fixture(dir.path(), k);
        const fs::path w = dir / "w";
        write_file(dir / "src" / "z.txt", "z");
        run_tool_ok("7zz a -bd -bso0 ../src.7z z.txt", dir / "src");
        const std::vector<std::string> edit{"edit", k.name, "--add", "../one.txt"};
        const std::vector<std::string> convert{"convert", "--overwrite", "../src.7z", k.name};

        auto [converted, edited] = one_after_the_other(convert, "locked", edit, dir.path(), w);
        EXPECT_EQ(converted.exit_code, 0) << converted.err;
        EXPECT_EQ(edited.exit_code, 0) << edited.err;
        EXPECT_EQ(names_in(w, k.name), (std::set<std::string>{"z.txt", "one.txt"}));

        run_tool_ok(std::string("rm ") + k.name + " && cd ../tree && " + k.make, w);
        std::tie(edited, converted) = one_after_the_other(edit, "swap", convert, dir.path(), w);
        EXPECT_EQ(edited.exit_code, 0) << edited.err;
        EXPECT_EQ(converted.exit_code, 0) << converted.err;
        EXPECT_EQ(names_in(w, k.name), (std::set<std::string>{"z.txt"}));
        EXPECT_EQ(files_in(w), std::vector<std::string>{k.name});
    }
}

// A creation and a conversion that find the archive held longer than they
// wait are refused (exit 1, in either language) and nothing of theirs
// lands: the edit's change is the archive's.
TEST(ProgramArchiveLock, AnOverwriteRefusedWhileAnEditRunsChangesNothing) {
    REQUIRE_ARCHIVERS();
    TempDir dir;
    make_fixture(dir.path(), kKinds[0]);
    const fs::path w = dir / "w";
    write_file(dir / "src" / "z.txt", "z");
    run_tool_ok("7zz a -bd -bso0 ../src.7z z.txt", dir / "src");
    const fs::path flag = dir / "flag";
    ProgramResult created, converted;
    const auto edited = run_varmo_with({"edit", "a.zip", "--add", "../one.txt"}, held_at("swap", flag, w), [&](int) {
        EXPECT_TRUE(wait_for_flag(flag));
        std::thread other([&] { created = run_varmo({"a", "--overwrite", "a.zip", "../new"}, {{}, w}); });
        converted = run_varmo({"convert", "--overwrite", "../src.7z", "a.zip"}, {{{"VARMO_LANG", "ko"}}, w});
        other.join();
        fs::remove(flag);
    });
    EXPECT_EQ(edited.exit_code, 0) << edited.err;
    EXPECT_EQ(created.exit_code, 1) << created.err;
    EXPECT_NE(created.err.find(kBusy), std::string::npos) << created.err;
    EXPECT_EQ(converted.exit_code, 1) << converted.err;
    EXPECT_NE(converted.err.find(kBusyKo), std::string::npos) << converted.err;
    EXPECT_EQ(names_in(w, "a.zip"), (std::set<std::string>{"x.txt", "d", "d/y.txt", "one.txt"}));
    EXPECT_EQ(files_in(w), std::vector<std::string>{"a.zip"});
}

// Two creations of one split set that overwrite it: the later waits, and
// the set left is whole, all of one creation.
TEST(ProgramArchiveLock, TwoOverwritesOfASplitSetTakeTurns) {
    REQUIRE_ARCHIVERS();
    TempDir dir;
    write_file(dir / "one" / "big.txt", random_text(200000, 1));
    write_file(dir / "two" / "big.txt", random_text(100000, 2));
    const std::vector<std::string> first{"a", "-l", "store", "--split", "70000", "--overwrite", "set.zip", "one"};
    const std::vector<std::string> second{"a", "-l", "store", "--split", "70000", "--overwrite", "set.zip", "two"};
    auto made = run_varmo(first, {{}, dir.path()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    auto [a, b] = one_after_the_other(first, "locked", second, dir.path(), dir.path());
    EXPECT_EQ(a.exit_code, 0) << a.err;
    EXPECT_EQ(b.exit_code, 0) << b.err;
    const auto x = run_varmo({"x", "set.zip.001", "-o", "out"}, {{}, dir.path()});
    EXPECT_EQ(x.exit_code, 0) << x.err;
    EXPECT_EQ(read_file(dir / "out" / "two" / "big.txt"), random_text(100000, 2));
    EXPECT_FALSE(fs::exists(dir / "out" / "one"));
    // The third volume of the first set went with it.
    EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"one", "out", "set.zip.001", "set.zip.002", "two"}));
}

// What a killed 7z edit leaves in w (its work folder, holding the archive's
// files, and its backup, each with its proof); the work folder's name.
std::string kill_a_7z_edit(const fs::path& dir, const fs::path& w) {
    const fs::path flag = dir / "kflag";
    run_varmo_with({"edit", "a.7z", "--add", "../one.txt"}, held_at("swap", flag, w), [&](int pid) {
        EXPECT_TRUE(wait_for_flag(flag));
        kill(pid, SIGKILL);
    });
    fs::remove(flag);
    // The user's own ".varmo-repack-user01" of make_busy_folder is not it,
    // wherever the folder's order puts it.
    for (const std::string& name : files_in(w))
        if (name.starts_with(".varmo-repack-") && name != ".varmo-repack-user01") return name;
    ADD_FAILURE() << "no work folder left";
    return {};
}

// The archives of every replaced kind in w, what a killed 7z edit left
// there, and the user's own files named like temporaries.
void make_busy_folder(const fs::path& dir) {
    write_file(dir / "tree" / "x.txt", "x");
    write_file(dir / "tree" / "d" / "y.txt", "y");
    write_file(dir / "one.txt", "1");
    fs::create_directories(dir / "w");
    for (const Kind& k : kKinds) run_tool_ok(k.make, dir / "tree");
    write_file(dir / "w" / "mine.varmo-edit", "user's");
    write_file(dir / "w" / "notes.varmo-own", "user's");
    write_file(dir / "w" / ".varmo-repack-user01" / "keep.txt", "user's");
}

// The names below `top` that are the program's own: everything named like
// a temporary but the user's files of make_busy_folder.
std::vector<std::string> own_names(const std::set<std::string>& names, const std::string& top) {
    const std::set<std::string> users{top + "/mine.varmo-edit", top + "/notes.varmo-own",
                                      top + "/.varmo-repack-user01", top + "/.varmo-repack-user01/keep.txt"};
    std::vector<std::string> own;
    for (const std::string& n : names)
        if (n.find(".varmo-") != std::string::npos && users.count(n) == 0) own.push_back(n);
    return own;
}

// `edit --add` of a link to the archive's own folder: neither the edit's
// own temporaries nor a killed edit's (its work folder of the archive's
// files, its backup, their proofs) are archived, in every format; the
// user's files named like them are.
TEST(ProgramOwnFiles, AnEditThroughALinkToItsFolderArchivesNoTemporary) {
    REQUIRE_ARCHIVERS();
    TempDir dir;
    make_busy_folder(dir.path());
    const fs::path w = dir / "w";
    const std::string area = kill_a_7z_edit(dir.path(), w);
    ASSERT_TRUE(fs::exists(w / "a.7z.varmo-bak"));
    fs::create_directory_symlink(w, dir / "via");
    for (const Kind& k : kKinds) {
        SCOPED_TRACE(k.name);
        const auto r = run_varmo({"edit", k.name, "--add", "../via"}, {{}, w});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        const auto names = names_in(w, k.name);
        EXPECT_EQ(own_names(names, "via"), std::vector<std::string>{});
        for (const char* n : {"via/a.7z", "via/mine.varmo-edit", "via/notes.varmo-own",
                              "via/.varmo-repack-user01/keep.txt"})
            EXPECT_EQ(names.count(n), 1U) << n;
        // Kept for the next run there: it lay below what the edit was given.
        EXPECT_TRUE(fs::exists(w / area));
    }
}

// A creation from a folder where an edit is running (held before its swap:
// its new copy or work folder and its backup are there, with proofs)
// archives none of them, in every format it writes.
TEST(ProgramOwnFiles, ACreationFromAFolderWhereEditsRunArchivesNoTemporary) {
    REQUIRE_ARCHIVERS();
    TempDir dir;
    make_busy_folder(dir.path());
    const fs::path w = dir / "w";
    for (const char* edited : {"a.zip", "a.7z"}) {
        SCOPED_TRACE(edited);
        const fs::path flag = dir / "flag";
        const auto edit = run_varmo_with({"edit", edited, "--add", "../one.txt"}, held_at("swap", flag, w), [&](int) {
            ASSERT_TRUE(wait_for_flag(flag));
            ASSERT_TRUE(fs::exists(w / (std::string(edited) + ".varmo-bak")));
            for (const char* out : {"out.zip", "out.7z", "out.tar.gz"}) {
                SCOPED_TRACE(out);
                const auto r = run_varmo({"a", out, "w"}, {{}, dir.path()});
                EXPECT_EQ(r.exit_code, 0) << r.err;
                const auto names = names_in(dir.path(), out);
                EXPECT_EQ(own_names(names, "w"), std::vector<std::string>{});
                EXPECT_EQ(names.count("w/mine.varmo-edit"), 1U);
                EXPECT_EQ(names.count("w/.varmo-repack-user01/keep.txt"), 1U);
                fs::remove(dir / out);
            }
            fs::remove(flag);
        });
        EXPECT_EQ(edit.exit_code, 0) << edit.err;
    }
}

// A folder the user names inside a killed edit's work folder (rescuing its
// files) is added, folder and files, in every format, and archived by `a`;
// the work folder named whole is archived without its proof. Only what
// the run itself is writing is refused as an input, and said (exit 2).
TEST(ProgramNamedInputs, AFolderInsideAKilledEditsWorkFolderIsAdded) {
    REQUIRE_ARCHIVERS();
    TempDir dir;
    make_busy_folder(dir.path());
    const fs::path w = dir / "w";
    const std::string area = kill_a_7z_edit(dir.path(), w);
    ASSERT_TRUE(fs::exists(w / area / "root" / "d" / "y.txt"));
    const std::string named = area + "/root/d";
    for (const Kind& k : kKinds) {
        SCOPED_TRACE(k.name);
        const auto r = run_varmo({"edit", k.name, "--add", named, "--into", "rescued", "--json"}, {{}, w});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        const auto names = names_in(w, k.name);
        EXPECT_EQ(names.count("rescued/d"), 1U);
        EXPECT_EQ(names.count("rescued/d/y.txt"), 1U);
    }
    for (const char* out : {"rescue.zip", "rescue.7z", "rescue.tar.gz"}) {
        SCOPED_TRACE(out);
        auto r = run_varmo({"a", std::string("../") + out, named}, {{}, w});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(names_in(dir.path(), out), (std::set<std::string>{"d", "d/y.txt"}));
        r = run_varmo({"a", "--overwrite", std::string("../") + out, area}, {{}, w});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        const auto names = names_in(dir.path(), out);
        EXPECT_EQ(names.count(area + "/root/d/y.txt"), 1U);
        EXPECT_EQ(names.count(area + "/.varmo-own"), 0U);
    }

    // The ZIP edit's own new copy, named before it exists.
    const auto r = run_varmo({"edit", "a.zip", "--add", "a.zip.varmo-edit", "../one.txt", "--json"}, {{}, w});
    EXPECT_EQ(r.exit_code, 2) << r.err;
    const auto report = nlohmann::json::parse(r.out);
    ASSERT_EQ(report["skipped"].size(), 1U) << r.out;
    EXPECT_EQ(report["skipped"][0]["path"], "a.zip.varmo-edit");
    EXPECT_EQ(report["skipped"][0]["code"], "temporary");
    const auto names = names_in(w, "a.zip");
    EXPECT_EQ(names.count("one.txt"), 1U);
    EXPECT_EQ(names.count("a.zip.varmo-edit"), 0U);
    EXPECT_FALSE(fs::exists(w / "a.zip.varmo-edit"));
}

}  // namespace
}  // namespace varmo::cli::testing
