// program_runner.h - runs the built varmo-cli for the end-to-end tests and
// captures its exit code, standard output and standard error separately.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace varmo::cli::testing {

struct ProgramResult {
    int exit_code = -1;  // -1 when the program did not exit normally
    std::string out;
    std::string err;
};

struct ProgramOptions {
    // Environment changes on top of the test's own environment: a value sets
    // the variable, nothing removes it. The language variables are removed
    // unless given here, so no test depends on the machine's locale.
    std::map<std::string, std::optional<std::string>> env;
    std::filesystem::path cwd;  // empty: the test's current folder
};

// The environment for a run: ours, minus the language variables and COLUMNS,
// plus the changes of `options`, as "NAME=value" strings.
std::vector<std::string> program_environment(const ProgramOptions& options);

// The argument vector of a run: the program's path, then `args`.
std::vector<std::string> program_arguments(const std::vector<std::string>& args);

// Runs varmo-cli with the arguments; standard input is /dev/null.
ProgramResult run_varmo(const std::vector<std::string>& args, const ProgramOptions& options = {});

// The same, calling `while_running` with the child's process id after it
// started (to signal it), then waiting for its end.
ProgramResult run_varmo_with(const std::vector<std::string>& args, const ProgramOptions& options,
                             const std::function<void(int pid)>& while_running);

// The entry names of an archive in `dir` exactly as stored, read by other
// programs (python's zipfile and tarfile, 7zz; zstd for .tar.zst), without
// a leading "./" and without the "." entry.
std::set<std::string> stored_names(const std::filesystem::path& dir, const std::string& archive);

// Runs a tool that makes or reads a fixture (7zz, zip, python3) in `cwd`
// and fails the test when it does not exit 0.
void run_tool_ok(const std::string& command, const std::filesystem::path& cwd);

// `size` bytes of seeded pseudo-random text, as file contents.
std::string random_text(std::size_t size, std::uint32_t seed);

}  // namespace varmo::cli::testing
