// The reaction to console control events: cancel the registered operation
// once, end the process with 4 otherwise. Each case runs in a child process
// because the press counter is process-wide and never reset.
#include "ctrl_c.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <csignal>
#include <filesystem>

#include "varmo/temporaries.h"
#include "varmo/testing/support.h"

namespace varmo::cli {
namespace {

class CtrlC : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(CtrlC, WithNothingRegisteredEndsWithFour) {
    EXPECT_EXIT(ctrl_c_thread(), ::testing::ExitedWithCode(4), "^\n$");
}

TEST_F(CtrlC, FirstPressCancelsTheOperationSecondEndsTheProcess) {
    EXPECT_EXIT(
        {
            auto flag = std::make_shared<std::atomic<bool>>(false);
            register_active_operation({flag, [raw = flag.get()] { raw->store(true); }});
            ctrl_c_thread();
            if (!flag->load() || ctrl_c_presses().load() != 1) std::_Exit(1);
            ctrl_c_thread();  // ends the process
            std::_Exit(1);
        },
        ::testing::ExitedWithCode(4), "^\nCancelling\\.\\.\\. \\(press again to quit now\\)\n\n$");
}

TEST_F(CtrlC, PressAfterAnEarlierOneEndsEvenADifferentOperation) {
    EXPECT_EXIT(
        {
            ctrl_c_presses().store(1);
            auto flag = std::make_shared<std::atomic<bool>>(false);
            register_active_operation({flag, [raw = flag.get()] { raw->store(true); }});
            ctrl_c_thread();
            std::_Exit(1);
        },
        ::testing::ExitedWithCode(4), "");
}

// Once the command's archive is in place (the edit or creation succeeded),
// presses change nothing: the command ends with the code of what it did,
// never with 4 over an archive that was replaced; neither while its
// operation is still registered nor after.
TEST_F(CtrlC, PressesAfterTheOutcomeIsFinalChangeNothing) {
    EXPECT_EXIT(
        {
            auto flag = std::make_shared<std::atomic<bool>>(false);
            register_active_operation({flag, [raw = flag.get()] { raw->store(true); }});
            keep_outcome_on_ctrl_c();
            ctrl_c_thread();
            clear_active_operation();
            ctrl_c_thread();
            ctrl_c_thread();
            std::_Exit(flag->load() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "^$");
}

// A second press removes the command's temporaries before it ends the
// process; once a commit made the outcome final it is too late to cancel
// or to end with 4, even for a press that finds a registered operation.
TEST_F(CtrlC, ASecondPressRemovesTemporariesUnlessTheOutcomeIsFinal) {
    // Forked where the case begins, so the child works in the folder made
    // here (nothing is installed: no thread needs to survive the fork).
    GTEST_FLAG_SET(death_test_style, "fast");
    varmo::testing::TempDir dir;
    const std::filesystem::path copy = dir / "a.zip.varmo-edit";
    EXPECT_EXIT(
        {
            auto flag = std::make_shared<std::atomic<bool>>(false);
            register_active_operation({flag, [raw = flag.get()] { raw->store(true); }});
            auto made = make_temporary(TemporaryKind::File, TemporaryRemoval::WhenQuick, [&]() -> IoResult<std::filesystem::path> {
                varmo::testing::write_file(copy, "partial");
                return copy;
            });
            ctrl_c_thread();
            ctrl_c_thread();  // ends the process
            std::_Exit(1);
        },
        ::testing::ExitedWithCode(4), "press again");
    EXPECT_FALSE(std::filesystem::exists(copy));
    EXPECT_EXIT(
        {
            auto flag = std::make_shared<std::atomic<bool>>(false);
            register_active_operation({flag, [raw = flag.get()] { raw->store(true); }});
            if (!commit_in_place(nullptr, true, {}, [] { return Result<void>{}; })) std::_Exit(1);
            ctrl_c_thread();
            ctrl_c_thread();
            std::_Exit(flag->load() ? 2 : 0);
        },
        ::testing::ExitedWithCode(0), "^$");
}

TEST_F(CtrlC, ClearedRegistrationIsGone) {
    auto owner = std::make_shared<int>(7);
    register_active_operation({owner, [] {}});
    ASSERT_TRUE(active_operation().has_value());
    EXPECT_EQ(owner.use_count(), 2);
    clear_active_operation();
    EXPECT_FALSE(active_operation().has_value());
    EXPECT_EQ(owner.use_count(), 1);
}

TEST_F(CtrlC, SignalReachesTheHandlerThread) {
    // Installed in a child: SIGINT goes through the "ctrl-c" thread, which
    // finds nothing registered and ends the process with 4.
    EXPECT_EXIT(
        {
            if (!install_ctrl_c_handling()) std::_Exit(1);
            std::raise(SIGINT);
            for (;;) pause();
        },
        ::testing::ExitedWithCode(4), "");
}

}  // namespace
}  // namespace varmo::cli
