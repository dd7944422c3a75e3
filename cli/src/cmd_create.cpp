// cmd_create.cpp - `a`: create an archive.
//
// Needs create_archive from varmo_core (and the value checks of --format,
// --level and --split that come with the create command), which this build
// does not have yet; until then the command reports that as the
// destination's error.
#include "commands.h"

namespace varmo::cli {

ExitCode run_create(const CreateArgs& args, bool /*quiet*/) {
    return report_archive_error(missing_core_operation("create archives"), args.json,
                                path_display_string(args.dest));
}

}  // namespace varmo::cli
