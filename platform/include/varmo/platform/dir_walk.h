// dir_walk.h - the directory-tree walker of archive creation.
//
// Walks a folder depth first, each folder reported before its contents and
// entries in the order the file system lists them. Every entry is looked up
// relative to the open folder that lists it (openat, statx), so a folder
// renamed or replaced by a link while the walk runs cannot lead it
// elsewhere: links below the start are reported, never followed. A start
// that is itself a link is followed (its entry says so). Failures of single
// entries or folders are reported and the walk goes on.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "varmo/platform/find_data.h"

namespace varmo::platform {

struct WalkEntry {
    std::filesystem::path path;      // the start joined with `relative`
    std::filesystem::path relative;  // empty for the start itself
    FindData data;                   // of the entry itself (the start: followed)
    std::size_t depth = 0;           // 0 for the start
    bool is_link = false;            // a symbolic link: reported, not entered
    bool via_link = false;           // the start, reached through a link
};

struct WalkError {
    std::filesystem::path path;  // what failed; empty when nothing names it
    std::string text;            // "IO error for operation on {}: {}", or a loop's text
    IoErrorKind kind = IoErrorKind::Other;  // of the failed call (a loop: Other)
    std::optional<int> os_code;             // errno of the failed call
};

// Walks `start`; a start that is not a folder gives one entry. Callbacks run
// on the calling thread, in walk order.
void walk_tree(const std::filesystem::path& start, const std::function<void(const WalkEntry&)>& on_entry,
               const std::function<void(const WalkError&)>& on_error);

}  // namespace varmo::platform
