// memory.cpp - large working buffers on transparent huge pages (see memory.h).
#include "varmo/platform/memory.h"

#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

namespace varmo::platform {

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
}

void* allocate_large_buffer(std::size_t size) noexcept {
    if (size < kLargeBufferMin) return std::malloc(size == 0 ? 1 : size);
    const std::size_t rounded = (size + kHugePage - 1) / kHugePage * kHugePage;
    void* p = std::aligned_alloc(kHugePage, rounded);
    // Only advice: where it fails the buffer is simply on small pages.
    if (p) (void)madvise(p, rounded, MADV_HUGEPAGE);
    return p;
}

void free_large_buffer(void* p) noexcept { std::free(p); }

std::optional<std::uint64_t> physical_memory() noexcept {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return std::nullopt;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

}  // namespace varmo::platform
