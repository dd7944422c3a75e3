// End-to-end tests of the built varmo-cli: exit codes, the split between
// standard output and standard error, the language of the texts and the
// shape of the JSON documents.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "program_runner.h"
#include "varmo/testing/support.h"

namespace varmo::cli::testing {
namespace {

// Error lines of a missing archive; what the archive error is depends on how
// much of the core this build has, so the tests look at the frame only.
constexpr const char* kMissingArchive = "no-such-archive.zip";

// Run with no arguments, the program counts as misused: exit 2, nothing on standard output, and
// the help on standard error. The exit-code line of the help is matched whole, trailing newline
// included, so any rewording of that line fails here.
TEST(Program, BareInvocationShowsHelpAsUsageError) {
    auto r = run_varmo({});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Usage: varmo-cli"), std::string::npos);
    EXPECT_NE(r.err.find("Exit codes: 0 ok, 1 error, 2 integrity/partial failure, 3 wrong/missing password, 4 "
                         "cancelled\n"),
              std::string::npos);
}

// Help and the version are asked for explicitly here, so unlike the bare call above they go to
// standard output with exit 0 and an empty standard error.
TEST(Program, HelpAndVersionOnStdoutWithZero) {
    auto version = run_varmo({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    // The version is matched exactly, as one line with its newline, so a new version string must
    // be written here too.
    EXPECT_EQ(version.out, "2.0.0\n");
    EXPECT_EQ(version.err, "");

    // Help is asked for in three ways: the global flag, a command's own flag, and the help command
    // naming a command. args[0] labels each failure.
    for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"t", "--help"}, {"help", "l"}}) {
        auto help = run_varmo(args);
        EXPECT_EQ(help.exit_code, 0) << args[0];
        EXPECT_NE(help.out.find("Usage: varmo-cli"), std::string::npos) << args[0];
        EXPECT_EQ(help.err, "") << args[0];
    }
}

TEST(Program, UsageErrorsExitWithTwoOnStderr) {
    // These are ten argument lists that must be rejected. Archive names such as "a" do not exist,
    // so an exit of 1 would mean the arguments passed and the archive was tried; only 2 shows the
    // arguments themselves were refused.
    const std::vector<std::vector<std::string>> cases = {
        {"x", "a", "--skip", "--newer"}, {"l", "a", "--json", "--json"}, {"x", "a", "--threads", "-1"},
        {"x", "a", "--threads", "0x10"}, {"l", "a", "--version"},       {"frobnicate"},
        {"edit", "a.zip"},               {"x", "--only", "e", "a.zip"},
        {"x", "a", "--encoding", "klingon"}, {"l", "a", "--encoding", "no-such-set"},
    };
    for (const auto& args : cases) {
        auto r = run_varmo(args);
        // Several cases share a command, so args[0] and args.back() together name the failing one.
        EXPECT_EQ(r.exit_code, 2) << args[0] << " " << args.back();
        EXPECT_EQ(r.out, "") << args[0] << " " << args.back();
        EXPECT_FALSE(r.err.empty()) << args[0] << " " << args.back();
    }
}

TEST(Program, EmptyOutputFolderIsRefusedNotTheCurrentFolder) {
    varmo::testing::TempDir dir;
    // The archive is made with Python's zipfile and holds one entry, a.txt, so the test needs no
    // zip tool.
    auto made = varmo::testing::run_command(
        "python3 -c \"import zipfile; zipfile.ZipFile('a.zip', 'w').writestr('a.txt', 'alpha')\"", dir.path());
    ASSERT_EQ(made.exit_code, 0) << made.output;
    ProgramOptions options;
    options.cwd = dir.path();
    // The plain and the --smart extraction both get an empty -o. Each must fail with exit 1 and
    // write neither a.txt nor a folder named a into the working folder.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"x", "-o", "", "a.zip"},
                                                 std::vector<std::string>{"x", "--smart", "-o", "", "a.zip"}}) {
        auto r = run_varmo(args, options);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_NE(r.err.find("no destination folder"), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir / "a.txt"));
        EXPECT_FALSE(std::filesystem::exists(dir / "a"));
    }
}

