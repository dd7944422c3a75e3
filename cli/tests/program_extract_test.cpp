// End-to-end tests of `x` and `t` on the built varmo-cli: archives made at
// test time by zip, python3, tar and gzip, then the files written, the
// summaries on stderr, the JSON documents and the exit codes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "program_runner.h"
#include "varmo/testing/support.h"
#include "varmo/testing/zisofs.h"

namespace varmo::cli::testing {
namespace {

namespace fs = std::filesystem;
using varmo::testing::read_file;
using varmo::testing::run_command;
using varmo::testing::TempDir;
using varmo::testing::write_file;

// The stored content whose one changed byte makes the CRC of bad.zip wrong.
constexpr std::string_view kStoredText = "0123456789abcdef-stored";

// a.zip: d/, d/f.txt (5 B), g.txt (7 B); bad.zip: one stored entry with a
// changed byte.
// Whether `text` is `head` followed by a time "<digits>.<2 digits>s)\n".
bool is_line_with_time(const std::string& text, const std::string& head) {
    // Rejects any text that does not start with head, since rfind from position 0 can only match
    // there.
    if (text.rfind(head, 0) != 0) return false;
    // The rest after head must be exactly the time: one or more digits, a dot, two digits, then
    // "s)" and a newline.
    std::string_view rest = std::string_view(text).substr(head.size());
    auto dot = rest.find('.');
    // A dot at position 0 would leave no digits before it. is_digits accepts an empty view, so
    // this check is what demands at least one digit.
    if (dot == 0 || dot == std::string_view::npos) return false;
    auto is_digits = [](std::string_view s) { return s.find_first_not_of("0123456789") == std::string_view::npos; };
    // The length test pins the tail to six characters past the dot: two digits, 's', ')', '\n'.
    // For example, "12.34s)\n" has its dot at 2 and size 8 = 2 + 6, so it passes; "12.3s)\n" fails
    // on size.
    return is_digits(rest.substr(0, dot)) && rest.size() == dot + 6 && is_digits(rest.substr(dot + 1, 2)) &&
           rest.substr(dot + 3) == "s)\n";
}

// Fixture shared by every test below. Each test gets its own temporary directory holding src/ and
// the two ZIPs built in SetUp, and runs the program inside it.
class ExtractProgram : public ::testing::Test {
protected:
    // Builds a.zip and bad.zip before each test. A missing zip tool skips the whole test,
    // including tests that use only other tools.
    void SetUp() override {
        if (!varmo::testing::have_tool("zip")) GTEST_SKIP() << "zip is not installed";
        // The sizes 5 and 7 give the 12 B total that the summaries and JSON reports below expect.
        write_file(dir_ / "src" / "d" / "f.txt", "12345");
        write_file(dir_ / "src" / "g.txt", "1234567");
        write_file(dir_ / "src" / "s.txt", kStoredText);
        // zip -r also stores the folder entry d/, so a.zip holds 2 files and 1 folder. -0 stores
        // s.txt uncompressed, so its text appears verbatim in bad.zip's bytes.
        ASSERT_EQ(run_command("zip -q -r ../a.zip d g.txt && zip -q -0 ../bad.zip s.txt", dir_ / "src").exit_code, 0);
        std::string bad = read_file(dir_ / "bad.zip");
        // The first match is the stored data, not the entry name, because the name s.txt does not
        // contain the text.
        auto at = bad.find(kStoredText);
        ASSERT_NE(at, std::string::npos);
        // Changing one data byte leaves the recorded CRC unchanged, so only the checksum check can
        // notice. The tests expect a [checksum] issue for s.txt.
        bad[at] = 'X';
        write_file(dir_ / "bad.zip", bad);
    }

    // Every run uses the fixture's temporary directory, so relative names such as a.zip and -o out
    // resolve there. The tests read results back through dir_.
    ProgramResult run(const std::vector<std::string>& args, std::map<std::string, std::optional<std::string>> env = {}) {
        return run_varmo(args, {std::move(env), dir_.path()});
    }

