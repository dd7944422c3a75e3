// memory.h - large working buffers of the codecs.
//
// Codecs that walk a few megabytes at random (the inverse BWT of bzip2) spend
// much of their time on address translation misses; on huge pages those
// mostly go away. On Linux, buffers of at least kLargeBufferMin bytes are
// 2 MiB aligned and marked for transparent huge pages (used when the system
// allows them per mapping, the default); smaller ones are plain malloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace varmo::platform {

inline constexpr std::size_t kLargeBufferMin = std::size_t{1} << 20;

// At least `size` bytes, uninitialised, or nullptr when memory is short.
// Release with free_large_buffer.
void* allocate_large_buffer(std::size_t size) noexcept;
void free_large_buffer(void* p) noexcept;

// The machine's physical memory in bytes; nothing when it cannot be told.
std::optional<std::uint64_t> physical_memory() noexcept;

}  // namespace varmo::platform
