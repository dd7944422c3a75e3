// test_hold.cpp - see test_hold.h.
#include "create/test_hold.h"

#include <chrono>
#include <filesystem>
#include <string>

#include "varmo/platform/file.h"
#include "varmo/platform/fs.h"
#include "varmo/platform/process.h"
#include "varmo/platform/ui_language.h"

namespace varmo {
namespace {

constexpr std::chrono::milliseconds kPoll{5};
constexpr std::chrono::seconds kLongest{120};

}  // namespace

void hold_for_test(std::string_view step) {
    const auto setting = platform::process_environment("VARMO_TEST_HOLD");
    if (!setting) return;
    const std::size_t eq = setting->find('=');
    if (eq == std::string::npos || std::string_view(*setting).substr(0, eq) != step) return;
    const std::filesystem::path flag = setting->substr(eq + 1);
    if (!platform::File::create_new(flag)) return;
    const auto until = std::chrono::steady_clock::now() + kLongest;
    while (platform::entry_exists(flag) && std::chrono::steady_clock::now() < until) platform::sleep_for(kPoll);
}

}  // namespace varmo
