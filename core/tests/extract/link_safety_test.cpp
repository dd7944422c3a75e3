// Tests that links already in a destination never redirect an extraction:
// folders below the destination are walked without following links, and
// files are created relative to their folder, for every overwrite policy.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "extract/extract_fixtures.h"
#include "varmo/extract/engine.h"
#include "varmo/testing/support.h"

namespace varmo {
namespace {

namespace fs = std::filesystem;
using testing::make_tar;
using testing::read_file;
using testing::run_command;
using testing::shell_quote;
using testing::TarSpec;
using testing::TempDir;
using testing::tree_contents;
using testing::write_file;

// A file larger than the TAR in-memory limit takes the streaming path (last,
// since a failed streamed entry ends a TAR extraction).
const std::string kLargeData(5 << 20, 'L');

// The hostile entries: files and a folder below a name the destination holds
// as a link, a file whose name is a link to a file, and one harmless file.
std::vector<TarSpec> hostile_tar_entries() {
    return {TarSpec("ok.txt", "fine"),       TarSpec("victim.txt", "replaced"),    TarSpec("link/pwned.txt", "pwned"),
            TarSpec("link/made", "", '5'), TarSpec("link/deep/more.txt", "more"), TarSpec("link/big.bin", kLargeData)};
}

void make_zip(const fs::path& out) {
    const std::string script =
        "import sys, zipfile\n"
        "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
        "    z.writestr('link/pwned.txt', 'pwned')\n"
        "    z.writestr('link/deep/more.txt', 'more')\n"
        "    z.writestr('link/made/', '')\n"
        "    z.writestr('link/big.bin', 'L' * (5 << 20))\n"
        "    z.writestr('victim.txt', 'replaced')\n"
        "    z.writestr('ok.txt', 'fine')\n";
    const fs::path py = out.parent_path() / "make_zip.py";
    write_file(py, script);
    auto r = run_command("python3 " + shell_quote(py.string()) + " " + shell_quote(out.string()));
    ASSERT_EQ(r.exit_code, 0) << r.output;
}

struct Case {
    const char* archive;
    bool absolute_link;
    OverwritePolicy policy;
};

TEST(LinkSafety, PlantedLinksNeverLeadOutsideTheDestination) {
    VARMO_REQUIRE_TOOL("python3");
    const Case cases[] = {
        {"a.tar", false, OverwritePolicy::Rename},   {"a.tar", true, OverwritePolicy::Overwrite},
        {"a.zip", false, OverwritePolicy::Overwrite}, {"a.zip", true, OverwritePolicy::Skip},
        {"a.zip", false, OverwritePolicy::Newer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.archive) + (c.absolute_link ? " absolute" : " relative"));
        TempDir dir;
        const fs::path archive = dir / c.archive;
        if (std::string(c.archive).ends_with(".zip"))
            make_zip(archive);
        else
            make_tar(archive, hostile_tar_entries());

        const fs::path outside = dir / "outside";
        fs::create_directories(outside);
        write_file(outside / "victim.txt", "precious");
        const fs::path dest = dir / "dest";
        fs::create_directories(dest);
        fs::create_directory_symlink(c.absolute_link ? outside : fs::path("../outside"), dest / "link");
        fs::create_symlink(c.absolute_link ? outside / "victim.txt" : fs::path("../outside/victim.txt"),
                           dest / "victim.txt");

        ExtractOptions options;
        options.destination = dest;
        options.copy_zone_identifier = false;
        options.overwrite = c.policy;
        auto report = extract_archive(archive, options, ProgressContext::create());
        ASSERT_TRUE(report) << report.error().message();

        // Nothing outside changed; the harmless file arrived.
        EXPECT_EQ(tree_contents(outside), (std::map<std::string, std::string>{{"victim.txt", "precious"}}));
        EXPECT_EQ(read_file(dest / "ok.txt"), "fine");
        EXPECT_TRUE(fs::is_symlink(dest / "link"));

        // Every entry below the link is an issue naming the link.
        const std::string refusal = "path goes through a link: " + (dest / "link").string();
        std::vector<std::string> refused;
        for (const Issue& issue : report->issues) {
            EXPECT_NE(issue.message.find(refusal), std::string::npos) << issue.message;
            refused.push_back(issue.path);
        }
        std::sort(refused.begin(), refused.end());
        EXPECT_EQ(refused, (std::vector<std::string>{"link/big.bin", "link/deep/more.txt", "link/made", "link/pwned.txt"}));
    }
}

TEST(LinkSafety, LinkEntriesOfTheArchiveItselfAreNeverFollowed) {
    VARMO_REQUIRE_TOOL("python3");
    TempDir dir;
    make_tar(dir / "a.tar", {TarSpec("escape", "", '2', "../outside"), TarSpec("escape/pwned.txt", "pwned")});
    fs::create_directories(dir / "outside");
    ExtractOptions options;
    options.destination = dir / "dest";
    options.copy_zone_identifier = false;
    auto report = extract_archive(dir / "a.tar", options, ProgressContext::create());
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_TRUE(fs::is_empty(dir / "outside"));
    EXPECT_EQ(read_file(dir / "dest" / "escape" / "pwned.txt"), "pwned");
    EXPECT_EQ(report->skipped_links, std::vector<std::string>{"escape"});
}

TEST(LinkSafety, TheDestinationItselfMayBeALink) {
    VARMO_REQUIRE_TOOL("python3");
    TempDir dir;
    make_tar(dir / "a.tar", {TarSpec("sub/f.txt", "data")});
    fs::create_directories(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "named");
    ExtractOptions options;
    options.destination = dir / "named";
    options.copy_zone_identifier = false;
    auto report = extract_archive(dir / "a.tar", options, ProgressContext::create());
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_TRUE(report->issues.empty());
    EXPECT_EQ(read_file(dir / "real" / "sub" / "f.txt"), "data");
}

}  // namespace
}  // namespace varmo
