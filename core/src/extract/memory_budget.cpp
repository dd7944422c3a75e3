// memory_budget.cpp - the in-memory budget of one operation.
#include "extract/memory_budget.h"

#include <algorithm>

#include "varmo/platform/memory.h"

namespace varmo {

namespace {
constexpr std::uint64_t kPhysicalMemoryShare = 4;  // at most a quarter of it
}

std::uint64_t default_in_memory_budget() noexcept {
    const std::optional<std::uint64_t> physical = platform::physical_memory();
    // When physical memory cannot be read, the fixed 256 MiB budget applies.
    if (!physical) return kInMemoryBudget;
    // With 512 MiB of physical memory the budget is 128 MiB.
    return std::min(kInMemoryBudget, *physical / kPhysicalMemoryShare);
}

std::optional<MemoryBudget::Lease> MemoryBudget::try_take(std::uint64_t bytes) noexcept {
    std::uint64_t used = used_.load(std::memory_order_acquire);
    do {
        // Written so that used + bytes is never formed before it is known to fit; a failed
        // compare_exchange reloads used, so the check runs again on the fresh value.
        if (bytes > limit_ || used > limit_ - bytes) return std::nullopt;
    } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_acq_rel));
    return Lease(this, bytes);
}

}  // namespace varmo
