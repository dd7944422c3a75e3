// console.cpp - terminal tests, the no-echo password reader and the console
// control events, on termios and POSIX signals.
#include "varmo/platform/console.h"

#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace varmo::platform {

namespace {

// ---------------------------------------------------------------------------
// Password prompt

// The settings of the prompt that is open now, so that the "ctrl-c" thread
// can put them back before it ends the process while the main thread still
// waits in read().
struct OpenPrompt {
    std::mutex mutex;
    bool open = false;
    termios saved{};
};

OpenPrompt& open_prompt() {
    static OpenPrompt prompt;
    return prompt;
}

// Turns echo off for its lifetime; the destructor always restores.
class EchoOff {
public:
    EchoOff() = default;
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

    IoResult<void> engage() {
        termios current{};
        if (tcgetattr(STDIN_FILENO, &current) != 0) return IoError::last_os_error();
        termios quiet = current;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        auto& prompt = open_prompt();
        std::lock_guard lock(prompt.mutex);
        if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) return IoError::last_os_error();
        prompt.saved = current;
        prompt.open = true;
        return {};
    }

    ~EchoOff() { restore_terminal_echo(); }
};

void write_stderr(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// ---------------------------------------------------------------------------
// Console control events

// Signals that stand for the console control events of the original design:
// Ctrl-C, Ctrl-\ (Ctrl-Break), the terminal closing, and termination.
constexpr int kConsoleSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr const char* kCtrlCThreadName = "ctrl-c";

sem_t g_events;
std::atomic<bool> g_installed{false};
// Events the handler has finished with (it may also end the process).
std::atomic<std::uint64_t> g_handled{0};

extern "C" void post_console_event(int) {
    // sem_post is async-signal-safe; errno belongs to the interrupted code.
    int saved_errno = errno;
    sem_post(&g_events);
    errno = saved_errno;
}

void event_loop(ConsoleEventHandler handler) {
    pthread_setname_np(pthread_self(), kCtrlCThreadName);
    for (;;) {
        if (sem_wait(&g_events) != 0) {
            if (errno == EINTR) continue;
            write_stderr("ctrl-c: " + IoError::last_os_error().text + "\n");
            return;
        }
        handler();
        g_handled.fetch_add(1);
    }
}

int console_signal_named(std::string_view name) {
    if (name == "INT") return SIGINT;
    if (name == "TERM") return SIGTERM;
    if (name == "HUP") return SIGHUP;
    if (name == "QUIT") return SIGQUIT;
    return 0;
}

}  // namespace

bool is_terminal(StdStream stream) noexcept {
    int fd = stream == StdStream::Input ? STDIN_FILENO : stream == StdStream::Output ? STDOUT_FILENO : STDERR_FILENO;
    return isatty(fd) == 1;
}

IoResult<std::string> read_password(std::string_view prompt) {
    EchoOff echo_off;
    VARMO_TRY(echo_off.engage());
    write_stderr(prompt);
    std::string line;
    bool any = false;
    for (;;) {
        char c = 0;
        ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0) {
            if (errno == EINTR) continue;
            auto error = IoError::last_os_error();
            write_stderr("\n");
            return error;
        }
        if (n == 0) break;
        any = true;
        if (c == '\n') break;
        line.push_back(c);
    }
    // The user's Enter was not echoed.
    write_stderr("\n");
    if (!any) return IoError::make(IoErrorKind::UnexpectedEof, "no input");
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

void restore_terminal_echo() noexcept {
    auto& prompt = open_prompt();
    std::lock_guard lock(prompt.mutex);
    if (!prompt.open) return;
    tcsetattr(STDIN_FILENO, TCSANOW, &prompt.saved);
    prompt.open = false;
}

IoResult<void> install_console_event_handler(ConsoleEventHandler handler) {
    if (handler == nullptr) return IoError::make(IoErrorKind::InvalidInput, "no console event handler");
    if (g_installed.exchange(true)) {
        return IoError::make(IoErrorKind::AlreadyExists, "console event handling is already installed");
    }
    if (sem_init(&g_events, 0, 0) != 0) {
        auto error = IoError::last_os_error();
        g_installed = false;
        return error;
    }

    struct sigaction action {};
    action.sa_handler = post_console_event;
    sigemptyset(&action.sa_mask);
    // Restart interrupted reads, so a Ctrl-C never breaks an I/O call with
    // EINTR; the event is handled on the "ctrl-c" thread instead.
    action.sa_flags = SA_RESTART;
    struct sigaction previous[std::size(kConsoleSignals)] {};
    for (std::size_t i = 0; i < std::size(kConsoleSignals); ++i) {
        if (sigaction(kConsoleSignals[i], &action, &previous[i]) != 0) {
            auto error = IoError::last_os_error();
            for (std::size_t k = 0; k < i; ++k) sigaction(kConsoleSignals[k], &previous[k], nullptr);
            sem_destroy(&g_events);
            g_installed = false;
            return error;
        }
    }

    try {
        std::thread(event_loop, handler).detach();
    } catch (const std::system_error& e) {
        return IoError::from_errno(e.code().value());
    }
    return {};
}

bool deliver_console_events(std::string_view events) {
    if (!g_installed.load()) return false;
    std::vector<int> signals;
    for (std::size_t start = 0; start <= events.size();) {
        std::size_t comma = events.find(',', start);
        if (comma == std::string_view::npos) comma = events.size();
        const int sig = console_signal_named(events.substr(start, comma - start));
        if (sig == 0) return false;
        signals.push_back(sig);
        start = comma + 1;
    }
    const std::uint64_t target = g_handled.load() + signals.size();
    // raise() runs the signal handler before it returns, so two events are
    // two posts even when they are the same signal.
    for (int sig : signals) raise(sig);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (g_handled.load() < target && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

}  // namespace varmo::platform
