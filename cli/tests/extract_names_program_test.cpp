// End-to-end tests of how `x` names what it writes on a Linux destination,
// on archives python3's zipfile and tarfile make with names other tools
// avoid: a name that comes to nothing is written as "unnamed" and listed as
// the archive spells it, a name made only of dots (not "..") is a name, and a
// file and a folder of one name come out the same way each time.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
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
using varmo::testing::write_file;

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

// Files below a folder, by '/'-joined path, with their contents.
std::map<std::string, std::string> tree_of(const fs::path& root) {
    std::map<std::string, std::string> tree;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) tree[e.path().lexically_relative(root).string()] = read_file(e.path());
    return tree;
}

// An archive holding a file "d" and a file "d/x" comes out as "d" and
// "d (2)/x" (or, folder first, "d/x" and "d (2)"). Extracted again into the
// same folder, whose files were changed meanwhile, each policy meets those
// files as it meets any existing file: --overwrite gives the same tree
// back, --skip and --newer (the archive is older) write nothing, --rename
// and the default keep them and add numbered copies; never an error.
TEST(ExtractNamesProgram, AFileAndAFolderOfOneNameExtractedTwice) {
    VARMO_REQUIRE_TOOL("tar");
    VARMO_REQUIRE_TOOL("bsdtar");
    VARMO_REQUIRE_TOOL("python3");
    TempDir dir;
    write_file(dir / "file" / "d", "file");
    write_file(dir / "folder" / "d" / "x", "inner");
    // GNU tar and python's zipfile write the entries in the order given;
    // bsdtar carries the TAR over into 7z.
    const std::string script =
        "import zipfile\n"
        "for name, order in (('f', ['d', 'd/x']), ('r', ['d/x', 'd'])):\n"
        "    with zipfile.ZipFile(name + '.zip', 'w') as z:\n"
        "        for n in order: z.write(('file/' if n == 'd' else 'folder/') + n, n)\n";
    auto made = run_command("tar -cf f.tar -C file d && tar -rf f.tar -C folder d/x && "
                            "tar -cf r.tar -C folder d/x && tar -rf r.tar -C file d && "
                            "bsdtar --format 7zip -cf f.7z @f.tar && bsdtar --format 7zip -cf r.7z @r.tar && "
                            "python3 -c " + shell_quote(script),
                            dir.path());
    ASSERT_EQ(made.exit_code, 0) << made.output;

    using Tree = std::map<std::string, std::string>;
    struct Order {
        const char* name;
        Tree first;   // the first run's tree
        Tree copies;  // what --rename adds on the second run
    };
    const Order orders[] = {
        {"f", {{"d", "file"}, {"d (2)/x", "inner"}}, {{"d (3)", "file"}, {"d (2)/x (2)", "inner"}}},
        {"r", {{"d/x", "inner"}, {"d (2)", "file"}}, {{"d/x (2)", "inner"}, {"d (3)", "file"}}},
    };
    struct Policy {
        const char* flag;  // nothing: the default
        int written;       // 0: nothing, 1: the same names again, 2: numbered copies
    };
    const Policy policies[] = {{nullptr, 2}, {"--rename", 2}, {"--skip", 0}, {"--newer", 0}, {"--overwrite", 1}};
    int run = 0;
    for (const Order& order : orders) {
        for (const char* format : {"tar", "zip", "7z"}) {
            const std::string archive = fmt::format("{}.{}", order.name, format);
            for (const Policy& policy : policies) {
                for (const char* threads : {"1", "4"}) {
                    SCOPED_TRACE(fmt::format("{} {} threads {}", archive, policy.flag ? policy.flag : "default",
                                             threads));
                    const fs::path out = dir / fmt::format("out{}", run++);
                    auto x = [&] {
                        std::vector<std::string> args{"x", archive, "-o", out.string(), "--threads", threads, "--json"};
                        if (policy.flag) args.emplace_back(policy.flag);
                        return run_varmo(args, {{}, dir.path()});
                    };
                    auto once = x();
                    ASSERT_EQ(once.exit_code, 0) << once.out << once.err;
                    ASSERT_EQ(tree_of(out), order.first);
                    Tree stale;
                    for (const auto& [path, content] : order.first) {
                        write_file(out / path, "stale");
                        stale[path] = "stale";
                    }

                    auto twice = x();
                    EXPECT_EQ(twice.exit_code, 0) << twice.out << twice.err;
                    const auto report = nlohmann::json::parse(twice.out)["results"][0]["report"];
                    EXPECT_EQ(report["issues"], nlohmann::json::array()) << twice.out;
                    Tree want = policy.written == 1 ? order.first : stale;
                    if (policy.written == 2) want.insert(order.copies.begin(), order.copies.end());
                    EXPECT_EQ(tree_of(out), want);
                    EXPECT_EQ(report["skipped"], policy.written == 0 ? 2 : 0) << twice.out;
                }
            }
        }
    }
}

}  // namespace
}  // namespace varmo::cli::testing
