// work_area.h - the private folder a repack extracts into and builds the
// new archive in, beside the archive.
//
// A work area can hold a whole unpacked copy of the archive, so none may
// outlive its edit for good. The edit that made it removes it on every way
// out; a process that ends at once (a second Ctrl-C) removes the areas of
// its running edits when that is quick, and always when an area holds a
// decrypted copy (remove_running_work_areas); and
// what an edit that was killed left behind is removed by the next edit in
// the same folder. An area is an owned temporary (varmo/platform/
// owned_temp.h): it carries proof that an edit made it and is locked by
// its edit for as long as that edit's process lives, so a later sweep
// takes only areas whose edit is gone, never a folder by its name alone.
// Removal never follows a link out of an area.
#pragma once

#include <filesystem>
#include <memory>

#include "varmo/io_error.h"
#include "varmo/platform/owned_temp.h"

namespace varmo {

class WorkArea {
public:
    // Makes a new area in `folder` (mode 0700), with its proof, locked and
    // known to remove_running_work_areas until this object goes. `secret`:
    // it will hold decrypted data, so a forced end removes it whatever its
    // size.
    static IoResult<std::unique_ptr<WorkArea>> create(const std::filesystem::path& folder, bool secret);

    WorkArea(const WorkArea&) = delete;
    WorkArea& operator=(const WorkArea&) = delete;
    // Removes the area with everything in it (a failure is ignored), then
    // lets go of its lock.
    ~WorkArea() = default;

    const std::filesystem::path& path() const noexcept { return temp_.path(); }

private:
    explicit WorkArea(platform::OwnedTemp temp) : temp_(std::move(temp)) {}

    platform::OwnedTemp temp_;
};

}  // namespace varmo