// Only the frame of the error is checked, the prefix "error: <path>: " and a single final newline,
// because the rest of the message depends on the build.
TEST(Program, ArchiveErrorIsOneTextLineOnStderr) {
    for (const char* command : {"l", "t", "info"}) {
        auto r = run_varmo({command, kMissingArchive});
        EXPECT_EQ(r.exit_code, 1) << command;
        EXPECT_EQ(r.out, "") << command;
        const std::string prefix = std::string("error: ") + kMissingArchive + ": ";
        EXPECT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
        // The first newline must be the last byte, which means exactly one line, ended by a
        // newline.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    }
}

TEST(Program, LanguageChoice) {
    struct Case {
        std::map<std::string, std::optional<std::string>> env;
        bool korean;
    };
    // The cases fix a precedence. A VARMO_LANG that is valid UTF-8 decides alone: it gives Korean
    // for ko in any case, ko_KR forms or korean, and English otherwise, even when empty or just k.
    // Without it, LANGUAGE outranks LANG and its first listed language decides, while an empty
    // LANGUAGE passes on to LC_ALL. LC_ALL outranks LC_MESSAGES, which outranks LANG.
    const std::vector<Case> cases = {
        {{}, false},
        {{{"VARMO_LANG", "ko"}}, true},
        {{{"VARMO_LANG", "KO"}}, true},
        {{{"VARMO_LANG", "korean"}}, true},
        {{{"VARMO_LANG", "ko_KR.UTF-8"}, {"LANG", "en_US.UTF-8"}}, true},
        // VARMO_LANG decides alone, even when empty.
        {{{"VARMO_LANG", "en"}, {"LANG", "ko_KR.UTF-8"}}, false},
        {{{"VARMO_LANG", ""}, {"LANG", "ko_KR.UTF-8"}}, false},
        {{{"VARMO_LANG", "k"}, {"LANG", "ko_KR.UTF-8"}}, false},
        // A VARMO_LANG that is not UTF-8 is passed over.
        {{{"VARMO_LANG", "\xff"}, {"LANG", "ko_KR.UTF-8"}}, true},
        {{{"LANG", "ko_KR.UTF-8"}}, true},
        {{{"LC_MESSAGES", "ko_KR"}, {"LANG", "en_US"}}, true},
        {{{"LC_ALL", "en_US.UTF-8"}, {"LC_MESSAGES", "ko_KR"}}, false},
        {{{"LANGUAGE", "ko:en"}, {"LANG", "en_US"}}, true},
        {{{"LANGUAGE", "en:ko"}, {"LANG", "ko_KR"}}, false},
        {{{"LANGUAGE", ""}, {"LC_ALL", "ko_KR.UTF-8"}}, true},
    };
    for (const auto& c : cases) {
        // The working folder is left empty; only the environment map changes between cases.
        auto r = run_varmo({"t", kMissingArchive}, {c.env, {}});
        // Only the label before the path depends on the language; the text after "path: " is not
        // compared.
        std::string label = c.korean ? "오류: " : "error: ";
        std::string where;
        // A nullopt value prints as (unset), so the trace shows which variables the case leaves
        // out.
        for (const auto& [k, v] : c.env) where += k + "=" + v.value_or("(unset)") + " ";
        EXPECT_EQ(r.err.rfind(label + kMissingArchive + ": ", 0), 0u) << where << "-> " << r.err;
    }
}

TEST(Program, JsonErrorDocument) {
    // The message stays English in JSON whatever the UI language.
    auto english = run_varmo({"t", kMissingArchive, "--json"});
    auto korean = run_varmo({"t", kMissingArchive, "--json"}, {{{"VARMO_LANG", "ko"}}, {}});
    for (const auto* r : {&english, &korean}) {
        EXPECT_EQ(r->exit_code, 1);
        EXPECT_EQ(r->err, "");
        // Keys in byte order, two-space indent, one final newline.
        EXPECT_EQ(r->out.rfind("{\n  \"error\": {\n    \"code\": ", 0), 0u) << r->out;
        ASSERT_EQ(r->out.back(), '\n');
        auto doc = nlohmann::json::parse(r->out);
        // There must be exactly three keys at the top and two inside error, so any added field
        // fails here.
        EXPECT_EQ(doc.size(), 3u);
        EXPECT_EQ(doc["ok"], false);
        EXPECT_EQ(doc["path"], kMissingArchive);
        EXPECT_EQ(doc["error"].size(), 2u);
        EXPECT_TRUE(doc["error"]["code"].is_string());
        EXPECT_TRUE(doc["error"]["message"].is_string());
    }
    // The two runs must be equal as whole documents. This proves the UI language changes no byte
    // of the JSON, message included.
    EXPECT_EQ(english.out, korean.out);
}

TEST(Program, JsonOfAnInvalidUtf8PathIsStillBuilt) {
    // The 0xFF byte makes the path invalid UTF-8, yet the JSON document must still be built and
    // parse.
    auto r = run_varmo({"t", "bad\xff.zip", "--json"});
    EXPECT_EQ(r.exit_code, 1);
    auto doc = nlohmann::json::parse(r.out);
    // The bad byte comes back as U+FFFD, written EF BF BD, and the bytes around it stay as they
    // were.
    EXPECT_EQ(doc["path"], "bad\xEF\xBF\xBD.zip");
}

// Neither archive exists. The run must still try both, report each in the order given, and end
// with exit 1.
TEST(Program, ExtractReportsEveryArchiveInOrder) {
    auto text = run_varmo({"x", "first.zip", "second.zip", "-o", "out"});
    EXPECT_EQ(text.exit_code, 1);
    auto first = text.err.find("error: first.zip: ");
    auto second = text.err.find("error: second.zip: ");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    EXPECT_LT(first, second);

    // In JSON mode each archive gets one element of results, in argument order, and standard error
    // stays empty.
    auto json = run_varmo({"x", "first.zip", "second.zip", "--json"});
    EXPECT_EQ(json.exit_code, 1);
    EXPECT_EQ(json.err, "");
    auto doc = nlohmann::json::parse(json.out);
    EXPECT_EQ(doc["ok"], false);
    ASSERT_EQ(doc["results"].size(), 2u);
    EXPECT_EQ(doc["results"][0]["archive"], "first.zip");
    EXPECT_EQ(doc["results"][1]["archive"], "second.zip");
    for (const auto& element : doc["results"]) {
        EXPECT_EQ(element["ok"], false);
        EXPECT_TRUE(element["error"].contains("code"));
        EXPECT_TRUE(element["error"].contains("message"));
    }
}

TEST(Program, MissingArchiveIsNotFound) {
    auto text = run_varmo({"t", kMissingArchive});
    EXPECT_EQ(text.exit_code, 1);
    // Here the whole text line is fixed: an I/O error ending in "not found". The JSON code for the
    // same case is the short key "not-found".
    EXPECT_EQ(text.err, std::string("error: ") + kMissingArchive + ": I/O error: " + kMissingArchive + " not found\n");
    auto json = run_varmo({"info", kMissingArchive, "--json"});
    EXPECT_EQ(json.exit_code, 1);
    auto doc = nlohmann::json::parse(json.out);
    EXPECT_EQ(doc["error"]["code"], "not-found");
    EXPECT_EQ(doc["path"], kMissingArchive);
}

TEST(Program, InfoShowsTheDetectedSplitSet) {
    VARMO_REQUIRE_TOOL("zip");
    varmo::testing::TempDir dir;
    varmo::testing::write_file(dir / "big.bin", varmo::testing::pseudo_random_bytes(300000, 7));
    // zip -s 100k cuts the data into numbered parts, with the last part under the name x.zip. The
    // assert on x.z02 checks that the set spans past two files before the test relies on three
    // volumes.
    auto made = varmo::testing::run_command("zip -q -s 100k x.zip big.bin", dir.path());
    ASSERT_EQ(made.exit_code, 0) << made.output;
    ASSERT_TRUE(std::filesystem::exists(dir / "x.z02"));

    // Named by its first volume, the set is still the .zip with the .zip last.
    auto text = run_varmo({"info", "x.z01"}, {{}, dir.path()});
    // Naming the first volume x.z01 still reports the set as x.zip, listing x.zip after the
    // numbered parts.
    EXPECT_EQ(text.out.rfind("Format: ZIP\nPath: x.zip\nVolumes: 3\n  x.z01\n  x.z02\n  x.zip\n", 0), 0u) << text.out;
    auto korean = run_varmo({"info", "x.zip"}, {{{"VARMO_LANG", "ko"}}, dir.path()});
    // The Korean labels are checked for the same three lines; only the labels change, not the
    // values.
    EXPECT_EQ(korean.out.rfind("형식: ZIP\n경로: x.zip\n볼륨: 3\n", 0), 0u) << korean.out;

    auto json = run_varmo({"info", "x.zip", "--json"}, {{}, dir.path()});
    auto doc = nlohmann::json::parse(json.out);
    EXPECT_EQ(doc["detected"]["format"], "zip");
    EXPECT_EQ(doc["detected"]["offset"], 0);
    EXPECT_EQ(doc["detected"]["path"], "x.zip");
    EXPECT_EQ(doc["detected"]["volumes"], nlohmann::json({"x.z01", "x.z02", "x.zip"}));
    // concat is only checked to be a boolean; its value is not fixed.
    EXPECT_TRUE(doc["detected"]["concat"].is_boolean());
    // ok, error and summary are present even when the info succeeds, so the document keeps one
    // shape.
    EXPECT_TRUE(doc.contains("ok") && doc.contains("error") && doc.contains("summary"));
}

TEST(Program, ControlCharactersInNamesNeverReachTheTerminal) {
    VARMO_REQUIRE_TOOL("python3");
    varmo::testing::TempDir dir;
    // The three names carry ESC and BEL bytes; a newline followed by text laid out like a listing
    // row; and U+009B, which UTF-8 writes as C2 9B.
    varmo::testing::write_file(dir / "make.py",
                               "import zipfile\n"
                               "with zipfile.ZipFile('a.zip', 'w') as z:\n"
                               "    z.writestr('evil\\x1b[2J\\x1b]0;owned\\x07.txt', 'a')\n"
                               "    z.writestr('fake\\n2020-01-01 00:00   1   1  row.txt', 'b')\n"
                               "    z.writestr('c1\\u009b31m.txt', 'c')\n");
    auto made = varmo::testing::run_command("python3 make.py", dir.path());
    ASSERT_EQ(made.exit_code, 0) << made.output;

    // This checks only ESC, BEL, DEL and C2 followed by 80 to 9F. Newlines are not counted, since
    // the listing itself is made of lines.
    auto has_control = [](const std::string& text) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            if (c == 0x1b || c == 0x07 || c == 0x7f) return true;
            if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f) return true;
        }
        return false;
    };
    auto list = run_varmo({"l", "a.zip"}, {{}, dir.path()});
    EXPECT_EQ(list.exit_code, 0);
    EXPECT_FALSE(has_control(list.out)) << list.out;
    // Each control byte shows as one '?', the newline included, so the second name stays on one
    // row. The two-byte U+009B also becomes a single '?'.
    EXPECT_NE(list.out.find("  evil?[2J?]0;owned?.txt\n"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("  fake?2020-01-01 00:00   1   1  row.txt\n"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("  c1?31m.txt\n"), std::string::npos) << list.out;

    // JSON carries the names as they are (escaped by JSON itself).
    auto json = run_varmo({"l", "a.zip", "--json"}, {{}, dir.path()});
    auto doc = nlohmann::json::parse(json.out);
    // In JSON, entry 0 is the first name written, kept byte for byte.
    EXPECT_EQ(doc["entries"][0]["path"], "evil\x1b[2J\x1b]0;owned\x07.txt");

    // For extraction only the absence of control bytes is checked; its exit code is not looked at.
    auto extract = run_varmo({"x", "a.zip", "-o", "out"}, {{}, dir.path()});
    EXPECT_FALSE(has_control(extract.out + extract.err)) << extract.out << extract.err;
}

// Bytes a terminal acts on: C0 controls but line feed and tab, DEL, and the
// C1 controls U+0080 to U+009F in UTF-8.
bool has_terminal_control(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Tab and newline are the only C0 bytes let through. Unlike has_control above, this also
        // catches bytes such as the 0x01 used in the rename case.
        if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) return true;
        if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f) return true;
    }
    return false;
}

