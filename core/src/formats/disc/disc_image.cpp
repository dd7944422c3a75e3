// disc_image.cpp - the entry list, extent merging, name helpers and the
// extent reader shared by the ISO 9660 and UDF readers.
#include "formats/disc/disc_image.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include "names/unicode_text.h"

namespace varmo::disc {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

// The count is checked before appending, so the list stops at exactly kMaxDiscEntries. The path
// length is added before its check, so a refused entry still leaves `path_bytes` above the limit
// for the caller's later calls.
Result<void> push_disc_entry(std::vector<DiscEntry>& entries, std::uint64_t& path_bytes, DiscEntry entry) {
    if (entries.size() >= kMaxDiscEntries) return ArchiveError::corrupt("disc image lists too many entries");
    path_bytes += entry.path.size();
    if (path_bytes > kMaxDiscPathBytes) return ArchiveError::corrupt("disc image entry paths are too long in all");
    entries.push_back(std::move(entry));
    return {};
}

// Any negative start is stored as kHole, so every hole compares equal for merging. Example: with
// {100, 50} last, a push of (150, 20) merges into {100, 70}, while a push of (171, 5) appends a
// new extent.
void push_extent(std::vector<DiscExtent>& extents, std::int64_t start, std::uint64_t length) {
    if (length == 0) return;
    if (start < 0) start = kHole;
    if (!extents.empty()) {
        DiscExtent& last = extents.back();
        // When the summed lengths would not fit 64 bits, neither merge branch runs and the piece
        // is appended as its own extent.
        const bool fits = length <= UINT64_MAX - last.length;
        if (fits && last.is_hole() && start == kHole) {
            last.length += length;
            return;
        }
        if (fits && !last.is_hole() && start != kHole) {
            const auto last_start = static_cast<std::uint64_t>(last.start);
            // The end of the last extent is checked for overflow before it is compared with the
            // new start.
            if (last.length <= UINT64_MAX - last_start && last_start + last.length == static_cast<std::uint64_t>(start)) {
                last.length += length;
                return;
            }
        }
    }
    extents.push_back({start, length});
}

// Replacement runs before the checks, so a name "/" becomes "_" and is kept rather than refused.
std::optional<std::string> sanitize_disc_name(std::string_view name) {
    std::string out(name);
    std::replace(out.begin(), out.end(), '/', '_');
    std::replace(out.begin(), out.end(), '\0', '_');
    if (out.empty() || out == "." || out == "..") return std::nullopt;
    return out;
}

// The views point into the entries' own paths. That holds because the loop below only changes
// `name_undecodable` and never resizes the vector. Each path prefix ending at a '/' is looked up;
// "a/b/c" tries "a" and then "a/b", stopping at the first match.
void spread_undecodable_names(std::vector<DiscEntry>& entries) {
    std::unordered_set<std::string_view> folders;
    for (const DiscEntry& e : entries)
        if (e.is_dir && e.name_undecodable) folders.insert(e.path);
    if (folders.empty()) return;
    for (DiscEntry& e : entries) {
        const std::string_view path = e.path;
        for (std::size_t slash = path.find('/'); !e.name_undecodable && slash != std::string_view::npos;
             slash = path.find('/', slash + 1))
            e.name_undecodable = folders.contains(path.substr(0, slash));
    }
}

// A valid pair such as D83D DE00 becomes U+1F600 and consumes two units. A lone high or low
// surrogate yields one U+FFFD and consumes only itself.
std::string decode_utf16be_lossy(std::span<const std::uint8_t> bytes, bool* lossy) {
    if (lossy) *lossy = false;
    std::string out;
    out.reserve(bytes.size());
    const std::size_t units = bytes.size() / 2;
    auto unit = [&](std::size_t i) { return static_cast<char32_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]); };
    for (std::size_t i = 0; i < units; ++i) {
        const char32_t u = unit(i);
        if (u < 0xD800 || u > 0xDFFF) {
            names_detail::append_utf8(out, u);
        } else if (u <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
            names_detail::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
            ++i;
        } else {
            names_detail::append_utf8(out, kReplacement);
            if (lossy) *lossy = true;
        }
    }
    return out;
}

// Valid sequences are copied as their original bytes. An encoded U+FFFD already present in the
// input is copied without setting `lossy`; only a U+FFFD produced by decoding counts as a loss.
std::string utf8_lossy(std::span<const std::uint8_t> bytes, bool* lossy) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t at = pos;
        const char32_t c = names_detail::next_code_point(text, pos);
        if (c == kReplacement && !(pos - at == 3 && text.substr(at, 3) == "\xEF\xBF\xBD")) {
            if (lossy) *lossy = true;
            names_detail::append_utf8(out, kReplacement);
        } else {
            out.append(text.substr(at, pos - at));
        }
    }
    return out;
}

// Years are counted from March 1, so February's leap day is the last day of a year. Eras of 400
// years make negative years floor correctly. Trace for 1970-01-01: y=1969, era=4, yoe=369,
// doy=306, doe=135080, and 4*146097+135080-719468 gives 0.
std::optional<std::int64_t> civil_seconds(std::int64_t year, unsigned month, unsigned day, unsigned hour,
                                          unsigned minute, unsigned second) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1) return std::nullopt;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (day > (month == 2 && leap ? 29u : kDays[month - 1])) return std::nullopt;
    if (hour > 23 || minute > 59) return std::nullopt;
    // Days from 1970-01-01, counting years from March so leap days fall last.
    const std::int64_t y = year - (month <= 2 ? 1 : 0);
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Gives the day of the year from March 1: March gives 0 and February gives (153*11+2)/5 = 337.
    const unsigned doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const std::int64_t days = era * 146097 + static_cast<std::int64_t>(doe) - 719468;
    return days * 86400 + hour * 3600 + minute * 60 + std::min(second, 59u);
}

std::string child_path(std::string_view parent, std::string_view name) {
    if (parent.empty()) return std::string(name);
    std::string out;
    out.reserve(parent.size() + 1 + name.size());
    out.append(parent);
    out.push_back('/');
    out.append(name);
    return out;
}

// Each call returns bytes from one extent at most, and 0 only at the end of all extents. Once the
// current extent is used up, the reader moves past it and past any zero-length extents that
// follow.
IoResult<std::size_t> ExtentReader::read(std::span<std::uint8_t> buf) {
    if (buf.empty() || index_ >= extents_.size()) return std::size_t{0};
    if (offset_ >= extents_[index_].length) {
        do {
            ++index_;
        } while (index_ < extents_.size() && extents_[index_].length == 0);
        offset_ = 0;
        if (index_ >= extents_.size()) return std::size_t{0};
    }
    const DiscExtent& e = extents_[index_];
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), e.length - offset_));
    if (e.is_hole()) {
        std::memset(buf.data(), 0, k);
        offset_ += k;
        return k;
    }
    const auto start = static_cast<std::uint64_t>(e.start);
    if (offset_ > UINT64_MAX - start) return IoError::make(IoErrorKind::InvalidData, "extent offset overflow");
    VARMO_TRY_ASSIGN(std::size_t n, source_.read_at(start + offset_, buf.first(k)));
    // A zero-byte read inside an extent means the source ended. test_disc_image turns this error
    // into a "truncated" issue.
    if (n == 0) return IoError::make(IoErrorKind::UnexpectedEof, "unexpected end of disc image");
    offset_ += n;
    return n;
}

}  // namespace varmo::disc
