// create_values.cpp - see create_values.h.
#include "create_values.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "messages.h"
#include "progress_line.h"
#include "report.h"
#include "text_layout.h"
#include "varmo/platform/text.h"

namespace varmo::cli {
namespace {

constexpr double kMsPerSecond = 1000.0;
constexpr double kPercent = 100.0;

// Only ASCII A-Z is changed. Bytes of multibyte UTF-8 sequences are never in that range, so they
// pass through unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// ---- --format ---------------------------------------------------------------

struct FormatName {
    std::string_view text;
    ArchiveFormat format;
};

// An explicit --format value is matched exactly against these names after lowering and after
// leading dots are removed. For example, ".TGZ" becomes "tgz" and resolves to TarGz.
constexpr FormatName kFormatNames[] = {
    {"zip", ArchiveFormat::Zip},        {"7z", ArchiveFormat::SevenZip},    {"tar", ArchiveFormat::Tar},
    {"tar.gz", ArchiveFormat::TarGz},   {"tar-gz", ArchiveFormat::TarGz},   {"tgz", ArchiveFormat::TarGz},
    {"tar.bz2", ArchiveFormat::TarBz2}, {"tar-bz2", ArchiveFormat::TarBz2}, {"tbz", ArchiveFormat::TarBz2},
    {"tbz2", ArchiveFormat::TarBz2},    {"tar.xz", ArchiveFormat::TarXz},   {"tar-xz", ArchiveFormat::TarXz},
    {"txz", ArchiveFormat::TarXz},      {"tar.zst", ArchiveFormat::TarZst}, {"tar-zst", ArchiveFormat::TarZst},
    {"tzst", ArchiveFormat::TarZst},    {"tar.lz4", ArchiveFormat::TarLz4}, {"tar-lz4", ArchiveFormat::TarLz4},
};

// No two of these endings can match one name.
constexpr FormatName kFormatEndings[] = {
    {".tar.gz", ArchiveFormat::TarGz},   {".tgz", ArchiveFormat::TarGz},      {".tar.bz2", ArchiveFormat::TarBz2},
    {".tbz2", ArchiveFormat::TarBz2},    {".tbz", ArchiveFormat::TarBz2},     {".tar.xz", ArchiveFormat::TarXz},
    {".txz", ArchiveFormat::TarXz},      {".tar.zst", ArchiveFormat::TarZst}, {".tzst", ArchiveFormat::TarZst},
    {".tar.lz4", ArchiveFormat::TarLz4}, {".tar", ArchiveFormat::Tar},        {".7z", ArchiveFormat::SevenZip},
    {".zip", ArchiveFormat::Zip},
};

// The last named component of a path: "." components are passed over, and
// a path ending in "..", or a root alone, has none.
std::optional<std::filesystem::path> final_name(const std::filesystem::path& p) {
    // Keeps the latest named component. A ".." or a root component clears it, so "a/../b" gives
    // "b", while "a/.." and "/" give no name. Empty components and "." are skipped.
    std::optional<std::filesystem::path> last;
    for (const auto& component : p) {
        if (component.empty() || component == ".") continue;
        if (component == ".." || component == p.root_directory() || component == p.root_name()) {
            last.reset();
            continue;
        }
        last = component;
    }
    return last;
}

// ---- --split ----------------------------------------------------------------

// Unicode white space (the characters with the White_Space property).
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point that starts at `pos` and its length; an invalid sequence
// is one byte that is no space.
std::pair<char32_t, std::size_t> code_point_at(std::string_view s, std::size_t pos) {
    // Decodes one UTF-8 sequence from its lead byte. For example, bytes C2 A0 give len 2 and c =
    // 0x02, then (0x02 << 6) | 0x20 = 0xA0, which is a space.
    const auto b = static_cast<unsigned char>(s[pos]);
    std::size_t len = 1;
    char32_t c = b;
    if (b >= 0xC0 && b < 0xE0) {
        len = 2;
        c = b & 0x1F;
    } else if (b >= 0xE0 && b < 0xF0) {
        len = 3;
        c = b & 0x0F;
    } else if (b >= 0xF0 && b < 0xF8) {
        len = 4;
        c = b & 0x07;
    } else if (b >= 0x80) {
        return {0xFFFD, 1};
    }
    // A sequence cut off by the end of the string, or one with a bad continuation byte, also
    // yields U+FFFD of length 1, so the scan always moves forward.
    if (pos + len > s.size()) return {0xFFFD, 1};
    for (std::size_t i = 1; i < len; ++i) {
        const auto cont = static_cast<unsigned char>(s[pos + i]);
        if ((cont & 0xC0) != 0x80) return {0xFFFD, 1};
        c = (c << 6) | (cont & 0x3F);
    }
    return {c, len};
}

std::string_view trim_unicode_space(std::string_view s) {
    while (!s.empty()) {
        auto [c, len] = code_point_at(s, 0);
        if (!is_unicode_space(c)) break;
        s.remove_prefix(len);
    }
    // From the end: find the last code point that is not a space.
    std::size_t end = 0;
    // The scan goes forward because UTF-8 cannot be decoded backwards from an arbitrary byte. end
    // ends up just after the last non-space code point, or at 0 when only spaces remain.
    for (std::size_t pos = 0; pos < s.size();) {
        auto [c, len] = code_point_at(s, pos);
        pos += len;
        if (!is_unicode_space(c)) end = pos;
    }
    return s.substr(0, end);
}

// The decimal syntax: sign, then inf, infinity, nan, or digits with an
// optional '.' part and exponent (at least one mantissa digit).
bool is_decimal_number(std::string_view s) {
    // Only lowercase "inf", "nan" and "e" are accepted; the split-size caller lowers its text
    // before calling.
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
    if (s == "inf" || s == "infinity" || s == "nan") return true;
    std::size_t i = 0;
    std::size_t digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    }
    // At least one digit is needed on either side of the point, so "5." and ".5" pass while "."
    // and "" fail.
    if (digits == 0) return false;
    if (i < s.size() && s[i] == 'e') {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
        // An exponent marker must be followed by digits: "1e" and "1e+" are rejected.
        if (exp_digits == 0) return false;
    }
    return i == s.size();
}

// For a valid unsigned number that a double cannot hold: whether it is too
// large (rather than too small), from the place of its first non-zero digit
// and its exponent.
bool beyond_double_is_large(std::string_view s) {
    // Receives unsigned text that from_chars found out of range. magnitude counts the integer
    // digits from the first nonzero digit, so the value lies in [10^(m-1), 10^m).
    const std::size_t e = s.find('e');
    const std::string_view mantissa = s.substr(0, e);
    const std::size_t dot = std::min(mantissa.find('.'), mantissa.size());
    const std::size_t first = mantissa.find_first_of("123456789");
    // A mantissa made only of zeros is zero, which counts as small.
    if (first == std::string_view::npos) return false;
    // Digits before the point counted from the first non-zero one, or minus
    // the zeros between the point and it.
    std::int64_t magnitude = first < dot ? static_cast<std::int64_t>(dot - first)
                                         : -static_cast<std::int64_t>(first - dot - 1);
    if (e != std::string_view::npos) {
        std::string_view exp = s.substr(e + 1);
        const bool negative = !exp.empty() && exp.front() == '-';
        if (!exp.empty() && (exp.front() == '+' || exp.front() == '-')) exp.remove_prefix(1);
        // Clamping the exponent keeps value * 10 from overflowing on a very long exponent. The cap
        // is far past the range of any double, so the sign of the result is unchanged.
        constexpr std::int64_t kExponentCap = 1000000;
        std::int64_t value = 0;
        for (char c : exp) value = std::min<std::int64_t>(value * 10 + (c - '0'), kExponentCap);
        magnitude += negative ? -value : value;
    }
    return magnitude > 0;
}

std::optional<double> decimal_value(std::string_view s) {
    if (!is_decimal_number(s)) return std::nullopt;
    bool negative = false;
    if (s.front() == '+' || s.front() == '-') {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    double value = 0;
    // inf, infinity and nan are turned into values by hand. Only digit forms reach from_chars.
    if (s == "inf" || s == "infinity") {
        value = std::numeric_limits<double>::infinity();
    } else if (s == "nan") {
        value = std::numeric_limits<double>::quiet_NaN();
    } else {
        const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
        // An out-of-range number becomes infinity or 0.0 instead of failing. For example, "1e400"
        // gives infinity and "1e-400" gives 0.0.
        if (ec == std::errc::result_out_of_range) {
            value = beyond_double_is_large(s) ? std::numeric_limits<double>::infinity() : 0.0;
        } else if (ec != std::errc() || end != s.data() + s.size()) {
            return std::nullopt;
        }
    }
    // The sign is applied last, so "-0" gives negative zero and "-inf" gives negative infinity.
    return negative ? -value : value;
}

}  // namespace

// An explicit --format wins over the destination name. A value made only of dots is reduced to an
// empty string, which matches no name. The error message quotes the text as the user gave it.
Expected<ArchiveFormat, std::string> resolve_output_format(const std::optional<std::string>& format,
                                                           const std::filesystem::path& destination) {
    if (format) {
        std::string text = ascii_lowered(*format);
        const std::size_t first = text.find_first_not_of('.');
        text.erase(0, first == std::string::npos ? text.size() : first);
        for (const auto& f : kFormatNames)
            if (text == f.text) return f.format;
        return fmt::format("{}: {} (zip|7z|tar|tar.gz|tar.bz2|tar.xz|tar.zst|tar.lz4)",
                           tr(text::kUnsupportedOutputFormat), *format);
    }
    // Otherwise the format comes from the lowered ending of the destination's last named
    // component. For example, "Backup.TAR.GZ" ends with ".tar.gz" and resolves to TarGz.
    const auto name = final_name(destination);
    if (name) {
        const std::string text = ascii_lowered(platform::lossy_utf8(name->native()));
        for (const auto& e : kFormatEndings)
            if (text.ends_with(e.text)) return e.format;
    }
    return std::string(tr(text::kCannotInferFormat));
}

Expected<CompressionLevel, std::string> parse_level(std::string_view text) {
    const std::string t = ascii_lowered(text);
    if (t == "store" || t == "none") return CompressionLevel::store();
    if (t == "fast") return CompressionLevel::fast();
    if (t == "normal") return CompressionLevel::normal();
    if (t == "max" || t == "best" || t == "ultra") return CompressionLevel::max();

    // Any name not in the list must be one optional '+' followed only by digits. So "-1", "1.5"
    // and "" are rejected, and a digit string too long for uint32 fails in from_chars.
    std::string_view digits = t;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::uint32_t n = 0;
    const bool all_digits = !digits.empty() && std::all_of(digits.begin(), digits.end(), is_digit);
    if (all_digits) {
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        if (ec == std::errc() && end == digits.data() + digits.size() && n <= CompressionLevel::kMaxCustom)
            return CompressionLevel::custom(n);
    }
    return fmt::format("{}: {} (store|fast|normal|max|0-22)", tr(text::kInvalidLevel), text);
}

// Trims, lowers and strips "ib" or "b", then one binary unit letter, then trims again. For
// example, "1.5 MiB" becomes "1.5 m", uses factor 1048576 and gives 1572864 bytes.
Expected<std::uint64_t, std::string> parse_split_size(std::string_view text) {
    const auto fail = [&] { return fmt::format("{}: {}", tr(text::kInvalidSize), text); };
    std::string t = ascii_lowered(trim_unicode_space(text));
    // Only one unit suffix is removed, so "kib", "kb" and "k" all mean 1024.
    if (t.ends_with("ib")) {
        t.resize(t.size() - 2);
    } else if (t.ends_with("b")) {
        t.pop_back();
    }
    double factor = 1;
    if (!t.empty()) {
        switch (t.back()) {
        case 'k': factor = 1024.0; break;
        case 'm': factor = 1048576.0; break;
        case 'g': factor = 1073741824.0; break;
        case 't': factor = 1099511627776.0; break;
        default: break;
        }
        if (factor != 1) t.pop_back();
    }
    const auto value = decimal_value(trim_unicode_space(t));
    // Zero, negative numbers and NaN fail here, because !(x > 0) holds for each of them. Infinity
    // passes and is clamped below.
    if (!value || !(*value > 0)) return fail();
    const double bytes = *value * factor;
    // 2^64 exactly: the first double past the largest count.
    constexpr double kTwoTo64 = 18446744073709551616.0;
    // Any product at or above 2^64 saturates to the largest count.
    if (bytes >= kTwoTo64) return std::numeric_limits<std::uint64_t>::max();
    // The fractional part of a byte is dropped: "1.0001k" gives 1024.1024, which becomes 1024.
    return static_cast<std::uint64_t>(bytes);
}

// Format, then level, then split are parsed in that order. The first error is returned and the
// values after it are not parsed. Without --split, the size stays empty.
Expected<OutputValues, std::string> parse_output_values(const std::optional<std::string>& format,
                                                        const std::filesystem::path& destination,
                                                        std::string_view level,
                                                        const std::optional<std::string>& split) {
    auto kind = resolve_output_format(format, destination);
    if (!kind) return Unexpected(std::move(kind).error());
    auto parsed_level = parse_level(level);
    if (!parsed_level) return Unexpected(std::move(parsed_level).error());
    std::optional<std::uint64_t> size;
    if (split) {
        auto parsed = parse_split_size(*split);
        if (!parsed) return Unexpected(std::move(parsed).error());
        size = *parsed;
    }
    return OutputValues{*kind, *parsed_level, size};
}

nlohmann::json create_report_json(const CreateReport& report) {
    auto skipped = nlohmann::json::array();
    for (const auto& issue : report.skipped) skipped.push_back(json_issue(issue.path, issue.code, issue.message));
    return {
        {"bytesIn", report.bytes_in},
        {"bytesOut", report.bytes_out},
        {"dirs", report.dirs},
        {"elapsedMs", report.elapsed_ms},
        {"files", report.files},
        {"path", path_display_string(report.path)},
        {"skipped", std::move(skipped)},
        {"volumes", json_path_list(report.volumes)},
    };
}

// An empty password counts as none. A tar-family format warns that the password is ignored. Name
// encryption warns unless the output is 7z with a password.
std::string unprotected_output_warnings(const CreateOptions& options) {
    const bool password = options.password && !options.password->empty();
    std::string text;
    if (password && is_tar_family(options.format))
        text += shown_format("{}: {}\n", tr(text::kWarningLabel),
                             trf(text::kPasswordIgnored, format_key(options.format)));
    if (options.encrypt_names && !(password && options.format == ArchiveFormat::SevenZip))
        text += shown_format("{}: {}\n", tr(text::kWarningLabel), tr(text::kNamesNotHidden));
    return text;
}

std::string create_summary_text(const CreateReport& report) {
    // The ratio is 0 when nothing was read. For example, 2000 bytes in and 500 bytes out gives
    // 25.0%.
    const double ratio = report.bytes_in == 0 ? 0.0
                                              : static_cast<double>(report.bytes_out) /
                                                    static_cast<double>(report.bytes_in) * kPercent;
    std::string text = shown_format("{} {}  ({} {}, {} {}, {} -> {}, {:.1f}%, {:.2f}s)\n", tr(text::kCreated),
                                   path_display_string(report.path), report.files, tr(text::kFilesWord), report.dirs,
                                   tr(text::kFoldersWord), format_size(report.bytes_in),
                                   format_size(report.bytes_out), ratio,
                                   static_cast<double>(report.elapsed_ms) / kMsPerSecond);
    if (report.volumes.size() >= 2) text += shown_format("  {} {}\n", report.volumes.size(), tr(text::kVolumesCount));
    for (const auto& issue : report.skipped) text += issue_report_line(issue);
    return text;
}

// A renamed issue is printed without its code under the renamed word. Every other issue shows its
// code in brackets under the skipped word.
std::string issue_report_line(const Issue& issue) {
    if (issue.code == kRenamedIssueCode)
        return shown_format("  {} {}: {}\n", tr(text::kRenamedWord), issue.path, issue.message);
    return shown_format("  {} [{}] {}: {}\n", tr(text::kSkippedWord), issue.code, issue.path, issue.message);
}

}  // namespace varmo::cli
