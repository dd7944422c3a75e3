// password_prompt.cpp - the password retry of the commands.
#include "password_prompt.h"

#include <fmt/format.h>

#include "messages.h"
#include "output.h"
#include "varmo/platform/console.h"

namespace varmo::cli {

bool is_password_error(const ArchiveError& error) {
    return error.is(ArchiveError::Kind::PasswordRequired) || error.is(ArchiveError::Kind::WrongPassword);
}

std::optional<std::string> ask_password_again(const ArchiveError& error, std::string_view display,
                                              int& prompts_shown) {
    // Any other error ends the retries at once, before any notice or prompt is written.
    if (!is_password_error(error)) return std::nullopt;
    // Both checks come before the notice, so a used-up count or a non-terminal input gives no
    // output at all.
    if (prompts_shown >= kMaxPasswordPrompts || !platform::is_terminal(platform::StdStream::Input)) {
        return std::nullopt;
    }
    if (error.is(ArchiveError::Kind::WrongPassword)) write_stderr(fmt::format("{}\n", tr(text::kWrongPasswordNotice)));
    // The count rises before the read, so a failed read still uses up one of the
    // kMaxPasswordPrompts prompts.
    ++prompts_shown;
    auto line = platform::read_password(shown_format("{} {}: ", tr(text::kPasswordFor), display));
    // An empty answer ends the retries rather than trying an empty password.
    if (!line || line->empty()) return std::nullopt;
    return std::move(line).value();
}

}  // namespace varmo::cli
