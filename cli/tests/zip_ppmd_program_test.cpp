// End-to-end tests of ZIP entries compressed with PPMd (method 98) on the
// built varmo-cli: archives made by 7zz, plain, with WinZip AES and with
// ZipCrypto, through `x`, `t` and `l`, and damaged copies of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "program_runner.h"
#include "varmo/testing/support.h"

namespace varmo::cli::testing {
namespace {

using varmo::testing::read_bytes;
using varmo::testing::read_file;
using varmo::testing::run_command;
using varmo::testing::TempDir;
using varmo::testing::write_file;

// Fixture in which SetUp writes three source files under dir_/src, make packs them with 7zz into
// dir_, and run starts varmo with dir_ as its working folder, so a test calls make before it runs
// varmo on that archive. dir_ is a fresh temporary folder for each test.
class ZipPpmdProgram : public ::testing::Test {
protected:
    void SetUp() override {
        if (!varmo::testing::have_tool("7zz")) GTEST_SKIP() << "7zz is not installed";
        // More than a 1 MiB model holds, so that it is restored on the way.
        auto mixed = varmo::testing::pseudo_random_bytes(250000, 31, true);
        // The 40000 pseudo-random bytes go after the 250000 of text, making mixed.bin 290000
        // bytes; with small.txt's 3000 and "fine"'s 4, that gives the 293004 that `t` reports.
        const auto bin = varmo::testing::pseudo_random_bytes(40000, 32);
        mixed.insert(mixed.end(), bin.begin(), bin.end());
        write_file(dir_ / "src" / "mixed.bin", mixed);
        write_file(dir_ / "src" / "d" / "small.txt", varmo::testing::pseudo_random_bytes(3000, 33, true));
        write_file(dir_ / "src" / "ok.txt", "fine");
    }

    // The archive lands in dir_ because 7zz runs in src and writes to ../name, and it always holds
    // the same three files. An ASSERT failing here leaves only this helper, so the calling test
    // goes on.
    void make(const std::string& name, const std::string& switches) {
        const auto r = run_command("7zz a -bd -bso0 -tzip -mm=PPMd " + switches + " ../" + name +
                                       " mixed.bin d/small.txt ok.txt",
                                   dir_ / "src");
        ASSERT_EQ(r.exit_code, 0) << r.output;
    }

    // Relative archive names and -o folders given to varmo resolve against dir_.
    ProgramResult run(const std::vector<std::string>& args) { return run_varmo(args, {{}, dir_.path()}); }

    // The offset of an entry's data (after its local header) in an archive.
    static std::size_t data_offset(const std::vector<std::uint8_t>& zip, const std::string& name) {
        const std::string bytes(zip.begin(), zip.end());
        const std::size_t at = bytes.find(std::string("PK\x03\x04", 4));
        for (std::size_t h = at; h != std::string::npos; h = bytes.find(std::string("PK\x03\x04", 4), h + 4)) {
            // A local header keeps its name length at offset 26 and its extra-field length at 28,
            // and its data starts after the 30 fixed bytes plus both. For "mixed.bin" (n = 9) with
            // e = 0, the data starts at h + 39. If no header matches, the result is 0, which
            // callers reject with ASSERT_NE.
            const std::size_t n = zip[h + 26] | (zip[h + 27] << 8), e = zip[h + 28] | (zip[h + 29] << 8);
            if (bytes.compare(h + 30, n, name) == 0) return h + 30 + n + e;
        }
        ADD_FAILURE() << "no local header for " << name;
        return 0;
    }

