// End-to-end tests of `a`: the option checks and the missing-input error,
// which come before anything is created.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "program_runner.h"
#include "varmo/testing/support.h"

namespace varmo::cli::testing {
namespace {

namespace fs = std::filesystem;
using varmo::testing::files_in;
using varmo::testing::TempDir;
using varmo::testing::write_file;

// Every file below `root` with its content; folders as "<path>/".
std::map<std::string, std::string> tree_contents(const fs::path& root) {
    // Keys are generic relative paths, so nested entries compare with '/' on every platform; a
    // folder's value is empty, which makes an empty folder and a folder with files differ only by
    // what lies below them.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(e.path(), root).generic_string();
        out[e.is_directory() ? rel + "/" : rel] = e.is_directory() ? "" : varmo::testing::read_file(e.path());
    }
    return out;
}

// Each case passes more than one bad value, and the expected text names only one of them. With "
// zip" and level 23, only the format is reported. With level -1 and split 0, only the level is
// reported. The last case shows that split 0 alone is rejected too.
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
    // Every case must fail with exit code 1 and print nothing on standard output. Standard error
    // must equal the expected line exactly, so a second reported value would break the match.
    for (const auto& c : cases) {
        auto r = run_varmo(c.args, {{}, dir.path()});
        EXPECT_EQ(r.exit_code, 1) << c.args[1];
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    // No case may create anything, not even a partial output, so only the input stays in the
    // folder.
    EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"in.txt"}));

    // With --json and VARMO_LANG=ko, the usage error goes to standard output as a JSON document
    // and standard error stays empty. The message text is translated, but the machine code "usage"
    // is not.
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
    // Two inputs are missing, but only the first, "gone", appears in the message. The check stops
    // at the first missing input.
    auto r = run_varmo({"a", "o.zip", "in.txt", "gone", "also-gone"}, {{}, dir.path()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "error: gone: I/O error: not found\n");
    // In JSON, the missing path is a top-level "path" field, and the error code "not-found" is
    // more specific than the text form's "I/O error" wording.
    auto json = run_varmo({"a", "o.zip", "gone", "--json"}, {{}, dir.path()});
    EXPECT_EQ(json.exit_code, 1);
    auto doc = nlohmann::json::parse(json.out);
    EXPECT_EQ(doc["path"], "gone");
    EXPECT_EQ(doc["error"]["code"], "not-found");
    EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"in.txt"}));
}

// Every file in a tree (no folders), relative path to content.
std::map<std::string, std::string> files_below(const fs::path& root) {
    // Builds on tree_contents and drops the keys ending in '/', so only regular files with their
    // contents remain.
    std::map<std::string, std::string> out;
    for (const auto& [name, content] : tree_contents(root))
        if (!name.ends_with("/")) out[name] = content;
    return out;
}

