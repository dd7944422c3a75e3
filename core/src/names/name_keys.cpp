// name_keys.cpp - name keys, numbered unique names, exclusion patterns and
// input items.
#include "varmo/name_keys.h"

#include <fmt/format.h>

#include <vector>

#include "names/unicode_text.h"
#include "varmo/fsutil.h"

namespace varmo {
namespace {

using names_detail::next_code_point;

// Windows attribute bits that an input item keeps: read-only, hidden, system.
constexpr std::uint32_t kKeptAttributeMask = 0x7;

// Decodes UTF-8 into one element per character, so glob_match can compare whole characters. An
// invalid byte becomes U+FFFD and still moves on by one byte, so the loop always ends. The reserve
// is an upper bound because a character never takes fewer than one byte.
std::u32string code_points(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) out.push_back(next_code_point(text, pos));
    return out;
}

std::string_view trim_pattern(std::string_view p) {
    // Unicode white space at both ends, in whole characters.
    std::size_t begin = 0;
    while (begin < p.size()) {
        std::size_t next = begin;
        if (!names_detail::is_white_space(next_code_point(p, next))) break;
        begin = next;
    }
    // `end` starts at `begin`, so a pattern made only of white space comes out empty. After that,
    // `end` is moved past each character that is not white space, which leaves out any trailing
    // blanks.
    std::size_t end = begin;
    for (std::size_t pos = begin; pos < p.size();) {
        char32_t c = next_code_point(p, pos);
        if (!names_detail::is_white_space(c)) end = pos;
    }
    // Slashes at either end are removed after the blanks, so " /build/ " gives "build". Having no
    // '/' left, that pattern is then matched against every single component.
    p = p.substr(begin, end - begin);
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    return p;
}

}  // namespace

// NFC comes first, so a composed name and its decomposed form give one key. Full lower case comes
// next, so names that differ only in case collide: "Read.ME" and "read.me" both give "read.me".
std::string name_key(std::string_view name) { return names_detail::to_full_lower(names_detail::to_nfc(name)); }

// Returns true when the key was already in the set. This is the inverse of the container's
// `.second`, so callers read it as "this name is taken".
bool NameKeySet::insert(std::string key) { return !keys_.insert(std::move(key)).second; }

std::string unique_entry_name(std::string name, bool is_dir, NameKeySet& keys) {
    // The first use of a name records its key and keeps the name as given.
    if (!keys.insert(name_key(name))) return name;

    std::string stem = name;
    std::string extension;
    if (!is_dir) {
        // The extension belongs to the last component only: a dot in a folder
        // name ('docs.old/readme') is no extension of the file.
        const std::size_t slash = name.rfind('/');
        const std::size_t leaf_start = slash == std::string::npos ? 0 : slash + 1;
        // A file keeps its extension after the number: "a/report.txt" becomes "a/report (2).txt".
        // A folder gets its number at the end of the whole name: "docs" becomes "docs (2)".
        auto [leaf_stem, leaf_ext] = split_name_extension(std::string_view(name).substr(leaf_start));
        extension = std::string(leaf_ext);
        stem = name.substr(0, leaf_start) + std::string(leaf_stem);
    }
    // Numbering starts at 2 and goes on until a key is free. The free candidate's key is recorded
    // too, so a later entry that is really named "report (2).txt" is numbered in turn.
    for (std::uint64_t n = 2;; ++n) {
        std::string candidate = fmt::format("{} ({}){}", stem, n, extension);
        if (!keys.insert(name_key(candidate))) return candidate;
    }
}

// Both sides are lower-cased in full, so matching ignores case. A '?' stands for one character,
// not one byte, because the match runs on code points.
bool glob_match(std::string_view pattern_text, std::string_view text_in) {
    const std::u32string pattern = code_points(names_detail::to_full_lower(pattern_text));
    const std::u32string text = code_points(names_detail::to_full_lower(text_in));
    std::size_t p = 0;
    std::size_t t = 0;
    std::size_t star = std::u32string::npos;  // position of the last '*' seen
    std::size_t star_text = 0;                // where that '*' began to match
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == U'*') {
            star = p++;
            star_text = t;
        } else if (p < pattern.size() && (pattern[p] == U'?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (star != std::u32string::npos) {
            p = star + 1;
            t = ++star_text;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == U'*') ++p;
    return p == pattern.size();
}

bool matches_any_pattern(std::string_view name, std::span<const std::string> patterns) {
    for (const std::string& raw : patterns) {
        const std::string_view pattern = trim_pattern(raw);
        // A pattern that trims to nothing (blanks or lone slashes) is skipped rather than matched.
        if (pattern.empty()) continue;
        if (pattern.find('/') != std::string_view::npos) {
            if (glob_match(pattern, name)) return true;
            // A pattern with a '/' also matches everything under that folder: "build/out" matches
            // "build/out/a.o". This prefix test compares bytes exactly, with no wildcards and no
            // case folding.
            if (name.size() > pattern.size() && name.substr(0, pattern.size()) == pattern &&
                name[pattern.size()] == '/') {
                return true;
            }
            continue;
        }
        // A pattern without '/' is tried on each component in turn: "node_modules" matches
        // "src/node_modules/x.js".
        std::size_t start = 0;
        while (true) {
            const std::size_t slash = name.find('/', start);
            const std::string_view component = name.substr(start, slash == std::string_view::npos ? name.npos : slash - start);
            if (glob_match(pattern, component)) return true;
            if (slash == std::string_view::npos) break;
            start = slash + 1;
        }
    }
    return false;
}

InputItem InputItem::from_find_data(std::filesystem::path source_path, std::string_view archive_name,
                                    const platform::FindData& data) {
    InputItem item;
    item.archive_name = names_detail::to_nfc(archive_name);
    item.source_path = std::move(source_path);

    // A reparse point whose tag has the name-surrogate bit counts as a link. It is never taken as
    // a directory, even when the directory bit is set.
    const bool link = (data.attributes & platform::kAttributeReparsePoint) != 0 &&
                      (data.reparse_tag & platform::kReparseTagNameSurrogate) != 0;
    item.is_dir = !link && (data.attributes & platform::kAttributeDirectory) != 0;
    item.size = item.is_dir ? 0 : data.size;

    item.modified = data.last_write_time;
    item.created = data.creation_time;
    item.accessed = data.last_access_time;

    // Converts counts of kFiletimeTicksPerSecond to whole Unix seconds. For times before the
    // epoch, the distance is subtracted in the order that cannot wrap the unsigned value and then
    // negated. Both sides therefore truncate toward zero: 1.5 seconds before the epoch gives -1.
    const std::uint64_t ticks = data.last_write_time;
    if (ticks >= platform::kFiletimeUnixEpoch) {
        item.mtime = static_cast<std::int64_t>((ticks - platform::kFiletimeUnixEpoch) / platform::kFiletimeTicksPerSecond);
    } else {
        item.mtime = -static_cast<std::int64_t>((platform::kFiletimeUnixEpoch - ticks) / platform::kFiletimeTicksPerSecond);
    }

    // Only the bits in kKeptAttributeMask are stored. The read-only bit is also copied into its
    // own flag.
    item.attributes = data.attributes & kKeptAttributeMask;
    item.read_only = (data.attributes & platform::kAttributeReadOnly) != 0;
    item.device = data.device;
    item.inode = data.inode;
    return item;
}

}  // namespace varmo
