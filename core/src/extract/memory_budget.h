// memory_budget.h - one budget for the entries an operation decodes in
// memory.
//
// Decoding a small entry in one piece is the fast path, but each worker
// holding its own entry of up to ~100 MiB multiplies the peak by the thread
// count. An operation takes a lease on its budget for every entry it decodes
// in memory; an entry the budget cannot hold right now takes the streaming
// path instead, so the output is the same and only the peak changes.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

namespace varmo {

// The budget: 256 MiB, or a quarter of physical memory when that is less.
inline constexpr std::uint64_t kInMemoryBudget = std::uint64_t{256} << 20;
std::uint64_t default_in_memory_budget() noexcept;

class MemoryBudget {
public:
    explicit MemoryBudget(std::uint64_t limit = default_in_memory_budget()) noexcept : limit_(limit) {}
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    // Bytes taken from the budget until the lease ends.
    class Lease {
    public:
        Lease(Lease&& other) noexcept
            : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
        Lease& operator=(Lease&& other) noexcept {
            if (this != &other) {
                release();
                budget_ = std::exchange(other.budget_, nullptr);
                bytes_ = std::exchange(other.bytes_, 0);
            }
            return *this;
        }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() { release(); }

    private:
        friend class MemoryBudget;
        Lease(MemoryBudget* budget, std::uint64_t bytes) noexcept : budget_(budget), bytes_(bytes) {}
        void release() noexcept {
            if (budget_) budget_->used_.fetch_sub(bytes_, std::memory_order_acq_rel);
            budget_ = nullptr;
        }
        MemoryBudget* budget_;
        std::uint64_t bytes_;
    };

    // A lease of `bytes`, or nothing when the budget cannot hold them now.
    std::optional<Lease> try_take(std::uint64_t bytes) noexcept;

    std::uint64_t limit() const noexcept { return limit_; }
    std::uint64_t in_use() const noexcept { return used_.load(std::memory_order_acquire); }

private:
    std::uint64_t limit_;
    std::atomic<std::uint64_t> used_{0};
};

}  // namespace varmo
