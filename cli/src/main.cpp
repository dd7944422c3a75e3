// main.cpp - the entry of varmo-cli: parse, install the Ctrl-C handling,
// run one subcommand on the main thread, return its exit code.
#include <exception>
#include <new>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "args.h"
#include "commands.h"
#include "ctrl_c.h"
#include "output.h"
#include "text_layout.h"
#include "varmo/temporaries.h"

int main(int argc, char** argv) {
    using namespace varmo::cli;
    try {
        // Linux hands us the arguments as bytes already split.
        std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
        auto parsed = parse_command_line(args);
        if (auto* exit = std::get_if<ParserExit>(&parsed)) {
            // The parser's messages may quote an argument as typed.
            write_stdout(printable_text(exit->out, true));
            write_stderr(printable_text(exit->err, true));
            return exit->exit_code;
        }
        const Cli& cli = std::get<Cli>(parsed);
        // Without the handling, Ctrl-C simply ends the process as usual.
        install_ctrl_c_handling();
        ExitCode code = dispatch(cli);
        flush_stdout();
        // A second Ctrl-C that is removing the command's temporaries ends
        // the process itself, when it is done.
        varmo::wait_for_forced_end();
        return code;
    } catch (const std::bad_alloc&) {
        // An allocation that failed outside the library's own guards.
        const varmo::ArchiveError error = varmo::ArchiveError::out_of_memory();
        write_stderr(shown_format("error: {}\n", error.message()));
        flush_stdout();
        varmo::wait_for_forced_end();
        return kExitError;
    } catch (const std::exception& e) {
        // Nothing should get here; if something does, say so instead of
        // aborting with a bare "terminate called".
        write_stderr(shown_format("error: internal: {}\n", e.what()));
        flush_stdout();
        varmo::wait_for_forced_end();
        return kExitError;
    }
}
