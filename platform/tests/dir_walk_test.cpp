// Tests of the directory-tree walker: order, links, a linked start and
// unreadable folders.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "varmo/platform/dir_walk.h"
#include "varmo/testing/support.h"

namespace varmo::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Each walk is reduced to these two lists so a test can compare the visit order and the reported
// failures with plain strings.
struct Walked {
    std::vector<std::string> entries;  // relative path, "@" for a link, "^" for a linked start
    std::vector<WalkError> errors;
};

// Runs walk_tree from start and records one text per entry: the relative path, or "." for the
// start itself, then "@" for a link, "^" for a start reached through a link, and "/" for anything
// carrying the directory attribute. A start folder that is a link thus reads ".^/".
Walked walk(const fs::path& start) {
    Walked w;
    walk_tree(
        start,
        [&](const WalkEntry& e) {
            std::string text = e.relative.empty() ? "." : e.relative.string();
            if (e.is_link) text += "@";
            if (e.via_link) text += "^";
            if ((e.data.attributes & kAttributeDirectory) != 0) text += "/";
            // The start's own entry has an empty relative path, and its path must equal start
            // itself, not start / "", which would add a trailing separator.
            EXPECT_EQ(e.path, e.relative.empty() ? start : start / e.relative);
            w.entries.push_back(text);
        },
        [&](const WalkError& e) { w.errors.push_back(e); });
    return w;
}

// On a miss it records a test failure and returns v.size(), so a caller that only needs the name
// to be present can ignore the result.
std::size_t index_of(const std::vector<std::string>& v, const std::string& s) {
    for (std::size_t i = 0; i < v.size(); ++i)
        if (v[i] == s) return i;
    ADD_FAILURE() << s << " not walked";
    return v.size();
}

TEST(DirectoryWalk, FoldersComeBeforeTheirContentsAndLinksAreNotEntered) {
    TempDir dir;
    const fs::path root = dir / "root";
    write_file(root / "a.txt", "a");
    write_file(root / "sub" / "b.txt", "b");
    write_file(root / "sub" / "deeper" / "c.txt", "c");
    fs::create_directories(root / "empty");
    write_file(dir / "outside" / "secret.txt", "s");
    fs::create_symlink("a.txt", root / "file-link");
    fs::create_symlink(dir / "outside", root / "dir-link");

    const Walked w = walk(root);
    EXPECT_TRUE(w.errors.empty());
    // "." has no "/" here because the loop below skips it; the start is checked separately as
    // "./". The size check plus finding each name means nothing else, such as outside/secret.txt
    // through dir-link, was visited.
    const std::vector<std::string> expected = {".",
                                               "a.txt",
                                               "sub/",
                                               "sub/b.txt",
                                               "sub/deeper/",
                                               "sub/deeper/c.txt",
                                               "empty/",
                                               "file-link@",
                                               "dir-link@"};
    ASSERT_EQ(w.entries.size(), expected.size());
    EXPECT_EQ(w.entries.front(), "./");
    for (const auto& e : expected)
        if (e != ".") index_of(w.entries, e);
    // Each subfolder is followed by its own contents before anything else.
    const std::size_t sub = index_of(w.entries, "sub/");
    // rfind(prefix, 0) == 0 is a starts-with test: the three entries right after "sub/" must be
    // b.txt, deeper/ and deeper/c.txt, in any order.
    EXPECT_EQ(w.entries[sub + 1].rfind("sub/", 0), 0u);
    EXPECT_EQ(w.entries[sub + 2].rfind("sub/", 0), 0u);
    EXPECT_EQ(w.entries[sub + 3].rfind("sub/", 0), 0u);
}

TEST(DirectoryWalk, ALinkedStartIsFollowedAndMarked) {
    TempDir dir;
    write_file(dir / "real" / "x.txt", "x");
    fs::create_symlink(dir / "real", dir / "alias");
    const Walked w = walk(dir / "alias");
    EXPECT_EQ(w.entries, (std::vector<std::string>{".^/", "x.txt"}));

    // A file start is one entry; a missing start is one error naming it.
    EXPECT_EQ(walk(dir / "real" / "x.txt").entries, (std::vector<std::string>{"."}));
    const Walked missing = walk(dir / "nothing");
    EXPECT_TRUE(missing.entries.empty());
    ASSERT_EQ(missing.errors.size(), 1u);
    EXPECT_EQ(missing.errors[0].path, dir / "nothing");
    // The error text starts with "IO error for operation on ", then the missing path and ": ",
    // then the system's reason.
    EXPECT_EQ(missing.errors[0].text.rfind("IO error for operation on " + (dir / "nothing").string() + ": ", 0), 0u);
}

TEST(DirectoryWalk, AnUnreadableFolderIsOneErrorAndTheWalkGoesOn) {
    // Root bypasses permission checks, so the locked folder would be readable and no error would
    // come.
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    TempDir dir;
    write_file(dir / "root" / "locked" / "hidden.txt", "h");
    write_file(dir / "root" / "open" / "seen.txt", "s");
    ::chmod((dir / "root" / "locked").c_str(), 0);
    const Walked w = walk(dir / "root");
    ::chmod((dir / "root" / "locked").c_str(), 0755);
    ASSERT_EQ(w.errors.size(), 1u);
    EXPECT_EQ(w.errors[0].path, dir / "root" / "locked");
    EXPECT_NE(w.errors[0].text.find("Permission denied (os error 13)"), std::string::npos);
    // The locked folder is still reported as an entry; only its contents are missing.
    index_of(w.entries, "locked/");
    index_of(w.entries, "open/seen.txt");
}

}  // namespace
}  // namespace varmo::platform
