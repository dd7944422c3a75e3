// Tests of the progress snapshot rules and the pause and cancel controls.
#include "varmo/progress.h"

#include <gtest/gtest.h>

#include <thread>

namespace varmo {
namespace {

using namespace std::chrono_literals;
using Clock = ProgressContext::Clock;

// Each case builds a fresh context at the same start, so the snapshot sees exactly the listed
// elapsed time. The rate is done bytes over whole elapsed seconds, truncated: 19 bytes in 10 s is
// 1 B/s, so the remaining 1000 bytes give 1,000,000 ms. In the plain case, 400 bytes in 4 s is 100
// B/s, and 600 bytes remain, so the estimate is 6000 ms. Up to and including 50 ms there is no
// rate. At 500 ms there is a rate but no estimate yet. There is also no estimate with a zero rate,
// a zero total, or done at or above the total.
TEST(ProgressSnapshot, RateAndRemainingTimeRules) {
    const auto t0 = Clock::now();
    struct Case {
        const char* what;
        Clock::duration elapsed;
        std::uint64_t total, done;
        std::uint64_t rate;
        std::optional<std::uint64_t> eta;
    };
    const Case cases[] = {
        {"within the first 50 ms", 40ms, 1000, 500, 0, std::nullopt},
        {"exactly 50 ms", 50ms, 1000, 500, 0, std::nullopt},
        {"rate but no estimate before half a second", 500ms, 1000, 100, 200, std::nullopt},
        {"truncated rate drives the estimate", 10s, 1019, 19, 1, 1000000},
        {"rate below one byte per second", 2s, 1000, 1, 0, std::nullopt},
        {"done equals total", 2s, 100, 100, 50, std::nullopt},
        {"done above total", 2s, 100, 300, 150, std::nullopt},
        {"no total", 2s, 0, 100, 50, std::nullopt},
        {"plain case", 4s, 1000, 400, 100, 6000},
    };
    for (const auto& c : cases) {
        ProgressContext p(t0);
        p.total_bytes = c.total;
        p.done_bytes = c.done;
        auto s = p.snapshot_at(t0 + c.elapsed);
        EXPECT_EQ(s.bytes_per_sec, c.rate) << c.what;
        EXPECT_EQ(s.eta_ms, c.eta) << c.what;
    }
}

// Byte counts add up (5 + 6 = 11), a later current item replaces the earlier, longer one, and
// elapsed time truncates to whole milliseconds (1234567 µs gives 1234).
TEST(ProgressSnapshot, CopiesCountersItemAndElapsedTime) {
    const auto t0 = Clock::now();
    ProgressContext p(t0);
    p.total_entries = 7;
    p.add_done_entries();
    p.add_done_bytes(5);
    p.add_done_bytes(6);
    p.set_current_item("a much longer first name");
    p.set_current_item("b.txt");
    p.paused = true;
    auto s = p.snapshot_at(t0 + 1234567us);
    EXPECT_EQ(s.elapsed_ms, 1234u);
    EXPECT_EQ(s.done_bytes, 11u);
    EXPECT_EQ(s.total_entries, 7u);
    EXPECT_EQ(s.done_entries, 1u);
    EXPECT_EQ(s.current_item, "b.txt");
    EXPECT_TRUE(s.paused);
    // A clock reading before the start counts as no time at all.
    EXPECT_EQ(p.snapshot_at(t0 - 1s).elapsed_ms, 0u);
}

// A copy of the context's flag cancels the context itself, while a default-constructed flag is a
// separate one.
TEST(CancelFlag, CopiesShareOneFlag) {
    ProgressContext p;
    CancelFlag held = p.cancel_flag();
    EXPECT_TRUE(held.same_flag(p.cancel_flag()));
    EXPECT_FALSE(CancelFlag().same_flag(held));
    EXPECT_FALSE(p.is_cancelled());
    held.cancel();
    EXPECT_TRUE(p.is_cancelled());
}

TEST(WaitWhilePaused, ReturnsAtOnceOrCancelled) {
    ProgressContext p;
    EXPECT_TRUE(wait_while_paused(p));
    // Paused and cancelled: no sleeping, Cancelled at once.
    p.paused = true;
    p.cancel();
    auto r = wait_while_paused(p);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ArchiveError::Kind::Cancelled));
}

// The other thread may flip the state before or during the wait, and either order must end it. A
// resume yields success, a cancel yields a "cancelled" error.
TEST(WaitWhilePaused, WakesOnResumeAndOnCancel) {
    {
        ProgressContext p;
        p.paused = true;
        std::thread resume([&] { p.paused = false; });
        EXPECT_TRUE(wait_while_paused(p));
        resume.join();
    }
    {
        ProgressContext p;
        p.paused = true;
        std::thread cancel([&] { p.cancel(); });
        auto r = wait_while_paused(p);
        cancel.join();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), "cancelled");
    }
}

}  // namespace
}  // namespace varmo
