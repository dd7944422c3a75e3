// progress.cpp - progress snapshots and the pause wait.
//
// The rate and remaining-time rules are kept exactly as the progress line
// expects them: no rate in the first 50 ms, no estimate in the first half
// second, and the estimate built from the truncated integer rate.
#include "varmo/progress.h"

#include <cmath>
#include <limits>

#include "varmo/platform/process.h"

namespace varmo {
namespace {

constexpr double kMinRateSeconds = 0.05;
constexpr double kMinEtaSeconds = 0.5;
constexpr double kMillisPerSecond = 1000.0;
constexpr std::chrono::milliseconds kPauseStep{50};

// Truncation toward zero with saturation: negative and NaN give 0.
std::uint64_t saturating_u64(double v) {
    if (!(v > 0.0)) return 0;
    constexpr double kTwoTo64 = 18446744073709551616.0;
    if (v >= kTwoTo64) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

}  // namespace

void ProgressContext::set_current_item(std::string_view text) {
    // Workers name every entry they start; with many small entries they
    // would queue on this lock. When it is busy another worker is naming its
    // own current entry, which shows the work in progress just as well.
    std::unique_lock lock(item_mutex_, std::try_to_lock);
    if (lock.owns_lock()) current_item_.assign(text);
}

ProgressSnapshot ProgressContext::snapshot_at(Clock::time_point now) const {
    ProgressSnapshot s;
    s.total_bytes = total_bytes.load(std::memory_order_relaxed);
    s.done_bytes = done_bytes.load(std::memory_order_relaxed);

    auto elapsed = now > start_ ? now - start_ : Clock::duration::zero();
    const auto whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole_seconds);
    const double elapsed_s = static_cast<double>(whole_seconds.count()) + static_cast<double>(nanos.count()) / 1e9;

    if (elapsed_s > kMinRateSeconds) s.bytes_per_sec = saturating_u64(static_cast<double>(s.done_bytes) / elapsed_s);
    if (elapsed_s > kMinEtaSeconds && s.done_bytes < s.total_bytes && s.bytes_per_sec != 0) {
        const double remaining = static_cast<double>(s.total_bytes - s.done_bytes);
        s.eta_ms = saturating_u64(remaining / static_cast<double>(s.bytes_per_sec) * kMillisPerSecond);
    }
    s.elapsed_ms = static_cast<std::uint64_t>(whole_seconds.count()) * 1000u +
                   static_cast<std::uint64_t>(nanos.count()) / 1'000'000u;

    s.total_entries = total_entries.load(std::memory_order_relaxed);
    s.done_entries = done_entries.load(std::memory_order_relaxed);
    {
        std::lock_guard lock(item_mutex_);
        s.current_item = current_item_;
    }
    s.paused = paused.load(std::memory_order_relaxed);
    return s;
}

Result<void> wait_while_paused(const ProgressContext& progress) {
    while (progress.paused.load(std::memory_order_relaxed) && !progress.is_cancelled())
        platform::sleep_for(kPauseStep);
    if (progress.is_cancelled()) return ArchiveError::cancelled();
    return {};
}

}  // namespace varmo
