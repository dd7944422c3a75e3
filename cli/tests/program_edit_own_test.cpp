// End-to-end tests of what marks a temporary as the program's own: what a
// killed edit left, then copied away and back or replaced by a file of the
// user under its name, is the user's and stays; archives with names near
// the longest a file system allows are edited in every format, their
// backups kept; and a conversion killed while it writes leaves part files
// that are private to the user and removed by the next run there. The
// moments come from the test hold (VARMO_TEST_HOLD="<step>=<flag file>").
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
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

bool wait_for_flag(const fs::path& flag) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(flag) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    return fs::exists(flag);
}

ProgramOptions held_at(const std::string& step, const fs::path& flag, const fs::path& cwd) {
    return {{{"VARMO_TEST_HOLD", step + "=" + flag.string()}}, cwd};
}

// Runs an edit held at `step` and killed there, as a crash would end it.
void killed_at(const std::vector<std::string>& args, const std::string& step, const fs::path& flag,
               const fs::path& cwd) {
    run_varmo_with(args, held_at(step, flag, cwd), [&](int pid) {
        EXPECT_TRUE(wait_for_flag(flag));
        kill(pid, SIGKILL);
    });
    fs::remove(flag);
}

std::vector<std::string> with_prefix(const fs::path& dir, std::string_view prefix) {
    auto names = files_in(dir);
    std::erase_if(names, [&](const std::string& n) { return !n.starts_with(prefix); });
    return names;
}

unsigned permissions_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// A killed edit leaves its temporaries with their proofs. A user who copies
// its work folder away, removes it and copies it back (the folder and its
// proof may get the freed inode numbers again), or removes the ZIP output
// and backup and later keeps files of those names, has files of their own:
// the next edit there keeps them, and clears only the proofs left alone.
TEST(ProgramEditOwn, ThingsPutBackUnderATemporarysNameAreTheUsers) {
    VARMO_REQUIRE_TOOL("zip");
    VARMO_REQUIRE_TOOL("7zz");
    VARMO_REQUIRE_TOOL("tar");
    TempDir dir;
    write_file(dir / "tree" / "x.txt", "x");
    write_file(dir / "new.txt", "new");
    fs::create_directories(dir / "w");
    fs::create_directories(dir / "away");
    run_tool_ok("zip -q -r ../w/a.zip .", dir / "tree");
    run_tool_ok("7zz a -bd -bso0 ../w/a.7z .", dir / "tree");
    run_tool_ok("tar cf ../w/a.tar .", dir / "tree");
    const fs::path w = dir / "w";
    const fs::path flag = dir / "flag";

    // The ZIP edit's output and backup: removed, then the user's files.
    killed_at({"edit", "a.zip", "--add", "../new.txt"}, "swap", flag, w);
    ASSERT_TRUE(fs::exists(w / "a.zip.varmo-edit.varmo-own"));
    ASSERT_TRUE(fs::exists(w / "a.zip.varmo-bak.varmo-own"));
    run_tool_ok("rm a.zip.varmo-edit a.zip.varmo-bak", w);
    write_file(w / "a.zip.varmo-edit", "the user's own");
    write_file(w / "a.zip.varmo-bak", "the user's backup");

    // The 7z and TAR work folders: copied away and back, a file put in.
    std::vector<std::string> folders;
    for (const char* archive : {"a.7z", "a.tar"}) {
        SCOPED_TRACE(archive);
        const auto before = with_prefix(w, ".varmo-repack-");
        killed_at({"edit", archive, "--add", "../new.txt"}, "swap", flag, w);
        auto after = with_prefix(w, ".varmo-repack-");
        ASSERT_EQ(after.size(), before.size() + 1);
        for (const std::string& b : before) std::erase(after, b);
        const std::string area = after.front();
        run_tool_ok("cp -a '" + area + "' ../away/ && rm -rf '" + area + "' && cp -a '../away/" + area + "' .", w);
        write_file(w / area / "rescued.txt", "the user's");
        folders.push_back(area);
        run_tool_ok(std::string("rm ") + archive + ".varmo-bak", w);
    }

    for (const char* archive : {"a.zip", "a.7z", "a.tar"}) {
        SCOPED_TRACE(archive);
        auto r = run_varmo({"edit", archive, "--add", "../new.txt"}, {{}, w});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(read_file(w / "a.zip.varmo-edit"), "the user's own");
        EXPECT_EQ(read_file(w / "a.zip.varmo-bak"), "the user's backup");
        for (const std::string& area : folders) EXPECT_EQ(read_file(w / area / "rescued.txt"), "the user's");
    }
    std::vector<std::string> expected{"a.7z", "a.tar", "a.zip", "a.zip.varmo-bak", "a.zip.varmo-edit"};
    expected.insert(expected.end(), folders.begin(), folders.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files_in(w), expected);
}

