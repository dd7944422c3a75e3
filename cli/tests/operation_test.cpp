// The operation frame's registration for Ctrl-C and the progress thread's
// drawing and wiping of the line.
#include "operation.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "ctrl_c.h"
#include "varmo/testing/support.h"

namespace varmo::cli {
namespace {

// While an OperationFrame lives, active_operation returns its context, whose owner is the frame's
// shared progress and whose cancel marks that same progress cancelled.
TEST(Operation, FrameRegistersItsContextUntilItEnds) {
    {
        OperationFrame frame(false);
        auto registered = active_operation();
        ASSERT_TRUE(registered.has_value());
        EXPECT_EQ(registered->owner.get(), frame.shared_progress().get());
        EXPECT_FALSE(frame.progress().is_cancelled());
        registered->cancel();  // what the first Ctrl-C does
        EXPECT_TRUE(frame.progress().is_cancelled());
        // After finish, nothing is registered any more, even before the frame itself is destroyed.
        frame.finish();
        EXPECT_FALSE(active_operation().has_value());
    }
    // run_operation returns what the callback returns, here 2 because nothing cancelled the
    // progress, and leaves nothing registered.
    auto value = run_operation(true, true, [](ProgressContext& p) { return p.is_cancelled() ? 1 : 2; });
    EXPECT_EQ(value, 2);
    EXPECT_FALSE(active_operation().has_value());
}

// Runs as a death test so that setting the process-wide Ctrl-C count stays in a child process; a
// frame made after one counted press starts cancelled, and the exit code reports it.
TEST(Operation, FrameAfterACountedCtrlCStartsCancelled) {
    // The threadsafe style starts the child by running the test binary again, rather than forking
    // a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ctrl_c_presses().store(1);
            OperationFrame frame(false);
            std::_Exit(frame.progress().is_cancelled() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Operation, ProgressThreadDrawsThenWipesTheLine) {
    varmo::testing::TempDir dir;
    const auto file = dir / "stderr";
    // Stderr is saved first so it can be restored once the thread has written into the file.
    int saved = dup(STDERR_FILENO);
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_GE(dup2(fd, STDERR_FILENO), 0);

    // 100 of 200 bytes should show as " 50.0%", and 1 of 4 entries as "1/4".
    auto progress = ProgressContext::create();
    progress->total_bytes = 200;
    progress->done_bytes = 100;
    progress->total_entries = 4;
    progress->done_entries = 1;
    progress->set_current_item("docs/item.txt");
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::thread thread(progress_thread, progress, stop);
    // Wait for the first drawing (a bound only so a broken thread fails).
    for (int i = 0; i < 6000 && std::filesystem::file_size(file) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Setting stop ends the thread, and join waits for it so that its final wipe is in the file
    // before the file is read.
    stop->store(true);
    thread.join();
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(fd);

    std::string out = varmo::testing::read_file(file);
    ASSERT_FALSE(out.empty());
    // The output must begin with a carriage return and the percentage, since rfind at position 0
    // only matches a prefix.
    EXPECT_EQ(out.rfind("\r 50.0%", 0), 0u) << out;
    EXPECT_NE(out.find("1/4  docs/item.txt"), std::string::npos) << out;
    // No newline anywhere: each redraw stays on the same terminal line.
    EXPECT_EQ(out.find('\n'), std::string::npos) << out;
    // The last write blanks the whole line and returns to its start.
    auto last = out.rfind('\r', out.size() - 2);
    // Searching from size minus 2 skips the trailing carriage return and finds the one that starts
    // the wipe.
    ASSERT_NE(last, std::string::npos);
    std::string wipe = out.substr(last);
    EXPECT_EQ(wipe.back(), '\r');
    // Between the two carriage returns there are only spaces.
    EXPECT_EQ(wipe.find_first_not_of(' ', 1), wipe.size() - 1) << out;
    // There are at least six spaces, as many as " 50.0%", so the blank run covers the drawn
    // percentage.
    EXPECT_GE(wipe.size(), std::string(" 50.0%").size() + 2);
}

}  // namespace
}  // namespace varmo::cli
