// cmd_edit.cpp - `edit`: add, delete or rename entries of an archive.
//
// The level is checked before anything else; the operations are always
// Add, then Delete, then one Rename per FROM TO pair in command-line order,
// whatever order the options came in. The edit runs inside the operation
// frame and is attempted again, whole, after a password typed at the
// prompt: a failed attempt left the archive unchanged. Added inputs that
// creation would leave out (special files) are left out here too: the edit
// is done, the report names them and the exit code is 2.
#include <fmt/format.h>

#include "commands.h"
#include "create_values.h"
#include "ctrl_c.h"
#include "messages.h"
#include "operation.h"
#include "output.h"
#include "password_prompt.h"
#include "report.h"
#include "text_layout.h"
#include "varmo/edit.h"

namespace varmo::cli {
namespace {

// "/docs/" gives "docs", a lone "/" the archive root; '\' is kept.
std::string trimmed_into(std::string_view into) {
    while (!into.empty() && into.front() == '/') into.remove_prefix(1);
    while (!into.empty() && into.back() == '/') into.remove_suffix(1);
    return std::string(into);
}

std::vector<EditOp> edit_ops_for(const EditArgs& args) {
    std::vector<EditOp> ops;
    if (!args.add.empty()) ops.emplace_back(EditAdd{args.add, trimmed_into(args.into)});
    if (!args.delete_.empty()) ops.emplace_back(EditDelete{args.delete_});
    for (std::size_t i = 0; i + 1 < args.rename.size(); i += 2)
        ops.emplace_back(EditRename{args.rename[i], args.rename[i + 1]});
    return ops;
}

nlohmann::json ops_json(const std::vector<EditOp>& ops) {
    auto list = nlohmann::json::array();
    for (const EditOp& op : ops) {
        if (const auto* add = std::get_if<EditAdd>(&op)) {
            list.push_back({{"into", json_text_value(add->into)}, {"op", "add"}, {"sources", json_path_list(add->sources)}});
        } else if (const auto* del = std::get_if<EditDelete>(&op)) {
            list.push_back({{"op", "delete"}, {"paths", json_string_list(del->paths)}});
        } else if (const auto* ren = std::get_if<EditRename>(&op)) {
            list.push_back({{"from", json_text_value(ren->from)}, {"op", "rename"}, {"to", json_text_value(ren->to)}});
        }
    }
    return list;
}

}  // namespace

ExitCode run_edit(const EditArgs& args, bool quiet) {
    auto level = parse_level(args.level);
    if (!level) {
        report_usage_error(level.error(), args.json);
        return kExitError;
    }
    const std::vector<EditOp> ops = edit_ops_for(args);
    const std::string display = path_display_string(args.archive);

    auto outcome = with_password_retry(args.password, display, [&](const std::optional<std::string>& password) {
        const EditOptions options{password, args.encoding, *level};
        return run_operation(quiet, args.json, [&](ProgressContext& progress) {
            auto edited = edit_archive(args.archive, ops, options, progress);
            // The archive was replaced: a Ctrl-C from now on cannot undo that.
            if (edited) keep_outcome_on_ctrl_c();
            return edited;
        });
    });
    if (!outcome) return report_archive_error(outcome.error(), args.json, display);

    const bool clean = outcome->skipped.empty();
    if (args.json) {
        auto skipped = nlohmann::json::array();
        for (const auto& issue : outcome->skipped) skipped.push_back(json_issue(issue.path, issue.code, issue.message));
        print_json(nlohmann::json{
            {"archive", display}, {"ok", clean}, {"ops", ops_json(ops)}, {"skipped", std::move(skipped)}});
    } else {
        std::string text = shown_format("{} {}\n", tr(text::kUpdated), display);
        for (const auto& issue : outcome->skipped) text += issue_report_line(issue);
        write_stderr(text);
    }
    return clean ? kExitOk : kExitIntegrity;
}

}  // namespace varmo::cli