// Archive names of 234 to 255 bytes (and 78 Hangul syllables with the
// extension): every format is edited, and while the new archive is swapped
// in the old one is kept under a second name (its backup), whose name and
// proof fit beside it.
TEST(ProgramEditOwn, ArchivesWithTheLongestNamesAreEditedWithTheirBackups) {
    VARMO_REQUIRE_TOOL("zip");
    VARMO_REQUIRE_TOOL("7zz");
    VARMO_REQUIRE_TOOL("tar");
    TempDir dir;
    write_file(dir / "tree" / "x.txt", "x");
    write_file(dir / "new.txt", "new");
    struct Kind {
        const char* ext;
        const char* make;  // run in the tree, writing ../made<ext>
    };
    const Kind kinds[] = {{".zip", "zip -q -r ../made.zip ."},
                          {".7z", "7zz a -bd -bso0 ../made.7z ."},
                          {".tar", "tar cf ../made.tar ."},
                          {".tar.gz", "tar czf ../made.tar.gz ."}};
    std::string hangul;
    for (int i = 0; i < 78; ++i) hangul += "\xea\xb0\x80";
    // Lengths about where a suffix stops fitting, for ZIP; the bounds for the rest.
    const std::vector<std::size_t> zip_lengths = {234, 235, 240, 250, 255};
    const std::vector<std::size_t> other_lengths = {235, 255};
    const fs::path w = dir / "w";
    const fs::path flag = dir / "flag";
    for (const Kind& k : kinds) {
        std::vector<std::string> names;
        for (std::size_t n : std::string_view(k.ext) == ".zip" ? zip_lengths : other_lengths)
            names.push_back(std::string(n - std::strlen(k.ext), 'n') + k.ext);
        names.push_back(hangul + k.ext);
        for (const std::string& name : names) {
            SCOPED_TRACE(std::string(k.ext) + " " + std::to_string(name.size()));
            fs::create_directories(w);
            run_tool_ok(k.make, dir / "tree");
            fs::rename(dir / (std::string("made") + k.ext), w / name);
            bool backed_up = false;
            auto r = run_varmo_with({"edit", name, "--add", "../new.txt"}, held_at("swap", flag, w), [&](int) {
                ASSERT_TRUE(wait_for_flag(flag));
                // The backup is a second name of the old archive.
                backed_up = fs::hard_link_count(w / name) == 2;
                for (const std::string& n : files_in(w)) EXPECT_LE(n.size(), 255u);
                fs::remove(flag);
            });
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_TRUE(backed_up);
            EXPECT_EQ(files_in(w), std::vector<std::string>{name});
            const auto stored = stored_names(w, name);
            EXPECT_TRUE(stored.count("new.txt") == 1 && stored.count("x.txt") == 1);
            fs::remove_all(w);
        }
    }
}

