// cmd_test.cpp - `t`: test the integrity of one archive.
//
// Detection and the test run inside one operation frame, with the password
// retry around it. test_archive (and its TestReport) is not in varmo_core
// yet: after a successful detection, core_test_archive reports that instead
// of a result.
#include "commands.h"
#include "operation.h"
#include "password_prompt.h"
#include "varmo/detect.h"

namespace varmo::cli {

namespace {

// test_archive of varmo_core, once it is there.
Result<void> core_test_archive(const DetectedArchive& /*archive*/, const OpenOptions& /*options*/,
                               ProgressContext& /*progress*/) {
    return missing_core_operation("test archives");
}

}  // namespace

ExitCode run_test(const TestArgs& args, bool quiet) {
    std::string display = path_display_string(args.archive);
    auto outcome = with_password_retry(args.password, display, [&](const std::optional<std::string>& password) {
        return run_operation(quiet, args.json, [&](ProgressContext& progress) -> Result<void> {
            VARMO_TRY_ASSIGN(auto detected, detect_archive(args.archive));
            return core_test_archive(detected, OpenOptions{password, args.encoding}, progress);
        });
    });
    if (!outcome) return report_archive_error(outcome.error(), args.json, display);
    return kExitOk;
}

}  // namespace varmo::cli
