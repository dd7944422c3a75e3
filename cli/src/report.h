// report.h - error reporting, JSON output and exit codes of varmo-cli.
//
// Every subcommand ends through here: errors of a whole archive go through
// report_archive_error, bad option values through report_usage_error, and
// every JSON document through print_json. JSON objects keep their keys in
// byte order (nlohmann::json's std::map), the one exception being the
// catalog of `l`, built as an ordered_json.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "varmo/archive_format.h"
#include "varmo/error.h"
#include "varmo/expected.h"

namespace varmo::cli {

using ExitCode = std::uint8_t;

inline constexpr ExitCode kExitOk = 0;
inline constexpr ExitCode kExitError = 1;      // other errors, bad option values
inline constexpr ExitCode kExitIntegrity = 2;  // integrity or partial failure, parser errors
inline constexpr ExitCode kExitPassword = 3;   // password required or wrong
inline constexpr ExitCode kExitCancelled = 4;

// Why a JSON document could not be serialised.
struct JsonFailure {
    std::string text;
};

// The pretty JSON text (two-space indent, non-ASCII unescaped, no final
// newline), or the serialiser's failure text. Strings that are not valid
// UTF-8 are written with U+FFFD.
template <class Json>
Expected<std::string, JsonFailure> json_text(const Json& value) {
    try {
        return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception& e) {
        return JsonFailure{e.what()};
    }
}

// Writes the value and "\n" to standard output; on a failure writes only
// "json: {}\n" to standard error.
void print_json(const nlohmann::json& value);
void print_json(const nlohmann::ordered_json& value);

// A bad option value found after parsing; the caller returns kExitError.
void report_usage_error(std::string_view message, bool json);

// Reports an error of a whole archive (text on stderr, or a JSON document
// on stdout) and returns its exit code.
ExitCode report_archive_error(const ArchiveError& error, bool json, std::string_view path);

ExitCode exit_code_for_error(const ArchiveError& error);

// {"code", "message"} with the English message.
nlohmann::json json_error(const ArchiveError& error);

// {"code", "message", "path"}: the JSON form of one issue.
nlohmann::json json_issue(std::string_view path, std::string_view code, std::string_view message);

// Texts that may come from file names go through lossy UTF-8 first.
nlohmann::json json_text_value(std::string_view text);
nlohmann::json json_string_list(const std::vector<std::string>& texts);
// Never fails: a path that is not valid UTF-8 is written with U+FFFD.
nlohmann::json json_path_list(const std::vector<std::filesystem::path>& paths);

// "ZIP", "7Z", "TAR.GZ", ...: the format as `l` and `info` print it.
std::string_view format_upper_name(ArchiveFormat format);

// "tar-gz" and the like.
nlohmann::json json_format_name(ArchiveFormat format);

// What an issue line names: its entry, or for an issue of the archive as a
// whole (no entry) the archive's file name, so that no line names nothing.
std::string issue_subject(std::string_view entry, std::string_view archive_display);

// A path as text for messages and JSON (invalid bytes as U+FFFD).
std::string path_display_string(const std::filesystem::path& path);

}  // namespace varmo::cli
