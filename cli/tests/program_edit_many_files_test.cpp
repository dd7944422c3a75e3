// End-to-end tests of archives with more files than the process may hold
// open: creating and editing them, with and without a password, in every
// format an edit writes, runs under a descriptor limit far below the number
// of entries (a run that held one descriptor per file would fail). The
// archives are made by 7zz and GNU tar, and read back by them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "program_runner.h"
#include "varmo/testing/support.h"

namespace varmo::cli::testing {
namespace {

namespace fs = std::filesystem;
using varmo::testing::read_file;
using varmo::testing::run_command;
using varmo::testing::shell_quote;
using varmo::testing::TempDir;
using varmo::testing::write_file;

// Far more files than descriptors: one held per file would run out.
constexpr int kFiles = 300;
constexpr int kDescriptorLimit = 64;

struct Case {
    std::string archive;
    std::string make;  // run in the source folder; {} the archive (one folder up); empty: made by `a`
    std::vector<std::string> args;  // of varmo-cli, after the archive
};

TEST(ProgramEditManyFiles, CreatingAndEditingHoldFewDescriptorsWhateverTheNumberOfFiles) {
    VARMO_REQUIRE_TOOL("7zz");
    VARMO_REQUIRE_TOOL("tar");
    TempDir dir;
    for (int i = 0; i < kFiles; ++i)
        write_file(dir / "src" / "d" / fmt::format("f{}.txt", i), fmt::format("file {}\n", i));
    write_file(dir / "add.txt", "added\n");

    const std::vector<std::string> edit_args{"--add", "add.txt"};
    const std::vector<std::string> with_password{"--add", "add.txt", "-p", "Secret"};
    const Case cases[] = {
        {"p.7z", "7zz a -bd ../{} . >/dev/null", edit_args},
        {"e.7z", "7zz a -bd -pSecret ../{} . >/dev/null", with_password},
        {"h.7z", "7zz a -bd -pSecret -mhe=on ../{} . >/dev/null", with_password},
        {"t.tar", "tar cf ../{} .", edit_args},
        {"t.tar.gz", "tar czf ../{} .", edit_args},
        {"z.zip", "7zz a -bd -tzip ../{} . >/dev/null", edit_args},
        {"ez.zip", "7zz a -bd -tzip -mem=AES256 -pSecret ../{} . >/dev/null", with_password},
        // Made by `a` itself, under the same limit.
        {"made.7z", "", {"-p", "Secret"}},
        {"made.zip", "", {"-p", "Secret"}},
    };
    const std::string program = shell_quote(program_arguments({})[0]);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        std::string command;
        if (c.make.empty()) {
            command = fmt::format("{} a {} src", program, c.archive);
        } else {
            run_tool_ok(fmt::format(fmt::runtime(c.make), c.archive), dir / "src");
            command = fmt::format("{} edit {}", program, c.archive);
        }
        for (const std::string& a : c.args) command += " " + shell_quote(a);
        const auto r = run_command(fmt::format("ulimit -n {} && {}", kDescriptorLimit, command), dir.path());
        ASSERT_EQ(r.exit_code, 0) << r.output;

        const std::string out = "out_" + c.archive;
        const std::string password = c.args.back() == "Secret" ? "-pSecret" : "";
        if (c.archive.find(".tar") != std::string::npos)
            run_tool_ok(fmt::format("mkdir {0} && tar xf {1} -C {0}", out, c.archive), dir.path());
        else
            run_tool_ok(fmt::format("7zz x -bd -y {} -o{} {} >/dev/null", password, out, c.archive), dir.path());
        const fs::path root = c.make.empty() ? dir / out / "src" : dir / out;
        EXPECT_EQ(read_file(root / "d" / "f0.txt"), "file 0\n");
        EXPECT_EQ(read_file(root / "d" / fmt::format("f{}.txt", kFiles - 1)), fmt::format("file {}\n", kFiles - 1));
        if (!c.make.empty()) {
            EXPECT_EQ(read_file(dir / out / "add.txt"), "added\n");
        }
        const auto count = run_command(fmt::format("ls {} | wc -l", shell_quote((root / "d").string())), dir.path());
        EXPECT_EQ(count.output, fmt::format("{}\n", kFiles));
        fs::remove_all(dir / out);
    }
}

}  // namespace
}  // namespace varmo::cli::testing
