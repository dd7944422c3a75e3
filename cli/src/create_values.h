// create_values.h - the option values of `a` (and of edit and convert) that
// the parser passes on as text: the output format, the compression level and
// the volume size, and the JSON form of a creation report.
//
// A parser's failure is the usage message to print, in the UI language.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "varmo/archive_format.h"
#include "varmo/create.h"
#include "varmo/expected.h"

namespace varmo::cli {

// --format (ASCII case ignored, leading dots dropped, nothing trimmed), or
// without it the ending of the destination's file name (".tgz", ".tar.gz",
// ".7z", ".zip" ...; a single-stream ending like ".gz" alone matches nothing).
Expected<ArchiveFormat, std::string> resolve_output_format(const std::optional<std::string>& format,
                                                           const std::filesystem::path& destination);

// "store"/"none", "fast", "normal", "max"/"best"/"ultra" (ASCII case
// ignored), or a decimal number 0 to 22 with an optional leading '+'.
Expected<CompressionLevel, std::string> parse_level(std::string_view text);

// A byte count: a decimal number (fractions and exponents allowed) with an
// optional unit k, m, g or t (powers of 1024) and an optional trailing "b"
// or "ib", white space around; must be above 0. Fractions of a byte are cut;
// 2^64 bytes or more give the largest count.
Expected<std::uint64_t, std::string> parse_split_size(std::string_view text);

// The output values `a` and `convert` share, checked in that order
// (format, level, split); the first failure is the one reported.
struct OutputValues {
    ArchiveFormat format;
    CompressionLevel level;
    std::optional<std::uint64_t> split;
};
Expected<OutputValues, std::string> parse_output_values(const std::optional<std::string>& format,
                                                        const std::filesystem::path& destination,
                                                        std::string_view level,
                                                        const std::optional<std::string>& split);

// The warning lines (each ending in a newline, in the UI language) for the
// protection asked that the output will not have: a password for a format
// that cannot be encrypted, hidden names anywhere but in 7z with a
// password. The archive is made all the same; the user must not believe it
// protected.
std::string unprotected_output_warnings(const CreateOptions& options);

// The report as JSON ("bytesIn", "bytesOut", "dirs", "elapsedMs", "files",
// "path", "skipped", "volumes"); path bytes that are not UTF-8 are written
// as U+FFFD, so building it never fails.
nlohmann::json create_report_json(const CreateReport& report);

// The text summary of a creation: the "Created" line, the volume count when
// there are two or more volumes, and one line per skipped input.
std::string create_summary_text(const CreateReport& report);

// One line of a report's issues: "  skipped [code] path: message", or for an
// input archived under another name "  renamed path: message".
std::string issue_report_line(const Issue& issue);

}  // namespace varmo::cli
