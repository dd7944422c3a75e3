// output.cpp - locked, flushed writes to the standard streams.
#include "output.h"

#include <cstdio>

namespace varmo::cli {

std::mutex& stderr_lock() {
    // The function-local static is built on first use, and every caller gets this same mutex.
    static std::mutex lock;
    return lock;
}

void write_stdout(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// No lock is taken here, so the caller must already hold stderr_lock() or its text may interleave
// with another thread's.
void write_stderr_locked(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

void write_stderr(std::string_view text) {
    std::lock_guard lock(stderr_lock());
    write_stderr_locked(text);
}

// Only standard output is flushed here, since each standard error write is already flushed as it
// is made.
void flush_stdout() { std::fflush(stdout); }

}  // namespace varmo::cli
