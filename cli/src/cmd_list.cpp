// cmd_list.cpp - `l`: the catalog of one archive as a table or JSON.
//
// Needs list_archive (the archive catalog) from varmo_core, which this build
// does not have yet; until then the command reports that as the archive's
// error.
#include "commands.h"

namespace varmo::cli {

ExitCode run_list(const ListArgs& args) {
    return report_archive_error(missing_core_operation("list archives"), args.json,
                                path_display_string(args.archive));
}

}  // namespace varmo::cli
