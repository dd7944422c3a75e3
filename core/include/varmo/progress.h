// progress.h - progress counters and the cancel and pause controls of one
// long operation.
//
// The caller creates a ProgressContext and shares it with every worker and
// with the thread that draws the progress line. Workers add to the counters
// and publish the item they work on; they look at the controls at their loop
// and job boundaries (control is cooperative: nothing is interrupted from
// outside). Counters are lock-free atomics; the current item text is the only
// state behind a lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "varmo/error.h"

namespace varmo {

// A shared atomic cancel flag. Copies share one flag; it starts false and,
// once set, is never cleared.
class CancelFlag {
public:
    CancelFlag() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

    void cancel() const noexcept { flag_->store(true, std::memory_order_relaxed); }
    bool is_cancelled() const noexcept { return flag_->load(std::memory_order_relaxed); }

    // Whether two handles share the same flag.
    bool same_flag(const CancelFlag& other) const noexcept { return flag_ == other.flag_; }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

// A point-in-time copy of a ProgressContext for display.
struct ProgressSnapshot {
    std::optional<std::uint64_t> eta_ms;  // estimated remaining milliseconds
    std::string current_item;
    std::uint64_t total_bytes = 0;
    std::uint64_t done_bytes = 0;
    std::uint64_t total_entries = 0;
    std::uint64_t done_entries = 0;
    std::uint64_t elapsed_ms = 0;
    std::uint64_t bytes_per_sec = 0;  // average since the start
    bool paused = false;
};

class ProgressContext {
public:
    using Clock = std::chrono::steady_clock;

    // Starts now, with a new cancel flag, zero counters, no item, not paused.
    ProgressContext() : ProgressContext(Clock::now()) {}
    explicit ProgressContext(Clock::time_point start) : start_(start) {}
    ProgressContext(const ProgressContext&) = delete;
    ProgressContext& operator=(const ProgressContext&) = delete;

    // A new context behind the shared reference that workers hold.
    static std::shared_ptr<ProgressContext> create() { return std::make_shared<ProgressContext>(); }

    Clock::time_point start() const noexcept { return start_; }
    const CancelFlag& cancel_flag() const noexcept { return cancel_; }
    void cancel() const noexcept { cancel_.cancel(); }
    bool is_cancelled() const noexcept { return cancel_.is_cancelled(); }

    std::atomic<std::uint64_t> total_bytes{0};
    std::atomic<std::uint64_t> done_bytes{0};
    std::atomic<std::uint64_t> total_entries{0};
    std::atomic<std::uint64_t> done_entries{0};
    std::atomic<bool> paused{false};

    void add_done_bytes(std::uint64_t n) noexcept { done_bytes.fetch_add(n, std::memory_order_relaxed); }
    void add_done_entries(std::uint64_t n = 1) noexcept { done_entries.fetch_add(n, std::memory_order_relaxed); }

    // Replaces the current item text; its storage is reused, so publishing a
    // name allocates only when a longer one arrives. Never waits: when the
    // text is being set or read at that moment the call leaves it as it is
    // (the next entry names itself a moment later).
    void set_current_item(std::string_view text);

    ProgressSnapshot snapshot() const { return snapshot_at(Clock::now()); }
    // The snapshot as it would be taken at `now` (the rate and the remaining
    // time depend on it); lets callers and tests fix the instant.
    ProgressSnapshot snapshot_at(Clock::time_point now) const;

private:
    Clock::time_point start_;
    CancelFlag cancel_;
    mutable std::mutex item_mutex_;
    std::string current_item_;
};

// Waits in 50 ms steps while the operation is paused; Cancelled when the
// cancel flag is set (checked before any sleep, so this is also the plain
// cancellation check at the start of a job).
Result<void> wait_while_paused(const ProgressContext& progress);

}  // namespace varmo
