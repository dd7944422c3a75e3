// program_runner.cpp - fork and exec of varmo-cli with captured output.
#include "program_runner.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include <gtest/gtest.h>

#include "varmo/testing/support.h"

// Declared here so program_environment can copy the test process's own environment.
extern char** environ;

namespace varmo::cli::testing {

// Builds a map from name to optional value, so each name appears once and the result comes out
// sorted by name. A nullopt override stays in the map but is skipped when the strings are made,
// which is how a test removes a variable. For example, {"HOME", nullopt} drops HOME from the
// child's environment.
std::vector<std::string> program_environment(const ProgramOptions& options) {
    std::map<std::string, std::optional<std::string>> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        // Splits at the first '=' only, so "A=b=c" gives name A and value "b=c". An entry with no
        // '=' is dropped.
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // Erased before the overrides are applied, so a test that sets LANG through options.env still
    // gets its value.
    for (const char* name : {"VARMO_LANG", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG", "COLUMNS"}) env.erase(name);
    for (const auto& [name, value] : options.env) env[name] = value;
    std::vector<std::string> env_strings;
    for (const auto& [name, value] : env)
        if (value) env_strings.push_back(name + "=" + *value);
    return env_strings;
}

std::vector<std::string> program_arguments(const std::vector<std::string>& args) {
    std::vector<std::string> argv{VARMO_CLI_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

ProgramResult run_varmo(const std::vector<std::string>& args, const ProgramOptions& options) {
    return run_varmo_with(args, options, [](int) {});
}

ProgramResult run_varmo_with(const std::vector<std::string>& args, const ProgramOptions& options,
                             const std::function<void(int pid)>& while_running) {
    // The temporary folder holds the captured stdout and stderr files. The results are read before
    // it goes out of scope at return.
    varmo::testing::TempDir dir;
    const auto out_path = dir / "stdout";
    const auto err_path = dir / "stderr";

    std::vector<std::string> env_strings = program_environment(options);
    std::vector<std::string> argv_strings = program_arguments(args);
    // argv and envp point into the buffers of argv_strings and env_strings, so those vectors must
    // stay unchanged until execve. Everything is built before fork, leaving the child only open,
    // dup2, chdir and exec.
    std::vector<char*> argv, envp;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Any failed open, chdir or execve ends the child with 127, so a test sees exit code 127,
        // perhaps with empty output.
        if (in < 0 || out < 0 || err < 0) _exit(127);
        dup2(in, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // Called in the parent right after fork, so the child may not have reached execve yet when it
    // is signalled.
    while_running(pid);
    int status = 0;
    // Repeats waitpid until it succeeds in collecting the child's status.
    while (waitpid(pid, &status, 0) < 0) {
    }
    ProgramResult result;
    // A normal exit(4) gives 4; a child ended by a signal gives -1.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // A child killed before it opened them has written nothing.
    if (std::filesystem::exists(out_path)) result.out = varmo::testing::read_file(out_path);
    if (std::filesystem::exists(err_path)) result.err = varmo::testing::read_file(err_path);
    return result;
}

std::set<std::string> stored_names(const std::filesystem::path& dir, const std::string& archive) {
    // Picks a lister by extension: Python's zipfile for .zip, 7zz's technical listing for .7z,
    // otherwise tarfile in streaming mode 'r|*', which also reads gzip. Input is run through zstd
    // first for .zst. surrogateescape writes undecodable name bytes back unchanged.
    static constexpr std::string_view kTarNames =
        "import sys, tarfile\n"
        "for m in tarfile.open(fileobj=sys.stdin.buffer, mode='r|*'):\n"
        "    sys.stdout.buffer.write(m.name.encode('utf-8', 'surrogateescape') + b'\\n')\n";
    static constexpr std::string_view kZipNames =
        "import sys, zipfile\n"
        "for n in zipfile.ZipFile(sys.argv[1]).namelist():\n"
        "    sys.stdout.buffer.write(n.encode('utf-8', 'surrogateescape') + b'\\n')\n";
    const std::string quoted = varmo::testing::shell_quote(archive);
    std::string command;
    if (archive.ends_with(".zip")) {
        command = "python3 -c " + varmo::testing::shell_quote(std::string(kZipNames)) + " " + quoted;
    } else if (archive.ends_with(".7z")) {
        command = "LC_ALL=C.UTF-8 7zz l -slt -ba " + quoted + " | sed -n 's/^Path = //p'";
    } else {
        command = (archive.ends_with(".zst") ? "zstd -dc " : "cat ") + quoted + " | python3 -c " +
                  varmo::testing::shell_quote(std::string(kTarNames));
    }
    const auto listed = varmo::testing::run_command(command, dir);
    std::set<std::string> names;
    std::size_t start = 0;
    // A final line without '\n' is not read. "./docs/a.txt\n" becomes "docs/a.txt", and "./" alone
    // becomes empty and is skipped.
    for (std::size_t end; (end = listed.output.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string name = listed.output.substr(start, end - start);
        if (name.starts_with("./")) name.erase(0, 2);
        if (!name.empty() && name != ".") names.insert(std::move(name));
    }
    return names;
}

void run_tool_ok(const std::string& command, const std::filesystem::path& cwd) {
    auto r = varmo::testing::run_command(command, cwd);
    // A fatal failure here returns only from run_tool_ok, so the calling test keeps running after
    // it.
    ASSERT_EQ(r.exit_code, 0) << command << "\n" << r.output;
}

std::string random_text(std::size_t size, std::uint32_t seed) {
    auto b = varmo::testing::pseudo_random_bytes(size, seed, true);
    return {b.begin(), b.end()};
}

}  // namespace varmo::cli::testing