    // Fresh per test, since gtest builds a new fixture object for each TEST_F.
    TempDir dir_;
};

// Checks the same extraction three ways: the English summary on stderr, the Korean summary, and
// the JSON document on stdout.
TEST_F(ExtractProgram, ExtractZipWithSummaryAndJsonReport) {
    auto text = run({"x", "a.zip", "-o", "out"});
    EXPECT_EQ(text.exit_code, 0) << text.err;
    EXPECT_EQ(text.out, "");
    // The summary names the destination by its canonical absolute path. The expected text is built
    // the same way so that a symlinked temp directory still matches.
    const std::string dest = (fs::canonical(dir_.path()) / "out").string();
    // The counts come from SetUp: d/f.txt and g.txt are 2 files, d/ is 1 folder, and 5 + 7 = 12 B.
    // The elapsed time is checked only for its shape.
    EXPECT_TRUE(is_line_with_time(text.err, "Extracted a.zip -> " + dest + "  (2 files, 1 folders, 12 B, "))
        << text.err;
    EXPECT_EQ(read_file(dir_ / "out" / "d" / "f.txt"), "12345");
    EXPECT_EQ(read_file(dir_ / "out" / "g.txt"), "1234567");

    // A separate output folder keeps this run from meeting the files that the first extraction
    // already wrote.
    auto korean = run({"x", "a.zip", "-o", "ko"}, {{"VARMO_LANG", "ko"}});
    EXPECT_EQ(korean.exit_code, 0);
    EXPECT_EQ(korean.err.rfind("압축 풀기 완료: a.zip -> ", 0), 0u) << korean.err;
    EXPECT_NE(korean.err.find("(2 파일, 1 폴더, 12 B, "), std::string::npos) << korean.err;

    // With --json, nothing may reach stderr. The whole result is one document on stdout with a
    // results array holding one element per archive.
    auto json = run({"x", "a.zip", "-o", "js", "--json"});
    EXPECT_EQ(json.exit_code, 0);
    EXPECT_EQ(json.err, "");
    auto doc = nlohmann::json::parse(json.out);
    EXPECT_EQ(doc["ok"], true);
    ASSERT_EQ(doc["results"].size(), 1u);
    const auto& element = doc["results"][0];
    EXPECT_EQ(element["archive"], "a.zip");
    EXPECT_EQ(element["ok"], true);
    // Collecting the key names and comparing them as a set makes any added or dropped report field
    // fail this test, whatever the keys' order.
    std::set<std::string> keys;
    for (const auto& [key, value] : element["report"].items()) keys.insert(key);
    EXPECT_EQ(keys, (std::set<std::string>{"bytes", "dest", "dirs", "elapsedMs", "files", "fixedNames", "issues",
                                           "renamed", "renamedPaths", "skipped", "skippedLinks", "unsafePaths"}));
    EXPECT_EQ(element["report"]["files"], 2);
    EXPECT_EQ(element["report"]["dirs"], 1);
    EXPECT_EQ(element["report"]["bytes"], 12);
    // A clean archive still carries an issues key, as an empty array rather than a missing one.
    EXPECT_EQ(element["report"]["issues"], nlohmann::json::array());
    EXPECT_EQ(read_file(dir_ / "js" / "g.txt"), "1234567");
}

// Two archives in one run: the damaged one comes first, so the test shows that a failure does not
// stop the next archive and that the exit code still reports the damage as 2.
TEST_F(ExtractProgram, DamagedArchiveExitsTwoAndTheNextIsStillExtracted) {
    auto r = run({"x", "bad.zip", "a.zip", "-o", "o"});
    EXPECT_EQ(r.exit_code, 2) << r.err;
    // bad is not asserted found. If it were npos, the later EXPECT_LT(bad, issue) would fail
    // anyway, since npos is the largest size_t.
    auto bad = r.err.find("Extracted bad.zip");
    auto issue = r.err.find("  [checksum] s.txt: ");
    auto good = r.err.find("Extracted a.zip");
    ASSERT_NE(issue, std::string::npos) << r.err;
    ASSERT_NE(good, std::string::npos) << r.err;
    // The required order is bad.zip's summary, then its indented issue line, then a.zip's summary,
    // so issues print right under the archive they belong to.
    EXPECT_LT(bad, issue);
    EXPECT_LT(issue, good);
    EXPECT_EQ(read_file(dir_ / "o" / "g.txt"), "1234567");

    // The JSON form marks both the whole document and the one result as not ok. The first issue's
    // code is "checksum".
    auto json = run({"x", "bad.zip", "-o", "o2", "--json"});
    EXPECT_EQ(json.exit_code, 2);
    auto doc = nlohmann::json::parse(json.out);
    EXPECT_EQ(doc["ok"], false);
    EXPECT_EQ(doc["results"][0]["ok"], false);
    EXPECT_EQ(doc["results"][0]["report"]["issues"][0]["code"], "checksum");
}

// Encryption is added at test time with the zip tool's own password option. Exit 3 covers both a
// missing password and a wrong one.
TEST_F(ExtractProgram, EncryptedZipWithoutPasswordExitsThreeWithoutPrompt) {
    ASSERT_EQ(run_command("zip -q -P secret ../enc.zip g.txt", dir_ / "src").exit_code, 0);
    auto r = run({"x", "enc.zip", "-o", "e"});
    EXPECT_EQ(r.exit_code, 3);
    // The stderr text must be exactly this one line, so no prompt or other output may appear when
    // no password is given.
    EXPECT_EQ(r.err, "error: enc.zip: this archive is password protected\n");
    // Neither a refused nor a wrongly decrypted entry may leave a file behind in the output
    // folder.
    EXPECT_FALSE(fs::exists(dir_ / "e" / "g.txt"));

    auto wrong = run({"x", "enc.zip", "-p", "bad", "-o", "w"});
    EXPECT_EQ(wrong.exit_code, 3);
    EXPECT_EQ(wrong.err, "error: enc.zip: wrong password\n");
    EXPECT_FALSE(fs::exists(dir_ / "w" / "g.txt"));

    auto right = run({"x", "enc.zip", "-p", "secret", "-o", "r"});
    EXPECT_EQ(right.exit_code, 0) << right.err;
    EXPECT_EQ(read_file(dir_ / "r" / "g.txt"), "1234567");
}

// VARMO_REQUIRE_FIXTURES introduces the path fixtures used below.
TEST_F(ExtractProgram, WinZipAesWithPassword) {
    VARMO_REQUIRE_FIXTURES(fixtures);
    const auto archive = (fixtures / "zip" / "test_read_format_zip_winzip_aes256.zip").string();
    auto r = run({"x", archive, "-p", "password", "-o", "aes"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(fs::file_size(dir_ / "aes" / "README"), 6818u);
    // t with --json prints a single document with report at the top level, unlike x, which wraps
    // each archive in results.
    auto tested = run({"t", archive, "-p", "password", "--json"});
    EXPECT_EQ(tested.exit_code, 0) << tested.out;
    EXPECT_EQ(nlohmann::json::parse(tested.out)["report"]["files"], 1);
}

// Table of RAR fixtures and the expected exit code of x for each, with or without a password.
TEST_F(ExtractProgram, RarExitCodesFollowThePassword) {
    VARMO_REQUIRE_FIXTURES(fixtures);
    struct Case {
        const char* archive;
        std::vector<std::string> password;
        int exit_code;
    };
    const Case kCases[] = {
        {"rar5/test_read_format_rar5_solid.rar", {}, 0},
        // d.txt has another password, which b.txt's does not prove wrong
        // (a salt of its own): a wrong password or damage
        {"rar/test_read_format_rar4_encrypted.rar", {"-p", "password"}, 3},
        {"rar5/test_read_format_rar5_encrypted_filenames.rar", {"-p", "password"}, 0},
        {"rar5/test_read_format_rar5_encrypted_filenames.rar", {"-p", "wrong"}, 3},
        {"rar/test_read_format_rar4_encrypted_filenames.rar", {}, 3},  // no terminal to ask
    };
    // n numbers the output folders rar0, rar1, and so on, so cases never extract into each other's
    // files.
    int n = 0;
    for (const Case& c : kCases) {
        std::vector<std::string> args = {"x", (fixtures / c.archive).string(), "-o", "rar" + std::to_string(n++)};
        // The password options come after -o, so the cases also rely on options being accepted in
        // any order.
        args.insert(args.end(), c.password.begin(), c.password.end());
        auto r = run(args);
        // The archive name and stderr are streamed into the failure message so a failing row can
        // be told apart.
        EXPECT_EQ(r.exit_code, c.exit_code) << c.archive << ": " << r.err;
    }
}

// The first file header of a real RAR 4 archive damaged (its type byte, or
// a byte of its name): `l` warns, `t` and `x` fail; none says OK.
TEST_F(ExtractProgram, RarDamagedHeaderIsNeverOk) {
    // Each pass damages a fresh copy of the fixture's bytes, so only one byte differs from the
    // original at a time.
    VARMO_REQUIRE_FIXTURES(fixtures);
    const std::string bytes = read_file(fixtures / "rar/test_read_format_rar.rar");
    constexpr std::size_t kFirstFileHeader = 0x14;
    // Two positions relative to kFirstFileHeader are tried in turn. SCOPED_TRACE tags each failure
    // with its position.
    for (std::size_t at : {kFirstFileHeader + 2, kFirstFileHeader + 33}) {
        SCOPED_TRACE(at);
        std::string patched = bytes;
        // XOR with a nonzero constant always changes the byte, whatever its value was.
        patched[at] = static_cast<char>(patched[at] ^ 0x5A);
        write_file(dir_ / "damaged.rar", patched);
        auto listed = run({"l", "damaged.rar"});
        EXPECT_EQ(listed.exit_code, 2) << listed.err;
        // The warning may be printed on either stream, so stdout and stderr are joined before
        // searching.
        EXPECT_NE((listed.out + listed.err).find("checksum mismatch in the first RAR entry header"), std::string::npos)
            << listed.out << listed.err;
        auto tested = run({"t", "damaged.rar"});
        EXPECT_EQ(tested.exit_code, 2) << tested.err;
        // The output folder is named after the position, keeping the two passes apart.
        auto extracted = run({"x", "damaged.rar", "-o", "out" + std::to_string(at)});
        EXPECT_EQ(extracted.exit_code, 2) << extracted.err;
    }
}

// Encrypted solid RAR 4: every file with the password; a wrong one exits 3
// and writes nothing.
TEST_F(ExtractProgram, RarEncryptedSolidRar4) {
    // Same fixture for all four runs: x and t with the right password, then x and t with a wrong
    // one.
    VARMO_REQUIRE_FIXTURES(fixtures);
    const std::string archive = (fixtures / "rar/test_read_format_rar4_solid_encrypted.rar").string();
    auto extracted = run({"x", archive, "-o", "good", "-p", "password"});
    EXPECT_EQ(extracted.exit_code, 0) << extracted.err;
    // Each file's content is "This is from " followed by its own name, for example "This is from
    // a.txt".
    for (const std::string name : {"a.txt", "b.txt", "c.txt", "d.txt"})
        EXPECT_EQ(read_file(dir_ / "good" / name), "This is from " + name);
    EXPECT_EQ(run({"t", archive, "-p", "password"}).exit_code, 0);
    auto wrong = run({"x", archive, "-o", "wrong", "-p", "wrong"});
    EXPECT_EQ(wrong.exit_code, 3) << wrong.err;
    // A wrong password may leave the folder absent or empty. Either passes, but no file may be in
    // it.
    EXPECT_TRUE(!fs::exists(dir_ / "wrong") || fs::is_empty(dir_ / "wrong"));
    EXPECT_EQ(run({"t", archive, "-p", "wrong"}).exit_code, 3);
}

// RAR 5 with two passwords: d.txt fails after a.txt, b.txt and c.txt were
// written. The error comes with the report of what was done, in JSON and
// in text.
TEST_F(ExtractProgram, AnErrorAfterWrittenFilesComesWithTheirReport) {
    // Run twice, once with --json and once as text. Both must report the three written files
    // alongside the error.
    VARMO_REQUIRE_FIXTURES(fixtures);
    const std::string archive = (fixtures / "rar5/test_read_format_rar5_encrypted.rar").string();
    auto json = run({"x", archive, "-o", "j", "-p", "password", "--json"});
    // Exit 3 for a password error even though three files were already written. The report is
    // still expected with the error.
    ASSERT_EQ(json.exit_code, 3) << json.err;
    const auto doc = nlohmann::json::parse(json.out);
    const auto& result = doc.at("results").at(0);
    EXPECT_EQ(result.at("ok"), false);
    // The result holds an error object with its own code next to the report of what was done.
    EXPECT_EQ(result.at("error").at("code"), "wrong-password");
    EXPECT_EQ(result.at("report").at("files"), 3);
    EXPECT_EQ(result.at("report").at("bytes"), 54);
    // The first three files must stay on disk after the failure on d.txt.
    for (const std::string name : {"a.txt", "b.txt", "c.txt"}) EXPECT_TRUE(fs::exists(dir_ / "j" / name)) << name;

    auto text = run({"x", archive, "-o", "t", "-p", "password"});
    ASSERT_EQ(text.exit_code, 3) << text.err;
    // The text summary shows the partial counts, 3 files and 0 folders, on stderr with the error.
    EXPECT_NE(text.err.find("(3 files, 0 folders"), std::string::npos) << text.err;
    EXPECT_NE(text.err.find("wrong password"), std::string::npos) << text.err;
}

// The archive is made by Python's zipfile, which stores '../x' as given.
TEST_F(ExtractProgram, EntryOutsideTheDestinationIsRefused) {
    VARMO_REQUIRE_TOOL("python3");
    auto made = run_command(
        "python3 -c \"import zipfile; z = zipfile.ZipFile('evil.zip', 'w'); "
        "z.writestr('../x', 'outside'); z.writestr('ok.txt', 'inside'); z.close()\"",
        dir_.path());
    ASSERT_EQ(made.exit_code, 0) << made.output;
    // Running from the subfolder run/ means '../x' would land at dir_/x. Both that place and run/x
    // are checked to be absent.
    fs::create_directory(dir_ / "run");
    // run_varmo is called directly, not through run(), to use run/ as the working directory with
    // an empty environment.
    auto r = run_varmo({"x", "../evil.zip", "-o", "out"}, {{}, dir_ / "run"});
    // A refused entry makes exit 2, and the other entry is still written.
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find("  REFUSED unsafe path: ../x\n"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir_ / "run" / "x"));
    EXPECT_FALSE(fs::exists(dir_ / "x"));
    EXPECT_EQ(read_file(dir_ / "run" / "out" / "ok.txt"), "inside");
}

// The names cover cases that differ only in letter case, a reserved device name, a colon, and a
// trailing dot and space. On this destination none should be changed, and only the '../x' entry is
// refused.
TEST_F(ExtractProgram, LinuxDestinationKeepsNamesThatWindowsWouldRepair) {
    VARMO_REQUIRE_TOOL("python3");
    // Each entry's content is its own name (size = len(name)), so the files can be checked against
    // their names.
    auto made = run_command(
        "python3 -c \"import io, tarfile\n"
        "with tarfile.open('src.tar.gz', 'w:gz') as t:\n"
        "    for name in ['inc/xt_CONNMARK.h', 'inc/xt_connmark.h', 'aux.h', 'a:b.txt', 'trailing. ', '../x']:\n"
        "        i = tarfile.TarInfo(name); i.size = len(name); t.addfile(i, io.BytesIO(name.encode()))\"",
        dir_.path());
    ASSERT_EQ(made.exit_code, 0) << made.output;
    auto r = run({"x", "src.tar.gz", "-o", "tree", "--json"});
    // The exit code is 2 only because of the refused '../x'. The five odd names cause no issue.
    EXPECT_EQ(r.exit_code, 2) << r.out;  // the refused "../x"
    const auto report = nlohmann::json::parse(r.out)["results"][0]["report"];
    // 5 files: the six tar entries minus the refused one.
    EXPECT_EQ(report["files"], 5);
    EXPECT_EQ(report["renamed"], 0);
    EXPECT_EQ(report["renamedPaths"], nlohmann::json::array());
    EXPECT_EQ(report["fixedNames"], nlohmann::json::array());
    // The refused entry is listed by its name as stored in the archive.
    EXPECT_EQ(report["unsafePaths"], nlohmann::json::array({"../x"}));
    for (const char* name : {"inc/xt_CONNMARK.h", "inc/xt_connmark.h", "aux.h", "a:b.txt", "trailing. "})
        EXPECT_EQ(read_file(dir_ / "tree" / name), name);
    EXPECT_FALSE(fs::exists(dir_ / "x"));
}

// Covers a gzip-compressed TAR, which keeps its folder structure, and a bare gzip stream of one
// file.
TEST_F(ExtractProgram, TarGzAndGzStream) {
    VARMO_REQUIRE_TOOL("gzip");
    // The TAR is built from the same d and g.txt as a.zip, so the same counts (2 files, 1 folder,
    // 12 B) are expected.
    ASSERT_EQ(run_command("tar czf ../t.tar.gz d g.txt && gzip -c g.txt > ../g.txt.gz", dir_ / "src").exit_code, 0);
    auto tar = run({"x", "t.tar.gz", "-o", "t"});
    EXPECT_EQ(tar.exit_code, 0) << tar.err;
    EXPECT_NE(tar.err.find("(2 files, 1 folders, 12 B, "), std::string::npos) << tar.err;
    EXPECT_EQ(read_file(dir_ / "t" / "d" / "f.txt"), "12345");
    EXPECT_EQ(read_file(dir_ / "t" / "g.txt"), "1234567");

    auto gz = run({"x", "g.txt.gz", "-o", "s"});
    EXPECT_EQ(gz.exit_code, 0) << gz.err;
    // The stream's single output is named after the archive without its .gz suffix: g.txt.gz gives
    // s/g.txt.
    EXPECT_EQ(read_file(dir_ / "s" / "g.txt"), "1234567");
}

// The LZ4 legacy frame (`lz4 -l`) is read as a stream and as TAR; one cut
// short fails, since it has no checksum that could.
TEST_F(ExtractProgram, Lz4LegacyFramesAreReadAndACutOneFails) {
    // Both archives use lz4 -l, the legacy frame format: one TAR piped through lz4 and one plain
    // file.
    VARMO_REQUIRE_TOOL("lz4");
    ASSERT_EQ(run_command("tar cf - d g.txt | lz4 -q -l > ../t.tar.lz4 && lz4 -q -l -c g.txt > ../g.txt.lz4",
                          dir_ / "src")
                  .exit_code,
              0);
    auto listed = run({"l", "t.tar.lz4"});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_NE(listed.out.find("d/f.txt"), std::string::npos) << listed.out;
    // t must pass on both the TAR and the bare stream.
    for (const char* archive : {"t.tar.lz4", "g.txt.lz4"}) {
        auto t = run({"t", archive});
        EXPECT_EQ(t.exit_code, 0) << archive << ": " << t.err;
    }
    auto tar = run({"x", "t.tar.lz4", "-o", "t"});
    EXPECT_EQ(tar.exit_code, 0) << tar.err;
    EXPECT_EQ(read_file(dir_ / "t" / "d" / "f.txt"), "12345");
    EXPECT_EQ(read_file(dir_ / "t" / "g.txt"), "1234567");
    auto stream = run({"x", "g.txt.lz4", "-o", "s"});
    EXPECT_EQ(stream.exit_code, 0) << stream.err;
    EXPECT_EQ(read_file(dir_ / "s" / "g.txt"), "1234567");

    std::string cut = read_file(dir_ / "t.tar.lz4");
    // Dropping the last 3 bytes shortens the frame. The test expects this to be caught as corrupt
    // data, since there is no checksum to fail.
    cut.resize(cut.size() - 3);
    write_file(dir_ / "cut.tar.lz4", cut);
    // Checked in both languages. Only the first-line prefix is localized; the [corrupt] issue tag
    // is the same.
    for (const char* lang : {"en", "ko"}) {
        SCOPED_TRACE(lang);
        auto t = run({"t", "cut.tar.lz4"}, {{"VARMO_LANG", lang}});
        EXPECT_EQ(t.exit_code, 2) << t.err;
        const std::string failed = lang == std::string("ko") ? "오류 발견: cut.tar.lz4" : "FAILED: cut.tar.lz4";
        EXPECT_EQ(t.err.rfind(failed, 0), 0u) << t.err;
        EXPECT_NE(t.err.find("[corrupt] cut.tar.lz4: "), std::string::npos) << t.err;
    }
    auto x = run({"x", "cut.tar.lz4", "-o", "c"});
    EXPECT_EQ(x.exit_code, 2) << x.err;
}

// A Rock Ridge image whose primary root directory was zeroed: Joliet still
// gives the files, but the links and pipes Rock Ridge held are lost, so
// l, t and x say the image is damaged and exit 2.
TEST_F(ExtractProgram, ADiscImageWhosePrimaryTreeIsLostIsDamaged) {
    VARMO_REQUIRE_TOOL("genisoimage");
    ASSERT_EQ(run_command("mkfifo pipe && ln -s g.txt link && genisoimage -quiet -R -J -o ../rr.iso . && rm pipe link",
                          dir_ / "src")
                  .exit_code,
              0);
    std::string image = read_file(dir_ / "rr.iso");
    // ISO 9660 puts the primary volume descriptor at sector 16, and the root directory record's
    // extent location at byte 158 of it, little-endian.
    const std::size_t at = 16 * 2048 + 158;  // the primary root directory's block
    // Only the low 16 bits of the extent are read. For example, bytes 0x17 0x00 give block 23,
    // which is byte offset 23 × 2048 = 47104.
    const std::size_t root = static_cast<std::uint8_t>(image[at]) | static_cast<std::uint8_t>(image[at + 1]) << 8;
    // Zeroing the whole block removes the root's own record. The primary tree is lost, and Joliet
    // is left to supply the files.
    std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(root * 2048), 2048, '\0');
    write_file(dir_ / "rr.iso", image);
    const std::string said =
        "the archive is damaged: the ISO 9660 directory tree cannot be read (the root directory does not begin with "
        "its own record); the files come from the Joliet tree";

    for (const char* lang : {"en", "ko"}) {
        SCOPED_TRACE(lang);
        const bool ko = lang == std::string("ko");
        auto l = run({"l", "rr.iso"}, {{"VARMO_LANG", lang}});
        EXPECT_EQ(l.exit_code, 2) << l.out << l.err;
        // l prints the warning on stdout, prefixed "warning: " or its Korean form. t prints the
        // same message on stderr under FAILED.
        EXPECT_NE(l.out.find((ko ? "경고: " : "warning: ") + said), std::string::npos) << l.out;
        auto t = run({"t", "rr.iso"}, {{"VARMO_LANG", lang}});
        EXPECT_EQ(t.exit_code, 2) << t.err;
        EXPECT_EQ(t.err.rfind(ko ? "오류 발견: rr.iso" : "FAILED: rr.iso", 0), 0u) << t.err;
        EXPECT_NE(t.err.find(said), std::string::npos) << t.err;
    }
    auto x = run({"x", "rr.iso", "-o", "rx", "--json"});
    EXPECT_EQ(x.exit_code, 2) << x.out << x.err;
    const auto report = nlohmann::json::parse(x.out)["results"][0]["report"];
    // Exactly one issue is expected: the lost tree, coded "corrupt". The lost pipe and link are
    // not listed separately.
    ASSERT_EQ(report["issues"].size(), 1u);
    EXPECT_EQ(report["issues"][0]["code"], "corrupt");
    EXPECT_EQ(report["issues"][0]["message"], said);
    // The files still come out through Joliet even though the exit code is 2.
    EXPECT_EQ(read_file(dir_ / "rx" / "d" / "f.txt"), "12345");
    EXPECT_EQ(read_file(dir_ / "rx" / "g.txt"), "1234567");
}

// Damage that a walk goes past, so that the entries read look like a sound
// archive: a plain disc image whose root lost one inner block, a TAR that
// ends right after the extended header of its next entry, a TAR folder (a
// name ending in '/') that declares data. Each command exits 2 and says it.
TEST_F(ExtractProgram, DamageAWalkGoesPastExitsTwoInEveryCommand) {
    VARMO_REQUIRE_TOOL("genisoimage");
    VARMO_REQUIRE_TOOL("python3");
    // 150 files named f000.txt to f149.txt, one byte each, so the root directory spans more than
    // one block.
    for (int i = 0; i < 150; ++i) write_file(dir_ / "many" / fmt::format("f{:03}.txt", i), "x");
    // No -J or -R, so only the plain ISO 9660 tree exists. That is why names are later checked as
    // F149.TXT.
    ASSERT_EQ(run_command("genisoimage -quiet -o plain.iso many", dir_.path()).exit_code, 0);
    std::string image = read_file(dir_ / "plain.iso");
    const std::size_t at = 16 * 2048 + 158;  // the root directory's block
    const std::size_t root = static_cast<std::uint8_t>(image[at]) | static_cast<std::uint8_t>(image[at + 1]) << 8;
    // root + 1 is the root directory's second block. Blocks after it still hold records, which is
    // the damage the expected message describes.
    std::fill_n(image.begin() + static_cast<std::ptrdiff_t>((root + 1) * 2048), 2048, '\0');
    write_file(dir_ / "plain.iso", image);
    // Sixty files in one Joliet root of four blocks, the last one zeroed:
    // the Rock Ridge tree gives them all.
    for (int i = 0; i < 60; ++i)
        write_file(dir_ / "sixty" / fmt::format("file_{:02}_{}.txt", i, std::string(36, 'x')), "y");
    ASSERT_EQ(run_command("genisoimage -quiet -J -R -o joliet.iso sixty", dir_.path()).exit_code, 0);
    image = read_file(dir_ / "joliet.iso");
    // The next descriptor, at sector 17, is read as the Joliet one, with its root record at the
    // same byte 158.
    const std::size_t joliet = 17 * 2048 + 158;
    const auto le16 = [&](std::size_t at) {
        return std::size_t{static_cast<std::uint8_t>(image[at])} |
               std::size_t{static_cast<std::uint8_t>(image[at + 1])} << 8;
    };
    const std::size_t joliet_root = le16(joliet);
    // joliet + 8 is the low half of the root's data length. The test depends on that length being
    // exactly four blocks.
    ASSERT_EQ(le16(joliet + 8), 4u * 2048);
    // Zeroing the fourth block (joliet_root + 3) leaves Joliet's root ending in an empty block.
    std::fill_n(image.begin() + static_cast<std::ptrdiff_t>((joliet_root + 3) * 2048), 2048, '\0');
    write_file(dir_ / "joliet.iso", image);
    // pax.tar holds one entry whose non-ASCII name forces a PAX extended header. cut.tar keeps its
    // first 1024 bytes, that header and its data block, so the archive ends before the real entry
    // header. folder.tar declares 1 byte of data for a name ending in '/'.
    ASSERT_EQ(run_command("python3 -c \"import tarfile, io\n"
                          "t = tarfile.open('pax.tar', 'w', format=tarfile.PAX_FORMAT)\n"
                          "t.addfile(tarfile.TarInfo('\\u00e9t\\u00e9.txt'), io.BytesIO(b''))\n"
                          "t.close()\n"
                          "t = tarfile.open('folder.tar', 'w', format=tarfile.GNU_FORMAT)\n"
                          "i = tarfile.TarInfo('./././'); i.size = 1; t.addfile(i, io.BytesIO(b'y'))\n"
                          "t.close()\n"
                          "open('cut.tar', 'wb').write(open('pax.tar', 'rb').read()[:1024])\"",
                          dir_.path())
                  .exit_code,
              0);
    // Only the archive that lost its end is said to be cut short.
    struct Case {
        // said is the reason after the common prefix "the archive is damaged: ". cut tells whether
        // the separate "truncated" warning must also appear.
        const char* archive;
        const char* said;
        bool cut;
    };
    const Case cases[] = {
        {"plain.iso", "the root directory has a block without records before blocks that hold records", false},
        {"joliet.iso",
         "the Joliet directory tree cannot be read whole (the root directory ends in a block without records); the "
         "files come from the Rock Ridge tree",
         false},
        {"cut.tar", "unexpected end of data", true},
        {"folder.tar", "a folder by its name (ending in '/') declares 1 byte of data", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        const std::string said = std::string("the archive is damaged: ") + c.said;
        auto l = run({"l", c.archive});
        EXPECT_EQ(l.exit_code, 2) << l.out << l.err;
        EXPECT_NE(l.out.find("warning: " + said), std::string::npos) << l.out;
        // The truncated warning must appear for cut.tar and be absent for the other three.
        EXPECT_EQ(l.out.find("warning: the archive is truncated\n") != std::string::npos, c.cut) << l.out;
        auto t = run({"t", c.archive});
        EXPECT_EQ(t.exit_code, 2) << t.err;
        EXPECT_NE(t.err.find(said), std::string::npos) << t.err;
        // Each case is extracted with one thread and with four. The exit code and message must not
        // depend on the thread count.
        for (const char* threads : {"1", "4"}) {
            // All four archives write into the same x1 and x4 folders, so those folders collect
            // the files of every case.
            auto x = run({"x", c.archive, "-o", std::string("x") + threads, "--threads", threads});
            EXPECT_EQ(x.exit_code, 2) << x.out << x.err;
            EXPECT_NE(x.err.find(said), std::string::npos) << x.err;
        }
    }
    // F149.TXT comes from plain.iso and shows the walk went on past the zeroed block. F060.TXT was
    // listed in that block.
    EXPECT_TRUE(fs::exists(dir_ / "x4" / "F149.TXT"));
    EXPECT_FALSE(fs::exists(dir_ / "x4" / "F060.TXT"));  // in the lost block
    for (const char* threads : {"1", "4"}) {
        // Only names starting with "file_" are counted, so plain.iso's files in the same folder
        // are not counted. All 60 came through Rock Ridge.
        std::size_t written = 0;
        for (const auto& e : fs::directory_iterator(dir_ / (std::string("x") + threads)))
            written += e.path().filename().string().starts_with("file_") ? 1 : 0;
        EXPECT_EQ(written, 60u) << threads;
    }
}

// A file hidden from the Rock Ridge tree on purpose (genisoimage -hide) is
// no damage: l, t and x exit 0 and x writes the files that tree holds. A
// record of that tree that swallowed the next one is damage all the same:
// each command says it and exits 2, and x writes every file, from Joliet.
TEST_F(ExtractProgram, AFileHiddenFromADiscTreeIsNoDamageButASwallowedRecordIs) {
    VARMO_REQUIRE_TOOL("genisoimage");
    write_file(dir_ / "hid" / "a.txt", "alpha");
    write_file(dir_ / "hid" / "b.txt", "bravo");
    write_file(dir_ / "hid" / "secret.txt", "secret");
    // -hide leaves secret.txt out of the ISO 9660 and Rock Ridge tree, while the Joliet tree still
    // holds it.
    ASSERT_EQ(run_command("genisoimage -quiet -J -R -hide secret.txt -o hidden.iso hid", dir_.path()).exit_code, 0);
    std::string image = read_file(dir_ / "hidden.iso");
    const std::size_t at = 16 * 2048 + 158;  // the primary root directory's block
    // Same root lookup as before: the low 16 bits of the primary root's extent at sector 16, byte
    // 158.
    const std::size_t root = static_cast<std::uint8_t>(image[at]) | static_cast<std::uint8_t>(image[at + 1]) << 8;
    // Past "." and "..": the record of a.txt, then b.txt's.
    std::size_t first = root * 2048;
    // The first byte of each directory record is its length. Adding it twice skips the "." and
    // ".." records.
    for (int dots = 0; dots < 2; ++dots) first += static_cast<std::uint8_t>(image[first]);
    // next is the record right after a.txt's, which is b.txt's.
    const std::size_t next = first + static_cast<std::uint8_t>(image[first]);
    // A record length is a single byte, so the merged length must fit in 255 before it is written.
    ASSERT_LE(next - first + static_cast<std::uint8_t>(image[next]), 255u);
    // a.txt's record now covers b.txt's too, so a Rock Ridge walk sees one file of 5 bytes. Joliet
    // still has three files totaling 5 + 5 + 6 = 16 bytes, which are the numbers in the expected
    // message.
    image[first] = static_cast<char>(next - first + static_cast<std::uint8_t>(image[next]));
    // The change goes to a new swallowed.iso. hidden.iso on disk stays as generated.
    write_file(dir_ / "swallowed.iso", image);

    auto l = run({"l", "hidden.iso"});
    EXPECT_EQ(l.exit_code, 0) << l.out << l.err;
    // A file hidden on purpose must not produce any warning from l.
    EXPECT_EQ(l.out.find("warning:"), std::string::npos) << l.out;
    auto t = run({"t", "hidden.iso"});
    EXPECT_EQ(t.exit_code, 0) << t.err;
    auto x = run({"x", "hidden.iso", "-o", "hx"});
    EXPECT_EQ(x.exit_code, 0) << x.err;
    EXPECT_EQ(read_file(dir_ / "hx" / "b.txt"), "bravo");
    // x writes from the Rock Ridge tree here, so the hidden file is not written.
    EXPECT_FALSE(fs::exists(dir_ / "hx" / "secret.txt"));

    const std::string said =
        "the archive is damaged: the Rock Ridge and Joliet directory trees disagree (1 files of 5 bytes against 3 "
        "files of 16 bytes); the files come from the Joliet tree";
    l = run({"l", "swallowed.iso"});
    EXPECT_EQ(l.exit_code, 2) << l.out << l.err;
    EXPECT_NE(l.out.find("warning: " + said), std::string::npos) << l.out;
    t = run({"t", "swallowed.iso"});
    EXPECT_EQ(t.exit_code, 2) << t.err;
    EXPECT_NE(t.err.find(said), std::string::npos) << t.err;
    x = run({"x", "swallowed.iso", "-o", "sx"});
    EXPECT_EQ(x.exit_code, 2) << x.err;
    EXPECT_NE(x.err.find(said), std::string::npos) << x.err;
    EXPECT_EQ(read_file(dir_ / "sx" / "b.txt"), "bravo");
    // Once the trees disagree, the files come from Joliet, which includes the file hidden from
    // Rock Ridge.
    EXPECT_EQ(read_file(dir_ / "sx" / "secret.txt"), "secret");
}

TEST_F(ExtractProgram, TestReportsOkAndFailed) {
    auto ok = run({"t", "a.zip"});
    EXPECT_EQ(ok.exit_code, 0) << ok.err;
    EXPECT_EQ(ok.out, "");
    // The t summary has no folder count, only files and bytes, then the time.
    EXPECT_TRUE(is_line_with_time(ok.err, "OK: a.zip  (2 files, 12 B, ")) << ok.err;
    auto korean = run({"t", "a.zip"}, {{"VARMO_LANG", "ko"}});
    EXPECT_EQ(korean.err.rfind("이상 없음: a.zip  (2 파일, 12 B, ", 0), 0u) << korean.err;

    auto failed = run({"t", "bad.zip"});
    EXPECT_EQ(failed.exit_code, 2);
    // A failed test run starts with FAILED and the archive name, and the issue follows on the next
    // line.
    EXPECT_EQ(failed.err.rfind("FAILED: bad.zip\n  [checksum] s.txt: ", 0), 0u) << failed.err;

    auto ok_json = run({"t", "a.zip", "--json"});
    EXPECT_EQ(ok_json.exit_code, 0);
    EXPECT_EQ(ok_json.err, "");
    auto doc = nlohmann::json::parse(ok_json.out);
    EXPECT_EQ(doc["ok"], true);
    // Exactly two top-level keys, ok and report. Unlike x, there is no results array.
    EXPECT_EQ(doc.size(), 2u);
    EXPECT_EQ(doc["report"]["files"], 2);
    EXPECT_EQ(doc["report"]["bytes"], 12);
    // elapsedMs must be an unsigned integer, whatever its value.
    EXPECT_TRUE(doc["report"]["elapsedMs"].is_number_unsigned());
    EXPECT_EQ(doc["report"]["issues"], nlohmann::json::array());

    auto failed_json = run({"t", "bad.zip", "--json"});
    EXPECT_EQ(failed_json.exit_code, 2);
    auto bad = nlohmann::json::parse(failed_json.out);
    EXPECT_EQ(bad["ok"], false);
    ASSERT_EQ(bad["report"]["issues"].size(), 1u);
    EXPECT_EQ(bad["report"]["issues"][0]["code"], "checksum");
    EXPECT_EQ(bad["report"]["issues"][0]["path"], "s.txt");
}

// A Rock Ridge image (genisoimage -z -R) with a file in zisofs form, a plain
// file and a symbolic link: the zisofs file is reported, not written as its
// compressed bytes, and the link is reported, not written at all.
TEST_F(ExtractProgram, ZisofsFilesAndLinksOfDiscImagesAreReported) {
    // Skips unless both genisoimage and python3 are present.
    if (!varmo::testing::have_tool("genisoimage") || !varmo::testing::have_tool("python3"))
        GTEST_SKIP() << "needs genisoimage and python3";
    // The zisofs helper writes the packed file, and its boolean result must be true for the test
    // to go on.
    ASSERT_TRUE(varmo::testing::write_zisofs_file(dir_ / "iso" / "packed.bin", 300000));
    write_file(dir_ / "iso" / "plain.txt", "plain\n");
    fs::create_symlink("plain.txt", dir_ / "iso" / "link");
    // -z keeps the zisofs form in the image, and -R keeps the link as a link.
    ASSERT_EQ(run_command("genisoimage -quiet -z -R -o z.iso iso", dir_.path()).exit_code, 0);

    auto x = run({"x", "z.iso", "-o", "zx", "--json"});
    // Exit 2 is due to the unsupported zisofs file. The link alone only shows up in skippedLinks.
    EXPECT_EQ(x.exit_code, 2) << x.out << x.err;
    const auto report = nlohmann::json::parse(x.out)["results"][0]["report"];
    // Only plain.txt counts as a file.
    EXPECT_EQ(report["files"], 1);
    EXPECT_EQ(report["skippedLinks"], nlohmann::json::array({"link"}));
    ASSERT_EQ(report["issues"].size(), 1u);
    EXPECT_EQ(report["issues"][0]["path"], "packed.bin");
    EXPECT_EQ(report["issues"][0]["code"], "unsupported-method");
    EXPECT_EQ(read_file(dir_ / "zx" / "plain.txt"), "plain\n");
    EXPECT_FALSE(fs::exists(dir_ / "zx" / "packed.bin"));
    // symlink_status is used so that even a dangling link at this path would be seen as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "zx" / "link")));

    auto t = run({"t", "z.iso", "--json"});
    EXPECT_EQ(t.exit_code, 2) << t.out << t.err;
    const auto tested = nlohmann::json::parse(t.out)["report"];
    EXPECT_EQ(tested["files"], 1);
    ASSERT_EQ(tested["issues"].size(), 1u);
    EXPECT_EQ(tested["issues"][0]["path"], "packed.bin");
    EXPECT_EQ(tested["issues"][0]["code"], "unsupported-method");

    // A conversion leaves the zisofs file out and says so.
    auto c = run({"convert", "z.iso", "z.zip"});
    // The conversion leaves packed.bin out of the new ZIP and says so; listing z.zip confirms it
    // is absent.
    EXPECT_NE(c.err.find("[unsupported-method] packed.bin"), std::string::npos) << c.err;
    auto listed = run({"l", "z.zip", "--json"});
    EXPECT_EQ(listed.out.find("packed.bin"), std::string::npos) << listed.out;
}

// Links are never made, and `x` says so in one wording for every format; a
// ZIP link (`zip -y`) whose local header is damaged is reported by `x` as
// `t` reports it, with the same exit code.
TEST_F(ExtractProgram, LinksAreSaidNotMadeAndADamagedOneAsTheTestSaysIt) {
    // The link is added to src/ next to g.txt, then archived with zip -y, which stores it as a
    // link, and with tar.
    VARMO_REQUIRE_TOOL("python3");
    VARMO_REQUIRE_TOOL("tar");
    fs::create_symlink("g.txt", dir_ / "src" / "link");
    ASSERT_EQ(run_command("zip -q -y ../links.zip g.txt link && tar -cf ../links.tar g.txt link", dir_ / "src")
                  .exit_code,
              0);
    ASSERT_EQ(run_command("python3 -c \"import struct, zipfile\n"
                          "b = bytearray(open('links.zip', 'rb').read())\n"
                          "o = zipfile.ZipFile('links.zip').getinfo('link').header_offset\n"
                          "struct.pack_into('<H', b, o + 26, 0xF000)\n"
                          "open('damaged.zip', 'wb').write(b)\"",
                          dir_.path())
                  .exit_code,
              0);
    // Both formats must report the link with the same "link not made" line, leave nothing at its
    // path, and exit 0.
    for (const char* archive : {"links.zip", "links.tar"}) {
        auto x = run({"x", archive, "-o", std::string("out-") + archive});
        EXPECT_EQ(x.exit_code, 0) << x.err;
        EXPECT_NE(x.err.find("\n  link not made: link\n"), std::string::npos) << x.err;
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / (std::string("out-") + archive) / "link")));
    }
    const std::string issue = "  [corrupt] link: the archive is damaged: data is cut off\n";
    auto t = run({"t", "damaged.zip"});
    EXPECT_EQ(t.exit_code, 2) << t.err;
    EXPECT_NE(t.err.find(issue), std::string::npos) << t.err;
    // The run is done without filters and with --only link. way.size(), 0 or 2, keeps the two
    // output folders apart.
    for (const std::vector<std::string>& way : {std::vector<std::string>{}, {"--only", "link"}}) {
        std::vector<std::string> args{"x", "damaged.zip", "-o", "out-damaged-" + std::to_string(way.size())};
        args.insert(args.end(), way.begin(), way.end());
        auto x = run(args);
        EXPECT_EQ(x.exit_code, 2) << x.err;
        // The same issue line as t must follow right after the link notice, with the same exit
        // code, 2.
        EXPECT_NE(x.err.find("\n  link not made: link\n" + issue), std::string::npos) << x.err;
    }
}

