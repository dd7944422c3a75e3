// cmd_convert.cpp - `convert`: re-create an archive in another format.
//
// The source is extracted completely into a temporary folder beside the
// destination, the destination is created from that folder, and the folder
// is removed whatever happens. Both phases share one operation frame, so the
// progress line and Ctrl-C cover the whole conversion. The destination is
// written only by create_archive's commit: a whole archive or nothing.
// The temporary folder is private to the user (an encrypted source lands
// there decrypted) and is removed without following links.
#include <fmt/format.h>

#include <climits>
#include <filesystem>
#include <system_error>

#include "commands.h"
#include "create_values.h"
#include "ctrl_c.h"
#include "messages.h"
#include "operation.h"
#include "output.h"
#include "password_prompt.h"
#include "progress_line.h"
#include "text_layout.h"
#include "varmo/create.h"
#include "varmo/extract/engine.h"
#include "varmo/fsutil.h"
#include "varmo/platform/fs.h"
#include "varmo/platform/owned_temp.h"
#include "varmo/temporaries.h"

namespace varmo::cli {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTempFolderPrefix = ".varmo-convert-";
constexpr std::string_view kUnsafePathCode = "unsafe-path";
constexpr std::string_view kUnsafePathMessage = "entry path escapes the archive; left out";
constexpr std::string_view kEmptyArchive = "the archive is empty";
constexpr std::string_view kLinkCode = "link";
constexpr std::string_view kLinkMessage = "links are not converted; left out";
constexpr std::string_view kFixedNameCode = "renamed";
constexpr std::string_view kFixedNameMessage = "the name cannot be written here as stored; converted under a repaired name";

ArchiveError io_error_of(const std::error_code& ec) { return ArchiveError::io(IoError::from_errno(ec.value())); }

// Whether anything was extracted. A listing that fails is an error:
// converting nothing would report success.
Result<void> check_not_empty(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return io_error_of(ec);
    if (it == fs::directory_iterator()) return ArchiveError::other(std::string(kEmptyArchive));
    return {};
}

// The temporary folder: removed (its proof last) on every way out, and
// known to a second Ctrl-C until it is gone. One a killed run left carries
// its proof, so the next conversion there removes it.
struct ConvertFolder {
    std::optional<platform::OwnedTemp> owned;
    Temporary record;

