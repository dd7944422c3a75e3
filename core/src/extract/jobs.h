// jobs.h - the jobs that write one archive entry each, from its planned
// target to the finished file, and the small rules they share.
//
// Every path that opens an output ends in ExtractContext::finish_entry,
// which commits the file or removes it, so a job never leaves a part file or
// a partial output behind. Failures of one entry become Issues there; only
// fatal errors come back to the engine and stop the extraction.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "varmo/error.h"
#include "extract/context.h"
#include "varmo/io.h"

namespace varmo {

// Checks that a copied entry has its declared length: the bytes copied, or
// Corrupt "entry cut off: {copied} of {expected} bytes" (data ended early),
// "entry runs past its declared size: {copied} of {expected} bytes".
Result<std::uint64_t> check_copied_length(std::uint64_t copied, std::uint64_t expected);

// The most bytes any codec of the readable formats makes of one packed byte
// (bzip2 reaches about 45 million); a declared size beyond that many per
// packed byte cannot be the entry's.
inline constexpr std::uint64_t kMaxExpansionRatio = std::uint64_t{1} << 26;

// Corrupt "declared size {size} cannot come from {packed} packed bytes" when
// an entry's declared size is more than its packed data can give: all of it
// when stored, kMaxExpansionRatio per packed byte otherwise. Such a size is
// the entry's damage, never a need for disk space. Nothing when it can be
// right.
std::optional<ArchiveError> impossible_declared_size(std::uint64_t size, std::uint64_t packed, bool stored);

// Plans an entry that arrives as a byte stream (a single-stream file, a CAB
// or disc-image file) and copies the stream into its output. `size` is the
// declared size, 0 when unknown (no pre-sizing and no length check then);
// data shorter or longer than a known size is the entry's damage. `stored`
// is the name as spelt, when the reader has it, and `name_undecodable` says
// whether its decoding was lossy (see plan_output). Success means written,
// left out by the planning, or recorded as an Issue.
Result<void> extract_entry_from_reader(ExtractContext& ctx, std::string_view name, std::uint64_t size,
                                       std::optional<std::int64_t> modified, Reader& reader,
                                       bool name_undecodable, std::string_view stored = {});

// The error an extraction or test returns when something inside it failed
// unexpectedly (a broken invariant surfacing as an exception, on any of its
// threads): Corrupt "unexpected data ({text})", "internal error" when the
// failure has no text.
ArchiveError unexpected_data_error(std::string_view text);

// A worker pool that could not be built: Other with the pool's own text.
ArchiveError pool_build_error(std::string_view text);

// Runs job(0) .. job(count - 1) in parallel on the calling thread's pool.
// After a job returns an error no further job starts; jobs already running
// finish. The result is the error of the lowest index among the failed jobs.
std::optional<ArchiveError> run_parallel_jobs(std::size_t count, const std::function<Result<void>(std::size_t)>& job);

// The size of an extraction's pool: the thread option, at most what the
// current oneTBB arena allows, or all of that when the option is 0.
unsigned pool_threads(unsigned option);

}  // namespace varmo
