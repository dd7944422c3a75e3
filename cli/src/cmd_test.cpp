// cmd_test.cpp - `t`: test the integrity of one archive.
//
// Needs detect_archive and test_archive from varmo_core, which this build
// does not have yet; until then the command reports that as the archive's
// error.
#include "commands.h"

namespace varmo::cli {

ExitCode run_test(const TestArgs& args, bool /*quiet*/) {
    return report_archive_error(missing_core_operation("test archives"), args.json,
                                path_display_string(args.archive));
}

}  // namespace varmo::cli
