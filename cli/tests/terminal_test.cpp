// End-to-end tests of varmo-cli on a pseudo-terminal, where the program
// behaves as it does for a user at a console: the progress line is drawn, the
// password prompt reads the terminal with echo off, and Ctrl-C cancels.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "program_runner.h"
#include "varmo/testing/support.h"

namespace varmo::cli::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using varmo::testing::read_file;
using varmo::testing::run_command;
using varmo::testing::TempDir;
using varmo::testing::write_file;

// varmo-cli with its standard input, output and error on one pseudo-terminal.
// Output post-processing is off, so the test sees the program's bytes as
// written ("\n", not "\r\n").
class TerminalRun {
public:
    TerminalRun(const std::vector<std::string>& args, const fs::path& cwd) {
        std::vector<std::string> env_strings = program_environment({});
        std::vector<std::string> argv_strings = program_arguments(args);
        std::vector<char*> argv, envp;
        for (auto& s : argv_strings) argv.push_back(s.data());
        argv.push_back(nullptr);
        for (auto& s : env_strings) envp.push_back(s.data());
        envp.push_back(nullptr);

        winsize size{};
        size.ws_row = 24;
        size.ws_col = 100;
        pid_ = forkpty(&master_, nullptr, nullptr, &size);
        if (pid_ < 0) throw std::runtime_error("forkpty failed");
        if (pid_ == 0) {
            termios mode{};
            if (tcgetattr(STDIN_FILENO, &mode) == 0) {
                mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
                tcsetattr(STDIN_FILENO, TCSANOW, &mode);
            }
            if (chdir(cwd.c_str()) != 0) _exit(127);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
    }

    ~TerminalRun() {
        if (!exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(master_);
    }

    TerminalRun(const TerminalRun&) = delete;
    TerminalRun& operator=(const TerminalRun&) = delete;

    // Reads until `needle` has appeared `count` times in the output; false
    // when the program ends or a minute passes first.
    bool wait_for(std::string_view needle, std::size_t count = 1) {
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (occurrences(needle) < count) {
            if (std::chrono::steady_clock::now() > deadline || !read_some(deadline)) return false;
        }
        return true;
    }

    void type(std::string_view text) {
        while (!text.empty()) {
            ssize_t n = write(master_, text.data(), text.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw std::runtime_error("cannot write to the terminal");
            text.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    void signal(int number) const { kill(pid_, number); }

    // Reads the rest of the output and returns the exit code (-1 when the
    // program did not exit normally or took longer than two minutes).
    int finish() {
        auto deadline = std::chrono::steady_clock::now() + 120s;
        while (std::chrono::steady_clock::now() < deadline && read_some(deadline)) {
        }
        // The terminal reports its end as the program closes it, which can
        // come a little before the program has exited.
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                exited_ = true;
                return -1;
            }
            std::this_thread::sleep_for(10ms);
        }
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    const std::string& output() const { return output_; }

private:
    std::size_t occurrences(std::string_view needle) const {
        std::size_t n = 0;
        for (auto at = output_.find(needle); at != std::string::npos; at = output_.find(needle, at + needle.size())) {
            ++n;
        }
        return n;
    }

    // One read of whatever the program wrote; false at the end of its output
    // (Linux reports EIO once the last holder of the terminal has gone).
    bool read_some(std::chrono::steady_clock::time_point deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd fd{master_, POLLIN, 0};
        int ready = poll(&fd, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (ready < 0 && errno == EINTR) return true;
        if (ready <= 0) return false;
        char buffer[4096];
        ssize_t n = read(master_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) return true;
        if (n <= 0) return false;
        output_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    int master_ = -1;
    pid_t pid_ = -1;
    bool exited_ = false;
    std::string output_;
};

// Every regular file under `root`, as paths relative to it.
std::vector<std::string> files_under(const fs::path& root) {
    std::vector<std::string> files;
    if (!fs::exists(root)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (!entry.is_directory()) files.push_back(fs::relative(entry.path(), root).string());
    return files;
}

TEST(Terminal, CtrlCDuringExtractionCancelsAndLeavesNoPartialFile) {
    VARMO_REQUIRE_TOOL("gzip");
    TempDir dir;
    // 512 gzip members of 16 MiB of zeros each: an 8 GiB stream in a few
    // megabytes, long enough to be interrupted in the middle.
    ASSERT_EQ(run_command("head -c 16777216 /dev/zero | gzip -1 > m.gz && "
                          "for i in $(seq 512); do cat m.gz; done > big.gz && rm m.gz",
                          dir.path())
                  .exit_code,
              0);

    TerminalRun run({"x", "big.gz", "-o", "out"}, dir.path());
    // The progress line is drawn once the extraction has run a while.
    ASSERT_TRUE(run.wait_for("ETA")) << run.output();
    run.signal(SIGINT);
    EXPECT_EQ(run.finish(), 4) << run.output();

    const std::string& text = run.output();
    auto notice = text.find("\nCancelling... (press again to quit now)\n");
    EXPECT_NE(notice, std::string::npos) << text;
    // The line is wiped ("\r", spaces, "\r") after its last drawing and before
    // the program's final words.
    auto last_line = text.rfind("ETA");
    auto wipe = text.find("    \r", last_line);
    EXPECT_NE(wipe, std::string::npos) << text;
    EXPECT_LT(wipe, text.rfind("cancelled")) << text;
    EXPECT_EQ(files_under(dir / "out"), std::vector<std::string>{}) << "a partial file was left";
}

TEST(Terminal, CtrlCDuringTarXzCreationExits4AndLeavesNoFile) {
    TempDir dir;
    // A sparse gigabyte: long to compress, nothing on disk.
    ASSERT_EQ(run_command("mkdir in && truncate -s 1G in/zeros.bin", dir.path()).exit_code, 0);

    TerminalRun run({"a", "out/big.tar.xz", "in"}, dir.path());
    ASSERT_TRUE(run.wait_for("ETA")) << run.output();
    run.signal(SIGINT);
    EXPECT_EQ(run.finish(), 4) << run.output();
    EXPECT_EQ(files_under(dir / "out"), std::vector<std::string>{}) << "a partial archive was left";
}

TEST(Terminal, CtrlCDuringConversionExits4AndLeavesNoFolderOrArchive) {
    VARMO_REQUIRE_TOOL("python3");
    TempDir dir;
    // A tar.gz with one 8 GiB entry of zeros in a few megabytes: a header
    // member, then 512 members of 16 MiB of zeros.
    ASSERT_EQ(run_command("python3 -c \"import tarfile,sys; t=tarfile.TarInfo('z.bin'); t.size=1<<33; "
                          "sys.stdout.buffer.write(t.tobuf(tarfile.GNU_FORMAT))\" | gzip -1 > h.gz && "
                          "head -c 16777216 /dev/zero | gzip -1 > m.gz && "
                          "(cat h.gz; for i in $(seq 512); do cat m.gz; done) > big.tar.gz && rm h.gz m.gz",
                          dir.path())
                  .exit_code,
              0);

    TerminalRun run({"convert", "big.tar.gz", "out/x.tar.zst"}, dir.path());
    ASSERT_TRUE(run.wait_for("ETA")) << run.output();
    run.signal(SIGINT);
    EXPECT_EQ(run.finish(), 4) << run.output();
    EXPECT_TRUE(fs::is_empty(dir / "out")) << "a temporary folder or a partial archive was left";
}

TEST(Terminal, PasswordPromptRetriesWithEchoOff) {
    VARMO_REQUIRE_TOOL("7zz");
    TempDir dir;
    write_file(dir / "f.txt", "secret contents\n");
    // WinZip AES, whose password check fails a wrong password with certainty
    // for our purposes (one chance in 65536 to pass, then the MAC).
    ASSERT_EQ(run_command("7zz a -bd -tzip -mem=AES256 -pright enc.zip f.txt >/dev/null", dir.path()).exit_code, 0);

    TerminalRun run({"x", "enc.zip", "-o", "out"}, dir.path());
    ASSERT_TRUE(run.wait_for("Password for ")) << run.output();
    run.type("wrong-one\n");
    ASSERT_TRUE(run.wait_for("Password for ", 2)) << run.output();
    run.type("wrong-two\n");
    ASSERT_TRUE(run.wait_for("Password for ", 3)) << run.output();
    run.type("right\n");
    EXPECT_EQ(run.finish(), 0) << run.output();

    const std::string& text = run.output();
    EXPECT_NE(text.find("Wrong password.\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("wrong-one"), std::string::npos) << "the password was echoed: " << text;
    EXPECT_EQ(text.find("right\n"), std::string::npos) << "the password was echoed: " << text;
    EXPECT_NE(text.find("Extracted enc.zip -> "), std::string::npos) << text;
    EXPECT_EQ(read_file(dir / "out" / "f.txt"), "secret contents\n");
}

TEST(Terminal, ThreeWrongPasswordsEndWithExitThree) {
    VARMO_REQUIRE_TOOL("7zz");
    TempDir dir;
    write_file(dir / "f.txt", "secret contents\n");
    ASSERT_EQ(run_command("7zz a -bd -tzip -mem=AES256 -pright enc.zip f.txt >/dev/null", dir.path()).exit_code, 0);

    TerminalRun run({"x", "enc.zip", "-o", "out"}, dir.path());
    for (std::size_t i = 1; i <= 3; ++i) {
        ASSERT_TRUE(run.wait_for("Password for ", i)) << run.output();
        run.type("wrong\n");
    }
    EXPECT_EQ(run.finish(), 3) << run.output();
    EXPECT_EQ(run.output().find("Password for ", run.output().rfind("Password for ") + 1), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "out" / "f.txt"));
}

}  // namespace
}  // namespace varmo::cli::testing
