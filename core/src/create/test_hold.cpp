// test_hold.cpp - see test_hold.h.
#include "create/test_hold.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <string>

#include "varmo/platform/file.h"
#include "varmo/platform/fs.h"
#include "varmo/platform/process.h"
#include "varmo/platform/ui_language.h"

namespace varmo {
namespace {

// Pause between checks on whether the test has removed the flag file.
constexpr std::chrono::milliseconds kPoll{5};
// Cap on the wait, so a test that never removes the flag holds the command for at most two
// minutes.
constexpr std::chrono::seconds kLongest{120};

}  // namespace

void hold_for_test(std::string_view step) {
    const auto setting = platform::process_environment("VARMO_TEST_HOLD");
    if (!setting) return;
    const std::size_t eq = setting->find('=');
    if (eq == std::string::npos) return;
    std::string_view named = std::string_view(*setting).substr(0, eq);
    // "<step>@<n>": only its n-th passage.
    unsigned long passage = 0;
    if (const std::size_t at = named.find('@'); at != std::string_view::npos) {
        const std::string_view n = named.substr(at + 1);
        // If the number can't be parsed, from_chars leaves `passage` at 0, so every passage of the
        // step holds. For "swap@2=/tmp/f", `named` becomes "swap" and `passage` becomes 2.
        std::from_chars(n.data(), n.data() + n.size(), passage);
        named = named.substr(0, at);
    }
    if (named != step) return;
    // One counter for the whole process, counting only calls whose step matches the setting; it is
    // atomic, so concurrent callers each get a distinct count.
    static std::atomic<unsigned long> seen{0};
    // fetch_add returns the old count, so with `passage` 2 the first call sees 1 and returns, and
    // the second sees 2 and holds.
    if (passage != 0 && seen.fetch_add(1) + 1 != passage) return;
    const std::filesystem::path flag = setting->substr(eq + 1);
    // If creating the flag fails, the step goes on at once without waiting.
    if (!platform::File::create_new(flag)) return;
    // steady_clock keeps the two-minute limit unaffected by changes to the wall clock.
    const auto until = std::chrono::steady_clock::now() + kLongest;
    while (platform::entry_exists(flag) && std::chrono::steady_clock::now() < until) platform::sleep_for(kPoll);
}

}  // namespace varmo
