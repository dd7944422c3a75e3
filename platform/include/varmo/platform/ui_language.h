// ui_language.h - the user's preferred UI language.
//
// On Linux the preferred language is the first entry of LANGUAGE, else the
// value of LC_ALL, LC_MESSAGES or LANG, the first that is set, not empty and
// valid UTF-8. Names come back as the environment spells them ("ko_KR.UTF-8",
// "en_US", "C"); the caller decides what they mean.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace varmo::platform {

// Reads one environment variable: the value, or nothing when it is unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment (getenv).
std::optional<std::string> process_environment(const char* name);

// The first preferred UI language name, or nothing.
std::optional<std::string> preferred_ui_language(const EnvironmentLookup& env = process_environment);

}  // namespace varmo::platform
