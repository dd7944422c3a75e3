// rename_group.h - renames in one folder that happen all together, as any
// later run sees them: the volumes of a split set put over an older set.
//
// rename(2) moves one file at a time, so a process killed between the
// renames of a set would leave one that is neither the old set nor the new.
// A group commit therefore first keeps every file it displaces as a backup
// (a hard link that is an owned temporary, "<name>.<pid>-<n>.varmo-bak"),
// then writes a journal, an owned temporary beside the first target
// ("<first target>.<pid>-<n>.varmo-commit") that names every move and
// backup with the identity of its file, and only then renames. The journal
// is written once every new file is complete, so a whole journal whose
// maker is gone means "finish": the next run in the folder (every sweep
// begins with it, and a writer of the same files before it reads them)
// makes the renames that are left, removes the old files the new group
// does not replace, then the journal and the backups. Without a journal,
// or with one cut short, no target was touched: the old files are whole,
// and a sweep removes the new files and the backups like any temporary of
// a killed run. When a new file named by a journal is gone (removed by
// hand), the group is undone from its backups instead; when neither can be
// done, nothing of the group is removed.
//
// A group is finished only by whoever holds its first target (PathLock):
// the writer of those files, or a sweep that can lock it now.
#pragma once

#include <filesystem>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "varmo/io_error.h"
#include "varmo/platform/file_lock.h"

namespace varmo::platform {

struct RenameMove {
    std::filesystem::path from;  // a complete owned temporary of this process
    std::filesystem::path to;    // its final name, in the same folder
};

// Moves every `from` to its `to` as one group, the first target's lock in
// `hold` (when given) taking the new first file before it has the name;
// `retired` (old files beside the targets that the new group does not
// replace) are removed once every move is done. Every file displaced is
// kept as a backup until then. `step` is called at "group-backups" (backups
// made, no journal yet), "group-journal" (the journal written, nothing
// renamed), "group-renamed" (after each rename) and "group-done" (the
// journal removed, the backups not yet). On an error the group is undone
// (the old files back under their names); when that fails too, the
// journal and backups stay for the next run. The `from` files stay the
// caller's: it drops their proofs once this succeeded.
IoResult<void> commit_rename_group(std::span<const RenameMove> moves, std::span<const std::filesystem::path> retired,
                                   PathLock* hold, const std::function<void(std::string_view)>& step);

// Finishes, or undoes, every group in `folder` whose maker is gone. A group
// whose first target is `held` is taken under the caller's `hold` (which
// then gets a new first file's lock before it takes the name); another
// only when its first target can be locked now. Returns the files of the
// groups left as they are (their maker runs, their first target is held by
// another process, or neither finishing nor undoing can be done), with
// their proofs and journals: a sweep must keep them.
std::vector<std::filesystem::path> finish_rename_groups(const std::filesystem::path& folder,
                                                        const std::filesystem::path& held = {},
                                                        PathLock* hold = nullptr);

}  // namespace varmo::platform
