// fsutil.cpp - path forms, numbered and temporary siblings, moving into
// place, free space, default folder names and DOS times.
#include "varmo/fsutil.h"

#include <array>
#include <atomic>
#include <fmt/format.h>

#include "output_volumes.h"
#include "varmo/platform/fs.h"
#include "varmo/platform/local_time.h"
#include "varmo/platform/owned_temp.h"
#include "varmo/platform/process.h"

namespace varmo {
namespace {

// Numbering of taken names starts at 2, so the first alternative is "name (2).ext" and the plain
// name counts as the first.
constexpr std::uint32_t kFirstUniqueNumber = 2;
// Once every number up to this one is taken, unique_output_path gives back the original path even
// though it exists.
constexpr std::uint32_t kLastUniqueNumber = 99999;
constexpr std::string_view kTempSuffix = ".varmo-tmp";
constexpr std::string_view kDefaultFolderName = "archive";

// DOS date: bits 15-9 years since 1980, 8-5 month, 4-0 day.
// DOS time: bits 15-11 hour, 10-5 minute, 4-0 seconds / 2.
constexpr int kDosEpochYear = 1980;
constexpr int kDosYearShift = 9;
constexpr int kDosMonthShift = 5;
constexpr int kDosMonthMask = 15;
constexpr int kDosDayMask = 31;
constexpr int kDosHourShift = 11;
constexpr int kDosMinuteShift = 5;
constexpr int kDosMinuteMask = 63;
constexpr int kDosSecondsMask = 31;
constexpr int kLastValidSecond = 59;

// A relaxed fetch_add gives each call in this process its own number. temp_sibling_path pairs it
// with the process id, so threads and processes never pick the same name.
std::atomic<std::uint64_t> g_temp_counter{0};

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only `text` is lower-cased, so the suffix must already be lower case. For example, "A.TAR.GZ"
// matches ".tar.gz" but not ".TAR.GZ".
bool ends_with_ascii_ci(std::string_view text, std::string_view lower_suffix) {
    if (text.size() < lower_suffix.size()) return false;
    std::string_view tail = text.substr(text.size() - lower_suffix.size());
    for (std::size_t i = 0; i < tail.size(); ++i)
        if (ascii_lower(tail[i]) != lower_suffix[i]) return false;
    return true;
}

// With equal sizes the suffix covers the whole string, so this is a full case-insensitive
// comparison.
bool equals_ascii_ci(std::string_view text, std::string_view lower) {
    return text.size() == lower.size() && ends_with_ascii_ci(text, lower);
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Returns false on an empty string, so a bare "part" or "vol" extension is not taken as numbered.
bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!is_ascii_digit(c)) return false;
    return true;
}

// Extensions that default_extract_folder_name strips, compared lower-cased.
bool is_archive_extension(std::string_view ext) {
    static constexpr std::array<std::string_view, 23> kNames = {
        "7z",  "gz",  "xz",  "zip", "rar", "egg", "alz", "tar", "tgz",  "bz2",  "tbz", "txz",
        "zst", "lz4", "cab", "iso", "jar", "apk", "exe", "zipx", "tbz2", "tzst", "lzma"};
    for (auto name : kNames)
        if (equals_ascii_ci(ext, name)) return true;
    // Any extension of exactly three digits ("001", "002") is also stripped.
    if (ext.size() == 3 && all_digits(ext)) return true;
    // Matches a prefix followed by at least one digit, such as "part1" or "vol12". The size check
    // and all_digits both reject the prefix alone.
    for (std::string_view prefix : {std::string_view("part"), std::string_view("vol")}) {
        if (ext.size() > prefix.size() && equals_ascii_ci(ext.substr(0, prefix.size()), prefix) &&
            all_digits(ext.substr(prefix.size())))
            return true;
    }
    return false;
}

bool is_leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
    static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // `m` must be 1..12 or the table index goes out of range. dos_time_to_unix checks the month
    // before the day, so this precondition holds.
    return (m == 2 && is_leap_year(y)) ? 29 : kDays[static_cast<std::size_t>(m - 1)];
}

}  // namespace

std::filesystem::path strip_verbatim_prefix(const std::filesystem::path& p) {
    return std::filesystem::path(platform::windows_strip_verbatim_text(p.native()));
}

std::filesystem::path to_long_path(const std::filesystem::path& p) { return platform::absolute_normal(p); }

std::string absolute_path(const std::filesystem::path& p) {
    std::string text = platform::absolute_normal(p).native();
    while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.pop_back();
    return text;
}

// Retries only when the first rename was refused with PermissionDenied and the target's attributes
// can be read. It clears the target's read-only flag and tries once more; in every other case it
// returns the first error unchanged.
IoResult<void> rename_clearing_readonly(const std::filesystem::path& from, const std::filesystem::path& to) {
    auto first = platform::rename_replace(from, to);
    if (first) return {};
    if (first.error().kind != IoErrorKind::PermissionDenied) return first;
    if (!platform::attributes_readable(to)) return first;
    VARMO_TRY(platform::set_read_only(to, false));
    return platform::rename_replace(from, to);
}