// Python's own TAR sample (pipes, devices, links, sparse files beside
// regular ones) is sound: its PAX path in ISO-8859-1 bytes without
// "hdrcharset" is read like its other legacy names, so t and x pass, and x
// writes only files and folders.
TEST_F(ExtractProgram, PipesAndDevicesOfASoundTarPass) {
    // A fixed path to Python 3.11's test sample. Without it the test is skipped.
    const fs::path sample = "/usr/lib/python3.11/test/testtar.tar";
    if (!fs::exists(sample)) GTEST_SKIP() << "Python's TAR sample is not installed";
    auto t = run({"t", sample.string()});
    EXPECT_EQ(t.exit_code, 0) << t.err;
    auto x = run({"x", sample.string(), "-o", "py", "--json"});
    EXPECT_EQ(x.exit_code, 0) << x.out << x.err;
    // A sound archive: no issues in x's report, even though it has pipes, devices and links.
    EXPECT_EQ(nlohmann::json::parse(x.out)["results"][0]["report"]["issues"], nlohmann::json::array());
    EXPECT_TRUE(fs::is_regular_file(dir_ / "py" / "pax" / "bad-pax-\xC3\xA4\xC3\xB6\xC3\xBC"));
    // symlink_status keeps links from being followed, so a written link would count as neither a
    // regular file nor a folder.
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "py")) {
        const fs::file_status status = entry.symlink_status();
        EXPECT_TRUE(fs::is_regular_file(status) || fs::is_directory(status)) << entry.path();
    }
}

// Cabinets of a set that continue a file across them are refused whole, in
// the words and with the exit code of what is not supported.
TEST_F(ExtractProgram, ACabinetContinuingAFileIsNotSupported) {
    VARMO_REQUIRE_FIXTURES(fixtures);
    // Both parts of the set are checked, and each is run with l, t and x.
    for (const char* part : {"cab/test_read_format_cab_multi.p1.cab", "cab/test_read_format_cab_multi.p2.cab"}) {
        const std::string cab = (fixtures / part).string();
        for (const char* command : {"l", "t", "x"}) {
            SCOPED_TRACE(std::string(command) + " " + part);
            // Only x is given an output folder.
            auto r = command == std::string("x") ? run({"x", cab, "-o", "cab"}) : run({command, cab});
            // Exit 1, with the not-supported wording, rather than the 2 used for damage.
            EXPECT_EQ(r.exit_code, 1) << r.err;
            EXPECT_NE(r.err.find("not supported: a file continued from or into another cabinet of its set"),
                      std::string::npos)
                << r.err;
        }
    }
}

}  // namespace
}  // namespace varmo::cli::testing
