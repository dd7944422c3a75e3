// entry_name.cpp - normal form of entry names, safe paths, Windows repairs.
//
// These run on every name of every archive, so they work on the UTF-8 bytes
// directly and call ICU only for NFC of non-ASCII text.
#include "names/names.h"

#include <fmt/format.h>

#include <array>

#include "names/unicode_text.h"
#include "varmo/platform/text.h"

namespace varmo {
namespace {

using names_detail::next_code_point;
using names_detail::utf16_units;

// The limit of one path component: UTF-16 units on Windows, bytes on Linux.
constexpr std::size_t kMaxComponentUnits = platform::kMaxNameComponent;
constexpr std::size_t kMaxComponentBytes = platform::kMaxNameComponent;
// An extension longer than this (in UTF-8 bytes) is not kept when cutting.
constexpr std::size_t kMaxKeptExtensionBytes = 16;

bool is_separator(char c) noexcept { return c == '/' || c == '\\'; }

// Calls `piece` for every piece of `text` between separators that is neither
// empty nor ".".
template <class F>
void for_each_piece(std::string_view text, F&& piece) {
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = start;
        while (end < text.size() && !is_separator(text[end])) ++end;
        std::string_view p = text.substr(start, end - start);
        if (!p.empty() && p != ".") piece(p);
        start = end + 1;
    }
}

// Characters no output name keeps under any rules: control characters, and
// the bidirectional controls that make 'evil\u202Etxt.exe' read as a text file.
bool is_unsafe_char(char32_t c) noexcept {
    if (c < 0x20) return true;
    switch (c) {
        case 0x202D: case 0x202E: case 0x2066: case 0x2067: case 0x2068: case 0x2069:
            return true;
        default:
            return false;
    }
}

bool is_forbidden_char(char32_t c) noexcept {
    switch (c) {
        case U'"': case U'*': case U':': case U'<': case U'>': case U'?': case U'|':
            return true;
        default:
            return is_unsafe_char(c);
    }
}

// Copies `component` with every character that `bad` names replaced by '_'.
template <class Bad>
std::string replace_chars(std::string_view component, Bad bad) {
    std::string text;
    text.reserve(component.size() + 1);
    std::size_t copied = 0;
    for (std::size_t pos = 0; pos < component.size();) {
        const auto lead = static_cast<unsigned char>(component[pos]);
        // Printable ASCII other than the Windows set needs no decoding.
        if (lead >= 0x20 && lead < 0x80 && !bad(static_cast<char32_t>(lead))) {
            ++pos;
            continue;
        }
        std::size_t begin = pos;
        char32_t c = next_code_point(component, pos);
        if (bad(c)) {
            text.append(component.substr(copied, begin - copied));
            text.push_back('_');
            copied = pos;
        }
    }
    text.append(component.substr(copied));
    return text;
}

bool is_ascii_letter(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The base (text before the first '.', trailing white space removed) is a
// reserved DOS device name.
bool is_reserved_device_base(std::string_view text) {
    std::string_view base = text.substr(0, text.find('.'));
    // Trim trailing Unicode white space, one whole character at a time.
    std::size_t keep = 0;
    for (std::size_t pos = 0; pos < base.size();) {
        char32_t c = next_code_point(base, pos);
        if (!names_detail::is_white_space(c)) keep = pos;
    }
    base = base.substr(0, keep);

    std::string upper(base);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    static constexpr std::array<std::string_view, 6> kNames = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (std::string_view n : kNames) {
        if (upper == n) return true;
    }
    std::string_view u = upper;
    if (u.size() < 4 || (u.substr(0, 3) != "COM" && u.substr(0, 3) != "LPT")) return false;
    std::string_view digit = u.substr(3);
    if (digit.size() == 1) return digit[0] >= '0' && digit[0] <= '9';
    // The superscript digits ¹ ² ³ in UTF-8.
    return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

std::size_t count_utf16_units(std::string_view text) {
    std::size_t units = 0;
    for (std::size_t pos = 0; pos < text.size();) units += utf16_units(next_code_point(text, pos));
    return units;
}

// The longest prefix of `text`, in whole characters, of at most `limit` UTF-16 units.
std::string_view prefix_within_units(std::string_view text, std::size_t limit) {
    std::size_t units = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t next = pos;
        units += utf16_units(next_code_point(text, next));
        if (units > limit) break;
        pos = next;
    }
    return text.substr(0, pos);
}

// The longest prefix of `text`, in whole characters, of at most `limit` bytes.
std::string_view prefix_within_bytes(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t next = pos;
        next_code_point(text, next);
        if (next > limit) break;
        pos = next;
    }
    return text.substr(0, pos);
}

std::size_t length_in(std::string_view text, platform::NameLengthUnit unit) {
    return unit == platform::NameLengthUnit::Bytes ? text.size() : count_utf16_units(text);
}

// A component over the limit keeps its extension (the text from the last
// '.', when that is at most 16 bytes) and the longest prefix of the rest in
// whole characters that fits with it.
void cut_to_limit(std::string& text, platform::NameLengthUnit unit) {
    const std::size_t max = unit == platform::NameLengthUnit::Bytes ? kMaxComponentBytes : kMaxComponentUnits;
    if (length_in(text, unit) <= max) return;
    std::string_view whole = text;
    std::string_view stem = whole;
    std::string_view extension;
    std::size_t dot = whole.rfind('.');
    if (dot != std::string_view::npos && whole.size() - dot <= kMaxKeptExtensionBytes) {
        stem = whole.substr(0, dot);
        extension = whole.substr(dot);
    }
    const std::size_t ext_length = length_in(extension, unit);
    const std::size_t limit = ext_length > max ? 0 : max - ext_length;
    std::string cut(unit == platform::NameLengthUnit::Bytes ? prefix_within_bytes(stem, limit)
                                                            : prefix_within_units(stem, limit));
    cut.append(extension);
    text = std::move(cut);
}

}  // namespace

