// The no-echo password reader on a real pseudo-terminal, and the delivery of
// console control signals to the "ctrl-c" thread.
#include "varmo/platform/console.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string>

namespace varmo::platform {
namespace {

std::string read_until(int fd, std::string_view marker) {
    std::string seen;
    char buf[256];
    while (seen.find(marker) == std::string::npos) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        seen.append(buf, static_cast<std::size_t>(n));
    }
    return seen;
}

TEST(Console, PasswordIsReadWithoutEchoAndEchoComesBack) {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    int result[2];
    ASSERT_EQ(pipe(result), 0);

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(master);
        close(result[0]);
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        dup2(slave, STDIN_FILENO);
        dup2(slave, STDERR_FILENO);
        bool terminal = is_terminal(StdStream::Input);
        auto line = read_password("pw: ");
        termios after{};
        tcgetattr(STDIN_FILENO, &after);
        std::string report = (line ? *line : "<error>") + "|" + (terminal ? "tty" : "notty") + "|" +
                             ((after.c_lflag & ECHO) != 0 ? "echo" : "noecho");
        (void)!::write(result[1], report.data(), report.size());
        _exit(0);
    }
    close(slave);
    close(result[1]);
    std::string shown = read_until(master, "pw: ");
    ASSERT_NE(shown.find("pw: "), std::string::npos);
    const std::string typed = "s3cret\r\n";
    ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    shown += read_until(master, "\x01");  // until the child closes the terminal
    int status = 0;
    waitpid(pid, &status, 0);
    std::string report = read_until(result[0], "\x01");
    close(master);
    close(result[0]);

    // The terminal turns the typed CR into NL; either way the line end goes.
    EXPECT_EQ(report, "s3cret|tty|echo");
    EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;
}

std::atomic<int> g_events{0};
std::mutex g_mutex;
std::condition_variable g_changed;
std::string g_thread_name;

void record_event() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    {
        std::lock_guard lock(g_mutex);
        g_thread_name = name;
        ++g_events;
    }
    g_changed.notify_all();
}

TEST(Console, ControlSignalsRunTheHandlerOnTheCtrlCThread) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In a child, because the installation is once per process.
    EXPECT_EXIT(
        {
            if (!install_console_event_handler(record_event)) std::_Exit(10);
            if (install_console_event_handler(record_event)) std::_Exit(11);  // only once
            for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) std::raise(sig);
            std::unique_lock lock(g_mutex);
            // A generous bound so that a broken delivery fails instead of hanging.
            bool all = g_changed.wait_for(lock, std::chrono::seconds(60), [] { return g_events.load() == 4; });
            std::_Exit(all && g_thread_name == "ctrl-c" ? 0 : 12);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace varmo::platform
