// rename_group.h - renames in one folder that happen all together, as any
// later run sees them: the volumes of a split set put over an older set.
//
// rename(2) moves one file at a time, so a process killed between the
// renames of a set would leave one that is neither the old set nor the new.
// A group commit therefore first keeps every file it displaces as a backup
// (a hard link that is an owned temporary, "<name>.<pid>-<n>.varmo-bak"),
// then writes a journal, an owned temporary beside the first target
// ("<first target>.<pid>-<n>.varmo-commit") that names every move and
// backup with the identity of its file and ends with a line that counts
// and sums the lines above it. Everything the next run must prove is on
// disk before the first rename: each backup's and the journal's proof is
// synced before that file has its name (ProofSync::BeforeName; the new
// files are made so by their maker), then the new files, their proofs, the
// proof of a displaced temporary of ours, the journal and the folder are
// synced. After the last rename the folder is synced again, the backups go
// (each before its proof), the folder is synced once more and only then
// does the journal go: a journal that reads whole stands for new files
// that are whole on disk, and a power loss at any moment leaves what the
// next run can prove and settle. Its maker gone, the
// next run in the folder (every sweep begins with it, and a writer of the
// same files before it reads them) makes the renames that are left,
// removes the old files the new group does not replace, then the backups
// and the journal. When a new file named by a journal is gone (removed by
// hand), the group is undone from its backups instead.
//
// A journal that cannot be read whole (empty, cut short, changed), that
// names anything but the volumes of one set, or that is gone is never a
// reason to remove anything. A backup without a readable journal goes only
// while its old name still holds its file (the old set is whole); where
// the old names hold other files, the old set is put back from its backups
// when they are all there is of the set; otherwise every backup, part file
// and journal in the folder stays for the user.
//
// A group is finished only by whoever holds its first target (PathLock):
// the writer of those files, or a sweep that can lock it now. The writer
// holds the first target from before the first rename to the last: the
// new first file is locked before it takes the name.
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

// Moves every `from` to its `to` as one group, the new first file locked
// before it has the name (in `hold` when given, else until the call ends);
// `retired` (old files beside the targets that the new group does not
// replace) are removed once every move is done. Every file displaced is
// kept as a backup until then. Each `from` and its proof are synced before
// any rename (set_sync_observer sees every file and folder synced).
// `step` is called at "group-backups" (backups made, no journal yet),
// "group-journal" (the journal and the new files synced, nothing renamed),
// "group-renamed" (after each rename) and "group-done" (the backups
// removed, the journal not yet). On an error the group is undone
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
// their proofs and journals: a sweep must keep them. Groups whose journal
// cannot be read, or is gone, are settled as the top of this file says;
// where they cannot be, every backup, part file and journal of the folder
// is among those returned.
std::vector<std::filesystem::path> finish_rename_groups(const std::filesystem::path& folder,
                                                        const std::filesystem::path& held = {},
                                                        PathLock* hold = nullptr);

// Whether a group commit whose first target is `first` is under way: its
// journal is held by its maker.
bool group_commit_running(const std::filesystem::path& first);

}  // namespace varmo::platform
