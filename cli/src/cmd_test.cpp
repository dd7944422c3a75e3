// cmd_test.cpp - `t`: test the integrity of one archive.
//
// Detection and the test run inside one operation frame, with the password
// retry around it, so detection also runs under the progress line. Entry
// failures come back as issues of the report, not as an error: they make
// the run FAILED with exit code 2, while an error of the whole archive goes
// through report_archive_error.
#include <fmt/format.h>

#include <memory>

#include "commands.h"
#include "text_layout.h"
#include "messages.h"
#include "operation.h"
#include "output.h"
#include "password_prompt.h"
#include "progress_line.h"
#include "varmo/detect.h"
#include "varmo/extract/test_archive.h"

namespace varmo::cli {

namespace {

constexpr double kMsPerSecond = 1000.0;

Result<TestReport> core_test_archive(const DetectedArchive& archive, const OpenOptions& options,
                                     const std::shared_ptr<ProgressContext>& progress) {
    return test_archive(archive, options, progress);
}

std::string test_summary_text(std::string_view display, const TestReport& report) {
    if (report.issues.empty()) {
        return shown_format("{} {}  ({} {}, {}, {:.2f}s)\n", tr(text::kTestOk), display, report.files,
                           tr(text::kFilesWord), format_size(report.bytes),
                           static_cast<double>(report.elapsed_ms) / kMsPerSecond);
    }
    std::string text = shown_format("{} {}\n", tr(text::kTestFailed), display);
    for (const auto& issue : report.issues)
        text += shown_format("  [{}] {}: {}\n", issue.code, issue_subject(issue.path, display), issue.message);
    return text;
}

// The document names no archive: `t` takes exactly one.
nlohmann::json test_report_json(const TestReport& report) {
    auto issues = nlohmann::json::array();
    for (const auto& issue : report.issues) issues.push_back(json_issue(issue.path, issue.code, issue.message));
    return {
        {"ok", report.issues.empty()},
        {"report",
         {
             {"bytes", report.bytes},
             {"elapsedMs", report.elapsed_ms},
             {"files", report.files},
             {"issues", std::move(issues)},
         }},
    };
}

}  // namespace

ExitCode run_test(const TestArgs& args, bool quiet) {
    std::string display = path_display_string(args.archive);
    // What the last attempt found before it ended in an error.
    std::optional<TestReport> stopped;
    auto outcome = with_password_retry(args.password, display, [&](const std::optional<std::string>& password) {
        stopped.reset();
        return run_shared_operation(quiet, args.json,
                                    [&](const std::shared_ptr<ProgressContext>& progress) -> Result<TestReport> {
                                        VARMO_TRY_ASSIGN(auto detected, detect_archive(args.archive));
                                        OpenOptions options{password, args.encoding};
                                        options.on_test_stopped = [&stopped](const TestReport& report) {
                                            stopped = report;
                                        };
                                        return core_test_archive(detected, options, progress);
                                    });
    });
    if (!outcome) {
        // The entries that failed before the error are reported with it.
        const bool failed_before = stopped && !stopped->issues.empty();
        if (args.json) {
            nlohmann::json result{
                {"error", json_error(outcome.error())}, {"ok", false}, {"path", json_text_value(display)}};
            if (failed_before) result["report"] = test_report_json(*stopped).at("report");
            print_json(result);
            return exit_code_for_error(outcome.error());
        }
        if (failed_before) write_stderr(test_summary_text(display, *stopped));
        return report_archive_error(outcome.error(), false, display);
    }
    if (args.json) {
        print_json(test_report_json(*outcome));
    } else {
        write_stderr(test_summary_text(display, *outcome));
    }
    return outcome->issues.empty() ? kExitOk : kExitIntegrity;
}

}  // namespace varmo::cli