TEST(Program, EveryCommandShowsNamesFromOutsideWithoutControlCharacters) {
    VARMO_REQUIRE_TOOL("python3");
    varmo::testing::TempDir dir;
    // A TAR of hostile names, a ZIP whose entry named with ESC fails its
    // check, the same ZIP under a hostile file name, and a folder holding a
    // FIFO with ESC in its name.
    varmo::testing::write_file(dir / "make.py",
                               "import io, os, tarfile, zipfile\n"
                               "with tarfile.open('t.tar', 'w', format=tarfile.PAX_FORMAT) as t:\n"
                               "    for n in ('evil\\x1b]0;pwned\\x07\\x1b[31mred.txt', 'c1\\u009bdel\\x7f.txt'):\n"
                               "        i = tarfile.TarInfo(n); i.size = 2; t.addfile(i, io.BytesIO(b'hi'))\n"
                               "with zipfile.ZipFile('d.zip', 'w') as z:\n"
                               "    z.writestr('bad\\x1b[31m.txt', 'hello world')\n"
                               "b = open('d.zip', 'rb').read().replace(b'hello world', b'HELLO WORLD')\n"
                               "open('d.zip', 'wb').write(b)\n"
                               "open('e\\x1b[31m.zip', 'wb').write(b)\n"
                               "os.makedirs('in')\n"
                               "open('in/a.txt', 'w').write('a')\n"
                               "os.mkfifo('in/pipe\\x1b[31m')\n");
    // The script builds: t.tar, whose two entries have hostile names; d.zip, whose data was
    // altered after writing so its check fails; that same file again under a name with ESC; and a
    // folder in/ holding a FIFO.
    auto made = varmo::testing::run_command("python3 make.py", dir.path());
    ASSERT_EQ(made.exit_code, 0) << made.output;
    varmo::testing::write_file(dir / "base.txt", "base\n");
    // Three archives of base.txt give edit a ZIP, a 7z and a gzip TAR to add the folder with the
    // FIFO to.
    for (const char* archive : {"x.zip", "x.7z", "x.tar.gz"})
        ASSERT_EQ(run_varmo({"a", archive, "base.txt"}, {{}, dir.path()}).exit_code, 0);

    struct Case {
        std::vector<std::string> args;
        // A value of -1 skips the exit-code check, for runs where only the shown names matter.
        int exit_code;         // -1: not looked at
        std::string shown;     // how a hostile text appears in the output
    };
    // Each ESC and BEL in the first TAR name becomes one '?'; the other characters stay as they
    // are.
    const std::string evil = "evil?]0;pwned??[31mred.txt";
    // Exit 2, the code the help gives for integrity or partial failure, is expected for d.zip's
    // failed check and for the FIFO. A rename of a name the archive lacks, and the TAR edit,
    // expect 1.
    const std::vector<Case> cases = {
        {{"l", "t.tar"}, 0, evil},
        {{"l", "t.tar"}, 0, "c1?del?.txt"},
        {{"t", "d.zip"}, 2, "bad?[31m.txt"},
        {{"x", "d.zip", "-o", "od"}, 2, "bad?[31m.txt"},
        {{"x", "t.tar", "-o", "ot"}, -1, "red.txt"},
        {{"info", "e\x1b[31m.zip"}, 0, "e?[31m.zip"},
        {{"t", "e\x1b[31m.zip"}, 2, "e?[31m.zip"},
        {{"a", "out.zip", "in"}, 2, "pipe?[31m"},
        {{"convert", "t.tar", "c.zip"}, -1, "red.txt"},
        {{"convert", "t.tar", "c.7z"}, -1, "red.txt"},
        {{"edit", "x.zip", "--add", "in"}, 2, "pipe?[31m"},
        {{"edit", "x.7z", "--add", "in"}, 2, "pipe?[31m"},
        {{"edit", "x.tar.gz", "--add", "in"}, 2, "pipe?[31m"},
        {{"edit", "x.zip", "--rename", "f\x01\x1b]0;t\x07", "g"}, 1, "f??]0;t?"},
        {{"edit", "t.tar", "--add", "base.txt"}, 1, "red.txt"},
    };
    // Every case runs in both languages, so a name quoted inside a translated message is checked
    // as well.
    for (const char* lang : {"en", "ko"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(lang) + " " + c.args[0] + " " + c.args[1]);
            auto r = run_varmo(c.args, {{{"VARMO_LANG", lang}}, dir.path()});
            if (c.exit_code >= 0) {
                EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
            }
            EXPECT_FALSE(has_terminal_control(r.out)) << r.out;
            EXPECT_FALSE(has_terminal_control(r.err)) << r.err;
            // The name must appear in its '?' form in one of the two streams. This shows it was
            // printed and made harmless, not silently dropped.
            EXPECT_NE((r.out + r.err).find(c.shown), std::string::npos) << r.out << r.err;
        }
    }

    // JSON keeps the exact names.
    auto json = run_varmo({"l", "t.tar", "--json"}, {{}, dir.path()});
    ASSERT_EQ(json.exit_code, 0) << json.err;
    auto doc = nlohmann::json::parse(json.out);
    EXPECT_EQ(doc["entries"][0]["path"], "evil\x1b]0;pwned\x07\x1b[31mred.txt");
    // The literal is split after \x9b because a hex escape takes every hex digit after it, and
    // "\x9bde" would be read as one escape.
    EXPECT_EQ(doc["entries"][1]["path"], "c1\xc2\x9b" "del\x7f.txt");
}

