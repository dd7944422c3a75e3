// End-to-end tests of `edit` on what it is asked to add, delete and move, in
// both strategies (the ZIP rewrite, the 7z and TAR repack) on archives made
// by 7zz and GNU tar: no added input is lost or put where no extractor can
// write it, a deletion or addition that cannot be done as asked is refused
// with the archive byte-identical, and a name changed on the way is said.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "program_runner.h"
#include "varmo/testing/support.h"

namespace varmo::cli::testing {
namespace {

namespace fs = std::filesystem;
using varmo::testing::files_in;
using varmo::testing::read_file;
using varmo::testing::run_command;
using varmo::testing::shell_quote;
using varmo::testing::TempDir;
using varmo::testing::write_file;

// One archive of each strategy and the other program that makes it and
// reads it back.
struct Format {
    std::string archive;
    std::string make;     // run in the source folder: {} the archive (one folder up)
    std::string extract;  // run in the test folder: {a} the archive, {o} the output folder
};

const Format kFormats[] = {
    {"z.zip", "7zz a -bd -tzip ../{} . >/dev/null", "7zz x -bd -y -o{o} {a} >/dev/null"},
    {"s.7z", "7zz a -bd ../{} . >/dev/null", "7zz x -bd -y -o{o} {a} >/dev/null"},
    {"t.tar.gz", "tar czf ../{} .", "mkdir -p {o} && tar xzf {a} -C {o}"},
};

bool have_tools() {
    for (const char* tool : {"7zz", "tar"})
        if (!varmo::testing::have_tool(tool)) return false;
    return true;
}

void make_archive(const Format& format, const fs::path& src) {
    ASSERT_EQ(run_command(fmt::format(fmt::runtime(format.make), format.archive), src).exit_code, 0);
}

// The archive's files as the other program extracts them: path -> content.
std::map<std::string, std::string> contents(const fs::path& dir, const Format& format) {
    const fs::path out = dir / "out";
    fs::remove_all(out);
    const auto r = run_command(
        fmt::format(fmt::runtime(format.extract), fmt::arg("a", shell_quote(format.archive)), fmt::arg("o", "out")),
        dir);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(out))
        if (e.is_regular_file()) files[e.path().lexically_relative(out).generic_string()] = read_file(e.path());
    fs::remove_all(out);
    return files;
}

// Every file in `dir` with its bytes.
std::map<std::string, std::string> files_with_bytes(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& f : files_in(dir))
        if (fs::is_regular_file(dir / f)) files[f] = read_file(dir / f);
    return files;
}

struct Refused {
    std::vector<std::string> args;  // after "edit ARCHIVE"
    int exit_code;
    std::string err;  // a part of standard error
};

