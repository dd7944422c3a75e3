// End-to-end tests of split sets with a part gone: whichever part is named
// and whichever is missing, the run stops and names the missing file.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "program_runner.h"
#include "varmo/testing/support.h"

namespace varmo::cli::testing {
namespace {

namespace fs = std::filesystem;
using varmo::testing::run_command;
using varmo::testing::TempDir;
using varmo::testing::write_file;

struct SplitSet {
    std::string kind;
    std::vector<fs::path> parts;  // in set order, under one folder
};

// Copies the set into `dir` under `names` (the set's own names when empty).
void copy_set(const SplitSet& set, const fs::path& dir, const std::vector<std::string>& names) {
    fs::create_directories(dir);
    for (std::size_t i = 0; i < set.parts.size(); ++i)
        fs::copy_file(set.parts[i], dir / (names.empty() ? set.parts[i].filename().string() : names[i]));
}

std::string le32(std::uint32_t v) {
    std::string out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return out;
}

// An ALZ sample cut into three volumes: later ones open with 8 bytes of
// their own, all but the last end with 16.
std::vector<fs::path> alz_volumes(const fs::path& sample, const fs::path& dir) {
    const std::string joined = varmo::testing::read_file(sample);
    const std::size_t cuts[] = {0, joined.size() / 3, joined.size() * 2 / 3, joined.size()};
    std::vector<fs::path> parts{dir / "s.alz", dir / "s.a00", dir / "s.a01"};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::string part = i == 0 ? std::string() : std::string("ALZ\x01volx", 8);
        part += joined.substr(cuts[i], cuts[i + 1] - cuts[i]);
        if (i + 1 < parts.size()) part += std::string(16, '~');
        write_file(parts[i], part);
    }
    return parts;
}

// An EGG sample's entries cut into a chain of three volumes, each with its
// own header and a split record naming its neighbours' ids.
std::vector<fs::path> egg_volumes(const fs::path& sample, const fs::path& dir) {
    constexpr std::size_t kHeaderAndEnd = 14 + 4;  // volume header, end of its empty header block
    const std::string whole = varmo::testing::read_file(sample);
    const std::string entries = whole.substr(kHeaderAndEnd);
    const std::size_t cuts[] = {0, entries.size() / 3, entries.size() * 2 / 3, entries.size()};
    const std::uint32_t ids[] = {0, 0x111, 0x222, 0x333, 0};
    std::vector<fs::path> parts{dir / "s.vol1.egg", dir / "s.vol2.egg", dir / "s.vol3.egg"};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::string part = "EGGA" + std::string("\x00\x01", 2) + le32(ids[i + 1]) + le32(0);
        part += le32(0x24F5A262) + std::string("\x00\x08\x00", 3) + le32(ids[i]) + le32(ids[i + 2]);
        part += le32(0x08E28222) + entries.substr(cuts[i], cuts[i + 1] - cuts[i]);
        write_file(parts[i], part);
    }
    return parts;
}

TEST(VolumeSetProgram, EveryMissingPartIsNamedWhicheverPartIsOpened) {
    VARMO_REQUIRE_TOOL("7zz");
    VARMO_REQUIRE_TOOL("zip");
    VARMO_REQUIRE_FIXTURES(fx);
    TempDir made;
    write_file(made / "payload.bin", varmo::testing::pseudo_random_bytes(150000, 64));
    ASSERT_EQ(run_command("7zz a -bd -mx0 -v60k s.7z payload.bin", made.path()).exit_code, 0);
    ASSERT_EQ(run_command("7zz a -bd -tzip -mx0 -v60k n.zip payload.bin", made.path()).exit_code, 0);
    ASSERT_EQ(run_command("zip -q -0 -s 64k s.zip payload.bin", made.path()).exit_code, 0);

    const fs::path rar4 = fx / "rar" / "test_rar_multivolume_single_file";
    const std::vector<fs::path> rar_parts{rar4.string() + ".part1.rar", rar4.string() + ".part2.rar",
                                          rar4.string() + ".part3.rar"};
    struct Case {
        SplitSet set;
        std::vector<std::string> names;  // renamed copies; empty keeps the names
    };
    const std::vector<Case> cases{
        {{"7z", {made / "s.7z.001", made / "s.7z.002", made / "s.7z.003"}}, {}},
        // A ZIP cut into numbered parts: the last holds the directory.
        {{"zip .NNN", {made / "n.zip.001", made / "n.zip.002", made / "n.zip.003"}}, {}},
        {{"alz", alz_volumes(fx / "alz" / "alkegi_store.alz", made.path())}, {}},
        {{"egg", egg_volumes(fx / "egg" / "eggdotnet_lorem_short_readonlyhidden.egg", made.path())}, {}},
        {{"zip", {made / "s.z01", made / "s.z02", made / "s.zip"}}, {}},
        {{"rar .partN.rar", rar_parts}, {}},
        // The same RAR 4 set under the older naming.
        {{"rar .rar/.rNN", rar_parts}, {"old.rar", "old.r00", "old.r01"}},
    };
    TempDir work;
    int run = 0;
    for (const Case& c : cases) {
        ASSERT_EQ(c.set.parts.size(), 3u) << c.set.kind;
        for (const auto& part : c.set.parts) ASSERT_TRUE(fs::exists(part)) << part;
        std::vector<std::string> names = c.names;
        if (names.empty())
            for (const auto& part : c.set.parts) names.push_back(part.filename().string());
        for (std::size_t gone = 0; gone < names.size(); ++gone) {
            for (std::size_t opened = 0; opened < names.size(); ++opened) {
                if (opened == gone) continue;
                SCOPED_TRACE(c.set.kind + ": without " + names[gone] + ", opening " + names[opened]);
                const fs::path dir = work / std::to_string(run++);
                copy_set(c.set, dir, c.names);
                fs::remove(dir / names[gone]);
                // Extraction takes the same road; once per missing part is enough.
                const bool first_opened = opened == (gone == 0 ? 1 : 0);
                for (const std::string command : {"t", "x"}) {
                    if (command == "x" && !first_opened) continue;
                    std::vector<std::string> args{command, (dir / names[opened]).string()};
                    if (command == "x") args.insert(args.end(), {"-o", (dir / "out").string()});
                    auto r = run_varmo(args);
                    EXPECT_EQ(r.exit_code, 1) << command << "\n" << r.out << r.err;
                    EXPECT_NE(r.err.find("a split volume is missing: " + (dir / names[gone]).string()),
                              std::string::npos)
                        << command << "\n" << r.out << r.err;
                }
            }
        }
    }
}

}  // namespace
}  // namespace varmo::cli::testing
