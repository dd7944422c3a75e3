// cmd_info.cpp - `info`: the detected format and a summary of one archive.
//
// Needs detect_archive and list_archive from varmo_core, which this build
// does not have yet; until then the command reports that as the archive's
// error.
#include "commands.h"

namespace varmo::cli {

ExitCode run_info(const InfoArgs& args) {
    return report_archive_error(missing_core_operation("detect archives"), args.json,
                                path_display_string(args.archive));
}

}  // namespace varmo::cli
