// test_archive.cpp - test_archive: the frame (elapsed time, the guard against
// anything thrown) and the dispatch through the format table; each format's
// test branch lives in its folder under formats/.
#include "varmo/extract/test_archive.h"

#include "varmo/detect.h"

#include <chrono>
#include <exception>
#include <new>
#include <optional>
#include <string>

#include "extract/jobs.h"
#include "formats/format.h"

namespace varmo {

namespace {

std::uint64_t elapsed_since(const ProgressContext& progress) {
    const auto d = ProgressContext::Clock::now() - progress.start();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

Result<TestReport> dispatch(const DetectedArchive& archive, const OpenOptions& options, ProgressContext& progress) {
    const FormatHandler& handler = format_handler(archive.format);
    if (!handler.test) return cannot_test_yet(archive.format);
    VARMO_TRY(check_volume_set(archive));
    return handler.test(archive, options, progress);
}

}  // namespace

void push_issue(std::string_view path, const ArchiveError& error, std::vector<Issue>& issues) {
    issues.push_back(Issue::from_error(path, error));
}

ArchiveError stop_test(const OpenOptions& options, const TestReport& report, ArchiveError error) {
    if (options.on_test_stopped) options.on_test_stopped(report);
    return error;
}

Result<TestReport> test_archive(const DetectedArchive& archive, const OpenOptions& options,
                                std::shared_ptr<ProgressContext> progress) {
    // As in extraction, nothing thrown inside a test leaves the library.
    try {
        VARMO_TRY_ASSIGN(TestReport report, dispatch(archive, options, *progress));
        report.elapsed_ms = elapsed_since(*progress);
        return report;
    } catch (const std::bad_alloc&) {
        return ArchiveError::out_of_memory();
    } catch (const std::exception& e) {
        return unexpected_data_error(e.what());
    } catch (...) {
        return unexpected_data_error({});
    }
}

}  // namespace varmo
