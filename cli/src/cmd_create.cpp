// cmd_create.cpp - `a`: create an archive.
//
// The three text options are checked first (format, then level, then
// split: only the first bad one is reported), then every input must exist;
// only then is create_archive run inside the operation frame. What happens
// when DEST exists is create_archive's decision; the report names the file
// actually written.
#include <fmt/format.h>

#include "commands.h"
#include "create_values.h"
#include "ctrl_c.h"
#include "operation.h"
#include "output.h"
#include "varmo/create.h"
#include "varmo/platform/fs.h"

namespace varmo::cli {
namespace {

CreateOptions create_options_for(const CreateArgs& args, ArchiveFormat format, CompressionLevel level,
                                 std::optional<std::uint64_t> split) {
    CreateOptions options;
    options.format = format;
    options.level = level;
    if (args.password && !args.password->empty()) options.password = args.password;
    options.encrypt_names = args.encrypt_names;
    options.solid = !args.no_solid;
    options.store_precompressed = !args.recompress;
    options.split = split;
    options.exclude = args.exclude;
    options.threads = args.threads;
    options.overwrite = args.overwrite;
    return options;
}

}  // namespace

ExitCode run_create(const CreateArgs& args, bool quiet) {
    auto values = parse_output_values(args.format, args.dest, args.level, args.split);
    if (!values) {
        report_usage_error(values.error(), args.json);
        return kExitError;
    }
    for (const auto& input : args.inputs) {
        if (!platform::attributes_readable(input)) {
            return report_archive_error(ArchiveError::io(IoError::make(IoErrorKind::NotFound, "not found")),
                                        args.json, path_display_string(input));
        }
    }

    const CreateOptions options = create_options_for(args, values->format, values->level, values->split);
    if (const std::string warnings = unprotected_output_warnings(options); !warnings.empty()) write_stderr(warnings);
    auto created = run_operation(quiet, args.json, [&](ProgressContext& progress) {
        auto made = create_archive(args.inputs, args.dest, options, progress);
        // The archive is in place (over an older one, perhaps): a Ctrl-C
        // from now on cannot undo that.
        if (made) keep_outcome_on_ctrl_c();
        return made;
    });
    if (!created) return report_archive_error(created.error(), args.json, path_display_string(args.dest));

    const bool clean = created->skipped.empty();
    if (args.json) {
        print_json(nlohmann::json{{"ok", clean}, {"report", create_report_json(*created)}});
    } else {
        write_stderr(create_summary_text(*created));
    }
    return clean ? kExitOk : kExitIntegrity;
}

}  // namespace varmo::cli
