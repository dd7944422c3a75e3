// Damaged RAR archives through the program: what `t` and `x` say and how
// they exit when the damage lies under a proven password, under RAR 3/4 AES,
// under a password nothing proves, before a wrong password, before a wanted
// entry of a solid stream, in a folder's flags, at a cut of a RAR 2.0
// archive, in a stored link target, in one entry of a non-solid archive, in
// a header after files were written, or in a file header retyped as a second
// main header; in English and Korean where the message is about the
// password.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "program_runner.h"
#include "varmo/testing/support.h"

namespace varmo::cli::testing {
namespace {

namespace fs = std::filesystem;
using varmo::testing::read_file;
using varmo::testing::TempDir;
using varmo::testing::write_file;

// Where the fixtures' bytes lie (their block headers, as RAR wrote them).
constexpr std::size_t kSolidEncryptedFirstData = 110;  // a.txt's ciphertext, rar5 solid encrypted
constexpr std::size_t kRar4EncryptedSecondData = 130;  // b.txt's ciphertext, rar4 encrypted
constexpr std::size_t kUnicodeLinkData = 526;          // the symbolic link's stored target
constexpr std::size_t kWin32Test2Data = 911;           // test2.bin's data, rar5 win32
constexpr std::size_t kWin32Test5Header = 2108;        // test5.bin's header, rar5 win32
constexpr std::size_t kRar20SecondHeader = 103;        // the second block header of rar20_two_files
constexpr std::size_t kRar5EncryptedSecondData = 162;  // b.txt's ciphertext, rar5 encrypted
constexpr std::size_t kRar5EncryptedFourthHeader = 264;  // d.txt's header, rar5 encrypted
constexpr std::size_t kRar5EncryptedFourthCheck = 328;   // d.txt's password check value
constexpr std::size_t kRar5SolidSecondData = 534;        // test1.bin's data, rar5 solid
constexpr std::size_t kRar4FirstHeader = 20;             // test.txt's header, test_read_format_rar

class RarDamageProgram : public ::testing::Test {
protected:
    void SetUp() override {
        fixtures_ = varmo::testing::shared_fixtures();
        if (fixtures_.empty()) GTEST_SKIP() << "the shared fixtures are not here";
    }

    // A copy of a fixture with bytes from `at` changed, in the test's folder.
    std::string damaged(const std::string& fixture, std::size_t at, std::size_t count = 1) {
        std::string bytes = read_file(fixtures_ / fixture);
        for (std::size_t k = 0; k < count; ++k) bytes.at(at + k) = static_cast<char>(bytes[at + k] ^ 0x5A);
        const std::string name = "d" + std::to_string(n_++) + ".rar";
        write_file(dir_ / name, bytes);
        return name;
    }

    // A copy of a fixture with bytes written over at the given offsets.
    std::string patched(const std::string& fixture, const std::vector<std::pair<std::size_t, std::string>>& patches) {
        std::string bytes = read_file(fixtures_ / fixture);
        for (const auto& [at, with] : patches) bytes.replace(at, with.size(), with);
        const std::string name = "p" + std::to_string(n_++) + ".rar";
        write_file(dir_ / name, bytes);
        return name;
    }

    ProgramResult run(const std::vector<std::string>& args, std::map<std::string, std::optional<std::string>> env = {}) {
        return run_varmo(args, {std::move(env), dir_.path()});
    }