// A conversion of an encrypted source killed while it writes: its part
// file was private to the user from its making (mode 0600) and carries its
// proof; the next conversion there removes it with the conversion folder.
// A kept archive has the mode of a new file, under a long name too.
TEST(ProgramEditOwn, AKilledConversionsPartFilesArePrivateAndRemovedByTheNextRun) {
    VARMO_REQUIRE_TOOL("7zz");
    VARMO_REQUIRE_TOOL("zip");
    TempDir dir;
    write_file(dir / "tree" / "secret.txt", "in clear");
    run_tool_ok("7zz a -bd -bso0 -pSecret -mhe=on ../enc.7z .", dir / "tree");
    run_tool_ok("zip -q -r ../plain.zip .", dir / "tree");
    const fs::path w = dir / "w";
    const fs::path flag = dir / "flag";
    for (const char* dest : {"out.tar.gz", "out.zip"}) {
        SCOPED_TRACE(dest);
        run_varmo_with({"convert", "enc.7z", std::string("w/") + dest, "-p", "Secret"},
                       held_at("create-volume", flag, dir.path()), [&](int pid) {
                           ASSERT_TRUE(wait_for_flag(flag));
                           const auto parts = with_prefix(w, std::string(dest) + ".");
                           ASSERT_EQ(parts.size(), 2u);  // the part file and its proof
                           EXPECT_TRUE(parts[0].ends_with(".varmo-tmp")) << parts[0];
                           EXPECT_EQ(parts[1], parts[0] + ".varmo-own");
                           EXPECT_EQ(permissions_of(w / parts[0]), 0600u);
                           kill(pid, SIGKILL);
                       });
        fs::remove(flag);
        ASSERT_EQ(with_prefix(w, ".varmo-convert-").size(), 1u);
        const mode_t mask = ::umask(022);
        ::umask(mask);
        const std::string long_name = std::string(248, 'l') + ".tar.gz";
        auto r = run_varmo({"convert", "plain.zip", "w/" + long_name}, {{}, dir.path()});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(files_in(w), std::vector<std::string>{long_name});
        EXPECT_EQ(permissions_of(w / long_name), 0666u & ~mask);
        fs::remove_all(w);
    }
}