// Runs each refused edit of `archive`; every file in `dir` stays
// byte-identical and no work area or output of the edit is left.
void expect_refused(const fs::path& dir, const std::string& archive, const std::vector<Refused>& cases) {
    const auto before = files_with_bytes(dir);
    for (const Refused& c : cases) {
        std::vector<std::string> args = {"edit", archive};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
        const auto r = run_varmo(args, {{}, dir});
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    EXPECT_EQ(files_with_bytes(dir), before);
    for (const auto& f : files_in(dir)) EXPECT_EQ(f.find(".varmo-"), std::string::npos) << f;
}

// Two added inputs of one name are both kept: the later one is numbered as
// `a` numbers it, never onto a name the archive already has, and reported
// under "renamed" (exit 2).
TEST(ProgramEditInputs, AddedInputsOfOneNameAreAllKeptAndTheNumberedOnesReported) {
    if (!have_tools()) GTEST_SKIP() << "needs 7zz and tar";
    for (const Format& format : kFormats) {
        SCOPED_TRACE(format.archive);
        TempDir dir;
        write_file(dir / "src" / "a (2).txt", "there before");
        write_file(dir / "src" / "keep.txt", "keep");
        make_archive(format, dir / "src");
        for (const char* s : {"s1", "s2", "s3"}) {
            write_file(dir / s / "a.txt", std::string("a of ") + s);
            write_file(dir / s / "d" / "x.txt", std::string("x of ") + s);
        }
        const auto r = run_varmo({"edit", format.archive, "--add", "s1/a.txt", "s2/a.txt", "s3/a.txt", "s1/d", "s2/d"},
                                 {{}, dir.path()});
        EXPECT_EQ(r.exit_code, 2) << r.err;
        EXPECT_EQ(r.err, fmt::format("Updated {}\n"
                                     "  renamed s2/a.txt: archived as \"a (3).txt\": an earlier entry has the name \"a.txt\"\n"
                                     "  renamed s3/a.txt: archived as \"a (4).txt\": an earlier entry has the name \"a.txt\"\n"
                                     "  renamed s2/d: archived as \"d (2)\": an earlier entry has the name \"d\"\n",
                                     format.archive));
        EXPECT_EQ(contents(dir.path(), format), (std::map<std::string, std::string>{
                                                    {"a (2).txt", "there before"},
                                                    {"a (3).txt", "a of s2"},
                                                    {"a (4).txt", "a of s3"},
                                                    {"a.txt", "a of s1"},
                                                    {"d (2)/x.txt", "x of s2"},
                                                    {"d/x.txt", "x of s1"},
                                                    {"keep.txt", "keep"},
                                                }));

        // Into a folder, the names there are the ones passed over; JSON says
        // the same under "skipped" with the code "renamed".
        const auto j = run_varmo({"edit", format.archive, "--add", "s1/a.txt", "s2/a.txt", "--into", "d", "--json"},
                                 {{}, dir.path()});
        EXPECT_EQ(j.exit_code, 2) << j.err;
        const auto doc = nlohmann::json::parse(j.out);
        EXPECT_EQ(doc["ok"], false);
        ASSERT_EQ(doc["skipped"].size(), 1u) << j.out;
        EXPECT_EQ(doc["skipped"][0]["code"], "renamed");
        EXPECT_EQ(doc["skipped"][0]["message"], "archived as \"a (2).txt\": an earlier entry has the name \"a.txt\"");
        const auto after = contents(dir.path(), format);
        EXPECT_EQ(after.at("d/a.txt"), "a of s1");
        EXPECT_EQ(after.at("d/a (2).txt"), "a of s2");
        EXPECT_EQ(after.at("d/x.txt"), "x of s1");
    }
}

// No entry may end up below a file: an extractor cannot write one.txt/two.txt
// beside the file one.txt.
TEST(ProgramEditInputs, AnEntryIsNeverPutBelowAFile) {
    if (!have_tools()) GTEST_SKIP() << "needs 7zz and tar";
    for (const Format& format : kFormats) {
        SCOPED_TRACE(format.archive);
        TempDir dir;
        write_file(dir / "src" / "one.txt", "one");
        write_file(dir / "src" / "two.txt", "two");
        write_file(dir / "src" / "dir" / "x.txt", "x");
        make_archive(format, dir / "src");
        write_file(dir / "add.txt", "added");
        expect_refused(dir.path(), format.archive,
                       {
                           {{"--rename", "two.txt", "one.txt/two.txt"}, 1,
                            "one.txt is a file; one.txt/two.txt cannot be put below it"},
                           {{"--rename", "dir", "one.txt/sub/dir"}, 1,
                            "one.txt is a file; one.txt/sub/dir cannot be put below it"},
                           {{"--add", "add.txt", "--into", "one.txt"}, 1,
                            "one.txt is a file; one.txt/add.txt cannot be put below it"},
                           {{"--add", "add.txt", "--into", "/one.txt/sub/"}, 1,
                            "one.txt is a file; one.txt/sub/add.txt cannot be put below it"},
                       });
        // A folder of that name is fine.
        const auto r = run_varmo({"edit", format.archive, "--add", "add.txt", "--into", "dir"}, {{}, dir.path()});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(contents(dir.path(), format).at("dir/add.txt"), "added");
    }
}

// A deletion must name entries: one that matches nothing is said, and
// nothing is deleted, exit 1. "/" and "." name no entry (never the root).
TEST(ProgramEditInputs, DeletingANameNoEntryHasIsRefused) {
    if (!have_tools()) GTEST_SKIP() << "needs 7zz and tar";
    for (const Format& format : kFormats) {
        SCOPED_TRACE(format.archive);
        TempDir dir;
        write_file(dir / "src" / "one.txt", "one");
        write_file(dir / "src" / "dir" / "x.txt", "x");
        make_archive(format, dir / "src");
        expect_refused(dir.path(), format.archive,
                       {
                           {{"--delete", "nothing.txt"}, 1, "entry not found: nothing.txt"},
                           {{"--delete", "one.txt", "nothing.txt", "dir/y", "nothing.txt"}, 1,
                            "entry not found: nothing.txt, dir/y\n"},
                           {{"--delete", "ONE.TXT"}, 1, "entry not found: ONE.TXT"},
                           {{"--delete", "/"}, 1, "/: not an entry name"},
                           {{"--delete", "."}, 1, ".: not an entry name"},
                           {{"--delete", "dir", "--delete", "./"}, 1, "./: not an entry name"},
                           {{"--rename", "/", "root"}, 1, "/: not an entry name"},
                       });
        const auto j = run_varmo({"edit", format.archive, "--delete", "gone", "--json"}, {{}, dir.path()});
        EXPECT_EQ(j.exit_code, 1);
        EXPECT_EQ(nlohmann::json::parse(j.out)["error"]["code"], "not-found") << j.out;

        // A folder and a path below it, in one deletion.
        const auto r = run_varmo({"edit", format.archive, "--delete", "dir", "dir/x.txt"}, {{}, dir.path()});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(contents(dir.path(), format), (std::map<std::string, std::string>{{"one.txt", "one"}}));
    }
}

// New files beside encrypted entries are never stored in the clear: without
// a password the edit asks for one (not a terminal here: exit 3); with it
// the new entries are encrypted.
TEST(ProgramEditInputs, AddingBesideEncryptedEntriesNeedsThePassword) {
    if (!have_tools() || !varmo::testing::have_tool("zip")) GTEST_SKIP() << "needs 7zz, tar and zip";
    TempDir dir;
    write_file(dir / "src" / "secret.txt", "secret");
    write_file(dir / "add.txt", "added");
    ASSERT_EQ(run_command("zip -q -P Right ../info.zip secret.txt && "
                          "7zz a -bd -tzip -pRight -mem=AES256 ../aes.zip secret.txt >/dev/null && "
                          "7zz a -bd -pRight ../data.7z secret.txt >/dev/null",
                          dir / "src")
                  .exit_code,
              0);
    for (const char* archive : {"info.zip", "aes.zip", "data.7z"})
        expect_refused(dir.path(), archive, {{{"--add", "add.txt"}, 3, "this archive is password protected"}});

    for (const char* archive : {"info.zip", "aes.zip"}) {
        SCOPED_TRACE(archive);
        // Moving and deleting copy the encrypted entries as they are.
        auto r = run_varmo({"edit", archive, "--rename", "secret.txt", "s.txt"}, {{}, dir.path()});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        r = run_varmo({"edit", archive, "--add", "add.txt", "-p", "Right"}, {{}, dir.path()});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        const auto listed = run_command(std::string("7zz l -slt -bd -pRight ") + archive, dir.path());
        EXPECT_EQ(listed.exit_code, 0) << listed.output;
        // Both entries are encrypted.
        std::size_t encrypted = 0;
        for (std::size_t at = 0; (at = listed.output.find("Encrypted = +", at)) != std::string::npos; ++at) ++encrypted;
        EXPECT_EQ(encrypted, 2u) << listed.output;
        EXPECT_EQ(run_command(std::string("7zz t -bd -pRight ") + archive, dir.path()).exit_code, 0);
    }
}

// A name whose bytes are not UTF-8 is stored with U+FFFD in their place; the
// report says so, with the name it got, in `a` and in `edit --add`.
TEST(ProgramEditInputs, NamesThatAreNotUtf8AreReportedWithTheNameTheyGot) {
    if (!have_tools()) GTEST_SKIP() << "needs 7zz and tar";
    const std::string bad = "bad\xFF.txt";
    const std::string shown = "bad\xEF\xBF\xBD.txt";
    for (const Format& format : kFormats) {
        SCOPED_TRACE(format.archive);
        TempDir dir;
        write_file(dir / bad, "top");
        write_file(dir / "in" / bad, "inner");
        write_file(dir / "in" / "ok.txt", "ok");
        const std::string expected_err =
            fmt::format("  renamed {0}: archived as \"{0}\": the name is not valid UTF-8\n"
                        "  renamed in/{0}: archived as \"in/{0}\": the name is not valid UTF-8\n",
                        shown);
        const std::map<std::string, std::string> expected = {{shown, "top"}, {"in/" + shown, "inner"}, {"in/ok.txt", "ok"}};

        auto r = run_varmo({"a", format.archive, bad, "in"}, {{}, dir.path()});
        EXPECT_EQ(r.exit_code, 2) << r.err;
        EXPECT_TRUE(r.err.ends_with(expected_err)) << r.err;
        EXPECT_EQ(contents(dir.path(), format), expected);

        write_file(dir / "base.txt", "base");
        fs::remove(dir / format.archive);
        ASSERT_EQ(run_varmo({"a", format.archive, "base.txt"}, {{}, dir.path()}).exit_code, 0);
        r = run_varmo({"edit", format.archive, "--add", bad, "in"}, {{}, dir.path()});
        EXPECT_EQ(r.exit_code, 2) << r.err;
        EXPECT_EQ(r.err, fmt::format("Updated {}\n{}", format.archive, expected_err));
        auto with_base = expected;
        with_base["base.txt"] = "base";
        EXPECT_EQ(contents(dir.path(), format), with_base);
    }
}

const Format kPlainTar{"t.tar", "tar cf ../{} .", "mkdir -p {o} && tar xf {a} -C {o}"};

// A folder named ".", "./", "F/." or "F/sub/.." is the folder it leads to:
// every format adds it under that folder's name, the names a ZIP edit and
// `a` give it.
TEST(ProgramEditInputs, AFolderSpeltWithDotsIsAddedUnderItsOwnName) {
    if (!have_tools()) GTEST_SKIP() << "needs 7zz and tar";
    struct Spelling {
        std::string cwd;     // below the test folder
        std::string source;  // as typed there
    };
    const Spelling spellings[] = {{"F", "."}, {"F", "./"}, {"", "F/."}, {"", "F/sub/.."}};
    std::vector<Format> formats(std::begin(kFormats), std::end(kFormats));
    formats.push_back(kPlainTar);
    for (const Format& format : formats) {
        for (const Spelling& s : spellings) {
            SCOPED_TRACE(format.archive + " --add " + s.source + " in " + s.cwd);
            TempDir dir;
            write_file(dir / "src" / "base.txt", "base");
            write_file(dir / "F" / "a.txt", "a");
            write_file(dir / "F" / "sub" / "b.txt", "b");
            make_archive(format, dir / "src");
            const std::string archive = s.cwd.empty() ? format.archive : "../" + format.archive;
            const auto r = run_varmo({"edit", archive, "--add", s.source}, {{}, dir / s.cwd});
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(contents(dir.path(), format),
                      (std::map<std::string, std::string>{{"F/a.txt", "a"}, {"F/sub/b.txt", "b"}, {"base.txt", "base"}}));
        }
    }
}

// What cannot be read below an added folder (a folder, a file) is named
// under "skipped" with the code "permission-denied" and the run exits 2,
// in `a` and in an edit of every format alike; everything else is archived.
TEST(ProgramEditInputs, WhatCannotBeReadIsNamedAsSkippedByCreationAndEveryEdit) {
    if (!have_tools()) GTEST_SKIP() << "needs 7zz and tar";
    // Root reads everything: as root the program runs as nobody, on files
    // made nobody's, so that mode 000 holds.
    const bool root = ::geteuid() == 0;
    if (root && !varmo::testing::have_tool("setpriv")) GTEST_SKIP() << "root without setpriv reads every folder";
    const std::string prefix = root ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
    const std::string program = prefix + shell_quote(program_arguments({})[0]);
    std::vector<Format> formats(std::begin(kFormats), std::end(kFormats));
    formats.push_back(kPlainTar);
    for (const Format& format : formats) {
        for (const bool edit : {false, true}) {
            SCOPED_TRACE(format.archive + (edit ? " edit" : " a"));
            TempDir dir;
            write_file(dir / "src" / "base.txt", "base");
            write_file(dir / "in" / "x.txt", "x");
            write_file(dir / "in" / "locked.txt", "locked");
            write_file(dir / "in" / "inner" / "y.txt", "y");
            std::map<std::string, std::string> expected{{"in/x.txt", "x"}};
            std::string command;
            if (edit) {
                make_archive(format, dir / "src");
                expected["base.txt"] = "base";
                command = fmt::format("{} edit {} --add in --json", program, format.archive);
            } else {
                command = fmt::format("{} a {} in --json", program, format.archive);
            }
            if (root) {
                ASSERT_EQ(run_command("chown -R 65534:65534 . && chmod 755 .", dir.path()).exit_code, 0);
            }
            ASSERT_EQ(run_command("chmod 000 in/inner in/locked.txt", dir.path()).exit_code, 0);
            const auto r = run_command(command + " 2>/dev/null", dir.path());
            run_command("chmod 755 in/inner && chmod 644 in/locked.txt", dir.path());
            ASSERT_EQ(r.exit_code, 2) << r.output;
            const auto doc = nlohmann::json::parse(r.output);
            const auto& skipped = edit ? doc["skipped"] : doc["report"]["skipped"];
            std::set<std::string> paths;
            for (const auto& issue : skipped) {
                EXPECT_EQ(issue["code"], "permission-denied") << r.output;
                paths.insert(issue["path"].get<std::string>());
            }
            EXPECT_EQ(paths, (std::set<std::string>{"in/inner", "in/locked.txt"})) << r.output;
            EXPECT_EQ(contents(dir.path(), format), expected);
        }
    }
}

}  // namespace
}  // namespace varmo::cli::testing
