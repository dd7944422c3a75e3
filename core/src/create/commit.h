// commit.h - moving a finished output into place, or removing every trace
// of a failed one.
//
// A single output was written to a temporary sibling. Without overwriting
// it is given its final name by link(2) (or, where the file system has no
// hard links, by a rename that refuses to replace), so a file that appeared
// under that name meanwhile is never touched: the next free "name (n).ext"
// is taken instead. With overwriting one rename(2) replaces the old file, so
// the old archive stays whole until the new one takes its place. New split
// volumes were written under their final names and stay where they are;
// volumes that replace a set were written under temporary names and are
// renamed over it as one group, with the old volumes kept as backups until
// every new one is in place, so that a process killed between two renames
// leaves a set that the next run in the folder completes.
#pragma once

#include <filesystem>
#include <vector>

#include "output_volumes.h"
#include "varmo/io_error.h"
#include "varmo/platform/file_lock.h"

namespace varmo {

struct CommittedOutput {
    std::filesystem::path path;                  // the archive (split: its first volume)
    std::vector<std::filesystem::path> outputs;  // every output file in order
};

// Closes the volumes, gives them the mode of a new file and their final
// names, and drops their proofs. Volumes that replace a set go in as one
// rename group (varmo/platform/rename_group.h) that also removes the old
// set's volumes after the new set's last; `hold`, the lock on the set's
// first volume, then takes the new first volume before it has the name.
// On an error the volumes not yet in place are removed with their proofs
// (the caller's removal finds them gone).
IoResult<CommittedOutput> commit_output(OutputVolumeSet set, bool overwrite, platform::PathLock* hold = nullptr);

// Closes and deletes every volume the set opened, each only while its name
// is still the file it made; errors are ignored.
void discard_output(OutputVolumeSet set);

// Deletes the temporary sibling of a single output, only while it is still
// the file this process made (by its proof); errors are ignored.
void remove_output_file(const std::filesystem::path& temp_path);

// While one lives on a thread, the outputs committed there are parts of a
// larger result (a repack's new archive in its work area, a
// self-extractor's payload), not the outcome of the command: their commit
// does not make the outcome final.
class InnerOutputScope {
public:
    InnerOutputScope();
    ~InnerOutputScope();
    InnerOutputScope(const InnerOutputScope&) = delete;
    InnerOutputScope& operator=(const InnerOutputScope&) = delete;

    static bool active() noexcept;
};

// The display form of each path, in order.
std::vector<std::filesystem::path> display_paths(const std::vector<std::filesystem::path>& paths);

}  // namespace varmo