    fs::path fixtures_;
    TempDir dir_;
    int n_ = 0;
};

TEST_F(RarDamageProgram, DamageUnderAProvenPasswordIsDamage) {
    const std::string archive = damaged("rar5/test_read_format_rar5_solid_encrypted.rar", kSolidEncryptedFirstData + 5);
    for (const auto& lang : {std::optional<std::string>(), std::optional<std::string>("ko")}) {
        auto tested = run({"t", archive, "-p", "password"}, {{"VARMO_LANG", lang}});
        EXPECT_EQ(tested.exit_code, 2) << tested.err;
        EXPECT_NE(tested.err.find("a.txt"), std::string::npos) << tested.err;
        EXPECT_EQ(tested.err.find(lang ? "암호가 틀렸" : "wrong password"), std::string::npos) << tested.err;
        auto extracted = run({"x", archive, "-p", "password", "-o", "out" + lang.value_or("en")}, {{"VARMO_LANG", lang}});
        EXPECT_EQ(extracted.exit_code, 2) << extracted.err;
        EXPECT_EQ(extracted.err.find(lang ? "암호가 틀렸" : "wrong password"), std::string::npos) << extracted.err;
    }
    auto json = run({"t", archive, "-p", "password", "--json"});
    const auto issues = nlohmann::json::parse(json.out).at("report").at("issues");
    ASSERT_FALSE(issues.empty()) << json.out;
    EXPECT_EQ(issues[0].at("path"), "a.txt");
    EXPECT_EQ(issues[0].at("code"), "checksum");
}

TEST_F(RarDamageProgram, Rar4AesSaysBothCauses) {
    const std::string archive = damaged("rar/test_read_format_rar4_encrypted.rar", kRar4EncryptedSecondData + 3);
    struct Case {
        std::optional<std::string> lang;
        const char* text;
    };
    for (const Case& c : {Case{std::nullopt, "wrong password, or the data is damaged"},
                          Case{"ko", "암호가 틀렸거나 데이터가 손상되었습니다"}}) {
        for (const std::string command : {"t", "x"}) {
            SCOPED_TRACE(command);
            std::vector<std::string> args = {command, archive, "-p", "password"};
            if (command == "x") args.insert(args.end(), {"-o", "out" + c.lang.value_or("en")});
            auto r = run(args, {{"VARMO_LANG", c.lang}});
            EXPECT_EQ(r.exit_code, 3) << r.err;
            EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
        }
    }
}

// Without encrypted headers each encrypted entry may have its own password:
// b.txt decoding proves nothing for d.txt, which nothing can check (RAR 4)
// or whose check value is unusable (RAR 5, a byte of it changed and the
// header CRC made to match).
TEST_F(RarDamageProgram, PasswordsThatNothingProvesSayBothCauses) {
    const std::string unusable_check = patched(
        "rar5/test_read_format_rar5_encrypted.rar",
        {{kRar5EncryptedFourthCheck, std::string("\xD9")},
         {kRar5EncryptedFourthHeader, std::string("\x5F\xF2\x67\xB4", 4)}});
    for (const std::string archive : {fixtures_ / "rar/test_read_format_rar4_encrypted.rar", dir_ / unusable_check}) {
        for (const std::string command : {"t", "x"}) {
            SCOPED_TRACE(archive + " " + command);
            std::vector<std::string> args = {command, archive, "-p", "password"};
            if (command == "x") args.insert(args.end(), {"-o", "out" + std::to_string(n_++)});
            auto r = run(args, {{"VARMO_LANG", "ko"}});
            EXPECT_EQ(r.exit_code, 3) << r.err;
            EXPECT_NE(r.err.find("암호가 틀렸거나 데이터가 손상되었습니다"), std::string::npos) << r.err;
        }
    }
}

// A test that ends in a wrong password (d.txt's, proven by its check value)
// lists b.txt's damage before it, in text and JSON, as `x` does.
TEST_F(RarDamageProgram, ATestEndingInAWrongPasswordListsWhatFailedBefore) {
    const std::string archive = damaged("rar5/test_read_format_rar5_encrypted.rar", kRar5EncryptedSecondData + 5);
    auto text = run({"t", archive, "-p", "password"});
    EXPECT_EQ(text.exit_code, 3) << text.err;
    EXPECT_NE(text.err.find("[checksum] b.txt"), std::string::npos) << text.err;
    EXPECT_NE(text.err.find("wrong password"), std::string::npos) << text.err;
    auto json = run({"t", archive, "-p", "password", "--json"});
    EXPECT_EQ(json.exit_code, 3) << json.err;
    const auto doc = nlohmann::json::parse(json.out);
    EXPECT_EQ(doc.at("error").at("code"), "wrong-password") << json.out;
    const auto issues = doc.at("report").at("issues");
    ASSERT_EQ(issues.size(), 1u) << json.out;
    EXPECT_EQ(issues[0].at("path"), "b.txt");
}

TEST_F(RarDamageProgram, OnlyAnEntryAfterAFailedOneOfASolidStream) {
    const std::string archive = damaged("rar5/test_read_format_rar5_solid.rar", kRar5SolidSecondData + 10);
    auto r = run({"x", archive, "--only", "test3.bin", "-o", "out"});
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find("test3.bin: not extracted: an earlier entry of the solid stream failed"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("checksum"), std::string::npos) << r.err;
}

// test.txt's flags made a folder's (the header CRC made to match): a folder
// that holds data is its damage for `t` and `x` alike.
TEST_F(RarDamageProgram, ARar4FolderThatHoldsDataIsItsDamage) {
    const std::string archive = patched("rar/test_read_format_rar.rar",
                                        {{kRar4FirstHeader, std::string("\x39\xB8")},
                                         {kRar4FirstHeader + 3, std::string("\xE0\x90")}});
    for (const std::string command : {"t", "x"}) {
        SCOPED_TRACE(command);
        std::vector<std::string> args = {command, archive};
        if (command == "x") args.insert(args.end(), {"-o", "out"});
        auto r = run(args);
        EXPECT_EQ(r.exit_code, 2) << r.err;
        EXPECT_NE(r.err.find("test.txt: the archive is damaged: a folder entry that holds data"), std::string::npos)
            << r.err;
    }
}

// Cut inside the second block header (one, three or six of its bytes
// there), the RAR 2.0 archive is incomplete for every command.
TEST_F(RarDamageProgram, Rar20CutInsideAHeaderIsIncomplete) {
    const std::string whole = read_file(fs::path(VARMO_BENCH_DIR) / "../fuzz/corpus/rar/rar20_two_files.rar");
    for (std::size_t cut : {kRar20SecondHeader + 1, kRar20SecondHeader + 3, kRar20SecondHeader + 6}) {
        SCOPED_TRACE(cut);
        write_file(dir_ / "cut.rar", whole.substr(0, cut));
        auto listed = run({"l", "cut.rar"});
        EXPECT_NE(listed.exit_code, 0) << listed.out;
        auto tested = run({"t", "cut.rar"});
        EXPECT_EQ(tested.exit_code, 2) << tested.err;
        EXPECT_NE(tested.err.find("incomplete"), std::string::npos) << tested.err;
        auto extracted = run({"x", "cut.rar", "-o", "out" + std::to_string(cut)});
        EXPECT_EQ(extracted.exit_code, 2) << extracted.err;
    }
}

TEST_F(RarDamageProgram, ALinkTargetFailingItsCheckIsAnIssue) {
    const std::string archive = damaged("rar/test_read_format_rar_unicode.rar", kUnicodeLinkData + 1);
    auto tested = run({"t", archive});
    EXPECT_EQ(tested.exit_code, 2) << tested.err;
    EXPECT_NE(tested.err.find("ファイル"), std::string::npos) << tested.err;
    auto extracted = run({"x", archive, "-o", "out"});
    EXPECT_EQ(extracted.exit_code, 2) << extracted.err;
    EXPECT_NE(extracted.err.find("ファイル"), std::string::npos) << extracted.err;
}

TEST_F(RarDamageProgram, TestGoesOnAfterADamagedEntry) {
    const std::string archive = damaged("rar5/test_read_format_rar5_win32.rar", kWin32Test2Data + 100, 8);
    auto tested = run({"t", archive, "--json"});
    EXPECT_EQ(tested.exit_code, 2) << tested.err;
    const auto report = nlohmann::json::parse(tested.out).at("report");
    EXPECT_EQ(report.at("files"), 6);
    ASSERT_EQ(report.at("issues").size(), 1u) << tested.out;
    EXPECT_EQ(report.at("issues")[0].at("path"), "test2.bin");
}

// The walk ends in test5.bin's damaged header: the five files before it
// are written and counted, in the summary and in JSON.
TEST_F(RarDamageProgram, ACountOfWhatWasWrittenComesWithAWalkError) {
    const std::string archive = damaged("rar5/test_read_format_rar5_win32.rar", kWin32Test5Header + 9);
    auto text = run({"x", archive, "-o", "text"});
    EXPECT_EQ(text.exit_code, 2) << text.err;
    EXPECT_NE(text.err.find("(5 files, 1 folders"), std::string::npos) << text.err;
    auto json = run({"x", archive, "-o", "json", "--json"});
    EXPECT_EQ(json.exit_code, 2) << json.err;
    const auto result = nlohmann::json::parse(json.out).at("results").at(0);
    EXPECT_EQ(result.at("report").at("files"), 5) << json.out;
    for (const char* name : {"test.bin", "test1.bin", "test2.bin", "test3.bin", "test4.bin"})
        EXPECT_TRUE(fs::exists(dir_ / "json" / name)) << name;
}

// The first file header of a RAR 5 archive retyped as a main archive header
// (1), its CRC made right again: a second main header, passed over with
// the file it held. `l` warns, `t` and `x` exit 2 with every thread count,
// and the other files are read.
TEST_F(RarDamageProgram, ASecondMainHeaderIsSaidByEveryCommand) {
    std::string bytes = read_file(fixtures_ / "rar5/test_read_format_rar5_win32.rar");
    const auto vint = [&](std::size_t& at) {
        std::uint64_t v = 0;
        for (unsigned shift = 0; at < bytes.size() && shift < 64; shift += 7) {
            const auto b = static_cast<unsigned char>(bytes[at++]);
            v |= std::uint64_t{b & 0x7Fu} << shift;
            if (!(b & 0x80)) break;
        }
        return v;
    };
    const auto crc32 = [](std::string_view data) {
        std::uint32_t crc = 0xFFFFFFFFu;
        for (const char c : data) {
            crc ^= static_cast<unsigned char>(c);
            for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
        return ~crc;
    };
    constexpr std::size_t kSignature = 8;
    constexpr std::uint64_t kFileType = 2;
    constexpr char kMainType = 1;
    bool retyped = false;
    for (std::size_t at = kSignature; at + 5 < bytes.size() && !retyped;) {
        std::size_t p = at + 4;
        const std::uint64_t size = vint(p);
        const std::size_t end = p + static_cast<std::size_t>(size);
        const std::size_t type_at = p;
        const std::uint64_t type = vint(p);
        const std::uint64_t flags = vint(p);
        if (flags & 1) vint(p);
        const std::uint64_t data = (flags & 2) ? vint(p) : 0;
        if (type == kFileType) {
            bytes[type_at] = kMainType;
            const std::uint32_t crc = crc32(std::string_view(bytes).substr(at + 4, end - at - 4));
            for (int i = 0; i < 4; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<char>(crc >> (8 * i));
            retyped = true;
        }
        at = end + static_cast<std::size_t>(data);
    }
    ASSERT_TRUE(retyped);
    write_file(dir_ / "main.rar", bytes);

    const std::string said = "a second RAR main archive header at offset ";
    auto listed = run({"l", "main.rar"});
    EXPECT_EQ(listed.exit_code, 2) << listed.err;
    EXPECT_NE((listed.out + listed.err).find(said), std::string::npos) << listed.out << listed.err;
    EXPECT_EQ((listed.out + listed.err).find("testdir"), std::string::npos) << listed.out;
    auto tested = run({"t", "main.rar", "--json"});
    EXPECT_EQ(tested.exit_code, 2) << tested.err;
    const auto report = nlohmann::json::parse(tested.out).at("report");
    EXPECT_EQ(report.at("files"), 7);
    ASSERT_EQ(report.at("issues").size(), 1u) << tested.out;
    EXPECT_NE(report.at("issues")[0].at("message").get<std::string>().find(said), std::string::npos) << tested.out;
    for (const char* threads : {"1", "2", "8"}) {
        SCOPED_TRACE(threads);
        const std::string out = std::string("out") + threads;
        auto extracted = run({"x", "main.rar", "-o", out, "--threads", threads});
        EXPECT_EQ(extracted.exit_code, 2) << extracted.err;
        EXPECT_NE(extracted.err.find(said), std::string::npos) << extracted.err;
        for (const char* name : {"test.bin", "test1.bin", "test6.bin"}) EXPECT_TRUE(fs::exists(dir_ / out / name)) << name;
    }
}

}  // namespace
}  // namespace varmo::cli::testing