// Two files whose names become one when repaired (invalid UTF-8 shown as
// U+FFFD; NFD and NFC spellings) are two entries with their own contents,
// whoever extracts them. The repaired names are stored as valid Unicode that
// holds U+FFFD: reading them back loses nothing, so `l`, `t` and `x` say
// nothing of them.
TEST(ProgramCreate, NamesThatRepairingMakesOneStayTwoEntriesInEveryFormat) {
    VARMO_REQUIRE_TOOL("7zz");
    VARMO_REQUIRE_TOOL("bsdtar");
    TempDir dir;
    // Both byte strings are written as escapes, so the file's own encoding cannot alter them.
    const std::string nfc = "\xED\x95\x9C\xEA\xB8\x80";  // 한글
    // A second spelling of the nfc name. The expectations below treat it as colliding with nfc
    // once names are repaired.
    const std::string nfd = "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB\xE1\x84\x80\xE1\x85\xB3\xE1\x86\xAF";
    const std::string repl = "\xEF\xBF\xBD";  // U+FFFD
    // 0xFF and 0xFE are single bytes that are never valid UTF-8, so both names repair to the same
    // U+FFFD name.
    write_file(dir / "in" / "\xff.txt", "first");
    write_file(dir / "in" / "\xfe.txt", "second");
    write_file(dir / "in" / (nfc + ".txt"), "composed");
    write_file(dir / "in" / (nfd + ".txt"), "decomposed");

    // Each literal is copied into a std::string, so "out." + format and format != "7z" work
    // without conversions.
    for (const std::string format : {"zip", "tar", "7z"}) {
        const std::string archive = "out." + format;
        auto r = run_varmo({"a", archive, "in", "--json"}, {{}, dir.path()});
        ASSERT_EQ(r.exit_code, 2) << format << r.err;
        auto doc = nlohmann::json::parse(r.out);
        // Two numbered, and the first name that is not UTF-8 under its repaired name.
        ASSERT_EQ(doc["report"]["skipped"].size(), 3u) << r.out;
        for (const auto& issue : doc["report"]["skipped"]) EXPECT_EQ(issue["code"], "renamed");
        // All four files are archived: a renaming is reported, but nothing is left out.
        EXPECT_EQ(doc["report"]["files"], 4);

        auto listed = run_varmo({"l", archive, "--json"}, {{}, dir.path()});
        ASSERT_EQ(listed.exit_code, 0) << format << listed.err;
        // An empty warnings array shows that the stored names read back as valid UTF-8.
        EXPECT_EQ(nlohmann::json::parse(listed.out)["warnings"], nlohmann::json::array()) << listed.out;
        auto tested = run_varmo({"t", archive}, {{}, dir.path()});
        EXPECT_EQ(tested.exit_code, 0) << format << tested.err;
        EXPECT_EQ(tested.err.find("U+FFFD"), std::string::npos) << tested.err;

        std::vector<std::pair<std::string, std::string>> extractors = {
            {"varmo", ""}, {"7zz", "7zz x -y -bso0 -o{} " + archive}};
        // bsdtar is run only for zip and tar. The folder is made first because -C changes into it,
        // and "{0}" fills both places with the same folder. The UTF-8 locale lets bsdtar write the
        // Unicode names as they are stored.
        if (format != "7z") extractors.push_back({"bsdtar", "mkdir {0} && LC_ALL=C.UTF-8 bsdtar -xf " + archive + " -C {0}"});
        for (const auto& [tool, command] : extractors) {
            const std::string into = "x-" + format + "-" + tool;
            if (command.empty()) {
                auto x = run_varmo({"x", archive, "-o", into}, {{}, dir.path()});
                ASSERT_EQ(x.exit_code, 0) << x.err;
                EXPECT_EQ(x.err.find("U+FFFD"), std::string::npos) << x.err;
            } else {
                // fmt::runtime is needed because the format string is only known at run time.
                auto x = varmo::testing::run_command(fmt::format(fmt::runtime(command), into), dir.path());
                ASSERT_EQ(x.exit_code, 0) << x.output;
            }
            auto files = files_below(dir / into);
            ASSERT_EQ(files.size(), 4u) << format << " " << tool;
            // operator[] yields an empty string for a missing name, so a name that was not
            // produced fails the pair check below instead of throwing.
            const std::string a = files["in/" + repl + ".txt"];
            const std::string b = files["in/" + repl + " (2).txt"];
            // Either content is accepted under the plain name. The test therefore does not depend
            // on which of the two colliding files is numbered.
            EXPECT_TRUE((a == "first" && b == "second") || (a == "second" && b == "first")) << format << tool;
            const std::string c = files["in/" + nfc + ".txt"];
            const std::string d = files["in/" + nfc + " (2).txt"];
            EXPECT_TRUE((c == "composed" && d == "decomposed") || (c == "decomposed" && d == "composed"))
                << format << tool;
        }
    }
}

