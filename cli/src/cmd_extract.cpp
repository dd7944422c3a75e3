// cmd_extract.cpp - `x`: extract archives one after another.
//
// Per archive: the options, the operation frame around the core call, the
// password retry, then the summary (text on stderr) or one element of the
// JSON results; between archives a counted Ctrl-C stops the run, and the
// exit code is the highest of the archives'.
#include "cmd_extract.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <optional>

#include "commands.h"
#include "ctrl_c.h"
#include "messages.h"
#include "operation.h"
#include "output.h"
#include "password_prompt.h"
#include "progress_line.h"
#include "smart_destination.h"
#include "text_layout.h"
#include "varmo/catalog.h"
#include "varmo/extract/engine.h"

namespace varmo::cli {

namespace {

// Turns elapsed milliseconds into seconds for the "{:.2f}s" field: 1234 ms shows as 1.23s.
constexpr double kMsPerSecond = 1000.0;

Result<ExtractReport> core_extract_archive(const std::filesystem::path& archive, const ExtractOptions& options,
                                           const std::shared_ptr<ProgressContext>& progress) {
    return extract_archive(archive, options, progress);
}

// True only when -o was given with an empty value; with no -o at all it is false, and the
// destination defaults to ".".
bool refuses_destination(const ExtractArgs& args) { return args.output && args.output->empty(); }

// The --smart listing runs before the frame, without progress line or
// Ctrl-C registration.
Result<void> apply_smart_destination(const std::filesystem::path& archive, const ExtractArgs& args,
                                     ExtractOptions& options) {
    // The listing uses this attempt's password and encoding. A password error here leaves the
    // attempt through VARMO_TRY, so with_password_retry can ask again before anything is
    // extracted.
    VARMO_TRY_ASSIGN(auto catalog, list_archive(archive, OpenOptions{options.password, options.encoding}));
    // The chosen destination and strip prefix replace those that extract_options_for set.
    SmartDestination smart = choose_smart_destination(archive, args.output, catalog);
    options.destination = std::move(smart.destination);
    options.strip_prefix = std::move(smart.strip_prefix);
    return {};
}

// `stopped` receives the report of what the last attempt did when it ended
// with an error after it began.
Result<ExtractReport> extract_one(const std::filesystem::path& archive, const ExtractArgs& args,
                                  std::string_view display, bool quiet, std::optional<ExtractReport>& stopped) {
    // The options are built once. Each attempt copies them and changes only the password, the stop
    // callback and, with --smart, the destination.
    const ExtractOptions common = extract_options_for(args);
    return with_password_retry(args.password, display,
                               [&](const std::optional<std::string>& password) -> Result<ExtractReport> {
                                   ExtractOptions options = common;
                                   options.password = password;
                                   // Cleared so that a report from an earlier failed attempt does
                                   // not outlive it.
                                   stopped.reset();
                                   // The callback writes into the caller's optional by reference;
                                   // run_extract reads it after extract_one returns.
                                   options.on_stopped = [&stopped](ExtractReport report) {
                                       stopped = std::move(report);
                                   };
                                   // With an empty -o, --smart is skipped, so the engine still
                                   // receives the empty destination and refuses it.
                                   if (args.smart && !refuses_destination(args))
                                       VARMO_TRY(apply_smart_destination(archive, args, options));
                                   return run_shared_operation(
                                       quiet, args.json, [&](const std::shared_ptr<ProgressContext>& progress) {
                                       return core_extract_archive(archive, options, progress);
                                   });
                               });
}

}  // namespace

ExtractOptions extract_options_for(const ExtractArgs& args) {
    ExtractOptions options = ExtractOptions::for_extract_command(args.output.value_or("."));
    // An empty -o names no folder: the engine refuses it rather than writing
    // into the current folder.
    if (refuses_destination(args)) options.destination.clear();
    options.password = args.password;
    options.encoding = args.encoding;
    // Set only when --only names something; otherwise the value from for_extract_command stays.
    if (!args.only.empty()) options.only = args.only;
    // Clamps the 64-bit count into unsigned, so 2^40 becomes UINT_MAX instead of wrapping.
    options.threads = static_cast<unsigned>(std::min<std::uint64_t>(args.threads, UINT_MAX));
    // Junk is skipped unless --keep-junk is given.
    options.skip_junk = !args.keep_junk;
    // --rename is the default and needs no test of its own.
    options.overwrite = overwrite_policy_from_flags(args.overwrite, args.skip, args.newer);
    return options;
}

// Skipped, renamed and name-fixed files and links not made leave a report clean; only issues and
// refused unsafe paths make it unclean.
bool extract_report_is_clean(const ExtractReport& report) {
    return report.issues.empty() && report.unsafe_paths.empty();
}

// A header line, then indented detail lines. The skipped and renamed counts appear only when they
// are positive.
std::string extract_summary_text(std::string_view display, const ExtractReport& report) {
    std::string text = shown_format("{} {} -> {}  ({} {}, {} {}, {}, {:.2f}s)\n", tr(text::kExtracted), display,
                                   path_display_string(report.dest), report.files, tr(text::kFilesWord), report.dirs,
                                   tr(text::kFoldersWord), format_size(report.bytes),
                                   static_cast<double>(report.elapsed_ms) / kMsPerSecond);
    if (report.skipped > 0) text += shown_format("  {} {}\n", report.skipped, tr(text::kSkippedCount));
    if (report.renamed > 0) text += shown_format("  {} {}\n", report.renamed, tr(text::kRenamedCount));
    for (const auto& name : report.fixed_names) text += shown_format("  {}: {}\n", tr(text::kFixedName), name);
    for (const auto& path : report.unsafe_paths)
        text += shown_format("  {}: {}\n", tr(text::kRefusedUnsafePath), path);
    for (const auto& name : report.skipped_links) text += shown_format("  {}: {}\n", tr(text::kLinkNotMade), name);
    for (const auto& issue : report.issues)
        text += shown_format("  [{}] {}: {}\n", issue.code, issue_subject(issue.path, display), issue.message);
    return text;
}

nlohmann::json extract_report_json(const ExtractReport& report) {
    auto renamed_paths = nlohmann::json::array();
    // Each rename is written as a two-element array: the entry's name in the archive and the path
    // written on disk.
    for (const auto& r : report.renamed_paths)
        renamed_paths.push_back(nlohmann::json::array({json_text_value(r.entry), path_display_string(r.path)}));
    auto issues = nlohmann::json::array();
    for (const auto& issue : report.issues) issues.push_back(json_issue(issue.path, issue.code, issue.message));
    // nlohmann::json keeps object keys sorted, which matches the alphabetical order listed here.
    return {
        {"bytes", report.bytes},
        {"dest", path_display_string(report.dest)},
        {"dirs", report.dirs},
        {"elapsedMs", report.elapsed_ms},
        {"files", report.files},
        {"fixedNames", json_string_list(report.fixed_names)},
        {"issues", std::move(issues)},
        {"renamed", report.renamed},
        {"renamedPaths", std::move(renamed_paths)},
        {"skipped", report.skipped},
        {"skippedLinks", json_string_list(report.skipped_links)},
        {"unsafePaths", json_string_list(report.unsafe_paths)},
    };
}

ExitCode run_extract(const ExtractArgs& args, bool quiet) {
    ExitCode code = kExitOk;
    auto results = nlohmann::json::array();
    for (const auto& archive : args.archives) {
        // Checked before each archive, so a Ctrl-C counted during one archive stops the run before
        // the next one starts.
        if (ctrl_c_presses().load() != 0) {
            code = kExitCancelled;
            break;
        }
        std::string display = path_display_string(archive);
        std::optional<ExtractReport> stopped;
        auto outcome = extract_one(archive, args, display, quiet, stopped);
        if (outcome) {
            bool clean = extract_report_is_clean(*outcome);
            // std::max keeps the highest exit code seen, so one clean archive never lowers an
            // earlier failure.
            if (!clean) code = std::max(code, kExitIntegrity);
            if (args.json) {
                results.push_back({{"archive", display}, {"ok", clean}, {"report", extract_report_json(*outcome)}});
            } else {
                write_stderr(extract_summary_text(display, *outcome));
            }
            continue;
        }
        // What was done before the error is reported with it: files
        // written stay on disk and their issues still hold.
        const ArchiveError& error = outcome.error();
        // In JSON mode the error is reported together with whatever report the stopped attempt
        // left.
        if (args.json) {
            nlohmann::json result{{"archive", display}, {"error", json_error(error)}, {"ok", false}};
            if (stopped) result["report"] = extract_report_json(*stopped);
            results.push_back(std::move(result));
            code = std::max(code, exit_code_for_error(error));
        } else {
            // In text mode a partial summary is printed only if files were written or something
            // needs reporting. An error that stopped the run before any work gets no empty summary
            // line.
            if (stopped && (stopped->files != 0 || !extract_report_is_clean(*stopped)))
                write_stderr(extract_summary_text(display, *stopped));
            // report_archive_error prints the error and returns its exit code, which is folded
            // into the run's code.
            code = std::max(code, report_archive_error(error, false, display));
        }
        // A cancelled archive ends the run; any other error moves on to the next archive.
        if (error.is(ArchiveError::Kind::Cancelled)) break;
    }
    // A single JSON document is printed after all archives, with ok true only if the final code is
    // kExitOk.
    if (args.json) print_json(nlohmann::json{{"ok", code == kExitOk}, {"results", std::move(results)}});
    return code;
}

}  // namespace varmo::cli