    TempDir dir_;
};

TEST_F(ZipPpmdProgram, ArchivesOf7zzExtractTestAndList) {
    struct Case {
        std::string name;
        std::string switches;
        std::string method;
    };
    // An encrypted archive is expected to list its method with the cipher after "PPMd". Every case
    // is extracted with -p Secret, and an unencrypted archive must still exit 0.
    const Case cases[] = {
        {"o2.zip", "-mo=2 -mmem=1m", "PPMd"},
        {"o16.zip", "-mo=16 -mmem=1m", "PPMd"},
        {"x5.zip", "-mx=5 -mmem=1m", "PPMd"},
        {"x9.zip", "-mx=9 -mmem=1m", "PPMd"},
        {"aes.zip", "-pSecret -mem=AES256 -mx=9 -mmem=1m", "PPMd AES"},
        {"zipcrypto.zip", "-pSecret -mem=ZipCrypto -mmem=1m", "PPMd ZipCrypto"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make(c.name, c.switches);
        const std::string out = "out-" + c.name;
        auto x = run({"x", c.name, "-o", out, "-p", "Secret"});
        ASSERT_EQ(x.exit_code, 0) << x.err;
        for (const char* f : {"mixed.bin", "d/small.txt", "ok.txt"})
            EXPECT_EQ(read_file(dir_ / out / f), read_file(dir_ / "src" / f)) << f;

        auto t = run({"t", c.name, "-p", "Secret", "--json"});
        EXPECT_EQ(t.exit_code, 0) << t.out;
        auto report = nlohmann::json::parse(t.out);
        EXPECT_EQ(report["ok"], true);
        EXPECT_EQ(report["report"]["files"], 3);
        // 290000 + 3000 + 4 counts every byte of all three entries, so no entry may come out
        // short.
        EXPECT_EQ(report["report"]["bytes"], 290000 + 3000 + 4);

        auto l = run({"l", c.name, "--json"});
        ASSERT_EQ(l.exit_code, 0) << l.err;
        auto listing = nlohmann::json::parse(l.out);
        ASSERT_EQ(listing["entries"].size(), 3u);
        for (const auto& e : listing["entries"]) {
            if (e["path"] == "ok.txt") continue;  // 7zz stores four bytes
            EXPECT_EQ(e["method"], c.method) << e["path"];
        }
    }

    // bsdtar reads the plain archives to the same bytes.
    if (varmo::testing::have_tool("bsdtar")) {
        // The shell starts in out-x9.zip, so ../x9.zip is the archive in dir_, and bsd is made
        // beside varmo's own output for the comparison.
        ASSERT_EQ(run_command("mkdir bsd && bsdtar -xf ../x9.zip -C bsd", dir_ / "out-x9.zip").exit_code, 0);
        EXPECT_EQ(read_file(dir_ / "out-x9.zip" / "bsd" / "mixed.bin"), read_file(dir_ / "src" / "mixed.bin"));
    }
}

TEST_F(ZipPpmdProgram, DamagedEntriesAreIssuesAndTheOthersPass) {
    make("a.zip", "-mx=9 -mmem=1m");
    const auto good = read_bytes(dir_ / "a.zip");
    const std::size_t mixed_at = data_offset(good, "mixed.bin");
    ASSERT_NE(mixed_at, 0u);

    struct Case {
        std::string what;
        std::size_t offset;
        std::uint8_t value;  // xor for a flipped byte
        bool exact;          // the byte is set, not flipped
        std::vector<std::string> codes;
        std::string message;  // part of it, or empty
    };
    // A flipped byte deep in the data may surface either as a decode failure or as a CRC mismatch,
    // so both codes are accepted. The other cases overwrite the first two data bytes exactly and
    // name the message they expect.
    const Case cases[] = {
        {"a flipped byte in the data", mixed_at + 20000, 0x10, false, {"corrupt", "checksum"}, ""},
        {"order 1", mixed_at, 0x00, true, {"corrupt"}, "invalid PPMd properties"},
        {"restoration method 2", mixed_at + 1, 0x20, true, {"unsupported-method"}, "PPMd restoration method 2"},
        {"restoration method 3", mixed_at + 1, 0x30, true, {"corrupt"}, "invalid PPMd properties"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh copy of the good archive, so only its own change is
        // present.
        auto bytes = good;
        if (c.exact)
            bytes[c.offset] = c.value;
        else
            bytes[c.offset] ^= c.value;
        write_file(dir_ / "bad.zip", bytes);

        auto t = run({"t", "bad.zip", "--json"});
        EXPECT_EQ(t.exit_code, 2) << t.out;
        auto report = nlohmann::json::parse(t.out);
        // Only small.txt (3000) and ok.txt (4) count, so the damaged mixed.bin adds no bytes.
        EXPECT_EQ(report["report"]["bytes"], 3000 + 4);
        ASSERT_EQ(report["report"]["issues"].size(), 1u);
        const auto& issue = report["report"]["issues"][0];
        EXPECT_EQ(issue["path"], "mixed.bin");
        EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), issue["code"].get<std::string>()), c.codes.end())
            << issue["code"];
        // With an empty message, find returns 0, so the check passes for any text.
        EXPECT_NE(issue["message"].get<std::string>().find(c.message), std::string::npos) << issue["message"];

        // Clearing out keeps files left by an earlier case from satisfying the checks below, above
        // all the one that mixed.bin is absent.
        std::filesystem::remove_all(dir_ / "out");
        auto x = run({"x", "bad.zip", "-o", "out"});
        EXPECT_EQ(x.exit_code, 2) << x.err;
        EXPECT_EQ(read_file(dir_ / "out" / "ok.txt"), "fine");
        EXPECT_EQ(read_file(dir_ / "out" / "d" / "small.txt"), read_file(dir_ / "src" / "d" / "small.txt"));
        EXPECT_FALSE(std::filesystem::exists(dir_ / "out" / "mixed.bin"));
    }
}

}  // namespace
}  // namespace varmo::cli::testing
