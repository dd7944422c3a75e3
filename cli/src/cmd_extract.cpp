// cmd_extract.cpp - `x`: extract archives one after another.
//
// The loop over the archives, the Ctrl-C check between them, the highest
// exit code and the JSON results are here. Extracting one archive needs
// extract_archive (and list_archive for --smart) from varmo_core, which this
// build does not have yet: each archive ends with that error.
#include <algorithm>

#include "commands.h"
#include "ctrl_c.h"

namespace varmo::cli {

namespace {

// One archive's attempt; the place where extract_archive is called inside
// the operation frame, with the password retry around it.
Result<void> extract_one(const std::filesystem::path& /*archive*/, const ExtractArgs& /*args*/, bool /*quiet*/) {
    return missing_core_operation("extract archives");
}

}  // namespace

ExitCode run_extract(const ExtractArgs& args, bool quiet) {
    ExitCode code = kExitOk;
    auto results = nlohmann::json::array();
    for (const auto& archive : args.archives) {
        if (ctrl_c_presses().load() != 0) {
            code = kExitCancelled;
            break;
        }
        std::string display = path_display_string(archive);
        auto outcome = extract_one(archive, args, quiet);
        if (outcome) continue;
        const ArchiveError& error = outcome.error();
        if (args.json) {
            results.push_back(
                nlohmann::json{{"archive", display}, {"error", json_error(error)}, {"ok", false}});
            code = std::max(code, exit_code_for_error(error));
        } else {
            code = std::max(code, report_archive_error(error, false, display));
        }
        if (error.is(ArchiveError::Kind::Cancelled)) break;
    }
    if (args.json) print_json(nlohmann::json{{"ok", code == kExitOk}, {"results", std::move(results)}});
    return code;
}

}  // namespace varmo::cli
