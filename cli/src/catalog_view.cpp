// catalog_view.cpp - the table, notes and JSON of an archive catalog.
#include "catalog_view.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "messages.h"
#include "password_prompt.h"
#include "report.h"
#include "text_layout.h"

namespace varmo::cli {

namespace {

// Widths handed to pad_left for the time column and for each of the size and packed columns.
constexpr std::size_t kTimeColumn = 19;
constexpr std::size_t kSizeColumn = 14;
// Length of the dash rule drawn under the header and again above the totals.
constexpr std::size_t kRuleLength = 72;
// A volume count is noted only from two volumes on.
constexpr std::size_t kSplitVolumes = 2;
// Shown in the size column of directory rows, whose packed column stays empty.
constexpr std::string_view kDirMarker = "<DIR>";
// Appended right after the name of an encrypted file; directory rows never get it.
constexpr std::string_view kEncryptedMarker = "*";

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kSecondsPerHour = 3600;
constexpr std::int64_t kSecondsPerMinute = 60;

// Days since 1970-01-01 to (year, month, day), proleptic Gregorian, exact
// for negative days too (H. Hinnant's civil-from-days).
struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// The count is shifted so that each era starts on 0000-03-01, which puts the leap day at the end
// of each shifted year. The era is found by floor division, so negative counts work. Example: z =
// -1 becomes 719467, giving era 4, doe 135079, yoe 369, doy 305, mp 9, day 31, month 12 and year
// 369 + 1600 = 1969, that is 1969-12-31.
CivilDate civil_from_days(std::int64_t z) {
    constexpr std::int64_t kEpochShift = 719468;  // days from 0000-03-01 to 1970-01-01
    constexpr std::int64_t kDaysPerEra = 146097;  // 400 Gregorian years
    z += kEpochShift;
    const std::int64_t era = (z >= 0 ? z : z - (kDaysPerEra - 1)) / kDaysPerEra;
    const auto doe = static_cast<std::uint64_t>(z - era * kDaysPerEra);                 // [0, 146096]
    // The quotients subtracted and added remove the leap days of the 4-, 100- and 400-year cycles,
    // so a plain division by 365 yields the year of the era.
    const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;     // [0, 399]
    const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                   // [0, 365]
    const std::uint64_t mp = (5 * doy + 2) / 153;                                        // [0, 11]
    const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);                // [1, 31]
    // Months count from March: mp 0 to 9 are March to December, and 10 and 11 are January and
    // February. Those two belong to the next civil year, which is why the year below adds one for
    // them.
    const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);                 // [1, 12]
    const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day};
}

// Division that rounds toward negative infinity, where C++ truncates toward zero. floor_div(-1,
// 86400) is -1, not 0, so the remainder left for the time of day stays in [0, 86399]. b must not
// be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Time, size and packed are padded by pad_left to their widths, with two spaces between columns.
// The name comes last, unpadded, and the line ends in a newline.
std::string row(std::string_view time, std::string_view size, std::string_view packed, std::string_view name) {
    return fmt::format("{}  {}  {}  {}\n", pad_left(time, kTimeColumn), pad_left(size, kSizeColumn),
                       pad_left(packed, kSizeColumn), name);
}

// An absent value becomes JSON null; a present one is stored as the string that json_text_value
// yields for it.
nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    return json_text_value(*text).get<std::string>();
}

}  // namespace

Result<ArchiveCatalog> open_catalog_interactive(const std::filesystem::path& archive,
                                                const std::optional<std::string>& password,
                                                const std::optional<std::string>& encoding) {
    // Each attempt lists the archive again with the password being tried and the same encoding.
    return with_password_retry(password, path_display_string(archive),
                               [&](const std::optional<std::string>& attempt_password) {
                                   return list_archive(archive, OpenOptions{attempt_password, encoding});
                               });
}

std::string utc_minute_text(std::int64_t unix_seconds) {
    // Example: -1 gives days -1 and rest 86399, so the text is 1969-12-31 23:59. Seconds are
    // dropped, not rounded.
    std::int64_t days = floor_div(unix_seconds, kSecondsPerDay);
    std::int64_t rest = unix_seconds - days * kSecondsPerDay;
    CivilDate date = civil_from_days(days);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", date.year, date.month, date.day, rest / kSecondsPerHour,
                       (rest % kSecondsPerHour) / kSecondsPerMinute);
}