std::string normalize_entry_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    if (!name.empty() && is_separator(name.front())) out = "/";
    for_each_piece(name, [&](std::string_view piece) {
        if (!out.empty() && out != "/") out.push_back('/');
        out.append(piece);
    });
    return out;
}

std::string decode_entry_name_lossy(std::u16string_view name, bool* undecodable) {
    if (undecodable != nullptr) *undecodable = false;
    std::string utf8;
    utf8.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        char32_t c = name[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (name[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;  // a lone surrogate
            if (undecodable != nullptr) *undecodable = true;
        }
        names_detail::append_utf8(utf8, c);
    }
    return normalize_entry_name(names_detail::to_nfc(utf8));
}

std::string decode_entry_name_lossy(std::string_view name, bool* undecodable) {
    if (undecodable != nullptr) *undecodable = !platform::is_valid_utf8(name);
    return normalize_entry_name(names_detail::to_nfc(platform::lossy_utf8(name)));
}

Expected<SafePath, SafePathRefusal> split_safe_entry_path(std::string_view name,
                                                          const platform::NamingRules& rules) {
    SafePath result;
    std::size_t start = 0;
    while (start < name.size() && is_separator(name[start])) ++start;
    if (start > 0) result.changed = true;
    std::string_view rest = name.substr(start);

    std::size_t first_end = 0;
    while (first_end < rest.size() && !is_separator(rest[first_end])) ++first_end;
    if (first_end == 2 && is_ascii_letter(rest[0]) && rest[1] == ':') {
        std::size_t after = 2;
        while (after < rest.size() && is_separator(rest[after])) ++after;
        rest = rest.substr(after);
        result.changed = true;
    }

    bool unsafe = false;
    for_each_piece(rest, [&](std::string_view piece) {
        if (unsafe) return;
        // Windows reads "...", ".. " and the like as "..", so under its rules
        // they climb out too; elsewhere only ".." does, and "....." is a name.
        const bool climbs = rules.windows_names ? piece.find_first_not_of(". ") == std::string_view::npos &&
                                                      piece.find("..") != std::string_view::npos
                                                : piece == "..";
        if (climbs) {
            unsafe = true;
            return;
        }
        FixedName fixed = fix_name(piece, rules);
        if (fixed.changed) result.changed = true;
        result.components.push_back(std::move(fixed.name));
    });
    if (unsafe) return unexpected(SafePathRefusal::Unsafe);
    if (result.components.empty()) return unexpected(SafePathRefusal::Empty);
    return result;
}

FixedName fix_windows_name(std::string_view component) {
    // 1. Forbidden characters.
    std::string text = replace_chars(component, is_forbidden_char);

    // 2. Each trailing dot or space becomes '_'.
    for (std::size_t i = text.size(); i > 0 && (text[i - 1] == '.' || text[i - 1] == ' '); --i) text[i - 1] = '_';

    // 3. Reserved device names.
    if (is_reserved_device_base(text)) text.insert(text.begin(), '_');

    // 4. Length in UTF-16 units.
    cut_to_limit(text, platform::NameLengthUnit::Utf16Units);

    bool changed = text != component;
    return FixedName{std::move(text), changed};
}

FixedName fix_linux_name(std::string_view component) {
    std::string text = replace_chars(component, is_unsafe_char);
    cut_to_limit(text, platform::NameLengthUnit::Bytes);
    bool changed = text != component;
    return FixedName{std::move(text), changed};
}

FixedName fix_name(std::string_view component, const platform::NamingRules& rules) {
    if (!rules.windows_names) return fix_linux_name(component);
    FixedName fixed = fix_windows_name(component);
    if (rules.length_unit == platform::NameLengthUnit::Bytes && fixed.name.size() > kMaxComponentBytes) {
        cut_to_limit(fixed.name, platform::NameLengthUnit::Bytes);
        fixed.changed = true;
    }
    return fixed;
}

std::string numbered_name(std::string_view stem, std::uint64_t n, std::string_view extension,
                          const platform::NamingRules& rules) {
    std::string number = fmt::format(" ({})", n);
    if (rules.length_unit == platform::NameLengthUnit::Bytes) {
        const std::size_t tail = number.size() + extension.size();
        if (stem.size() + tail > kMaxComponentBytes && tail < kMaxComponentBytes)
            stem = prefix_within_bytes(stem, kMaxComponentBytes - tail);
    }
    std::string name;
    name.reserve(stem.size() + number.size() + extension.size());
    name.append(stem).append(number).append(extension);
    return name;
}

}  // namespace varmo
