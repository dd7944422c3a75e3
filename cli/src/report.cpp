// report.cpp - the JSON printer, the two error reporters and the exit-code
// rules.
#include "report.h"

#include <fmt/format.h>

#include "messages.h"
#include "output.h"
#include "text_layout.h"
#include "varmo/platform/text.h"

namespace varmo::cli {

namespace {

template <class Json>
void print_any_json(const Json& value) {
    // On a serialisation failure only standard error is written; standard output gets nothing, not
    // even a newline.
    auto text = json_text(value);
    if (!text) {
        write_stderr(shown_format("json: {}\n", text.error().text));
        return;
    }
    // json_text gives no final newline, so one is added here.
    text->push_back('\n');
    write_stdout(*text);
}

}  // namespace

void print_json(const nlohmann::json& value) { print_any_json(value); }
void print_json(const nlohmann::ordered_json& value) { print_any_json(value); }

void report_usage_error(std::string_view message, bool json) {
    if (json) {
        // nlohmann::json sorts the keys, so "error" comes out before "ok".
        print_json(nlohmann::json{{"error", {{"code", "usage"}, {"message", json_text_value(message)}}},
                                  {"ok", false}});
        return;
    }
    write_stderr(shown_format("{}: {}\n", tr(text::kErrorLabel), message));
}

// The exit code comes from the error alone, whichever output form is chosen.
ExitCode report_archive_error(const ArchiveError& error, bool json, std::string_view path) {
    if (json) {
        print_json(nlohmann::json{{"error", json_error(error)}, {"ok", false}, {"path", json_text_value(path)}});
    } else {
        // The path is filtered through printable_text by shown_format, while the JSON form only
        // passes it through lossy UTF-8.
        write_stderr(shown_format("{}: {}: {}\n", tr(text::kErrorLabel), path, localized_error_message(error)));
    }
    return exit_code_for_error(error);
}

ExitCode exit_code_for_error(const ArchiveError& error) {
    using Kind = ArchiveError::Kind;
    switch (error.kind()) {
    // An Io error with the code "truncated" counts as an integrity failure (2); every other Io
    // error gives 1.
    case Kind::Io: return error.code() == "truncated" ? kExitIntegrity : kExitError;
    case Kind::PasswordRequired:
    case Kind::WrongPassword: return kExitPassword;
    case Kind::Corrupt:
    case Kind::Checksum: return kExitIntegrity;
    case Kind::Cancelled: return kExitCancelled;
    case Kind::UnsupportedFormat:
    case Kind::UnsupportedMethod:
    case Kind::MissingVolume:
    case Kind::NotFound:
    case Kind::TooLarge:
    case Kind::DiskFull:
    case Kind::ReadOnlyFormat:
    case Kind::Other: return kExitError;
    }
    // This is reached only for a kind value outside the listed enumerators, which then gives 1.
    return kExitError;
}

nlohmann::json json_error(const ArchiveError& error) {
    // The code is copied as it is; only the message goes through lossy UTF-8.
    return {{"code", std::string(error.code())}, {"message", json_text_value(error.message())}};
}

nlohmann::json json_issue(std::string_view path, std::string_view code, std::string_view message) {
    return {{"code", json_text_value(code)}, {"message", json_text_value(message)}, {"path", json_text_value(path)}};
}

nlohmann::json json_text_value(std::string_view text) { return platform::lossy_utf8(text); }

nlohmann::json json_string_list(const std::vector<std::string>& texts) {
    auto list = nlohmann::json::array();
    for (const auto& t : texts) list.push_back(json_text_value(t));
    return list;
}

nlohmann::json json_path_list(const std::vector<std::filesystem::path>& paths) {
    auto list = nlohmann::json::array();
    // Paths go through platform::display_path rather than json_text_value.
    for (const auto& p : paths) list.push_back(path_display_string(p));
    return list;
}

std::string_view format_upper_name(ArchiveFormat format) {
    // Indexed by ArchiveFormat, in its order.
    static constexpr std::string_view kNames[kArchiveFormatCount] = {
        "ZIP", "7Z", "RAR", "EGG", "ALZ", "TAR", "TAR.GZ", "TAR.BZ2", "TAR.XZ", "TAR.ZST",
        "TAR.LZ4", "GZ", "BZ2", "XZ", "ZST", "LZ4", "LZMA", "CAB", "ISO",
    };
    // An index at or past the table's size yields "?" instead of reading beyond the array.
    auto index = static_cast<std::size_t>(format);
    return index < std::size(kNames) ? kNames[index] : std::string_view("?");
}

nlohmann::json json_format_name(ArchiveFormat format) { return format_json_name(format); }

std::string path_display_string(const std::filesystem::path& path) { return platform::display_path(path); }

std::string issue_subject(std::string_view entry, std::string_view archive_display) {
    // A non-empty entry is used as given.
    if (!entry.empty()) return std::string(entry);
    // Example: "dir/a.zip" gives "a.zip", but "dir/" has an empty file name, so the whole display
    // text is used.
    const std::string name = std::filesystem::path(std::string(archive_display)).filename().string();
    return name.empty() ? std::string(archive_display) : name;
}

}  // namespace varmo::cli
