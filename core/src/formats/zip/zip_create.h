// zip_create.h - how inputs become ZIP entries when an archive is created
// (and when the edit command adds files): the level scale, which files are
// read whole and compressed in memory, and how those are grouped.
//
// Files of up to 8 MiB are read whole and compressed in parallel, a batch at
// a time: a batch is a run of such files of at most 4096 members whose sizes
// before the last member stay within 128 MiB, which bounds the memory held
// while still giving every worker many small jobs. Larger files are
// streamed through the parallel block compressor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "write/writer.h"
#include "varmo/create.h"
#include "varmo/name_keys.h"

namespace varmo {

// Files up to this size (boundary included) are compressed in memory.
inline constexpr std::uint64_t kZipInMemoryMaxSize = std::uint64_t{8} << 20;
inline constexpr std::size_t kZipBatchMaxFiles = 4096;
// A member joins a batch while the sizes before it add up to at most this.
inline constexpr std::uint64_t kZipBatchSizeLimit = 0x7FFFFFF;

// The DEFLATE level of a compression level: Store 0, Fast 1, Normal 7,
// Max 9, Custom n capped at 9. 0 stores every entry.
unsigned zip_deflate_level(CompressionLevel level) noexcept;

// Whether an input is a file read whole and compressed in memory.
bool is_in_memory_zip_input(const InputItem& item) noexcept;

// The end (exclusive) of the batch of in-memory files that starts at
// `start`, which must be one.
std::size_t zip_batch_end(std::span<const InputItem> inputs, std::size_t start) noexcept;

}  // namespace varmo