// Top-level inputs whose names collide in an archive (letter case, Unicode
// form) are numbered, and the report names each under "renamed"; inside a
// folder the same files keep their names.
TEST(ProgramCreate, ANumberedTopLevelInputIsReportedWithTheNameItGot) {
    VARMO_REQUIRE_TOOL("7zz");
    TempDir dir;
    write_file(dir / "a" / "README", "upper");
    write_file(dir / "b" / "readme", "lower");
    // The same two names inside one folder do not collide, because the folder path is kept (see
    // the last check of the loop).
    write_file(dir / "in" / "README", "upper");
    write_file(dir / "in" / "readme", "lower");
    for (const std::string format : {"zip", "7z"}) {
        SCOPED_TRACE(format);
        // Top-level inputs are stored under their last path component, so "README" and "readme"
        // meet at the top of the archive. The later one becomes "readme (2)" and the run exits
        // with 2.
        auto r = run_varmo({"a", "top." + format, "a/README", "b/readme", "--json"}, {{}, dir.path()});
        ASSERT_EQ(r.exit_code, 2) << r.err;
        const auto doc = nlohmann::json::parse(r.out);
        ASSERT_EQ(doc["report"]["skipped"].size(), 1u) << r.out;
        const auto& issue = doc["report"]["skipped"][0];
        EXPECT_EQ(issue["code"], "renamed");
        EXPECT_EQ(issue["path"], "b/readme");
        EXPECT_EQ(issue["message"], "archived as \"readme (2)\": an earlier entry has the name \"README\"");
        EXPECT_EQ(stored_names(dir.path(), "top." + format), (std::set<std::string>{"README", "readme (2)"}));

        // Archived, so not called skipped: a heading of its own, in both languages.
        r = run_varmo({"a", "text." + format, "a/README", "b/readme"}, {{}, dir.path()});
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_NE(r.err.find("\n  renamed b/readme: archived as \"readme (2)\": an earlier entry has the name "
                             "\"README\"\n"),
                  std::string::npos)
            << r.err;
        // The renaming must not be counted as a skip in the text report.
        EXPECT_EQ(r.err.find("skipped"), std::string::npos) << r.err;
        r = run_varmo({"a", "ko." + format, "a/README", "b/readme"}, {{{"VARMO_LANG", "ko"}}, dir.path()});
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_NE(r.err.find("\n  이름 바꿈 b/readme: archived as \"readme (2)\""), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("건너뜀"), std::string::npos) << r.err;

        r = run_varmo({"a", "folder." + format, "in"}, {{}, dir.path()});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // As stored_names reports them, ZIP keeps the folder entry with a trailing slash and 7z
        // keeps it without.
        const std::string folder = format == "zip" ? "in/" : "in";
        EXPECT_EQ(stored_names(dir.path(), "folder." + format), (std::set<std::string>{folder, "in/README", "in/readme"}));
    }
}

TEST(ProgramCreate, SevenZipArchivesThat7zzTests) {
    VARMO_REQUIRE_TOOL("7zz");
    TempDir dir;
    fs::create_directories(dir / "tree" / "empty");
    write_file(dir / "tree" / "a.txt", std::string(50000, 'a'));
    write_file(dir / "tree" / "zero", "");
    // The first run uses the default settings. The second is a non-solid, stored archive, which
    // covers the other way of laying out the streams.
    for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--no-solid", "-l", "store"}}) {
        // The earlier archive is removed first. Otherwise `a` would pick a free name next to it
        // and 7zz would test the old file.
        fs::remove_all(dir / "out.7z");
        std::vector<std::string> args = {"a", "out.7z", "tree"};
        args.insert(args.end(), extra.begin(), extra.end());
        auto r = run_varmo(args, {{}, dir.path()});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        auto t = varmo::testing::run_command("7zz t out.7z", dir.path());
        EXPECT_EQ(t.exit_code, 0) << t.output;
        // tree holds two files (a.txt and the empty zero) and two folders (tree itself and empty).
        EXPECT_NE(t.output.find("Files: 2"), std::string::npos) << t.output;
        EXPECT_NE(t.output.find("Folders: 2"), std::string::npos) << t.output;
    }
}

