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
// renamed over it, so the old set stays whole until the new one is
// complete.
#pragma once

#include <filesystem>
#include <vector>

#include "output_volumes.h"
#include "varmo/io_error.h"

namespace varmo {

struct CommittedOutput {
    std::filesystem::path path;                  // the archive (split: its first volume)
    std::vector<std::filesystem::path> outputs;  // every output file in order
};

// Closes the volumes, gives them the mode of a new file and their final
// names, and drops their proofs. On an error the volumes not yet in place
// are removed with their proofs (the caller's removal finds them gone).
IoResult<CommittedOutput> commit_output(OutputVolumeSet set, bool overwrite);

// Closes and deletes every volume the set opened; errors are ignored.
void discard_output(OutputVolumeSet set);

// Deletes the temporary sibling; for split output also the numbered volumes
// of the destination from `first_volume` on, up to the first one that
// cannot be deleted (stale volumes of an older, longer set). Errors are
// ignored.
void remove_output_files(const std::filesystem::path& destination, const std::filesystem::path& temp_path,
                         bool split, std::uint64_t first_volume = 1);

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
