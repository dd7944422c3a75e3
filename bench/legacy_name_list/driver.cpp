// driver.cpp - `varmo-cli l --json -q ARCHIVE` for many archives in one
// process: each line of stdin names an archive; stdout holds, for each, the
// listing the command prints followed by "\x1e<exit code>\n". Built by
// build.sh against the CLI library of any build, so that a sweep of tens of
// thousands of small archives does not pay a process start for each.
#include <exception>
#include <iostream>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "args.h"
#include "commands.h"
#include "output.h"

int main() {
    using namespace varmo::cli;
    std::string path;
    while (std::getline(std::cin, path)) {
        int code = -1;
        try {
            auto parsed = parse_command_line({"l", "--json", "-q", path});
            if (auto* exit = std::get_if<ParserExit>(&parsed)) {
                code = exit->exit_code;
            } else {
                code = dispatch(std::get<Cli>(parsed));
            }
        } catch (const std::exception& e) {
            write_stderr(fmt::format("{}: {}\n", path, e.what()));
        }
        write_stdout(fmt::format("\x1e{}\n", code));
        flush_stdout();
    }
}