void write_catalog_table(const ArchiveCatalog& catalog, const std::function<void(std::string_view)>& out) {
    // A piece is handed out once the buffer reaches 64 KiB, so a piece can run past that by up to
    // one row.
    constexpr std::size_t kPiece = 65536;
    std::string text = row(tr(text::kModifiedUtc), tr(text::kSize), tr(text::kPacked), tr(text::kName));
    const std::string rule = std::string(kRuleLength, '-') + "\n";
    text += rule;
    std::uint64_t files = 0;
    std::uint64_t folders = 0;
    for (const auto& entry : catalog.entries) {
        // An entry without a modification time gets an empty time column.
        std::string time = entry.modified ? utc_minute_text(*entry.modified) : std::string();
        if (entry.is_dir) {
            text += row(time, kDirMarker, "", printable_text(entry.path) + "/");
            ++folders;
        } else {
            text += row(time, std::to_string(entry.size), std::to_string(entry.packed),
                        printable_text(entry.path) + std::string(entry.encrypted ? kEncryptedMarker : ""));
            ++files;
        }
        // The buffer is flushed only between whole rows, so no row is split across two calls to
        // out.
        if (text.size() >= kPiece) {
            out(text);
            text.clear();
        }
    }
    // The totals and notes always go in a final call, so out is called at least once, even for a
    // catalog with no entries.
    text += rule;
    // The totals row has an empty time column, the catalog's total size under Size and the
    // archive's size under Packed. In place of a name it shows the file and folder counts gathered
    // in the loop.
    text += row("", std::to_string(catalog.total_size), std::to_string(catalog.archive_size),
                fmt::format("{} {}, {} {}", files, tr(text::kFilesWord), folders, tr(text::kFoldersWord)));
    text += archive_notes_text(catalog);
    out(text);
}

std::string catalog_table_text(const ArchiveCatalog& catalog) {
    std::string text;
    write_catalog_table(catalog, [&](std::string_view piece) { text += piece; });
    return text;
}

std::string archive_notes_text(const ArchiveCatalog& catalog) {
    // One comma-separated line in a fixed order: the format name, then solid, encrypted, encrypted
    // names, name encoding and the volume count, each only when it applies.
    std::string line(format_upper_name(catalog.format));
    auto add = [&](std::string_view part) {
        line += ", ";
        line += part;
    };
    if (catalog.solid) add(tr(text::kSolid));
    if (catalog.encrypted) add(tr(text::kEncrypted));
    if (catalog.header_encrypted) add(tr(text::kEncryptedNames));
    if (catalog.encoding) add(shown_format("{}: {}", tr(text::kNameEncoding), *catalog.encoding));
    if (catalog.volumes.size() >= kSplitVolumes)
        add(fmt::format("{} {}", catalog.volumes.size(), tr(text::kVolumesWord)));
    std::string text = line + "\n";
    // The truncation warning is left out when the catalog ends whole, even if it is marked
    // truncated.
    if (catalog.truncated && !catalog.ends_whole) text += shown_format("{}\n", tr(text::kTruncatedWarning));
    for (const auto& warning : catalog.warnings) text += shown_format("{}: {}\n", tr(text::kWarningLabel), warning);
    // A comment is meant to span lines: its own line breaks are kept.
    if (catalog.comment)
        text += shown_format("{}:\n", tr(text::kComment)) + printable_text(*catalog.comment, true) + "\n";
    return text;
}

