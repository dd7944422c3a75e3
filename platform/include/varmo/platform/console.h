// console.h - the console: terminal tests, the no-echo password reader and
// the console control events (Ctrl-C and its relatives).
//
// The command line is the only user. Everything that touches termios or
// signal dispositions lives here, so the front end stays free of OS calls.
// Console control events are SIGINT, SIGTERM, SIGHUP and SIGQUIT; the
// signal handler only posts a semaphore, and a dedicated thread named
// "ctrl-c" runs the program's handler once per event, in order, where it
// may lock, print and exit like any other code.
#pragma once

#include <string>
#include <string_view>

#include "varmo/io_error.h"

namespace varmo::platform {

enum class StdStream { Input, Output, Error };

// Whether the standard stream is a terminal (isatty).
bool is_terminal(StdStream stream) noexcept;

// Writes `prompt` to standard error and reads one line from standard input
// with echo turned off; the terminal's settings are restored before it
// returns, whatever happens. The line comes back without its end ("\n" or
// "\r\n"). A read error, or the end of input before any character, is an
// error. Standard input must be a terminal (the caller checks).
IoResult<std::string> read_password(std::string_view prompt);

// Puts back the terminal settings of a password prompt that is open right
// now (from another thread, before the process ends); does nothing when no
// prompt is open.
void restore_terminal_echo() noexcept;

// The program's reaction to one console control event.
using ConsoleEventHandler = void (*)();

// Installs the console control handling once per process: a semaphore, a
// signal handler for SIGINT, SIGTERM, SIGHUP and SIGQUIT that only posts it,
// and the thread "ctrl-c" that waits on it and calls `handler` after each
// post. Fails as a whole (a second installation fails too); when only the
// thread cannot start, the signals stay caught and have no effect.
IoResult<void> install_console_event_handler(ConsoleEventHandler handler);

// For tests of the reaction to events at one chosen moment: delivers the
// events named in `events` ("INT", "TERM", "HUP" or "QUIT", separated by
// commas) to this process one after another, as if they came from the
// terminal, and waits until the handler has run for every one of them (or,
// when it cannot, for 30 seconds at most). Nothing is delivered, and false
// returned, when the handling is not installed or a name is unknown.
bool deliver_console_events(std::string_view events);

}  // namespace varmo::platform
