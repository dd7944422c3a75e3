// progress_line.h - the one-line progress display on standard error and the
// size texts of every summary.
//
// The line is built from a plain record of the counters it shows, so the
// formatting is a pure function; the progress thread fills the record from
// the operation's snapshot every 100 ms and draws it over the previous line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varmo::cli {

// "0 B", "1023 B", "1.5 KB", ... up to PB.
std::string format_size(std::uint64_t bytes);

// What the line shows of one progress snapshot.
struct ProgressLineInput {
    std::uint64_t total_bytes = 0;
    std::uint64_t done_bytes = 0;
    std::uint64_t bytes_per_second = 0;
    std::optional<std::uint64_t> remaining_ms;
    std::uint64_t total_entries = 0;
    std::uint64_t done_entries = 0;
    std::string current_item;
};

// "ETA 59:59", "ETA 1:00:00", or "ETA --:--" without an estimate.
std::string format_eta(std::optional<std::uint64_t> remaining_ms);

// The console width from COLUMNS: an unsigned decimal number (optional '+'),
// used as it is, 0 included; 100 when unset or anything else.
std::uint64_t console_columns(const std::optional<std::string>& columns);

// The line without carriage return, fitted to `columns` (one column stays
// free so that the line never fills the row).
std::string format_progress_line(const ProgressLineInput& input, std::uint64_t columns);

// Writes "\r", the line and enough blanks to cover a longer previous line;
// returns the new line's display width.
std::size_t draw_progress_line(std::string_view line, std::size_t last_width);

// Wipes a drawn line ("\r", blanks, "\r") so the next output starts clean.
void clear_progress_line(std::size_t last_width);

}  // namespace varmo::cli
