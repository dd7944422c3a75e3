// ui_language.cpp - the preferred UI language from the locale environment.
#include "varmo/platform/ui_language.h"

#include <cstdlib>
#include <string_view>

#include "varmo/platform/text.h"

namespace varmo::platform {

std::optional<std::string> process_environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> preferred_ui_language(const EnvironmentLookup& env) {
    // LANGUAGE is a ':'-separated priority list; the others hold one locale.
    if (auto list = env("LANGUAGE"); list && is_valid_utf8(*list)) {
        std::string_view rest = *list;
        while (!rest.empty()) {
            std::size_t colon = rest.find(':');
            std::string_view name = rest.substr(0, colon);
            if (!name.empty()) return std::string(name);
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        auto value = env(var);
        if (value && !value->empty() && is_valid_utf8(*value)) return value;
    }
    return std::nullopt;
}

}  // namespace varmo::platform
