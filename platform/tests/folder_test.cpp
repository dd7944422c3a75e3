// Tests of Folder: names below an open folder are reached without following
// links, and files are made, replaced and removed relative to it.
#include "varmo/platform/folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include "varmo/testing/support.h"

namespace varmo::platform {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(Folder, LinksAreNeverFollowedBelowTheOpenFolder) {
    TempDir dir;
    fs::create_directories(dir / "top" / "real");
    fs::create_directories(dir / "outside");
    write_file(dir / "outside" / "victim", "precious");
    write_file(dir / "top" / "file", "");
    fs::create_directory_symlink(dir / "outside", dir / "top" / "dirlink");
    fs::create_symlink(dir / "outside" / "victim", dir / "top" / "filelink");

    auto top = Folder::open(dir / "top");
    ASSERT_TRUE(top);
    // With false, child only opens an existing subfolder; with true it also creates one, as "new"
    // shows.
    EXPECT_TRUE(top->child("real", false));
    auto made = top->child("new", true);
    ASSERT_TRUE(made);
    EXPECT_TRUE(fs::is_directory(dir / "top" / "new"));
    EXPECT_FALSE(top->child("absent", false));

    // Both links are refused with NotADirectory, and is_link_refusal tells them apart from a plain
    // file under the same request.
    for (const char* link : {"dirlink", "filelink"}) {
        auto refused = top->child(link, true);
        ASSERT_FALSE(refused) << link;
        EXPECT_TRUE(is_link_refusal(refused.error())) << link;
        EXPECT_EQ(refused.error().kind, IoErrorKind::NotADirectory);
    }
    auto not_folder = top->child("file", true);
    ASSERT_FALSE(not_folder);
    EXPECT_FALSE(is_link_refusal(not_folder.error()));
    EXPECT_EQ(not_folder.error().kind, IoErrorKind::NotADirectory);

    // A link under a file name: never opened through, replaced by a rename.
    EXPECT_FALSE(top->create_new("filelink"));
    // Neither create call opens through the link, so the outside victim cannot be truncated or
    // written.
    EXPECT_FALSE(top->create_no_follow("filelink"));
    EXPECT_TRUE(top->entry_exists("filelink"));
    // Writing to a .part sibling and renaming it over the link replaces the link entry itself; the
    // file it pointed at keeps "precious".
    auto part = top->create_no_follow("filelink.part");
    ASSERT_TRUE(part);
    ASSERT_TRUE(part->write_all(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("new"), 3)));
    ASSERT_TRUE(top->rename_replace("filelink.part", "filelink"));
    EXPECT_FALSE(fs::is_symlink(dir / "top" / "filelink"));
    EXPECT_EQ(read_file(dir / "top" / "filelink"), "new");
    EXPECT_EQ(read_file(dir / "outside" / "victim"), "precious");

    ASSERT_TRUE(top->set_read_only("filelink", true));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "top" / "filelink").c_str(), &st), 0);
    // 0222 is every write bit; set_read_only must clear all three.
    EXPECT_EQ(st.st_mode & 0222, 0u);
    ASSERT_TRUE(top->remove_file("filelink"));
    EXPECT_FALSE(top->entry_exists("filelink"));
    EXPECT_TRUE(fs::is_symlink(dir / "top" / "dirlink"));
}

TEST(Folder, OneLockAtATimeOnAFolderOpenedWithoutFollowingALink) {
    TempDir dir;
    fs::create_directories(dir / "area");
    fs::create_directory_symlink(dir / "area", dir / "link");
    EXPECT_FALSE(Folder::open_no_follow(dir / "link"));
    auto first = Folder::open_no_follow(dir / "area");
    auto second = Folder::open_no_follow(dir / "area");
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(first->is_own_folder_at(dir / "area"));
    EXPECT_FALSE(first->is_own_folder_at(dir / "link"));
    // try_lock yields true when this open takes the lock, false when another open holds it, or an
    // error whose text is shown.
    const auto lock = [](const Folder& f) -> std::string {
        auto r = f.try_lock();
        return !r ? r.error().text : *r ? "locked" : "held elsewhere";
    };
    EXPECT_EQ(lock(*first), "locked");
    // The lock belongs to each open, not the process, so two opens of one folder conflict.
    EXPECT_EQ(lock(*second), "held elsewhere");  // another open, even in this process
    *first = Folder();
    EXPECT_EQ(lock(*second), "locked");
    // Another folder under the same name is not the one opened.
    fs::rename(dir / "area", dir / "moved");
    fs::create_directories(dir / "area");
    EXPECT_FALSE(second->is_own_folder_at(dir / "area"));
    EXPECT_TRUE(second->is_own_folder_at(dir / "moved"));
}

}  // namespace
}  // namespace varmo::platform
