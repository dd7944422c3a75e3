// dispatch.cpp - from the parsed command line to one subcommand.
#include <fmt/format.h>

#include "commands.h"

namespace varmo::cli {

namespace {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

ExitCode dispatch(const Cli& cli) {
    // `quiet` only keeps the progress line away, so l and info ignore it.
    return std::visit(Overloaded{
                          [&](const Commands::Extract& c) { return run_extract(c.args, cli.quiet); },
                          [&](const Commands::Create& c) { return run_create(c.args, cli.quiet); },
                          [&](const Commands::List& c) { return run_list(c.args); },
                          [&](const Commands::Test& c) { return run_test(c.args, cli.quiet); },
                          [&](const Commands::Info& c) { return run_info(c.args); },
                          [&](const Commands::Edit& c) { return run_edit(c.args, cli.quiet); },
                          [&](const Commands::Convert& c) { return run_convert(c.args, cli.quiet); },
                      },
                      cli.command.value);
}

ArchiveError missing_core_operation(std::string_view what) {
    return ArchiveError::other(fmt::format("this build of varmo-cli cannot {} yet", what));
}

}  // namespace varmo::cli
