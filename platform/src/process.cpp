// process.cpp - process id, sleeping and secure random bytes on Linux.
#include "varmo/platform/process.h"

#include <cerrno>
#include <ctime>
#include <pthread.h>
#include <algorithm>
#include <sys/random.h>
#include <unistd.h>

namespace varmo::platform {

std::uint32_t process_id() noexcept { return static_cast<std::uint32_t>(::getpid()); }

void sleep_for(std::chrono::milliseconds duration) noexcept {
    // Zero or negative durations return at once, without a system call.
    if (duration.count() <= 0) return;
    constexpr long kNanosPerMilli = 1'000'000;
    constexpr long kMillisPerSecond = 1000;
    struct timespec req;
    req.tv_sec = static_cast<time_t>(duration.count() / kMillisPerSecond);
    // The milliseconds are split into seconds and nanoseconds; for example, 2500 ms becomes 2 s
    // and 500,000,000 ns.
    req.tv_nsec = static_cast<long>(duration.count() % kMillisPerSecond) * kNanosPerMilli;
    // When a signal interrupts nanosleep, it stores the time left here, and the loop below sleeps
    // again for that remainder.
    struct timespec rem;
    while (::nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

void set_current_thread_name(std::string_view name) noexcept {
    constexpr std::size_t kMaxThreadName = 15;  // the kernel's limit without the NUL
    // The buffer is zero-filled, so the copied prefix stays NUL-terminated.
    char buf[kMaxThreadName + 1] = {};
    // Names longer than 15 bytes are cut to their first 15.
    name.copy(buf, std::min(name.size(), kMaxThreadName));
    (void)::pthread_setname_np(::pthread_self(), buf);
}

IoResult<void> secure_random_bytes(std::span<std::uint8_t> buf) {
    while (!buf.empty()) {
        ssize_t n = ::getrandom(buf.data(), buf.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return IoError::last_os_error();
        }
        // getrandom may return fewer bytes than asked for, so the loop continues with the unfilled
        // tail.
        buf = buf.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace varmo::platform
