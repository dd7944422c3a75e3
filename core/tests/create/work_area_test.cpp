// Tests of the repack's work areas: an area whose edit is gone (its process
// killed) is removed by the next edit there, one a living edit holds is
// not, nor a user's folder under an area's name, nor anything a link leads
// to; a forced exit removes the small
// areas of its running edits and names the large ones.
#include "create/work_area.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "varmo/edit.h"
#include "varmo/platform/owned_temp.h"
#include "varmo/testing/support.h"

namespace varmo {
namespace {

namespace fs = std::filesystem;
using testing::files_in;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A work area as an edit fills it, with links out to `outside`.
void fill_area(const fs::path& area, const fs::path& outside) {
    write_file(area / "root" / "a.txt", "a");
    write_file(area / "root" / "d" / "b.txt", "b");
    fs::create_directory_symlink(outside, area / "root" / "d" / "to_folder");
    fs::create_symlink(outside / "victim", area / "root" / "to_file");
}

void make_outside(const fs::path& outside) {
    write_file(outside / "victim", "precious");
    write_file(outside / "sub" / "x", "x");
}

void expect_outside_whole(const fs::path& outside) {
    EXPECT_EQ(read_file(outside / "victim"), "precious");
    EXPECT_EQ(read_file(outside / "sub" / "x"), "x");
}

TEST(WorkArea, TheNextEditRemovesOnlyAreasWhoseEditIsGone) {
    TempDir dir;
    make_outside(dir / "outside");
    fs::create_directories(dir / "w");
    // Left by an edit that was killed: its process ends without clean-up.
    const pid_t killed = fork();
    ASSERT_GE(killed, 0);
    if (killed == 0) {
        auto area = WorkArea::create(dir / "w", false);
        if (!area) _exit(1);
        fill_area((*area)->path(), dir / "outside");
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(killed, &status, 0), killed);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Not areas: a user's folder under an area's name, a link under one, a
    // file, a longer name.
    fill_area(dir / "w" / ".varmo-repack-aaaaaa", dir / "outside");
    fs::create_directory_symlink(dir / "outside", dir / "w" / ".varmo-repack-linked");
    write_file(dir / "w" / ".varmo-repack-file00", "not a folder");
    write_file(dir / "w" / ".varmo-repack-toolong" / "x", "x");
    const std::vector<std::string> others = {".varmo-repack-aaaaaa", ".varmo-repack-file00", ".varmo-repack-linked",
                                             ".varmo-repack-toolong"};
    ASSERT_EQ(files_in(dir / "w").size(), others.size() + 1);
    // In use by an edit of another process, which is then killed.
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        platform::sweep_owned_temps(dir / "w");
        auto area = WorkArea::create(dir / "w", false);
        if (!area) _exit(1);
        fill_area((*area)->path(), dir / "outside");
        const std::string name = (*area)->path().filename().string();
        if (write(pipe_fds[1], name.data(), name.size()) != static_cast<ssize_t>(name.size())) _exit(1);
        for (;;) pause();
    }
    close(pipe_fds[1]);
    std::string busy(32, '\0');
    const ssize_t n = read(pipe_fds[0], busy.data(), busy.size());
    close(pipe_fds[0]);
    ASSERT_GT(n, 0);
    busy.resize(static_cast<std::size_t>(n));
    // The other process's edit removed the stale area on its way in.
    std::vector<std::string> expected = others;
    expected.push_back(busy);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files_in(dir / "w"), expected);

    {
        // Ours is removed when the edit ends; the one in use stays.
        platform::sweep_owned_temps(dir / "w");
        auto area = WorkArea::create(dir / "w", false);
        ASSERT_TRUE(area) << area.error().message();
        EXPECT_TRUE(fs::is_directory(dir / "w" / busy / "root" / "d"));
        EXPECT_TRUE(fs::is_directory((*area)->path()));
        fill_area((*area)->path(), dir / "outside");
    }
    EXPECT_EQ(files_in(dir / "w"), expected);

    ASSERT_EQ(kill(child, SIGKILL), 0);
    ASSERT_EQ(waitpid(child, &status, 0), child);
    platform::sweep_owned_temps(dir / "w");
    EXPECT_EQ(files_in(dir / "w"), others);
    EXPECT_EQ(read_file(dir / "w" / ".varmo-repack-aaaaaa" / "root" / "a.txt"), "a");
    expect_outside_whole(dir / "outside");
}

// A large area is left (named for the user) unless it holds a decrypted
// copy: that one goes whatever its size.
TEST(WorkArea, AForcedExitRemovesSmallAreasAndNamesLargeOnes) {
    TempDir dir;
    make_outside(dir / "outside");
    auto small = WorkArea::create(dir.path(), false);
    auto large = WorkArea::create(dir.path(), false);
    auto secret = WorkArea::create(dir.path(), true);
    ASSERT_TRUE(small && large && secret);
    fill_area((*small)->path(), dir / "outside");  // 6 entries
    fill_area((*large)->path(), dir / "outside");
    fill_area((*secret)->path(), dir / "outside");
    for (int i = 0; i < 3; ++i) write_file((*large)->path() / "root" / std::to_string(i), "");
    for (int i = 0; i < 30; ++i) write_file((*secret)->path() / "root" / std::to_string(i), "clear text");
    EXPECT_EQ(remove_running_work_areas(6), std::vector<fs::path>{(*large)->path()});
    EXPECT_FALSE(fs::exists((*small)->path()));
    EXPECT_FALSE(fs::exists((*secret)->path()));
    secret->reset();
    EXPECT_TRUE(fs::exists((*large)->path() / "root" / "a.txt"));
    expect_outside_whole(dir / "outside");
    small->reset();
    large->reset();
    EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"outside"});
    // Areas whose edits ended are no longer anyone's to remove.
    EXPECT_TRUE(remove_running_work_areas(0).empty());
}

}  // namespace
}  // namespace varmo