// The temporaries that killed edits, a killed conversion of an encrypted
// archive (its part file holds the source in clear) and a killed creation
// left in a folder are never archived with it, however the folder is
// spelt: ".", "./", "./k1/..", "W/.", an absolute path; the user's files
// beside them are, whether by `a` or by an edit's Add.
TEST(ProgramEditOwn, KilledRunsTemporariesAreLeftOutWhateverTheSpellingOfTheirFolder) {
    VARMO_REQUIRE_TOOL("7zz");
    TempDir dir;
    const fs::path w = dir / "W";
    write_file(w / "u.txt", "user");
    write_file(dir / "new.txt", "new");
    write_file(dir / "tree" / "secret.txt", "in clear");
    run_tool_ok("7zz a -bd -bso0 -pSecret -mhe=on ../enc.7z .", dir / "tree");
    ASSERT_EQ(run_varmo({"a", "W/k1/e.zip", "new.txt"}, {{}, dir.path()}).exit_code, 0);
    ASSERT_EQ(run_varmo({"a", "W/k2/s.7z", "new.txt"}, {{}, dir.path()}).exit_code, 0);
    fs::create_directories(w / "k3");
    // Each run sweeps only its own folder: the conversion into W goes last.
    const fs::path flag = dir / "flag";
    killed_at({"edit", "W/k1/e.zip", "--add", "new.txt"}, "swap", flag, dir.path());
    killed_at({"edit", "W/k2/s.7z", "--add", "new.txt"}, "swap", flag, dir.path());
    killed_at({"a", "W/k3/o.zip", "new.txt"}, "create-volume", flag, dir.path());
    killed_at({"convert", "enc.7z", "W/out.zip", "-p", "Secret"}, "create-volume", flag, dir.path());
    ASSERT_EQ(with_prefix(w / "k1", "e.zip.varmo-").size(), 4u);  // the copy, the backup, their proofs
    ASSERT_EQ(with_prefix(w / "k2", ".varmo-repack-").size(), 1u);
    ASSERT_EQ(with_prefix(w / "k3", "o.zip.").size(), 2u);
    ASSERT_EQ(with_prefix(w, "out.zip.").size(), 2u);
    ASSERT_EQ(with_prefix(w, ".varmo-convert-").size(), 1u);

    struct Spelling {
        fs::path cwd;
        std::string input;
    };
    const Spelling spellings[] = {{w, "."}, {w, "./"}, {w, "./k1/.."}, {dir.path(), "W/."}, {dir.path(), w.string()}};
    const auto expect_users_files_only = [&](const std::string& archive) {
        const auto names = stored_names(dir.path(), archive);
        for (const std::string& n : names) EXPECT_EQ(n.find(".varmo"), std::string::npos) << n;
        for (const char* n : {"W/u.txt", "W/k1/e.zip", "W/k2/s.7z"}) EXPECT_EQ(names.count(n), 1u) << n;
    };
    for (const Spelling& s : spellings) {
        SCOPED_TRACE(s.input);
        const std::string up = s.cwd == w ? "../" : "";
        fs::remove(dir / "o.zip");
        auto r = run_varmo({"a", up + "o.zip", s.input}, {{}, s.cwd});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        expect_users_files_only("o.zip");

        if (s.input != "." && s.input != "./k1/..") continue;
        fs::remove(dir / "e.zip");
        ASSERT_EQ(run_varmo({"a", "e.zip", "new.txt"}, {{}, dir.path()}).exit_code, 0);
        r = run_varmo({"edit", up + "e.zip", "--add", s.input}, {{}, s.cwd});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        expect_users_files_only("e.zip");
    }
    // Nothing above swept them: they are still there, only never archived.
    EXPECT_EQ(with_prefix(w, "out.zip.").size(), 2u);
}

// A creation killed while it writes leaves its part file with its proof;
// the next `a` in that folder, another archive or the same one again,
// removes it. A user's file that only has such a name stays.
TEST(ProgramEditOwn, ACreationRemovesWhatAKilledCreationLeftThereAndOnlyThat) {
    TempDir dir;
    write_file(dir / "in" / "x.txt", "x");
    const std::string decoy = "o.zip.4242-0.varmo-tmp";
    write_file(dir / "out" / decoy, "mine");
    write_file(dir / "out" / (decoy + ".varmo-own"), "not a proof");
    const fs::path flag = dir / "flag";
    struct Again {
        std::vector<std::string> killed;
        std::vector<std::string> next;
        std::vector<std::string> after;  // in out/ beside the decoys
    };
    const Again cases[] = {
        {{"a", "out/o.zip", "in"}, {"a", "out/o.zip", "in"}, {"o.zip"}},
        {{"a", "--overwrite", "out/o.zip", "in"}, {"a", "--overwrite", "out/o.zip", "in"}, {"o.zip"}},
        {{"a", "-p", "Secret", "out/s.7z", "in"}, {"a", "out/other.tar", "in"}, {"o.zip", "other.tar"}},
    };
    for (const Again& c : cases) {
        SCOPED_TRACE(c.killed.back());
        const std::size_t before = files_in(dir / "out").size();
        killed_at(c.killed, "create-volume", flag, dir.path());
        ASSERT_EQ(files_in(dir / "out").size(), before + 2) << "a part file and its proof";
        auto r = run_varmo(c.next, {{}, dir.path()});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        std::vector<std::string> want = c.after;
        want.push_back(decoy);
        want.push_back(decoy + ".varmo-own");
        std::sort(want.begin(), want.end());
        EXPECT_EQ(files_in(dir / "out"), want);
    }
}

}  // namespace
}  // namespace varmo::cli::testing