namespace {

// Keys come in the same order as append_entry_json writes them, since write_catalog_json must
// print what print_json would print for this document.
nlohmann::ordered_json entry_json(const CatalogEntry& e) {
    nlohmann::ordered_json entry;
    entry["index"] = e.index;
    entry["path"] = json_text_value(e.path).get<std::string>();
    entry["isDir"] = e.is_dir;
    entry["size"] = e.size;
    entry["packed"] = e.packed;
    // A missing time or CRC becomes null rather than a missing key, so every entry has the same
    // keys.
    entry["modified"] = e.modified ? nlohmann::ordered_json(*e.modified) : nlohmann::ordered_json(nullptr);
    entry["encrypted"] = e.encrypted;
    entry["crc"] = e.crc ? nlohmann::ordered_json(*e.crc) : nlohmann::ordered_json(nullptr);
    entry["method"] = json_text_value(e.method).get<std::string>();
    return entry;
}

// The document with every key but the entries filled in ("entries" an
// empty array).
nlohmann::ordered_json catalog_json_frame(const ArchiveCatalog& catalog) {
    auto volumes = nlohmann::ordered_json::array();
    for (const auto& v : catalog.volumes) volumes.push_back(path_display_string(v));
    auto warnings = nlohmann::ordered_json::array();
    for (const auto& w : catalog.warnings) warnings.push_back(json_text_value(w).get<std::string>());

    nlohmann::ordered_json doc;
    doc["path"] = path_display_string(catalog.path);
    doc["format"] = format_json_name(catalog.format);
    // This empty array is the text that write_catalog_json looks for and splices the entries into.
    doc["entries"] = nlohmann::ordered_json::array();
    doc["encrypted"] = catalog.encrypted;
    doc["headerEncrypted"] = catalog.header_encrypted;
    doc["solid"] = catalog.solid;
    doc["encoding"] = text_or_null(catalog.encoding);
    doc["totalSize"] = catalog.total_size;
    doc["archiveSize"] = catalog.archive_size;
    doc["volumes"] = std::move(volumes);
    doc["comment"] = text_or_null(catalog.comment);
    doc["truncated"] = catalog.truncated;
    doc["warnings"] = std::move(warnings);
    return doc;
}

// A JSON string as json_text writes it: plain ASCII as it is, anything else
// through the JSON library.
void append_json_string(std::string& out, std::string_view text) {
    // Printable ASCII without a quote or backslash needs no JSON escaping, so readme.txt is simply
    // written in quotes. A quote, a control character or any non-ASCII byte sends the whole text
    // through the library.
    const bool plain = std::all_of(text.begin(), text.end(), [](char ch) {
        return ch >= ' ' && ch <= '~' && ch != '"' && ch != '\\';
    });
    if (plain) {
        out += '"';
        out += text;
        out += '"';
        return;
    }
    // Compact output with the replace handler, so invalid UTF-8 is written as U+FFFD instead of
    // throwing.
    out += json_text_value(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

template <class T>
void append_json_optional(std::string& out, const std::optional<T>& value) {
    if (value) {
        // fmt's default formatting writes an integer as a bare decimal number.
        fmt::format_to(std::back_inserter(out), "{}", *value);
    } else {
        out += "null";
    }
}

// One entry of the "entries" array as json_text indents it there, without
// building a JSON value: a listing may have millions.
void append_entry_json(std::string& out, const CatalogEntry& e) {
    // Six spaces put the keys one level inside the braces, which sit four spaces deep, as
    // json_text indents an object in the top-level entries array.
    constexpr std::string_view kIndent = "      ";
    fmt::format_to(std::back_inserter(out), "    {{\n{}\"index\": {},\n{}\"path\": ", kIndent, e.index, kIndent);
    append_json_string(out, e.path);
    // fmt prints a bool as true or false, which match the JSON literals.
    fmt::format_to(std::back_inserter(out), ",\n{}\"isDir\": {},\n{}\"size\": {},\n{}\"packed\": {},\n{}\"modified\": ",
                   kIndent, e.is_dir, kIndent, e.size, kIndent, e.packed, kIndent);
    append_json_optional(out, e.modified);
    fmt::format_to(std::back_inserter(out), ",\n{}\"encrypted\": {},\n{}\"crc\": ", kIndent, e.encrypted, kIndent);
    append_json_optional(out, e.crc);
    fmt::format_to(std::back_inserter(out), ",\n{}\"method\": ", kIndent);
    append_json_string(out, e.method);
    out += "\n    }";
}

}  // namespace

nlohmann::ordered_json catalog_json(const ArchiveCatalog& catalog) {
    nlohmann::ordered_json doc = catalog_json_frame(catalog);
    auto& entries = doc["entries"];
    for (const auto& e : catalog.entries) entries.push_back(entry_json(e));
    return doc;
}

std::optional<std::string> write_catalog_json(const ArchiveCatalog& catalog, const std::function<void(std::string_view)>& out) {
    constexpr std::size_t kPiece = 65536;
    // The frame is printed as print_json would print it, and the entries
    // are spliced into its empty array as they would be printed there.
    constexpr std::string_view kEmptyEntries = "\"entries\": []";
    // The frame is printed with an empty entries array, so it stays small whatever the entry
    // count.
    auto frame = json_text(catalog_json_frame(catalog));
    // If serialising fails, its text is returned and nothing is passed to out.
    if (!frame) return frame.error().text;
    // Adds the trailing newline that print_json writes.
    frame->push_back('\n');
    // The first match is the key itself: the only keys before it are path and format, and any
    // quote inside their escaped values follows a backslash.
    const std::size_t at = frame->find(kEmptyEntries);
    // With no entries, the frame and its empty array already make up the whole document, sent in
    // one piece.
    if (at == std::string::npos || catalog.entries.empty()) {
        out(*frame);
        return std::nullopt;
    }
    // The marker is 13 characters long, so a match at 100 gives after = 112, the index of ']'.
    // substr then keeps everything up to and including '['.
    const std::size_t after = at + kEmptyEntries.size() - 1;  // at the closing ']'
    std::string text = frame->substr(0, after);
    text += '\n';
    bool first = true;
    for (const auto& e : catalog.entries) {
        // Commas go between items, never after the last one.
        if (!first) text += ",\n";
        first = false;
        append_entry_json(text, e);
        // Flushed only after a whole item, so no item is split across calls.
        if (text.size() >= kPiece) {
            out(text);
            text.clear();
        }
    }
    // The closing ']' goes on its own line at the two-space indent of the top-level keys.
    text += "\n  ";
    // The rest of the frame from ']' on, including the closing brace and the newline.
    text.append(*frame, after, std::string::npos);
    out(text);
    return std::nullopt;
}

}  // namespace varmo::cli
