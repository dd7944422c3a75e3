// cmd_list.cpp - `l`: the catalog of one archive as a table or JSON.
//
// Listing runs on the main thread without an operation frame: list_archive
// takes no progress context, and a Ctrl-C meanwhile ends the process.
#include <fmt/format.h>

#include "catalog_view.h"
#include "commands.h"
#include "output.h"
#include "text_layout.h"

namespace varmo::cli {

ExitCode run_list(const ListArgs& args) {
    auto catalog = open_catalog_interactive(args.archive, args.password, args.encoding);
    if (!catalog) return report_archive_error(catalog.error(), args.json, path_display_string(args.archive));
    if (args.json) {
        if (auto failure = write_catalog_json(*catalog, [](std::string_view piece) { write_stdout(piece); }))
            write_stderr(shown_format("json: {}\n", *failure));
    } else {
        write_catalog_table(*catalog, [](std::string_view piece) { write_stdout(piece); });
    }
    return catalog->truncated ? kExitIntegrity : kExitOk;
}

}  // namespace varmo::cli
