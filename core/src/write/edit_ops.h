// edit_ops.h - what a list of edit operations does to one entry name.
//
// Delete and Replace remove entries; Rename maps names, folder prefixes
// included, each rename seeing the result of the ones before it. Add never
// touches an existing name here: added entries are written after the kept
// ones under their own names.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "varmo/edit.h"
#include "varmo/platform/file_lock.h"

namespace varmo {

// The normal form of an entry path given to an operation: separators unified,
// empty and "." components and a leading '/' dropped.
std::string edit_entry_path(std::string_view text);

// Whether `name` (a normal form) is dropped by a Delete (the path itself or
// anything below it) or a Replace (the path itself).
bool is_removed_by_ops(std::string_view name, std::span<const EditOp> ops);

// The name after the renames, in order; nothing when none touches it.
std::optional<std::string> apply_renames(std::string_view name, std::span<const EditOp> ops);

// The refusal of an edit that would put `name` below the file entry `file`.
std::string file_in_the_way_message(std::string_view file, std::string_view name);

// Puts `new_file` in the archive's place: it takes the archive's mode bits
// (and group where allowed), a hard link "<archive>.varmo-bak" (an owned
// temporary, with its proof) keeps the old
// archive reachable, one rename replaces the archive, the folder is synced
// and the link removed. On failure the archive is unchanged (Io). The cancel
// flag is looked at right before the rename, the last moment a Ctrl-C can
// still leave the archive as it was (Cancelled); once the rename has
// happened the swap stands and nothing looks at the flag any more.
// `new_file` stays where it is on failure: the caller removes it. With the
// edit's lock of the archive, `new_file` is locked too before the rename,
// so the archive's name stays held by the edit to its end.
Result<void> swap_in_with_backup(const std::filesystem::path& new_file, const std::filesystem::path& archive,
                                 const ProgressContext& progress, platform::PathLock* lock = nullptr);

}  // namespace varmo
