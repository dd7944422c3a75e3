// archive_hold.h - one writer of an archive at a time.
//
// Every command that replaces an archive (an edit, a creation or a
// conversion that overwrites) holds the files it replaces from before it
// reads or checks them until the new archive has taken their name; a
// second such command waits a few seconds for the first to end, then is
// refused with kArchiveBusyText. The hold is a PathLock on each file, so it
// follows the archive across the first command's rename.
#pragma once

#include <filesystem>
#include <span>

#include "varmo/error.h"
#include "varmo/platform/file_lock.h"
#include "varmo/progress.h"

namespace varmo {

// Holds every file of `files` that exists, in order, waiting while another
// process holds one; Other(kArchiveBusyText) when that lasts too long,
// Cancelled on a Ctrl-C meanwhile. A file that cannot be opened is not held
// (what reads it reports the failure). Stops at the test hold "busy" when
// it first has to wait, and at "locked" once it holds them all.
Result<platform::PathLock> hold_files(std::span<const std::filesystem::path> files,
                                      const ProgressContext& progress);

}  // namespace varmo
