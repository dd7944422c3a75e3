// archive_test.h - testing an archive: every entry decoded to its end and
// checked, nothing written.
//
// Each format decodes into a sink that discards the bytes. A failure of one
// entry becomes an Issue and the test goes on or stops as the format allows
// (a ZIP entry can be skipped, a broken TAR stream cannot); an error that
// ArchiveError::is_fatal names (password, missing volume, full disk, cancel)
// ends the test and is returned instead of a report.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "varmo/archive_format.h"
#include "varmo/error.h"
#include "varmo/extract/records.h"
#include "varmo/progress.h"

namespace varmo {

struct TestReport {
    std::uint64_t files = 0;  // files counted by the format's rule
    std::uint64_t bytes = 0;  // decoded bytes of the counted files
    std::vector<Issue> issues;
    std::uint64_t elapsed_ms = 0;  // from the progress context's start
};

// Appends Issue {path, error code, English message}.
void push_issue(std::string_view path, const ArchiveError& error, std::vector<Issue>& issues);

// A test branch's end in `error`: hands the report so far to the options'
// on_test_stopped (when set) and returns the error.
ArchiveError stop_test(const OpenOptions& options, const TestReport& report, ArchiveError error);

// Tests a detected archive. Runs on the calling thread (a ZIP test also on
// the pool's threads) and returns when every job has ended.
Result<TestReport> test_archive(const DetectedArchive& archive, const OpenOptions& options,
                                std::shared_ptr<ProgressContext> progress);

// The read buffer of the TAR test (and of the disc-image test).
inline constexpr std::size_t kTestReadBufferSize = 524288;

}  // namespace varmo