std::filesystem::path unique_output_path(const std::filesystem::path& p) {
    if (!platform::entry_exists(p)) return p;
    const std::string name = p.filename().native();
    auto [stem, ext] = split_name_extension(name);
    const std::filesystem::path folder = p.parent_path();
    for (std::uint32_t n = kFirstUniqueNumber; n <= kLastUniqueNumber; ++n) {
        // The compound extension stays whole, so "report.tar.gz" becomes "report (2).tar.gz" and
        // not "report.tar (2).gz".
        std::filesystem::path candidate = folder / fmt::format("{} ({}){}", stem, n, ext);
        if (!platform::entry_exists(candidate)) return candidate;
    }
    return p;
}

std::filesystem::path temp_sibling_path(const std::filesystem::path& p) {
    const std::uint64_t n = g_temp_counter.fetch_add(1, std::memory_order_relaxed);
    // Named so that its proof's name fits beside it, however long `p` is.
    return platform::owned_sibling(p, fmt::format(".{}-{}{}", platform::process_id(), n, kTempSuffix));
}

bool output_exists(bool split_given, const std::filesystem::path& p) {
    if (platform::attributes_readable(p)) return true;
    // With a split output, volume 1 existing also counts as the output existing.
    return split_given && platform::attributes_readable(split_volume_path(p, 1));
}

std::pair<std::string_view, std::string_view> split_name_extension(std::string_view name) {
    static constexpr std::array<std::string_view, 5> kCompound = {".tar.gz", ".tar.bz2", ".tar.xz", ".tar.zst",
                                                                  ".tar.lz4"};
    for (auto suffix : kCompound) {
        // Requiring the name to be longer than the suffix keeps a name that is only ".tar.gz" out
        // of this branch; rfind then splits it into ".tar" and ".gz".
        if (name.size() > suffix.size() && ends_with_ascii_ci(name, suffix)) {
            const std::size_t cut = name.size() - suffix.size();
            return {name.substr(0, cut), name.substr(cut)};
        }
    }
    const std::size_t dot = name.rfind('.');
    // A dot at position 0 marks a name like ".config", which is kept whole as the stem with an
    // empty extension.
    if (dot != std::string_view::npos && dot != 0) return {name.substr(0, dot), name.substr(dot)};
    return {name, std::string_view()};
}

std::optional<std::uint64_t> free_disk_space(const std::filesystem::path& p) {
    // Absolute first, so a relative path still reaches its existing ancestors.
    std::filesystem::path cur = platform::absolute_normal(p);
    // Climbs to the nearest ancestor that exists, since free space can only be asked of an
    // existing path.
    while (!platform::attributes_readable(cur)) {
        // Stops with nullopt at a root, or when climbing no longer changes the path.
        if (!cur.has_relative_path() || cur.parent_path() == cur || cur.parent_path().empty()) return std::nullopt;
        cur = cur.parent_path();
    }
    return platform::free_space_of_existing(cur);
}

std::string default_extract_folder_name(const std::filesystem::path& archive) {
    std::string name = archive.filename().native();
    if (name.empty()) return std::string(kDefaultFolderName);
    // Strips archive extensions one at a time until a non-archive extension is found. For example,
    // "photos.tar.gz" becomes "photos", and "data.part1.rar" becomes "data". "v1.2.zip" becomes
    // "v1.2", because "2" is not an archive extension.
    for (;;) {
        const std::size_t dot = name.rfind('.');
        if (dot == std::string::npos || dot == 0) break;
        if (!is_archive_extension(std::string_view(name).substr(dot + 1))) break;
        name.resize(dot);
    }
    return name.empty() ? std::string(kDefaultFolderName) : name;
}

std::optional<std::int64_t> dos_time_to_unix(std::uint16_t dos_date, std::uint16_t dos_time) {
    platform::CivilTime t;
    t.year = kDosEpochYear + (dos_date >> kDosYearShift);
    t.month = (dos_date >> kDosMonthShift) & kDosMonthMask;
    t.day = dos_date & kDosDayMask;
    // Rejects month 0 or 13..15 and day 0, and any day beyond the month's length, so February 29
    // passes only in leap years. Short-circuiting calls days_in_month only with a valid month.
    if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > days_in_month(t.year, t.month)) return std::nullopt;
    t.hour = dos_time >> kDosHourShift;
    t.minute = (dos_time >> kDosMinuteShift) & kDosMinuteMask;
    // The 5-bit hour field can hold up to 31 and the 6-bit minute field up to 63, so both need a
    // range check.
    if (t.hour >= 24 || t.minute >= 60) return std::nullopt;
    // The seconds field is stored halved. For example, dos_time 0x6B3F gives hour 13, minute 25
    // and seconds field 31, which doubles to 62 and is clamped to 59.
    t.second = 2 * (dos_time & kDosSecondsMask);
    if (t.second > kLastValidSecond) t.second = kLastValidSecond;  // fields 30 and 31
    // The DOS fields carry no zone, so they are read as local civil time.
    return platform::local_time_to_unix(t);
}

}  // namespace varmo