TEST(Program, ListAndInfoOfAZip) {
    VARMO_REQUIRE_TOOL("zip");
    varmo::testing::TempDir dir;
    varmo::testing::write_file(dir / "d" / "f.txt", "12345");
    varmo::testing::write_file(dir / "g.txt", "1234567");
    auto made = varmo::testing::run_command("zip -q -r a.zip d g.txt", dir.path());
    ASSERT_EQ(made.exit_code, 0) << made.output;

    // TZ=UTC fixes the printed times, and the header names the zone in use.
    auto list = run_varmo({"l", "a.zip"}, {{{"TZ", "UTC"}}, dir.path()});
    EXPECT_EQ(list.exit_code, 0);
    EXPECT_EQ(list.err, "");
    // The header line is followed by a rule of 72 dashes.
    EXPECT_EQ(list.out.rfind("     Modified (UTC)            Size          Packed  Name\n" + std::string(72, '-'), 0),
              0u)
        << list.out;
    // A folder shows <DIR> in the size column and nothing as packed size. The -r run stores d/ as
    // an entry of its own.
    EXPECT_NE(list.out.find("           <DIR>                  d/\n"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("               5               5  d/f.txt\n"), std::string::npos) << list.out;
    // d/f.txt and g.txt make two files and d/ one folder. The format line follows the summary
    // directly.
    EXPECT_NE(list.out.find("  2 files, 1 folders\nZIP"), std::string::npos) << list.out;

    auto korean = run_varmo({"l", "a.zip"}, {{{"VARMO_LANG", "ko"}}, dir.path()});
    // Padded by characters: "수정 시각(UTC)" is 10 characters wide in the 19.
    EXPECT_EQ(korean.out.rfind("         수정 시각(UTC)              크기           압축 크기  이름\n", 0), 0u)
        << korean.out;

    auto json = run_varmo({"l", "a.zip", "--json"}, {{}, dir.path()});
    EXPECT_EQ(json.exit_code, 0);
    EXPECT_EQ(json.out.rfind("{\n  \"path\": \"a.zip\",\n  \"format\": \"zip\",\n  \"entries\": [", 0), 0u)
        << json.out;
    auto doc = nlohmann::json::parse(json.out);
    EXPECT_EQ(doc["entries"].size(), 3u);
    // 12 is the 5 bytes of f.txt plus the 7 of g.txt; the folder adds nothing. The three entries
    // are d/, d/f.txt and g.txt.
    EXPECT_EQ(doc["totalSize"], 12);

    auto info = run_varmo({"info", "a.zip"}, {{}, dir.path()});
    EXPECT_EQ(info.exit_code, 0);
    EXPECT_EQ(info.out.rfind("Format: ZIP\nPath: a.zip\nFiles: 2, Folders: 1\nTotal size: 12 (12 B)\n", 0), 0u)
        << info.out;
    EXPECT_NE(info.out.find("\nRatio: "), std::string::npos);

    // Cut short: listed as far as it goes, with the warning and exit code 2.
    auto whole = varmo::testing::read_file(dir / "a.zip");
    // Keeping half of the bytes loses the end of the archive.
    varmo::testing::write_file(dir / "cut.zip", std::string_view(whole).substr(0, whole.size() / 2));
    auto cut = run_varmo({"l", "cut.zip"}, {{}, dir.path()});
    // A cut archive is still listed as far as it goes. The warning goes to standard output and the
    // exit code is 2.
    EXPECT_EQ(cut.exit_code, 2) << cut.out << cut.err;
    EXPECT_NE(cut.out.find("warning: the archive is truncated\n"), std::string::npos) << cut.out;
    auto cut_json = run_varmo({"l", "cut.zip", "--json"}, {{}, dir.path()});
    EXPECT_EQ(cut_json.exit_code, 2);
    // In JSON the same cut shows up as truncated set to true, with the same exit code 2.
    EXPECT_EQ(nlohmann::json::parse(cut_json.out)["truncated"], true);
}

}  // namespace
}  // namespace varmo::cli::testing