// 7zz's view of an archive, entry by entry: "Path = ..." lines and the
// "Method"/"Encrypted" fields that follow each.
std::string slt_field(const std::string& listing, const std::string& path, const std::string& field) {
    // Looks for the exact path line, so "tree/a.txt" does not match a longer path that starts with
    // it. The field is then the first one with that name after the path line.
    const auto at = listing.find("Path = " + path + "\n");
    if (at == std::string::npos) return "<no entry>";
    const auto f = listing.find(field + " = ", at);
    if (f == std::string::npos) return "<no field>";
    const auto end = listing.find('\n', f);
    // The 3 skips " = ". For "Method = LZMA2:24\n", the result is "LZMA2:24". If there is no final
    // newline, end is npos and substr stops at the end of the text.
    return listing.substr(f + field.size() + 3, end - f - field.size() - 3);
}

TEST(ProgramCreate, SevenZipWithAPassword) {
    VARMO_REQUIRE_TOOL("7zz");
    TempDir dir;
    fs::create_directories(dir / "tree" / "sub" / "empty");
    std::string text;
    // i * 7919 % 1000 repeats values (1 gives 919, 2 gives 838). The text therefore has many
    // repeats and compresses well, unlike noise.bin.
    for (int i = 0; i < 4000; ++i) text += "line " + std::to_string(i * 7919 % 1000) + " of the tree\n";
    write_file(dir / "tree" / "a.txt", text);
    write_file(dir / "tree" / "sub" / "b.txt", text.substr(0, 5000));
    write_file(dir / "tree" / "zero", "");
    auto noise = varmo::testing::pseudo_random_bytes(100000, 9, false);
    write_file(dir / "tree" / "noise.bin", std::string(noise.begin(), noise.end()));
    // The expected tree is taken before any archive exists. Every extracted copy is compared with
    // it, including the empty folder and the empty file.
    const auto expected = tree_contents(dir / "tree");
    const auto run7 = [&](const std::string& command) { return varmo::testing::run_command(command, dir.path()); };

    struct Case {
        std::string name;
        std::vector<std::string> extra;
        bool names_hidden;
        std::string a_method;  // of a.txt, as 7zz shows it with the password
    };
    const std::vector<Case> cases = {
        {"plain.7z", {}, false, "LZMA2:"},
        {"hidden.7z", {"--encrypt-names"}, true, "LZMA2:"},
        {"stored.7z", {"-l", "store", "--no-solid"}, false, "Copy 7zAES:19"},
        {"split.7z", {"--encrypt-names", "--split", "64k"}, true, "LZMA2:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"a", "-p", "Secret", c.name, "tree"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        auto r = run_varmo(args, {{}, dir.path()});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // A split archive is written as numbered volumes, and the other tools open it from the
        // first one.
        const std::string archive = c.name == "split.7z" ? "split.7z.001" : c.name;

        auto t = run7("7zz t -pSecret " + archive);
        EXPECT_EQ(t.exit_code, 0) << t.output;
        EXPECT_NE(t.output.find("Files: 4"), std::string::npos) << t.output;
        // Four files (a.txt, b.txt, zero, noise.bin) and three folders (tree, sub, empty).
        EXPECT_NE(t.output.find("Folders: 3"), std::string::npos) << t.output;
        EXPECT_NE(run7("7zz t -pWrong " + archive).exit_code, 0);
        auto x = run7("7zz x -bso0 -pSecret -o" + c.name + "-out " + archive);
        ASSERT_EQ(x.exit_code, 0) << x.output;
        EXPECT_EQ(tree_contents(dir / (c.name + "-out") / "tree"), expected);

        // Without the password: names listed and every file with data
        // encrypted, or nothing listed at all.
        auto l = run7("7zz l -slt -p " + archive);
        // With encrypted names, the list itself cannot be read, so the listing fails and no name
        // leaks into the output.
        if (c.names_hidden) {
            EXPECT_NE(l.exit_code, 0);
            EXPECT_EQ(l.output.find("a.txt"), std::string::npos) << l.output;
        } else {
            EXPECT_EQ(l.exit_code, 0) << l.output;
            for (const char* p : {"tree/a.txt", "tree/sub/b.txt", "tree/noise.bin"})
                EXPECT_EQ(slt_field(l.output, p, "Encrypted"), "+") << p;
            // zero has no data, so it has nothing to encrypt and is shown as not encrypted.
            EXPECT_EQ(slt_field(l.output, "tree/zero", "Encrypted"), "-");
        }
        auto with = run7("7zz l -slt -pSecret " + archive);
        // rfind(x, 0) == 0 is a prefix test. The LZMA2 dictionary size after the colon may vary,
        // while the stored case must match its whole method.
        EXPECT_EQ(slt_field(with.output, "tree/a.txt", "Method").rfind(c.a_method, 0), 0u)
            << slt_field(with.output, "tree/a.txt", "Method");
        // In every case noise.bin is stored under AES rather than compressed, even when a.txt is
        // compressed with LZMA2.
        EXPECT_EQ(slt_field(with.output, "tree/noise.bin", "Method"), "Copy 7zAES:19");

        // Our own reader: the right password tests clean, a wrong one fails.
        auto ours = run_varmo({"t", "-p", "Secret", archive}, {{}, dir.path()});
        EXPECT_EQ(ours.exit_code, 0) << ours.err;
        EXPECT_NE(run_varmo({"t", "-p", "Wrong", archive}, {{}, dir.path()}).exit_code, 0);
    }

    // An empty password is no password: no AES coder at all.
    auto none = run_varmo({"a", "-p", "", "none.7z", "tree"}, {{}, dir.path()});
    ASSERT_EQ(none.exit_code, 0) << none.err;
    auto l = run7("7zz l -slt none.7z");
    EXPECT_EQ(l.exit_code, 0);
    EXPECT_EQ(l.output.find("7zAES"), std::string::npos) << l.output;
}

TEST(ProgramCreate, ProtectionTheFormatCannotGiveIsWarnedAboutAndTheArchiveMadeAsAsked) {
    TempDir dir;
    write_file(dir / "in.txt", "plain text\n");
    const std::string kPassword = "warning: the tar.gz format cannot be encrypted; the password is ignored and the "
                                  "archive is not protected\n";
    const std::string kNames = "warning: file names are not hidden; only a 7z archive with a password can encrypt "
                               "its list of names\n";
    struct Case {
        std::vector<std::string> args;
        std::string warnings;  // what standard error starts with
    };
    // The --json case still prints both warnings on standard error, password first and names
    // second. The last two cases ask only for protection their format gives.
    const Case cases[] = {
        {{"-p", "x", "o.tar.gz"}, kPassword},
        {{"-p", "x", "--encrypt-names", "o.zip"}, kNames},
        {{"--encrypt-names", "o.7z"}, kNames},
        {{"-p", "x", "--encrypt-names", "--json", "o.tar.gz"}, kPassword + kNames},
        // Protection the format gives: no warning.
        {{"-p", "x", "--encrypt-names", "p.7z"}, ""},
        {{"-p", "x", "p.zip"}, ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"a"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("in.txt");
        SCOPED_TRACE(args.back() + " " + c.args.front());
        auto r = run_varmo(args, {{}, dir.path()});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // This is a prefix comparison, because the creation summary follows the warnings. For an
        // empty expectation, the next check then searches the whole of standard error.
        EXPECT_EQ(r.err.substr(0, c.warnings.size()), c.warnings) << r.err;
        EXPECT_EQ(r.err.find("warning", c.warnings.size()), std::string::npos) << r.err;
    }
    // The tar.gz is a plain one that opens without any password.
    auto t = varmo::testing::run_command(
        "python3 -c \"import tarfile; print(tarfile.open('o.tar.gz').extractfile('in.txt').read().decode(), "
        "end='')\"",
        dir.path());
    EXPECT_EQ(t.output, "plain text\n");

    // In Korean too.
    fs::remove(dir / "o.tar.gz");
    auto ko = run_varmo({"a", "-p", "x", "o.tar.gz", "in.txt"}, {{{"VARMO_LANG", "ko"}}, dir.path()});
    EXPECT_EQ(ko.exit_code, 0) << ko.err;
    // The Korean warning must be the very first thing on standard error (a prefix test through
    // rfind at 0).
    EXPECT_EQ(ko.err.rfind("경고: tar.gz 형식은 암호화할 수 없어", 0), 0u) << ko.err;
}

}  // namespace
}  // namespace varmo::cli::testing
