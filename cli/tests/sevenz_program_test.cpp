// End-to-end tests of varmo-cli on 7z archives that 7zz makes and the test
// then damages: what `t` counts and names, that a block no decoder can read
// costs only its own files in `t` and in `x` at any thread count, a split
// set without its middle volume, the words of the damaged-header messages
// in both languages, damage after a password an encrypted header proved,
// and the failures found before a wrong password ends a run.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "program_runner.h"
#include "varmo/testing/support.h"

namespace varmo::cli::testing {
namespace {

namespace fs = std::filesystem;
using varmo::testing::run_command;
using varmo::testing::shell_quote;
using varmo::testing::TempDir;
using varmo::testing::write_file;

// The packed size of each block in archive order, from `7zz l -slt`: only
// the first file of a block carries one.
std::vector<std::uint64_t> block_packed_sizes(const fs::path& archive) {
    auto r = run_command("7zz l -slt " + shell_quote(archive.string()), archive.parent_path());
    std::vector<std::uint64_t> sizes;
    std::istringstream lines(r.output);
    std::string line;
    const std::string key = "Packed Size = ";
    while (std::getline(lines, line))
        if (line.rfind(key, 0) == 0 && line.size() > key.size()) sizes.push_back(std::stoull(line.substr(key.size())));
    return sizes;
}

// Rewrites bytes of a file in place with a python3 snippet that sees the
// bytes as `b` (a bytearray) and has zlib and struct at hand.
void patch_with_python(const fs::path& file, const std::string& code) {
    const std::string script = "import struct, sys, zlib\np = sys.argv[1]\nb = bytearray(open(p, 'rb').read())\n" +
                               code + "\nopen(p, 'wb').write(b)\n";
    run_tool_ok("python3 -c " + shell_quote(script) + " " + shell_quote(file.string()), file.parent_path());
}

// The text after "error: <archive>: " of a one-line error on stderr.
std::string error_text(const ProgramResult& r, const std::string& archive) {
    const std::string prefix_en = "error: " + archive + ": ";
    const std::string prefix_ko = "오류: " + archive + ": ";
    for (const auto& prefix : {prefix_en, prefix_ko})
        if (r.err.rfind(prefix, 0) == 0) return r.err.substr(prefix.size());
    ADD_FAILURE() << "not an error line: " << r.err;
    return {};
}

TEST(SevenZipProgram, TestCountsOnlyTheFilesOfGoodBlocks) {
    VARMO_REQUIRE_TOOL("7zz");
    TempDir dir;
    fs::create_directories(dir / "in");
    for (int i = 1; i <= 6; ++i) write_file(dir / "in" / fmt::format("f{}.txt", i), random_text(20000, 40 + i));
    // Three solid blocks of two files each, in name order.
    run_tool_ok("7zz a -bd -bso0 -ms=on -ms=2f ../s.7z f1.txt f2.txt f3.txt f4.txt f5.txt f6.txt", dir / "in");
    const auto sizes = block_packed_sizes(dir / "s.7z");
    ASSERT_EQ(sizes.size(), 3u);
    // Damage the start of the second block's data, so its first file fails.
    const std::uint64_t second = 32 + sizes[0];
    patch_with_python(dir / "s.7z", fmt::format("for i in range({}, {}): b[i] ^= 0xA5", second + 8, second + 24));

    // Every file of the damaged block is named: the damaged one and the one
    // after it that could not be tested.
    auto r = run_varmo({"t", "s.7z", "--json"}, {{}, dir.path()});
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    auto doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc["ok"], false);
    EXPECT_EQ(doc["report"]["files"], 4);
    EXPECT_EQ(doc["report"]["bytes"], 4 * 20000);
    ASSERT_EQ(doc["report"]["issues"].size(), 2u) << r.out;
    EXPECT_EQ(doc["report"]["issues"][0]["path"], "f3.txt");
    EXPECT_EQ(doc["report"]["issues"][1]["path"], "f4.txt");

