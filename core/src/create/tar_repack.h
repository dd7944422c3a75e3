// tar_repack.h - editing a TAR-family archive in one pass over it.
//
// Nothing is extracted: the operations are carried out on the entries'
// names. While the old archive is read, each entry is copied to the new one
// as it is stored (renamed where a Rename moves it) or left out (deleted, or
// replaced by a file of the edit); the files and folders the edit brings in
// are written after them. The checks that need every name of the archive
// (an entry to delete or rename that is not there, a rename onto an existing
// name, a file in the way of a folder) are made once the pass is over,
// before the new archive is finished: a refused edit leaves only a new
// archive to discard.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "create/repack.h"
#include "varmo/detect.h"
#include "varmo/edit.h"

namespace varmo {

// Writes the edited archive to `out` (a new file in the archive's format).
// The sources that gathering leaves out go to `skipped`. Returns the number
// of entries the new archive lists. Refusals are those of the repack: an
// archive with links, unsafe or damaged entries, or names a folder could not
// hold exactly; a missing entry, a name taken, a file in the way.
Result<std::uint64_t> write_edited_tar(const DetectedArchive& archive, const std::filesystem::path& out,
                                       std::span<const EditOp> ops, const EditOptions& options,
                                       ProgressContext& progress, const LeftOutFile& left_out,
                                       std::vector<Issue>& skipped);

}  // namespace varmo
