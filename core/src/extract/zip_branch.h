// zip_branch.h - the ZIP branches of extraction and test, and the parallel
// job runner they share (private to varmo_core).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "varmo/archive_format.h"
#include "varmo/error.h"
#include "varmo/extract/archive_test.h"
#include "varmo/extract/engine.h"

namespace varmo::detail {

// Runs job(0) .. job(count - 1) in parallel on the calling thread's pool.
// After a job returns an error no further job starts; jobs already running
// finish. The result is the error of the lowest index among the failed jobs.
std::optional<ArchiveError> run_parallel_jobs(std::size_t count, const std::function<Result<void>(std::size_t)>& job);

Result<ExtractReport> extract_zip(const DetectedArchive& archive, const ExtractOptions& options,
                                  std::shared_ptr<ProgressContext> progress, const ExtractHooks& hooks);

Result<TestReport> test_zip(const DetectedArchive& archive, const OpenOptions& options, ProgressContext& progress);

}  // namespace varmo::detail
