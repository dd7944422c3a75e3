// process.h - process facts and services: the process id, sleeping, secure
// random bytes.
//
// Temporary names carry the process id so that concurrent processes never
// pick the same name; random name parts and salts come from the kernel's
// generator (getrandom), never from a seeded library generator.
#pragma once

#include <chrono>
#include <string_view>
#include <cstdint>
#include <span>

#include "varmo/io_error.h"

namespace varmo::platform {

std::uint32_t process_id() noexcept;

// Sleeps the calling thread for about the given time (interrupted sleeps
// are resumed for the remainder).
void sleep_for(std::chrono::milliseconds duration) noexcept;

// Names the calling thread for debuggers and `top -H` (Linux keeps at most
// 15 bytes; longer names are cut). Failures are ignored.
void set_current_thread_name(std::string_view name) noexcept;

// Fills buf from the kernel's cryptographic generator.
IoResult<void> secure_random_bytes(std::span<std::uint8_t> buf);

}  // namespace varmo::platform
