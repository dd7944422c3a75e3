// work_area.cpp - making, locking and removing the work areas of repacks
// (see work_area.h).
#include "create/work_area.h"

#include <algorithm>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "varmo/edit.h"
#include "varmo/platform/fs.h"

namespace varmo {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kWorkAreaPrefix = ".varmo-repack-";
constexpr std::size_t kWorkAreaRandomChars = 6;  // mkdtemp's XXXXXX
// A new area another edit took for a stale one (it was not locked yet) is
// given up for a new name; that happens only when edits start together.
constexpr int kCreateAttempts = 4;
// A removal that meets files still being written (by the edit's own
// workers, at a forced exit) is tried again, this many times in all.
constexpr int kRemoveAttempts = 3;

// The areas of this process's running edits.
struct RunningAreas {
    std::mutex mutex;
    std::vector<fs::path> paths;
};

RunningAreas& running() {
    static RunningAreas areas;
    return areas;
}

bool exists_no_follow(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// Removes a tree without following the links in it; whether it is gone.
// Another remover at work on the same tree at the same time is no failure.
bool remove_tree(const fs::path& path) {
    for (int attempt = 0; attempt < kRemoveAttempts && exists_no_follow(path); ++attempt) {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    return !exists_no_follow(path);
}

// Whether the tree below `path` holds at most `limit` entries; links are
// counted, never followed.
bool at_most_entries(const fs::path& path, std::size_t limit) {
    std::error_code ec;
    std::size_t count = 0;
    for (fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        if (++count > limit) return false;
    }
    return true;
}

}  // namespace

bool is_work_area_name(const std::string& name) {
    return name.size() == kWorkAreaPrefix.size() + kWorkAreaRandomChars && name.starts_with(kWorkAreaPrefix);
}

void remove_stale_work_areas(const fs::path& folder) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        if (!is_work_area_name(path.filename().string())) continue;
        auto area = platform::Folder::open_no_follow(path);
        if (!area) continue;  // a link, a file, or gone meanwhile
        auto locked = area->try_lock();
        if (!locked || !*locked) continue;  // an edit still uses it
        // Locked by us now: still the folder opened, and ours to remove.
        if (area->is_own_folder_at(path)) remove_tree(path);
    }
}

IoResult<std::unique_ptr<WorkArea>> WorkArea::create(const fs::path& folder) {
    remove_stale_work_areas(folder);
    for (int attempt = 1;; ++attempt) {
        auto path = platform::create_temp_folder(folder, kWorkAreaPrefix);
        if (!path) return std::move(path).error();
        auto lock = platform::Folder::open_no_follow(*path);
        if (!lock && attempt == kCreateAttempts) return std::move(lock).error();
        if (lock) {
            // Between its making and its lock another edit may have taken the
            // new folder for a stale one: it is then that edit's to remove.
            // A file system without locks lets no other edit lock it either,
            // so none takes it.
            auto locked = lock->try_lock();
            if ((!locked || *locked) && lock->is_own_folder_at(*path)) {
                std::lock_guard guard(running().mutex);
                running().paths.push_back(*path);
                return std::unique_ptr<WorkArea>(new WorkArea(std::move(*path), std::move(*lock)));
            }
        }
        if (attempt == kCreateAttempts)
            return IoError::make(IoErrorKind::ResourceBusy, "another edit took the work folder");
    }
}

WorkArea::WorkArea(fs::path path, platform::Folder lock) : path_(std::move(path)), lock_(std::move(lock)) {}

WorkArea::~WorkArea() {
    remove_tree(path_);
    std::lock_guard guard(running().mutex);
    auto& paths = running().paths;
    if (auto it = std::find(paths.begin(), paths.end(), path_); it != paths.end()) paths.erase(it);
}

std::vector<fs::path> remove_running_work_areas(std::size_t max_entries) {
    std::vector<fs::path> areas;
    {
        std::lock_guard guard(running().mutex);
        areas = running().paths;
    }
    std::vector<fs::path> left;
    for (const fs::path& area : areas)
        if (!at_most_entries(area, max_entries) || !remove_tree(area)) left.push_back(area);
    return left;
}

}  // namespace varmo
