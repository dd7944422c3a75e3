// End-to-end tests of how `x` names what it writes on a Linux destination,
// on archives python3's zipfile and tarfile make with names other tools
// avoid: a name that comes to nothing is written as "unnamed" and listed as
// the archive spells it, and a name made only of dots (not "..") is a name.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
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
using varmo::testing::run_command;
using varmo::testing::shell_quote;
using varmo::testing::TempDir;

std::vector<std::string> sorted(const nlohmann::json& list) {
    std::vector<std::string> out;
    for (const auto& item : list) out.push_back(item.get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(ExtractNamesProgram, EmptyNamesAreShownAsSpeltAndDotNamesAreWritten) {
    VARMO_REQUIRE_TOOL("python3");
    TempDir dir;
    // Each entry holds its own name, so the test can tell where it went.
    const std::string names = "['.', '/.', './.', '.....', 'd/...', 'ok.txt']";
    const std::string script = fmt::format(
        "import io, tarfile, zipfile\n"
        "names = {}\n"
        "with zipfile.ZipFile('n.zip', 'w') as z:\n"
        "    for n in names: z.writestr(zipfile.ZipInfo(n), n)\n"
        "with tarfile.open('n.tar', 'w') as t:\n"
        "    for n in names:\n"
        "        i = tarfile.TarInfo(n); i.size = len(n); t.addfile(i, io.BytesIO(n.encode()))\n",
        names);
    auto made = run_command("python3 -c " + shell_quote(script), dir.path());
    ASSERT_EQ(made.exit_code, 0) << made.output;

    for (const char* archive : {"n.zip", "n.tar"}) {
        SCOPED_TRACE(archive);
        const std::string out = std::string("out-") + archive;
        auto r = run_varmo({"x", archive, "-o", out, "--json"}, {{}, dir.path()});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        const auto report = nlohmann::json::parse(r.out)["results"][0]["report"];
        EXPECT_EQ(sorted(report["fixedNames"]), (std::vector<std::string>{".", "./.", "/."})) << r.out;
        EXPECT_EQ(report["unsafePaths"], nlohmann::json::array()) << r.out;
        EXPECT_EQ(report["files"], 6) << r.out;
        for (const char* name : {".....", "d/...", "ok.txt"}) EXPECT_EQ(read_file(dir / out / name), name);
        // The three nameless files, each under a made-up name of its own.
        std::vector<std::string> unnamed;
        for (const char* made_up : {"unnamed", "unnamed (2)", "unnamed (3)"}) unnamed.push_back(read_file(dir / out / made_up));
        std::sort(unnamed.begin(), unnamed.end());
        EXPECT_EQ(unnamed, (std::vector<std::string>{".", "./.", "/."}));

        // The summary lists them the same way.
        auto text = run_varmo({"x", archive, "-o", out + "-text"}, {{}, dir.path()});
        EXPECT_EQ(text.exit_code, 0) << text.err;
        for (const char* spelt : {".", "/.", "./."})
            EXPECT_NE(text.err.find(fmt::format("  fixed invalid name: {}\n", spelt)), std::string::npos) << text.err;
        EXPECT_EQ(text.err.find("fixed invalid name: \n"), std::string::npos) << text.err;
    }
}

}  // namespace
}  // namespace varmo::cli::testing
