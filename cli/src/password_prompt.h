// password_prompt.h - asking for a password again after a password error.
//
// x, l, info, t, edit and convert ask only when standard input is a
// terminal, at most three times per archive; a failed read or an empty
// answer ends the retries, and the caller reports the last error.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "varmo/error.h"

namespace varmo::cli {

inline constexpr int kMaxPasswordPrompts = 3;

// Whether the error is one a typed password may mend.
bool is_password_error(const ArchiveError& error);

// For a password error: the "Wrong password." notice when the password was
// wrong, then the prompt "Password for <display>: " and a line read without
// echo. Nothing (and no output) when the prompts are used up or standard
// input is not a terminal; nothing when the read fails or the line is empty.
// `prompts_shown` counts the prompts of this archive.
std::optional<std::string> ask_password_again(const ArchiveError& error, std::string_view display,
                                              int& prompts_shown);

// Runs `attempt(password)` and, after a password error, asks and runs it
// again with the typed password; returns the last attempt's result.
template <class Attempt>
auto with_password_retry(std::optional<std::string> password, std::string_view display, Attempt&& attempt) {
    int prompts_shown = 0;
    for (;;) {
        auto result = attempt(static_cast<const std::optional<std::string>&>(password));
        if (result || !is_password_error(result.error())) return result;
        auto typed = ask_password_again(result.error(), display, prompts_shown);
        if (!typed) return result;
        password = std::move(*typed);
    }
}

}  // namespace varmo::cli
