// output.h - writing to standard output and standard error.
//
// Every write of the command line goes through here: standard error is
// shared by the main thread, the progress thread and the "ctrl-c" thread,
// so each write takes one lock for its whole text and is flushed at once;
// a line is never interleaved with another writer's text. Write errors (a
// closed pipe) are ignored: there is nobody left to tell.
#pragma once

#include <mutex>
#include <string_view>

namespace varmo::cli {

// The lock every writer of standard error takes for its whole text.
std::mutex& stderr_lock();

void write_stdout(std::string_view text);
void write_stderr(std::string_view text);
// Writes while the caller already holds stderr_lock().
void write_stderr_locked(std::string_view text);
void flush_stdout();

}  // namespace varmo::cli
