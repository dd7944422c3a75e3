// End-to-end tests of ALZ and EGG archives on the built varmo-cli: the
// shared samples through `l --json`, `x` and `t`, and damaged copies of
// them, checked for their exit codes and messages.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "program_runner.h"
#include "varmo/testing/support.h"

namespace varmo::cli::testing {
namespace {

namespace fs = std::filesystem;
using varmo::testing::read_file;
using varmo::testing::TempDir;
using varmo::testing::write_file;

// This gives the four bytes of v in little-endian order, used both to search for and to build the
// binary EGG fields.
std::string u32(std::uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}

TEST(AlzEggProgram, AlzSamplesListExtractAndTest) {
    VARMO_REQUIRE_FIXTURES(fx);
    const fs::path store = fx / "alz" / "alkegi_store.alz";
    auto l = run_varmo({"l", "--json", store.string()});
    ASSERT_EQ(l.exit_code, 0) << l.err;
    const auto doc = nlohmann::json::parse(l.out);
    // The listing of the ALZ sample names CP949 as its encoding and yields the Korean entry name
    // decoded.
    EXPECT_EQ(doc["encoding"], "CP949");
    EXPECT_EQ(doc["format"], "alz");
    bool found = false;
    // The flag is ORed over every entry, so the name may sit anywhere in the list.
    for (const auto& e : doc["entries"]) found |= e["path"] == "뷁테스트.txt";
    EXPECT_TRUE(found);

    TempDir t;
    const fs::path zip20 = fx / "alz" / "alkegi_zip20.alz";
    EXPECT_EQ(run_varmo({"x", zip20.string(), "-o", (t / "ok").string(), "-p", "test1234"}).exit_code, 0);
    // The nested file has to be written at its full path with 20 bytes, which shows that folders
    // and content came through with the password.
    EXPECT_EQ(read_file(t / "ok" / "subdir" / "nested" / "deep.txt").size(), 20u);
    EXPECT_EQ(run_varmo({"t", zip20.string(), "-p", "test1234"}).exit_code, 0);
    auto wrong = run_varmo({"x", zip20.string(), "-o", (t / "wrong").string(), "-p", "nope"});
    // A wrong password exits with 3 even though entries extracted before the failure stay on disk.
    EXPECT_EQ(wrong.exit_code, 3) << wrong.err;
    EXPECT_TRUE(fs::exists(t / "wrong" / "empty.txt"));  // plain, and first
    auto none = run_varmo({"x", zip20.string(), "-o", (t / "none").string()});
    EXPECT_EQ(none.exit_code, 3) << none.err;
    // Without -p the command exits with 3, and the output folder is either absent or empty.
    EXPECT_TRUE(!fs::exists(t / "none") || fs::is_empty(t / "none"));

    // Cut inside a file record: listed as truncated, extracted and tested
    // with one issue.
    const std::string bytes = read_file(store);
    // Half of the store sample ends inside a file record; listing, testing and extracting then all
    // exit with 2.
    write_file(t / "cut.alz", bytes.substr(0, bytes.size() / 2));
    auto cut_l = run_varmo({"l", "--json", (t / "cut.alz").string()});
    EXPECT_EQ(cut_l.exit_code, 2);
    // The JSON listing is still printed for the cut archive, with "truncated" set to true.
    EXPECT_EQ(nlohmann::json::parse(cut_l.out)["truncated"], true);
    EXPECT_EQ(run_varmo({"t", (t / "cut.alz").string()}).exit_code, 2);
    auto cut_x = run_varmo({"x", (t / "cut.alz").string(), "-o", (t / "cut").string()});
    EXPECT_EQ(cut_x.exit_code, 2);
}

TEST(AlzEggProgram, EggSamplesAndDamagedCopies) {
    VARMO_REQUIRE_FIXTURES(fx);
    TempDir t;
    const fs::path lzma = fx / "egg" / "eggdotnet_lzma_simple.egg";
    auto l = run_varmo({"l", "--json", lzma.string()});
    ASSERT_EQ(l.exit_code, 0) << l.err;
    const auto doc = nlohmann::json::parse(l.out);
    EXPECT_EQ(doc["format"], "egg");
    // The entry at index 1 is the LZMA one; its listed size of 34446 also matches the extracted
    // file below.
    EXPECT_EQ(doc["entries"][1]["method"], "LZMA");
    EXPECT_EQ(doc["entries"][1]["size"], 34446);
    EXPECT_EQ(run_varmo({"x", lzma.string(), "-o", (t / "lzma").string()}).exit_code, 0);
    EXPECT_EQ(read_file(t / "lzma" / "lorem_ipsum.txt").size(), 34446u);
    EXPECT_EQ(run_varmo({"t", lzma.string()}).exit_code, 0);

    const fs::path aes = fx / "egg" / "eggdotnet_lorem_long_aes256.egg";
    for (const char* p : {"password12345", "badpassword"}) {
        // Each run extracts into a folder named after the password it was given.
        auto r = run_varmo({"x", aes.string(), "-o", (t / p).string(), "-p", p});
        // Both passwords exit with 3 and leave their folder absent or empty.
        EXPECT_EQ(r.exit_code, 3) << r.err;
        EXPECT_TRUE(!fs::exists(t / p) || fs::is_empty(t / p));
    }
    // Testing the AES sample without -p also exits with 3.
    EXPECT_EQ(run_varmo({"t", aes.string()}).exit_code, 3);

    // Encryption method 3 is refused by name.
    std::string enc = read_file(fx / "egg" / "eggdotnet_test128.egg");
    // The marker is searched as four little-endian bytes, and the byte 7 past its start is then
    // set to 3.
    const std::size_t at = enc.find(u32(0x08D1470F));
    ASSERT_NE(at, std::string::npos);
    enc[at + 7] = 3;
    write_file(t / "enc3.egg", enc);
    auto e3 = run_varmo({"l", (t / "enc3.egg").string()});
    // The listing refuses the archive with 1, and its message names the method as "EGG encryption
    // 3".
    EXPECT_EQ(e3.exit_code, 1);
    EXPECT_NE(e3.err.find("EGG encryption 3"), std::string::npos) << e3.err;

    // Minimal archives are assembled from these pieces: a fixed header, and an end marker that the
    // cases repeat or follow with other bytes.
    const std::string head = "EGGA" + std::string("\x00\x01", 2) + u32(1) + u32(0);
    const std::string end = u32(0x08E28222);
    struct Case {
        std::string bytes;
        int exit_code;
        std::string text;
    };
    // A record naming volume ID 42 gives 1 with the ID shown in hex. Header plus one end gives 2,
    // a doubled end gives 0, and a trailing unknown word gives 2.
    const Case cases[] = {
        {head + u32(0x24F5A262) + std::string(1, '\0') + std::string("\x08\x00", 2) + u32(0) + u32(42) + end, 1,
         "split volume with ID 0x0000002a not found"},
        {head + end, 2, ""},
        {head + end + end, 0, ""},
        {head + end + u32(0x11111111), 2, "corrupted file"},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh folder that is removed afterwards, so no file is left over for
        // the next case.
        fs::create_directories(t / "c");
        write_file(t / "c" / "w.egg", c.bytes);
        auto r = run_varmo({"l", (t / "c" / "w.egg").string()});
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        // An empty expected text is found at position 0, so those cases check only the exit code.
        EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
        fs::remove_all(t / "c");
    }
}

}  // namespace
}  // namespace varmo::cli::testing
