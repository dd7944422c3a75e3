// edit_ops.cpp - see edit_ops.h.
#include "write/edit_ops.h"

#include <fmt/format.h>

#include "names/names.h"

namespace varmo {
namespace {

// `name` is `prefix` or lies below it.
bool is_at_or_below(std::string_view name, std::string_view prefix) {
    // An empty prefix matches nothing, so a Delete whose path normalizes to empty removes no
    // entry. The '/' check keeps siblings apart: with prefix "a", "a/b" matches but "ab" does not.
    if (prefix.empty()) return false;
    if (name == prefix) return true;
    return name.size() > prefix.size() && name.starts_with(prefix) && name[prefix.size()] == '/';
}

}  // namespace

// One leading '/' left in the normal form is cut, so "/a/b" and "a/b" name the same entry.
std::string edit_entry_path(std::string_view text) {
    std::string normal = normalize_entry_name(text);
    if (!normal.empty() && normal.front() == '/') normal.erase(0, 1);
    return normal;
}

// Paths are normalized again for each call, and a list without Delete or Replace removes nothing.
bool is_removed_by_ops(std::string_view name, std::span<const EditOp> ops) {
    for (const EditOp& op : ops) {
        if (const auto* del = std::get_if<EditDelete>(&op)) {
            for (const std::string& path : del->paths)
                if (is_at_or_below(name, edit_entry_path(path))) return true;
        } else if (const auto* rep = std::get_if<EditReplace>(&op)) {
            if (name == edit_entry_path(rep->path)) return true;
        }
    }
    return false;
}

// Each rename swaps the matched prefix and keeps the tail, and the next sees the result: renames
// a→x then x/b→y turn "a/b/c" into "x/b/c", then "y/c".
std::optional<std::string> apply_renames(std::string_view name, std::span<const EditOp> ops) {
    std::string current(name);
    bool changed = false;
    for (const EditOp& op : ops) {
        const auto* ren = std::get_if<EditRename>(&op);
        if (ren == nullptr) continue;
        const std::string from = edit_entry_path(ren->from);
        if (!is_at_or_below(current, from)) continue;
        current = edit_entry_path(ren->to) + current.substr(from.size());
        changed = true;
    }
    if (!changed) return std::nullopt;
    return current;
}

std::string file_in_the_way_message(std::string_view file, std::string_view name) {
    return fmt::format("{} is a file; {} cannot be put below it", file, name);
}

}  // namespace varmo
