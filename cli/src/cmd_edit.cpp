// cmd_edit.cpp - `edit`: add, delete or rename entries of an archive.
//
// Needs edit_archive from varmo_core, which this build does not have yet;
// until then the command reports that as the archive's error.
#include "commands.h"

namespace varmo::cli {

ExitCode run_edit(const EditArgs& args, bool /*quiet*/) {
    return report_archive_error(missing_core_operation("edit archives"), args.json,
                                path_display_string(args.archive));
}

}  // namespace varmo::cli
