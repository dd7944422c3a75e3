// End-to-end tests of `t` and `x` on encrypted ZIP archives that 7zz, zip
// and varmo itself make, then damaged: what a failed decryption is called
// (a wrong password, damage, or either when nothing can tell), and that a
// WinZip AES entry without a CRC-32 (vendor version 2) never passes with a
// size that is not its own.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "program_runner.h"
#include "varmo/testing/support.h"

namespace varmo::cli::testing {
namespace {

namespace fs = std::filesystem;
using varmo::testing::read_file;
using varmo::testing::shell_quote;
using varmo::testing::TempDir;
using varmo::testing::write_file;

// Runs a python3 snippet on the bytes of `file` (a bytearray `b`, with
// struct and zipfile at hand) and writes them back.
void patch_with_python(const fs::path& file, const std::string& code) {
    const std::string script = "import struct, sys, zipfile\np = sys.argv[1]\nb = bytearray(open(p, 'rb').read())\n" +
                               code + "\nopen(p, 'wb').write(b)\n";
    run_tool_ok("python3 -c " + shell_quote(script) + " " + shell_quote(file.string()), file.parent_path());
}

// Python that flips one byte in the middle of the data of entry `name`.
std::string flip_data_of(const std::string& name) {
    return fmt::format(
        "i = zipfile.ZipFile(p).getinfo('{}')\n"
        "o = i.header_offset\n"
        "n, e = struct.unpack_from('<HH', b, o + 26)\n"
        "b[o + 30 + n + e + i.compress_size // 2] ^= 0x20",
        name);
}

// The JSON report of a `t --json` or of the first result of `x --json`.
nlohmann::json report_of(const ProgramResult& r, bool extract) {
    auto doc = nlohmann::json::parse(r.out, nullptr, false);
    if (doc.is_discarded()) return {};
    return extract ? doc["results"][0]["report"] : doc["report"];
}

// A byte changed in an encrypted entry's data. Another entry that decodes
// whole proves the password: the entry is damaged (exit 2) and the others
// come out. Alone, its check (the AES verifier, the ZipCrypto check byte)
// passed but proves too little: either could be true, exit 3, in both
// languages. A wrong password that fails the check is said plainly.
TEST(ZipPasswordProgram, DamageIsToldFromAWrongPasswordOnlyWhereSomethingProvesIt) {
    VARMO_REQUIRE_TOOL("python3");
    TempDir dir;
    write_file(dir / "in" / "a.txt", random_text(20000, 3));
    write_file(dir / "in" / "b.txt", random_text(5000, 4));
    struct Maker {
        const char* tool;
        const char* command;  // {} is the archive, made from {}'s files
    };
    const std::vector<Maker> makers{
        {"7zz", "7zz a -bd -bso0 -tzip -ppw -mem=AES256 ../{} {}"},
        {"zip", "zip -q -P pw ../{} {}"},
    };
    for (const Maker& m : makers) {
        if (!varmo::testing::have_tool(m.tool)) continue;
        SCOPED_TRACE(m.tool);
        const std::string two = fmt::format("{}-two.zip", m.tool);
        const std::string one = fmt::format("{}-one.zip", m.tool);
        run_tool_ok(fmt::format(fmt::runtime(m.command), two, "a.txt b.txt"), dir / "in");
        run_tool_ok(fmt::format(fmt::runtime(m.command), one, "a.txt"), dir / "in");
        patch_with_python(dir / two, flip_data_of("a.txt"));
        patch_with_python(dir / one, flip_data_of("a.txt"));

        for (bool extract : {false, true}) {
            SCOPED_TRACE(extract ? "x" : "t");
            const std::string out = fmt::format("out-{}", m.tool);
            std::vector<std::string> args{extract ? "x" : "t", two, "-p", "pw", "--json"};
            if (extract) args.insert(args.end(), {"-o", out});
            auto r = run_varmo(args, {{}, dir.path()});
            EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
            const auto report = report_of(r, extract);
            ASSERT_EQ(report["issues"].size(), 1u) << r.out;
            EXPECT_EQ(report["issues"][0]["path"], "a.txt");
            if (extract) {
                EXPECT_EQ(read_file(dir / out / "b.txt"), read_file(dir / "in" / "b.txt"));
                EXPECT_FALSE(fs::exists(dir / out / "a.txt"));
            }

            std::vector<std::string> lone{extract ? "x" : "t", one, "-p", "pw"};
            if (extract) lone.insert(lone.end(), {"-o", out + "-one"});
            auto english = run_varmo(lone, {{}, dir.path()});
            auto korean = run_varmo(lone, {{{"VARMO_LANG", "ko"}}, dir.path()});
            EXPECT_EQ(english.exit_code, 3) << english.err;
            EXPECT_EQ(korean.exit_code, 3) << korean.err;
            EXPECT_NE(english.err.find("wrong password, or the data is damaged\n"), std::string::npos)
                << english.err;
            EXPECT_NE(korean.err.find("암호가 틀렸거나 데이터가 손상되었습니다\n"), std::string::npos) << korean.err;
        }
        auto wrong = run_varmo({"t", two, "-p", "nope"}, {{}, dir.path()});
        EXPECT_EQ(wrong.exit_code, 3);
        EXPECT_NE(wrong.err.find("wrong password\n"), std::string::npos) << wrong.err;
        EXPECT_EQ(wrong.err.find("damaged"), std::string::npos) << wrong.err;
    }
}

// A damaged plain entry before an encrypted one, tried with a wrong
// password: `t` and `x` end in "wrong password" (exit 3) and list the
// earlier entry's failure with it, in text and in JSON.
TEST(ZipPasswordProgram, AWrongPasswordComesWithTheFailuresBeforeIt) {
    VARMO_REQUIRE_TOOL("python3");
    VARMO_REQUIRE_TOOL("zip");
    TempDir dir;
    write_file(dir / "in" / "a.txt", random_text(5000, 5));
    write_file(dir / "in" / "b.txt", "secret\n");
    run_tool_ok("zip -q -0 ../mixed.zip a.txt && zip -q -P pw ../mixed.zip b.txt", dir / "in");
    patch_with_python(dir / "mixed.zip", flip_data_of("a.txt"));
    for (bool extract : {false, true}) {
        SCOPED_TRACE(extract ? "x" : "t");
        std::vector<std::string> args{extract ? "x" : "t", "mixed.zip", "-p", "nope"};
        if (extract) args.insert(args.end(), {"-o", "out"});
        auto text = run_varmo(args, {{}, dir.path()});
        EXPECT_EQ(text.exit_code, 3) << text.err;
        EXPECT_NE(text.err.find("[checksum] a.txt"), std::string::npos) << text.err;
        EXPECT_NE(text.err.find("wrong password\n"), std::string::npos) << text.err;
        if (extract) args.back() = "out-json";
        args.emplace_back("--json");
        auto json = run_varmo(args, {{}, dir.path()});
        EXPECT_EQ(json.exit_code, 3) << json.err;
        const auto report = report_of(json, extract);
        ASSERT_EQ(report["issues"].size(), 1u) << json.out;
        EXPECT_EQ(report["issues"][0]["path"], "a.txt");
    }
}

// Three tiny entries under one password, the middle one's password check
// damaged (the AES salt, the ZipCrypto check byte). Its two neighbours prove
// the password, so it fails alone: `t` and every way of `x` (thread counts,
// --only) report it as a wrong password with exit code 2, and write every
// sound entry in every run, whatever the timing.
TEST(ZipPasswordProgram, AnEntryRefusingTheProvenPasswordFailsAloneInEveryRun) {
    VARMO_REQUIRE_TOOL("python3");
    TempDir dir;
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) write_file(dir / "in" / name, std::string(name) + "\n");
    std::vector<std::string> archives;
    if (varmo::testing::have_tool("7zz")) {
        run_tool_ok("7zz a -bd -bso0 -tzip -ppw -mem=AES256 ../aes.zip a.txt b.txt c.txt", dir / "in");
        archives.emplace_back("aes.zip");
    }
    if (varmo::testing::have_tool("zip")) {
        run_tool_ok("zip -q -P pw ../zipcrypto.zip a.txt b.txt c.txt", dir / "in");
        archives.emplace_back("zipcrypto.zip");
    }
    if (archives.empty()) GTEST_SKIP() << "needs 7zz or zip";
    const std::vector<std::vector<std::string>> ways{
        {"--threads", "1"}, {"--threads", "2"}, {"--threads", "8"}, {"--only", "b.txt", "c.txt"}};
    for (const std::string& archive : archives) {
        SCOPED_TRACE(archive);
        patch_with_python(dir / archive,
                          "i = zipfile.ZipFile(p).getinfo('b.txt')\n"
                          "n, e = struct.unpack_from('<HH', b, i.header_offset + 26)\n"
                          "b[i.header_offset + 30 + n + e + (0 if i.compress_type == 99 else 11)] ^= 0x5A");
        auto t = run_varmo({"t", archive, "-p", "pw"}, {{}, dir.path()});
        EXPECT_EQ(t.exit_code, 2) << t.err;
        EXPECT_NE(t.err.find("  [wrong-password] b.txt: wrong password\n"), std::string::npos) << t.err;
        for (std::size_t w = 0; w < ways.size(); ++w) {
            for (int run = 0; run < 3; ++run) {
                SCOPED_TRACE(fmt::format("way {}, run {}", w, run));
                const std::string out = fmt::format("out-{}-{}-{}", archive, w, run);
                std::vector<std::string> args{"x", archive, "-p", "pw", "-o", out, "--json"};
                args.insert(args.end(), ways[w].begin(), ways[w].end());
                auto x = run_varmo(args, {{}, dir.path()});
                EXPECT_EQ(x.exit_code, 2) << x.out << x.err;
                const auto report = report_of(x, true);
                ASSERT_EQ(report["issues"].size(), 1u) << x.out;
                EXPECT_EQ(report["issues"][0]["path"], "b.txt");
                EXPECT_EQ(report["issues"][0]["code"], "wrong-password");
                const bool only = ways[w][0] == "--only";
                EXPECT_EQ(report["files"], only ? 1 : 2);
                EXPECT_EQ(fs::exists(dir / out / "a.txt"), !only);
                EXPECT_EQ(read_file(dir / out / "c.txt"), "c.txt\n");
                EXPECT_FALSE(fs::exists(dir / out / "b.txt"));
            }
        }
    }
}

// A WinZip AES entry of vendor version 2 stores no CRC-32: a size changed in
// the central directory (31725 bytes said to be 128) must not pass as a
// shorter file. varmo's own `a -p` and 7zz write such entries.
TEST(ZipPasswordProgram, AnAe2EntryWithAChangedSizeNeverPasses) {
    VARMO_REQUIRE_TOOL("python3");
    TempDir dir;
    write_file(dir / "in" / "a.txt", random_text(31725, 9));
    write_file(dir / "in" / "b.txt", random_text(4000, 10));
    const auto mine = run_varmo({"a", "../varmo.zip", "a.txt", "b.txt", "-p", "pw"}, {{}, dir / "in"});
    ASSERT_EQ(mine.exit_code, 0) << mine.err;
    std::vector<std::string> archives{"varmo.zip"};
    if (varmo::testing::have_tool("7zz")) {
        run_tool_ok("7zz a -bd -bso0 -tzip -ppw -mem=AES256 ../7zz.zip a.txt b.txt", dir / "in");
        archives.emplace_back("7zz.zip");
    }
    for (const std::string& archive : archives) {
        SCOPED_TRACE(archive);
        // The uncompressed size of a.txt's central record, at offset 24.
        patch_with_python(dir / archive,
                          "z = zipfile.ZipFile(p)\n"
                          "i = z.getinfo('a.txt')\n"
                          "assert i.file_size == 31725\n"
                          "at = b.find(b'PK\\x01\\x02', z.start_dir)\n"
                          "while b[at + 46:at + 51] != b'a.txt': at = b.find(b'PK\\x01\\x02', at + 4)\n"
                          "struct.pack_into('<I', b, at + 24, 128)");
        for (bool extract : {false, true}) {
            SCOPED_TRACE(extract ? "x" : "t");
            const std::string out = "out-" + archive;
            std::vector<std::string> args{extract ? "x" : "t", archive, "-p", "pw", "--json"};
            if (extract) args.insert(args.end(), {"-o", out});
            auto r = run_varmo(args, {{}, dir.path()});
            EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
            const auto report = report_of(r, extract);
            ASSERT_EQ(report["issues"].size(), 1u) << r.out;
            EXPECT_EQ(report["issues"][0]["path"], "a.txt");
            EXPECT_EQ(report["issues"][0]["code"], "corrupt");
            if (extract) {
                EXPECT_FALSE(fs::exists(dir / out / "a.txt"));
                EXPECT_EQ(read_file(dir / out / "b.txt"), read_file(dir / "in" / "b.txt"));
            }
        }
    }
}

}  // namespace
}  // namespace varmo::cli::testing
