// cmd_convert.cpp - `convert`: re-create an archive in another format.
//
// Needs extract_archive and create_archive from varmo_core, which this build
// does not have yet; until then the command reports that as the source
// archive's error.
#include "commands.h"

namespace varmo::cli {

ExitCode run_convert(const ConvertArgs& args, bool /*quiet*/) {
    return report_archive_error(missing_core_operation("convert archives"), args.json,
                                path_display_string(args.src));
}

}  // namespace varmo::cli