    ConvertFolder() = default;
    ConvertFolder(const ConvertFolder&) = delete;
    ConvertFolder& operator=(const ConvertFolder&) = delete;
    ~ConvertFolder() {
        if (owned) owned->remove();
        record.forget();
    }
};

struct ConvertPlan {
    ExtractOptions extract;
    CreateOptions create;
};

// One attempt: destination folder, temporary folder, extract, list, create,
// then the extraction's issues and refusals after the creation's own.
Result<CreateReport> convert_once(const ConvertArgs& args, const ConvertPlan& plan,
                                  const std::shared_ptr<ProgressContext>& progress) {
    fs::path folder = args.dest.parent_path();
    if (folder.empty()) folder = ".";
    VARMO_TRY(wrap_io(platform::create_directories(folder)));
    // An archive this one replaces is held from before the source is read
    // until the new one has its name: no other command writes it meanwhile.
    VARMO_TRY_ASSIGN(const ArchiveHold hold, hold_replaced_archive(args.dest, plan.create, *progress));
    // What a conversion or an edit that was ended left here goes first
    // (only what carries proof of being ours, and never the source).
    const fs::path keep[] = {args.src};
    (void)platform::sweep_owned_temps(folder, keep);
    ConvertFolder temp;
    // With a password the folder holds the source decrypted: a second
    // Ctrl-C removes it whatever its size, never names it and leaves it.
    const auto removal = plan.extract.password ? TemporaryRemoval::Always : TemporaryRemoval::WhenQuick;
    VARMO_TRY_ASSIGN(temp.record, wrap_io(make_temporary(TemporaryKind::Folder, removal, [&]() -> IoResult<fs::path> {
                         VARMO_TRY_ASSIGN(temp.owned, platform::OwnedTemp::create_folder(folder, kTempFolderPrefix));
                         return temp.owned->path();
                     })));
    // The folder's proof stays beside what is converted, not among it.
    const fs::path root = temp.owned->path() / "root";
    VARMO_TRY(wrap_io(platform::create_directories(root)));

    ExtractOptions extract = plan.extract;
    extract.destination = root;
    VARMO_TRY_ASSIGN(ExtractReport extracted, extract_archive(args.src, extract, progress));
    press_point("convert-extracted");
    VARMO_TRY(check_not_empty(root));
    VARMO_TRY(wait_while_paused(*progress));
    // Named from the folder's contents as they are, not as top-level
    // inputs, which would be made unique ("readme" beside "README" becoming
    // "readme (2)").
    VARMO_TRY_ASSIGN(CreateReport report, create_archive_from_folder(root, args.dest, plan.create, *progress));

    // Nothing is left out or renamed without a word.
    for (auto& issue : extracted.issues) report.skipped.push_back(std::move(issue));
    for (const auto& path : extracted.unsafe_paths)
        report.skipped.push_back(Issue{path, std::string(kUnsafePathCode), std::string(kUnsafePathMessage)});
    for (const auto& path : extracted.skipped_links)
        report.skipped.push_back(Issue{path, std::string(kLinkCode), std::string(kLinkMessage)});
    for (const auto& name : extracted.fixed_names)
        report.skipped.push_back(Issue{name, std::string(kFixedNameCode), std::string(kFixedNameMessage)});
    return report;
}

std::string convert_summary_text(std::string_view display, const CreateReport& report) {
    std::string text = shown_format("{} {} -> {}  ({} {}, {})\n", tr(text::kConverted), display,
                                   path_display_string(report.path), report.files, tr(text::kFilesWord),
                                   format_size(report.bytes_out));
    for (const auto& issue : report.skipped) text += issue_report_line(issue);
    return text;
}

}  // namespace

ExitCode run_convert(const ConvertArgs& args, bool quiet) {
    auto values = parse_output_values(args.format, args.dest, args.level, args.split);
    if (!values) {
        report_usage_error(values.error(), args.json);
        return kExitError;
    }

    ConvertPlan plan;
    // --threads is for the creation; extraction sizes its own pool.
    plan.extract = ExtractOptions::for_conversion({});
    plan.extract.encoding = args.encoding;
    plan.extract.threads = 0;
    plan.create.format = values->format;
    plan.create.level = values->level;
    if (args.new_password && !args.new_password->empty()) plan.create.password = args.new_password;
    plan.create.encrypt_names = args.encrypt_names;
    plan.create.solid = true;
    plan.create.store_precompressed = true;
    plan.create.split = values->split;
    plan.create.threads = args.threads;
    plan.create.overwrite = args.overwrite;
    if (const std::string warnings = unprotected_output_warnings(plan.create); !warnings.empty())
        write_stderr(warnings);

    const std::string display = path_display_string(args.src);
    auto converted = with_password_retry(
        args.password, display, [&](const std::optional<std::string>& password) -> Result<CreateReport> {
            plan.extract.password = password;
            return run_shared_operation(quiet, args.json, [&](const std::shared_ptr<ProgressContext>& progress) {
                auto converted = convert_once(args, plan, progress);
                // The new archive is in place: a Ctrl-C from now on cannot undo that.
                if (converted) keep_outcome_on_ctrl_c();
                return converted;
            });
        });
    if (!converted) return report_archive_error(converted.error(), args.json, display);

    const bool clean = converted->skipped.empty();
    if (args.json) {
        print_json(nlohmann::json{{"ok", clean}, {"report", create_report_json(*converted)}});
    } else {
        write_stderr(convert_summary_text(display, *converted));
    }
    return clean ? kExitOk : kExitIntegrity;
}

}  // namespace varmo::cli
