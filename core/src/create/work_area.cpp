// work_area.cpp - making and removing the work areas of repacks (see
// work_area.h).
#include "create/work_area.h"

#include <string_view>
#include <utility>
#include <vector>

#include "varmo/edit.h"

namespace varmo {
namespace {

namespace fs = std::filesystem;

// Name prefix of each work-area folder made beside the archive.
constexpr std::string_view kWorkAreaPrefix = ".varmo-repack-";

}  // namespace

IoResult<std::unique_ptr<WorkArea>> WorkArea::create(const fs::path& folder, bool secret) {
    auto temp = platform::OwnedTemp::create_folder(folder, kWorkAreaPrefix, secret);
    // On failure the error is passed up and no area is left to remove.
    if (!temp) return std::move(temp).error();
    // The constructor is private, so create is the only way to get an area.
    return std::unique_ptr<WorkArea>(new WorkArea(std::move(*temp)));
}

std::vector<fs::path> remove_running_work_areas(std::size_t max_entries) {
    std::vector<fs::path> left;
    // Keeps only each entry's path from the platform's list, which holds at most `max_entries`
    // entries.
    for (platform::LiveOwnedTemp& t : platform::remove_live_owned_temps(max_entries)) left.push_back(std::move(t.path));
    return left;
}

}  // namespace varmo