    // Extraction names each file it did not write: the damaged entry's own
    // failure, and the damaged block for the file lost after it.
    auto x = run_varmo({"x", "s.7z", "-o", "out", "--json"}, {{}, dir.path()});
    EXPECT_EQ(x.exit_code, 2) << x.out << x.err;
    auto extracted = nlohmann::json::parse(x.out);
    const auto& issues = extracted["results"][0]["report"]["issues"];
    ASSERT_EQ(issues.size(), 2u) << x.out;
    EXPECT_EQ(issues[0]["path"], "f3.txt") << x.out;
    EXPECT_EQ(issues[1]["path"], "f4.txt") << x.out;
    EXPECT_EQ(issues[1]["code"], "corrupt") << x.out;
    for (const char* name : {"f1.txt", "f2.txt", "f5.txt", "f6.txt"}) EXPECT_TRUE(fs::exists(dir / "out" / name)) << name;
    EXPECT_FALSE(fs::exists(dir / "out" / "f4.txt"));
}

TEST(SevenZipProgram, ABlockWithAMethodWeLackCostsOnlyItsOwnFilesAtAnyThreadCount) {
    VARMO_REQUIRE_TOOL("7zz");
    TempDir dir;
    fs::create_directories(dir / "in");
    const std::vector<std::string> names = {"a.txt", "b.txt", "c.txt"};
    for (std::size_t i = 0; i < names.size(); ++i)
        write_file(dir / "in" / names[i], random_text(3000 + 1000 * i, static_cast<std::uint32_t>(i + 1)));
    // Three blocks, one per update; the middle one behind SWAP4, a 7-Zip
    // filter varmo does not decode.
    run_tool_ok("7zz a -bd -bso0 ../s.7z a.txt", dir / "in");
    run_tool_ok("7zz a -bd -bso0 -mf=SWAP4 ../s.7z b.txt", dir / "in");
    run_tool_ok("7zz a -bd -bso0 ../s.7z c.txt", dir / "in");
    ASSERT_EQ(block_packed_sizes(dir / "s.7z").size(), 3u);

    auto expect_swap_issue = [](const nlohmann::json& report, const std::string& out) {
        ASSERT_EQ(report["issues"].size(), 1u) << out;
        EXPECT_EQ(report["issues"][0]["path"], "b.txt") << out;
        EXPECT_EQ(report["issues"][0]["code"], "unsupported-method") << out;
        EXPECT_NE(report["issues"][0]["message"].get<std::string>().find("unsupported compression method: "),
                  std::string::npos)
            << out;
    };
    for (const char* threads : {"1", "2", "8"}) {
        SCOPED_TRACE(threads);
        const std::string out = fmt::format("out{}", threads);
        auto x = run_varmo({"x", "s.7z", "-o", out, "--threads", threads, "--json"}, {{}, dir.path()});
        EXPECT_EQ(x.exit_code, 2) << x.out << x.err;
        auto doc = nlohmann::json::parse(x.out);
        expect_swap_issue(doc["results"][0]["report"], x.out);
        for (const char* name : {"a.txt", "c.txt"})
            EXPECT_EQ(varmo::testing::read_file(dir / out / name), varmo::testing::read_file(dir / "in" / name));
        EXPECT_FALSE(fs::exists(dir / out / "b.txt"));
    }
    auto t = run_varmo({"t", "s.7z", "--json"}, {{}, dir.path()});
    EXPECT_EQ(t.exit_code, 2) << t.out << t.err;
    auto doc = nlohmann::json::parse(t.out);
    expect_swap_issue(doc["report"], t.out);
    EXPECT_EQ(doc["report"]["files"], 2);
}

TEST(SevenZipProgram, SplitSetWithoutItsMiddleVolumeNamesIt) {
    VARMO_REQUIRE_TOOL("7zz");
    TempDir dir;
    write_file(dir / "payload.bin", varmo::testing::pseudo_random_bytes(50000, 3));
    run_tool_ok("7zz a -bd -bso0 -mx0 -v20k Data.7z payload.bin", dir.path());
    ASSERT_TRUE(fs::exists(dir / "Data.7z.003"));
    fs::remove(dir / "Data.7z.002");
    for (const char* command : {"x", "t", "l"}) {
        SCOPED_TRACE(command);
        auto r = run_varmo({command, "Data.7z.001", "--json"}, {{}, dir.path()});
        EXPECT_EQ(r.exit_code, 1) << r.out;
        auto doc = nlohmann::json::parse(r.out);
        const auto& error = doc.contains("error") ? doc["error"] : doc["results"][0]["error"];
        EXPECT_EQ(error["code"], "missing-volume") << r.out;
        EXPECT_NE(error["message"].get<std::string>().find("Data.7z.002"), std::string::npos) << r.out;
    }
    EXPECT_FALSE(fs::exists(dir / "payload.bin.varmo-part"));
}

TEST(SevenZipProgram, DamagedHeadersReadAsSentences) {
    VARMO_REQUIRE_TOOL("7zz");
    VARMO_REQUIRE_TOOL("python3");
    TempDir dir;
    write_file(dir / "a.txt", random_text(5000, 7));
    run_tool_ok("7zz a -bd -bso0 good.7z a.txt", dir.path());
    fs::copy_file(dir / "good.7z", dir / "crc.7z");
    fs::copy_file(dir / "good.7z", dir / "beyond.7z");
    // The last byte lies inside the next header.
    patch_with_python(dir / "crc.7z", "b[-1] ^= 0x01");
    // A next-header offset past the end, with a start header CRC that fits.
    patch_with_python(dir / "beyond.7z",
                      "struct.pack_into('<Q', b, 12, 1 << 40)\nstruct.pack_into('<I', b, 8, zlib.crc32(b[12:32]))");

    struct Case {
        const char* archive;
        const char* english;
    };
    for (const Case& c : {Case{"crc.7z", "the archive is damaged: the 7z header does not match its CRC"},
                          Case{"beyond.7z", "the archive is damaged: next header lies beyond the end of the archive"}}) {
        SCOPED_TRACE(c.archive);
        auto english = run_varmo({"t", c.archive}, {{}, dir.path()});
        auto korean = run_varmo({"t", c.archive}, {{{"VARMO_LANG", "ko"}}, dir.path()});
        EXPECT_EQ(english.exit_code, 2);
        EXPECT_EQ(korean.exit_code, 2);
        EXPECT_EQ(error_text(english, c.archive), std::string(c.english) + "\n");
        const std::string ko = error_text(korean, c.archive);
        EXPECT_EQ(ko.rfind("압축 파일이 손상되었습니다: ", 0), 0u) << ko;
        for (const std::string& text : {error_text(english, c.archive), ko}) {
            for (const char* internal : {"Other(", "\"", "CrcMismatch", "{", "BadTerminated"})
                EXPECT_EQ(text.find(internal), std::string::npos) << text;
        }
    }
}

// An encrypted header whose CRC matches once decrypted proves the password:
// a byte changed in the packed data after it is damage (exit 2) in `t` and in
// `x` at any thread count, and the files of intact blocks are written.
// Without header encryption nothing proves the password before the data
// fails, so the error says both (exit 3), in English and Korean.
TEST(SevenZipProgram, APasswordTheEncryptedHeaderProvedMakesDamageDamage) {
    VARMO_REQUIRE_TOOL("7zz");
    VARMO_REQUIRE_TOOL("python3");
    TempDir dir;
    fs::create_directories(dir / "in");
    for (int i = 0; i < 3; ++i) write_file(dir / "in" / fmt::format("f{}.txt", i + 1), random_text(6000, 70 + i));
    struct Made {
        const char* archive;
        const char* switches;
    };
    const Made made[] = {{"solid.7z", "-mhe=on"}, {"blocks.7z", "-mhe=on -ms=off"}, {"plain.7z", "-ms=off"}};
    for (const Made& m : made) {
        run_tool_ok(fmt::format("7zz a -bd -bso0 -pPW {} ../{} f1.txt f2.txt f3.txt", m.switches, m.archive), dir / "in");
        patch_with_python(dir / m.archive, "b[100] ^= 0x40");
    }

    for (const char* archive : {"solid.7z", "blocks.7z"}) {
        SCOPED_TRACE(archive);
        auto listed = run_varmo({"l", archive, "-p", "PW"}, {{}, dir.path()});
        EXPECT_EQ(listed.exit_code, 0) << listed.err;
        EXPECT_NE(listed.out.find("f3.txt"), std::string::npos) << listed.out;

        auto t = run_varmo({"t", archive, "-p", "PW", "--json"}, {{}, dir.path()});
        EXPECT_EQ(t.exit_code, 2) << t.out << t.err;
        const auto tested = nlohmann::json::parse(t.out)["report"];
        ASSERT_FALSE(tested["issues"].empty()) << t.out;
        EXPECT_EQ(tested["issues"][0]["path"], "f1.txt") << t.out;
        EXPECT_EQ(t.out.find("wrong-password"), std::string::npos) << t.out;

        for (const char* threads : {"1", "4"}) {
            SCOPED_TRACE(threads);
            const std::string out = fmt::format("out-{}-{}", archive, threads);
            auto x = run_varmo({"x", archive, "-p", "PW", "-o", out, "--threads", threads, "--json"}, {{}, dir.path()});
            EXPECT_EQ(x.exit_code, 2) << x.out << x.err;
            const auto issues = nlohmann::json::parse(x.out)["results"][0]["report"]["issues"];
            ASSERT_FALSE(issues.empty()) << x.out;
            EXPECT_EQ(issues[0]["path"], "f1.txt") << x.out;
            EXPECT_FALSE(fs::exists(dir / out / "f1.txt"));
            if (std::string(archive) == "blocks.7z") {
                for (const char* name : {"f2.txt", "f3.txt"})
                    EXPECT_EQ(varmo::testing::read_file(dir / out / name),
                              varmo::testing::read_file(dir / "in" / name));
            }
        }
    }

    // A wrong password proves nothing either: the header just fails to
    // decode, as a damaged one would.
    auto wrong = run_varmo({"t", "solid.7z", "-p", "nope"}, {{}, dir.path()});
    EXPECT_EQ(wrong.exit_code, 3);
    EXPECT_EQ(error_text(wrong, "solid.7z"), "wrong password, or the data is damaged\n");

    for (const char* command : {"t", "x"}) {
        SCOPED_TRACE(command);
        std::vector<std::string> args{command, "plain.7z", "-p", "PW"};
        if (std::string(command) == "x") args.insert(args.end(), {"-o", "plain-out"});
        auto english = run_varmo(args, {{}, dir.path()});
        auto korean = run_varmo(args, {{{"VARMO_LANG", "ko"}}, dir.path()});
        EXPECT_EQ(english.exit_code, 3) << english.err;
        EXPECT_EQ(korean.exit_code, 3) << korean.err;
        EXPECT_NE(english.err.find("wrong password, or the data is damaged\n"), std::string::npos) << english.err;
        EXPECT_NE(korean.err.find("암호가 틀렸거나 데이터가 손상되었습니다\n"), std::string::npos) << korean.err;
    }
}

// A header whose file list 7zz wrote but that now ends early (an end mark
// in place of the list's id, or one file fewer in its count; the header CRC
// made right) lists what it still reads with a warning (exit 2, as every
// damaged listing), and fails `t` and every `x` with exit 2; the files it
// still lists are written.
TEST(SevenZipProgram, AHeaderThatLostItsFilesIsDamageInEveryCommand) {
    VARMO_REQUIRE_TOOL("7zz");
    VARMO_REQUIRE_TOOL("python3");
    TempDir dir;
    fs::create_directories(dir / "in");
    for (int i = 1; i <= 3; ++i) write_file(dir / "in" / fmt::format("f{}.txt", i), random_text(1500, 90 + i));
    run_tool_ok("7zz a -bd -bso0 -mhc=off ../ended.7z f1.txt f2.txt f3.txt", dir / "in");
    run_tool_ok("7zz a -bd -bso0 -mhc=off -ms=off ../fewer.7z f1.txt f2.txt f3.txt", dir / "in");
    run_tool_ok("7zz a -bd -bso0 -mhc=off -ms=off ../split.7z f1.txt f2.txt f3.txt", dir / "in");
    // `h` is the next header and `i` where its file list begins: `h[i] = 0`
    // ends the header there, `h[i + 1] = 2` gives the list one file fewer
    // than its names.
    const auto in_file_list = [&](const char* archive, const char* change) {
        patch_with_python(dir / archive,
                          fmt::format("o = 32 + struct.unpack_from('<Q', b, 12)[0]\n"
                                      "h = b[o:o + struct.unpack_from('<Q', b, 20)[0]]\n"
                                      "i = h.rfind(bytes([5, 3]), 0, h.find('f1.txt'.encode('utf-16-le')))\n"
                                      "{}\n"
                                      "b[o:o + len(h)] = h\n"
                                      "struct.pack_into('<I', b, 28, zlib.crc32(h))\n"
                                      "struct.pack_into('<I', b, 8, zlib.crc32(b[12:32]))",
                                      change));
    };
    in_file_list("ended.7z", "h[i] = 0");
    in_file_list("fewer.7z", "h[i + 1] = 2");
    // One character of a name made a terminator: a name too many.
    in_file_list("split.7z", "h[h.find('f1.txt'.encode('utf-16-le')) + 2] = 0");

    // A list that lost its end still lists what it read; a file count its
    // names disagree with cannot be listed at all (every name after the
    // change would belong to another file).
    struct Case {
        const char* archive;
        const char* damage;
        bool listed;
        std::vector<std::string> written;
    };
    const Case cases[] = {
        {"ended.7z", "the 7z header ends early", true, {}},
        {"fewer.7z", "the names property does not match the file count", false, {}},
        {"split.7z", "the names property does not match the file count", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        auto listed = run_varmo({"l", c.archive}, {{}, dir.path()});
        EXPECT_EQ(listed.exit_code, 2) << listed.err;
        if (c.listed) {
            EXPECT_NE(listed.out.find(std::string("warning: the archive is damaged: ") + c.damage), std::string::npos)
                << listed.out;
        } else {
            EXPECT_NE(listed.err.find(std::string("the archive is damaged: ")), std::string::npos) << listed.err;
            EXPECT_NE(listed.err.find(c.damage), std::string::npos) << listed.err;
            EXPECT_EQ(listed.out, "");
        }
        auto tested = run_varmo({"t", c.archive}, {{}, dir.path()});
        EXPECT_EQ(tested.exit_code, 2) << tested.out << tested.err;
        EXPECT_NE((tested.out + tested.err).find(c.damage), std::string::npos) << tested.out << tested.err;

        const std::vector<std::vector<std::string>> ways{
            {"--threads", "1"}, {"--threads", "4"}, {"--only", "f2.txt"}};
        for (const auto& way : ways) {
            SCOPED_TRACE(way.back());
            const std::string out = fmt::format("out-{}-{}", c.archive, way.back());
            std::vector<std::string> args{"x", c.archive, "-o", out, "--json"};
            args.insert(args.end(), way.begin(), way.end());
            auto x = run_varmo(args, {{}, dir.path()});
            EXPECT_EQ(x.exit_code, 2) << x.out << x.err;
            EXPECT_NE(x.out.find(c.damage), std::string::npos) << x.out;
            for (const std::string& name : c.written) {
                if (way.front() == "--only" && name != "f2.txt") continue;
                EXPECT_EQ(varmo::testing::read_file(dir / out / name), varmo::testing::read_file(dir / "in" / name));
            }
        }
    }
}

// Damage inside an encrypted header's packed stream cannot be told from a
// wrong password: `l`, `t` and `x` say both (exit 3), in English and Korean.
TEST(SevenZipProgram, DamageInAnEncryptedHeaderSaysBothCauses) {
    VARMO_REQUIRE_TOOL("7zz");
    VARMO_REQUIRE_TOOL("python3");
    TempDir dir;
    fs::create_directories(dir / "in");
    write_file(dir / "in" / "a.txt", random_text(6000, 77));
    run_tool_ok("7zz a -bd -bso0 -pPW -mhe=on ../he.7z a.txt", dir / "in");
    // Inside the header's packed stream, before its last AES block.
    patch_with_python(dir / "he.7z", "b[32 + struct.unpack_from('<Q', b, 12)[0] - 20] ^= 0x10");
    for (const char* command : {"l", "t", "x"}) {
        SCOPED_TRACE(command);
        std::vector<std::string> args{command, "he.7z", "-p", "PW"};
        if (std::string(command) == "x") args.insert(args.end(), {"-o", "out"});
        auto english = run_varmo(args, {{}, dir.path()});
        auto korean = run_varmo(args, {{{"VARMO_LANG", "ko"}}, dir.path()});
        EXPECT_EQ(english.exit_code, 3) << english.err;
        EXPECT_EQ(korean.exit_code, 3) << korean.err;
        EXPECT_EQ(error_text(english, "he.7z"), "wrong password, or the data is damaged\n");
        EXPECT_EQ(error_text(korean, "he.7z"), "암호가 틀렸거나 데이터가 손상되었습니다\n");
    }
    EXPECT_FALSE(fs::exists(dir / "out" / "a.txt"));
}

// A damaged plain block before an encrypted one (an archive updated with a
// password), tried with a wrong password: `t` and `x` at every thread count
// end in "wrong password" (exit 3) and list the plain block's failure with
// it, in text and in JSON.
TEST(SevenZipProgram, AWrongPasswordComesWithTheFailuresBeforeIt) {
    VARMO_REQUIRE_TOOL("7zz");
    VARMO_REQUIRE_TOOL("python3");
    TempDir dir;
    write_file(dir / "in" / "a.txt", "plain and damaged\n");
    write_file(dir / "in" / "b.txt", random_text(5000, 7));
    run_tool_ok("7zz a -bd -bso0 -m0=Copy ../mixed.7z a.txt && 7zz a -bd -bso0 -pSECRET ../mixed.7z b.txt", dir / "in");
    patch_with_python(dir / "mixed.7z", "b[b.find(b'plain and damaged')] ^= 0x20");
    const std::vector<std::vector<std::string>> runs{
        {"t"}, {"x", "--threads", "1"}, {"x", "--threads", "2"}, {"x", "--threads", "8"}};
    for (const auto& run : runs) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(run, " ")));
        const bool extract = run.front() == "x";
        for (const bool json : {false, true}) {
            std::vector<std::string> args = run;
            args.insert(args.end(), {"mixed.7z", "-p", "WRONG"});
            if (extract) args.insert(args.end(), {"-o", fmt::format("out-{}-{}", run.back(), json)});
            if (json) args.emplace_back("--json");
            auto r = run_varmo(args, {{}, dir.path()});
            EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
            if (!json) {
                EXPECT_NE(r.err.find("[checksum] a.txt"), std::string::npos) << r.err;
                EXPECT_NE(r.err.find("wrong password"), std::string::npos) << r.err;
                continue;
            }
            auto doc = nlohmann::json::parse(r.out, nullptr, false);
            ASSERT_FALSE(doc.is_discarded()) << r.out;
            const auto report = extract ? doc["results"][0]["report"] : doc["report"];
            ASSERT_EQ(report["issues"].size(), 1u) << r.out;
            EXPECT_EQ(report["issues"][0]["path"], "a.txt");
            EXPECT_EQ(report["issues"][0]["code"], "checksum");
        }
    }
}

}  // namespace
}  // namespace varmo::cli::testing
