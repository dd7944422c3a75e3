// cmd_extract.h - the pieces of `x` that do not depend on the archive: its
// options and the two forms of its report.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "args.h"
#include "varmo/extract/records.h"

namespace varmo::cli {

// ExtractOptions from the arguments: destination --output or ".", the
// password and encoding, --only, threads, junk filter, overwrite policy.
ExtractOptions extract_options_for(const ExtractArgs& args);

// No issues and no refused unsafe paths.
bool extract_report_is_clean(const ExtractReport& report);

// The summary lines for standard error.
std::string extract_summary_text(std::string_view display, const ExtractReport& report);

// The "report" object of one JSON result element.
nlohmann::json extract_report_json(const ExtractReport& report);

}  // namespace varmo::cli
