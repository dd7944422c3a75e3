// The preferred UI language from the locale variables.
#include "varmo/platform/ui_language.h"

#include <gtest/gtest.h>

#include <map>

namespace varmo::platform {
namespace {

// The cases show the order: first the first non-empty item of LANGUAGE's colon list, then LC_ALL,
// LC_MESSAGES and LANG. A variable that is empty or holds an invalid byte is passed over, and when
// nothing usable remains there is no value.
TEST(UiLanguage, FirstOfLanguageThenTheLocaleVariables) {
    using Env = std::map<std::string, std::string>;
    struct Case {
        Env env;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {{}, std::nullopt},
        {{{"LANG", "ko_KR.UTF-8"}}, "ko_KR.UTF-8"},
        {{{"LC_MESSAGES", "ko_KR"}, {"LANG", "en_US"}}, "ko_KR"},
        {{{"LC_ALL", "C"}, {"LC_MESSAGES", "ko_KR"}}, "C"},
        {{{"LANGUAGE", "en:ko"}, {"LC_ALL", "ko_KR"}}, "en"},
        {{{"LANGUAGE", ":ko:en"}}, "ko"},
        {{{"LANGUAGE", ""}, {"LANG", "ko"}}, "ko"},
        {{{"LC_ALL", ""}, {"LANG", "en_GB"}}, "en_GB"},
        {{{"LANGUAGE", "\xff"}, {"LANG", "en_GB"}}, "en_GB"},
        {{{"LANG", "\xff"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        // lookup reads only the case's map, so the process environment plays no part in the
        // result.
        auto lookup = [&](const char* name) -> std::optional<std::string> {
            auto it = c.env.find(name);
            if (it == c.env.end()) return std::nullopt;
            return it->second;
        };
        std::string where;
        // where lists the case's variables and is printed when a case fails, because the cases
        // carry no names of their own.
        for (const auto& [k, v] : c.env) where += k + "=" + v + " ";
        EXPECT_EQ(preferred_ui_language(lookup), c.expected) << where;
    }
}

}  // namespace
}  // namespace varmo::platform
