// A self-extractor made through the library (no command makes one) read by
// 7zz and by varmo-cli: the payload begins where the stub ends, and what it
// holds comes back byte for byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "program_runner.h"
#include "varmo/create.h"
#include "varmo/testing/support.h"

namespace varmo::cli::testing {
namespace {

namespace fs = std::filesystem;
using varmo::testing::files_in;
using varmo::testing::read_bytes;
using varmo::testing::TempDir;
using varmo::testing::write_file;

// Builds a 7z self-extractor through create_archive, using a fake stub as the SFX module, then
// reads it with 7zz and varmo-cli. Both tools must report that the payload starts at the stub's
// size, and extracting it must give back the input files byte for byte.
TEST(SelfExtractorProgram, SevenZipTestsItAndVarmoFindsThePayloadAfterTheStub) {
    VARMO_REQUIRE_TOOL("7zz");
    TempDir dir;
    // The stub is 2 + 4094 = 4096 bytes, so both tools must report an offset of 4096.
    const std::string stub = "MZ" + std::string(4094, '\x90');
    write_file(dir / "stub.bin", stub);
    write_file(dir / "in" / "a.bin", varmo::testing::pseudo_random_bytes(300000, 7));
    write_file(dir / "in" / "sub" / "b.txt", varmo::testing::pseudo_random_bytes(50000, 8, true));

    CreateOptions options;
    options.format = ArchiveFormat::SevenZip;
    options.sfx_module = dir / "stub.bin";
    ProgressContext progress;
    auto made = create_archive(std::vector<fs::path>{dir / "in"}, dir / "setup", options, progress);
    ASSERT_TRUE(made) << made.error().message();
    // The output name was given without an extension, and an SFX build adds ".exe".
    ASSERT_EQ(made->path, dir / "setup.exe");
    // The folder must hold only the input, the stub and the result, so no temporary file may be
    // left behind.
    EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"in", "setup.exe", "stub.bin"}));

    auto t = varmo::testing::run_command("7zz t setup.exe", dir.path());
    EXPECT_EQ(t.exit_code, 0) << t.output;
    EXPECT_NE(t.output.find("Offset = " + std::to_string(stub.size())), std::string::npos) << t.output;

    auto info = run_varmo({"info", "setup.exe"}, {{}, dir.path()});
    EXPECT_EQ(info.exit_code, 0) << info.err;
    EXPECT_NE(info.out.find("SFX offset: " + std::to_string(stub.size()) + " bytes"), std::string::npos)
        << info.out;

    auto x = run_varmo({"x", "setup.exe", "-o", "out"}, {{}, dir.path()});
    ASSERT_EQ(x.exit_code, 0) << x.err;
    // The input folder itself was added, so the extracted files sit under "in".
    EXPECT_EQ(read_bytes(dir / "out" / "in" / "a.bin"), read_bytes(dir / "in" / "a.bin"));
    EXPECT_EQ(read_bytes(dir / "out" / "in" / "sub" / "b.txt"), read_bytes(dir / "in" / "sub" / "b.txt"));
}

}  // namespace
}  // namespace varmo::cli::testing
