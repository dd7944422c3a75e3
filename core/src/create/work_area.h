// work_area.h - the private folder a repack extracts into and builds the
// new archive in, beside the archive.
//
// A work area can hold a whole unpacked copy of the archive, so none may
// outlive its edit for good. The edit that made it removes it on every way
// out; a process that ends at once (a second Ctrl-C) removes the areas of
// its running edits when that is quick (remove_running_work_areas); and
// what an edit that was killed left behind is removed by the next edit in
// the same folder. Each area is locked (an advisory lock on the folder
// itself) by the edit that uses it, for as long as that edit's process
// lives: an unlocked area is one whose edit is gone (on a file system
// without locks none is taken for one). Removal never follows a link out
// of an area.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "varmo/io_error.h"
#include "varmo/platform/folder.h"

namespace varmo {

// Whether a file name is that of a work area (".varmo-repack-" and six
// characters), ours or one a killed edit left behind.
bool is_work_area_name(const std::string& name);

class WorkArea {
public:
    // Removes the work areas in `folder` whose edit is gone, then makes a
    // new one there (mode 0700), locked and known to
    // remove_running_work_areas until this object goes.
    static IoResult<std::unique_ptr<WorkArea>> create(const std::filesystem::path& folder);

    WorkArea(const WorkArea&) = delete;
    WorkArea& operator=(const WorkArea&) = delete;
    // Removes the area with everything in it (a failure is ignored), then
    // lets go of its lock.
    ~WorkArea();

    const std::filesystem::path& path() const noexcept { return path_; }

private:
    WorkArea(std::filesystem::path path, platform::Folder lock);

    std::filesystem::path path_;
    platform::Folder lock_;
};

// Removes the work areas in `folder` whose edit is gone: real folders (not
// links) of this user under a work area's name that no one holds locked.
// Failures are ignored: an area that stays is never archived.
void remove_stale_work_areas(const std::filesystem::path& folder);

}  // namespace varmo
