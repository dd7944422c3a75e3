// undecodable_names.cpp - see undecodable_names.h.
#include "names/undecodable_names.h"

#include <fmt/format.h>

namespace varmo {

namespace {

// This ends in a different way from kUndecodableNameMessage, so is_undecodable_name_warning can
// tell the two kinds of warning apart.
constexpr std::string_view kManyNamesMessage = "more names hold bytes that could not be decoded, shown as U+FFFD";

}  // namespace

std::string undecodable_name_warning(std::string_view name) {
    return fmt::format("{}: {}", name, kUndecodableNameMessage);
}

// For example, a count of 3 gives "3 more names hold bytes that could not be decoded, shown as
// U+FFFD".
std::string undecodable_names_warning(std::size_t count) { return fmt::format("{} {}", count, kManyNamesMessage); }

// The check goes by the suffix, because the front of the warning is a name or a count.
bool is_undecodable_name_warning(std::string_view warning) noexcept {
    return warning.ends_with(kUndecodableNameMessage) || warning.ends_with(kManyNamesMessage);
}

Issue undecodable_name_issue(std::string_view name) {
    return Issue{std::string(name), std::string(kUndecodableNameCode), std::string(kUndecodableNameMessage)};
}

// The issue is added only when the decoder reported a loss. A U+FFFD already stored in the name is
// not enough.
void note_undecodable_name(std::string_view name, bool undecodable, std::vector<Issue>& issues) {
    if (undecodable) issues.push_back(undecodable_name_issue(name));
}

}  // namespace varmo
