// progress_line.cpp - formatting and drawing of the progress line.
#include "progress_line.h"

#include <fmt/format.h>

#include <algorithm>

#include "args.h"
#include "output.h"
#include "text_layout.h"

namespace varmo::cli {

namespace {

constexpr std::uint64_t kUnitStep = 1024;
// Values below one kUnitStep never reach this table, because format_size prints them in plain
// bytes.
constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB"};
constexpr std::uint64_t kMsPerSecond = 1000;
constexpr std::uint64_t kMsPerMinute = 60 * kMsPerSecond;
constexpr std::uint64_t kMsPerHour = 60 * kMsPerMinute;
constexpr std::uint64_t kDefaultColumns = 100;
constexpr double kFullPercent = 100.0;
constexpr std::size_t kRateWidth = 11;
constexpr std::string_view kEllipsis = "...";

}  // namespace

std::string format_size(std::uint64_t bytes) {
    // Example: 1536 becomes 1.5 and stays below 1024, so it prints "1.5 KB".
    if (bytes < kUnitStep) return fmt::format("{} B", bytes);
    double value = static_cast<double>(bytes) / static_cast<double>(kUnitStep);
    std::size_t unit = 0;
    // The loop stops at the last unit, so values past the PB range still print in PB, as a number
    // of 1024 or more.
    while (value >= static_cast<double>(kUnitStep) && unit + 1 < std::size(kUnits)) {
        value /= static_cast<double>(kUnitStep);
        ++unit;
    }
    return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

std::string format_eta(std::optional<std::uint64_t> remaining_ms) {
    if (!remaining_ms) return "ETA --:--";
    std::uint64_t ms = *remaining_ms;
    // Hours are not reduced modulo 24: 90000000 ms gives 25 hours and 0 minutes, shown as "ETA
    // 25:00:00".
    std::uint64_t hours = ms / kMsPerHour;
    std::uint64_t minutes = (ms / kMsPerMinute) % 60;
    std::uint64_t seconds = (ms / kMsPerSecond) % 60;
    // 3600000 ms is the first value with an hour field; 3599999 ms gives 59 minutes and 59
    // seconds, shown as "ETA 59:59".
    if (ms >= kMsPerHour) return fmt::format("ETA {}:{:02}:{:02}", hours, minutes, seconds);
    return fmt::format("ETA {:02}:{:02}", minutes, seconds);
}

std::uint64_t console_columns(const std::optional<std::string>& columns) {
    if (!columns) return kDefaultColumns;
    // Text that does not parse falls back to 100, while a parsed 0 is kept and leaves no room for
    // the item.
    return parse_unsigned_decimal(*columns).value_or(kDefaultColumns);
}

std::string format_progress_line(const ProgressLineInput& input, std::uint64_t columns) {
    // The placeholder is six characters, like the "{:5.1f}%" text, so the later fields do not
    // shift once a total is known.
    std::string percent = "  ...%";
    if (input.total_bytes > 0) {
        double ratio = static_cast<double>(input.done_bytes) / static_cast<double>(input.total_bytes) * kFullPercent;
        // The ratio is clamped, so a done count past the total still shows at most 100.0%.
        percent = fmt::format("{:5.1f}%", std::min(ratio, kFullPercent));
    }
    std::string rate = format_size(input.bytes_per_second) + "/s";
    std::string entries;
    if (input.total_entries > 0) entries = fmt::format("{}/{}", input.done_entries, input.total_entries);
    std::string line =
        fmt::format("{}  {}  {}  {}  ", percent, pad_left(rate, kRateWidth), format_eta(input.remaining_ms), entries);

    // The extra column keeps the line one short of the row. Example: 100 columns and a 40-column
    // head leave room for 59.
    std::uint64_t head_width = display_width(line) + 1;
    std::uint64_t room = columns > head_width ? columns - head_width : 0;
    // Control characters become '?' before measuring, so the width counts what is actually drawn.
    const std::string item = printable_text(input.current_item);
    // When the item is too wide, it becomes "..." plus its last room-3 columns; with room of 3 or
    // less, the item is left out.
    if (display_width(item) <= room) {
        line += item;
    } else if (room > kEllipsis.size()) {
        line += kEllipsis;
        line += display_tail(item, room - kEllipsis.size());
    }
    return line;
}

std::size_t draw_progress_line(std::string_view line, std::size_t last_width) {
    std::size_t width = display_width(line);
    std::string text = "\r";
    text += line;
    // Blanks overwrite what a longer previous line left behind; the returned width is the
    // last_width for the next call.
    if (last_width > width) text.append(last_width - width, ' ');
    write_stderr(text);
    return width;
}

void clear_progress_line(std::size_t last_width) {
    // Zero means nothing was drawn, so there is nothing to wipe.
    if (last_width == 0) return;
    std::string text = "\r";
    text.append(last_width, ' ');
    text += '\r';
    write_stderr(text);
}

}  // namespace varmo::cli
