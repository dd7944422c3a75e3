// file_lock.h - holding a file by its path against other processes.
//
// A command that replaces an archive (an edit, an overwriting creation or
// conversion) renames a new file over it, so a lock on the open archive
// alone is a lock on the old inode: another command that opens the path
// after the rename would find the new file unlocked. A
// PathLock therefore checks, once it holds the lock, that the path still
// names the file it locked (and starts over when it does not), and locks
// the new file as well before it is renamed into place. The locks are
// advisory (flock) and the OS drops them when the process ends, however it
// ends.
#pragma once

#include <filesystem>
#include <vector>

#include "varmo/io_error.h"

namespace varmo::platform {

class PathLock {
public:
    PathLock() = default;
    PathLock(PathLock&& other) noexcept;
    PathLock& operator=(PathLock&& other) noexcept;
    PathLock(const PathLock&) = delete;
    PathLock& operator=(const PathLock&) = delete;
    ~PathLock();

    // Locks the file at `path` without waiting. ResourceBusy when another
    // open of it holds the lock; the error of opening it (NotFound, ...)
    // otherwise. Where the file system has no locks, an empty PathLock is
    // returned: nothing is held, nothing is refused.
    static IoResult<PathLock> try_lock(const std::filesystem::path& path);

    // Also locks the file at `path` (a new file no one else holds, about to
    // be renamed over the locked one), so that the name stays held after the
    // rename. A file system without locks is no error.
    IoResult<void> add(const std::filesystem::path& path);

    // Takes over the locks `other` holds (a command that replaces several
    // files holds them all in one PathLock).
    void merge(PathLock&& other);

    // Lets go of every lock now.
    void release() noexcept;

private:
    std::vector<int> fds_;
};

}  // namespace varmo::platform
