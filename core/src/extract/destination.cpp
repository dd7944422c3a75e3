// destination.cpp - prepare_destination and the mark of the web.
//
// direct_write is decided before the folder is created: it is true only
// when the destination does not exist or lists no entry. Any other listing
// failure (not a folder, no access, an I/O error) means "may hold files", so
// existing targets are still replaced through part files and never
// truncated in place.
#include "extract/destination.h"

#include <charconv>
#include <fmt/format.h>

#include "varmo/fsutil.h"
#include "names/names.h"
#include "varmo/platform/fs.h"
#include "varmo/platform/naming.h"
#include "varmo/platform/text.h"

namespace varmo {
namespace {

constexpr std::string_view kZoneIdKey = "ZoneId=";

// Byte length of the Unicode White_Space character at the start of `s`, or
// 0. The text is valid UTF-8 (made by lossy_utf8).
std::size_t white_space_at_start(std::string_view s) {
    if (s.empty()) return 0;
    const auto c = static_cast<unsigned char>(s[0]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    if (s.starts_with("\xC2\x85") || s.starts_with("\xC2\xA0")) return 2;
    if (s.size() < 3) return 0;
    const std::string_view three = s.substr(0, 3);
    if (three == "\xE1\x9A\x80" || three == "\xE2\x80\xA8" || three == "\xE2\x80\xA9" || three == "\xE2\x80\xAF" ||
        three == "\xE2\x81\x9F" || three == "\xE3\x80\x80")
        return 3;
    // U+2000 .. U+200A
    if (three[0] == '\xE2' && three[1] == '\x80' && static_cast<unsigned char>(three[2]) >= 0x80 &&
        static_cast<unsigned char>(three[2]) <= 0x8A)
        return 3;
    return 0;
}

std::size_t white_space_at_end(std::string_view s) {
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
        const std::string_view tail = s.substr(s.size() - len);
        // Only a whole character counts: its first byte must not be a
        // continuation byte.
        if ((static_cast<unsigned char>(tail[0]) & 0xC0) == 0x80) continue;
        return white_space_at_start(tail) == len ? len : 0;
    }
    return 0;
}

std::string_view trim_white_space(std::string_view s) {
    while (std::size_t n = white_space_at_start(s)) s.remove_prefix(n);
    while (std::size_t n = white_space_at_end(s)) s.remove_suffix(n);
    return s;
}

// An unsigned 32-bit decimal with an optional leading '+', nothing else.
std::optional<std::uint32_t> parse_zone_number(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

std::optional<std::vector<std::uint8_t>> read_kept_zone_identifier(const std::filesystem::path& archive) {
    auto stream = platform::read_extended_attribute(archive, std::string(kZoneIdentifierAttribute));
    if (!stream || !zone_identifier_is_kept(*stream)) return std::nullopt;
    return std::move(stream).value();
}

}  // namespace

bool zone_identifier_is_kept(std::span<const std::uint8_t> stream) {
    const std::string text =
        platform::lossy_utf8(std::string_view(reinterpret_cast<const char*>(stream.data()), stream.size()));
    std::string_view rest = text;
    for (;;) {
        const std::size_t nl = rest.find('\n');
        const std::string_view line = trim_white_space(rest.substr(0, nl));
        if (line.size() >= kZoneIdKey.size() && line.starts_with(kZoneIdKey)) {
            auto zone = parse_zone_number(trim_white_space(line.substr(kZoneIdKey.size())));
            return zone && *zone >= kFirstMarkedZone;
        }
        if (nl == std::string_view::npos) return false;
        rest.remove_prefix(nl + 1);
    }
}

bool destination_allows_direct_write(const IoResult<bool>& has_entry) noexcept {
    if (has_entry) return !*has_entry;
    return has_entry.error().kind == IoErrorKind::NotFound;
}

void write_zone_identifier(const std::filesystem::path& file, std::span<const std::uint8_t> stream) {
    (void)platform::write_extended_attribute(file, std::string(kZoneIdentifierAttribute), stream);
}

Result<std::unique_ptr<ExtractContext>> prepare_destination(const ExtractOptions& options,
                                                            std::shared_ptr<ProgressContext> progress,
                                                            const std::filesystem::path& archive) {
    if (options.destination.empty()) return ArchiveError::other("no destination folder");
    const std::filesystem::path destination = to_long_path(options.destination);

    const bool direct_write = destination_allows_direct_write(platform::directory_has_entry(destination));

    if (auto made = platform::create_directories(destination); !made) return ArchiveError::io(std::move(made).error());

    auto ctx = std::make_unique<ExtractContext>(options, std::move(progress));
    ctx->destination = destination;
    auto opened = platform::Folder::open(destination);
    if (!opened) return ArchiveError::io(std::move(opened).error());
    ctx->destination_folder = std::move(opened).value();
    ctx->direct_write = direct_write;
    ctx->naming = platform::naming_rules_of(destination);
    if (options.copy_zone_identifier) ctx->zone_identifier = read_kept_zone_identifier(archive);
    if (options.only) {
        std::vector<std::string> selection;
        for (const auto& name : *options.only) {
            std::string normal = normalize_entry_name(name);
            if (!normal.empty()) selection.push_back(std::move(normal));
        }
        ctx->selection = std::move(selection);
    }
    if (options.strip_prefix) {
        std::string normal = normalize_entry_name(*options.strip_prefix);
        if (!normal.empty()) ctx->strip_prefix = fmt::format("{}/", normal);
    }
    ctx->report.with([&](ExtractReport& r) { r.dest = strip_verbatim_prefix(destination); });
    return ctx;
}

}  // namespace varmo
