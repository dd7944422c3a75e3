// archive_hold.cpp - see archive_hold.h.
#include "create/archive_hold.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "create/pipeline.h"
#include "create/self_extractor.h"
#include "create/test_hold.h"
#include "varmo/create.h"
#include "varmo/platform/fs.h"
#include "varmo/platform/process.h"

namespace varmo {
namespace {

namespace fs = std::filesystem;

// How long a command waits for another that writes the same archive, from
// the moment it first finds it held, and how often it looks.
constexpr std::chrono::milliseconds kHoldWait{3000};
constexpr std::chrono::milliseconds kHoldPoll{50};

}  // namespace

Result<platform::PathLock> hold_files(std::span<const fs::path> files, const ProgressContext& progress) {
    platform::PathLock held;
    std::optional<std::chrono::steady_clock::time_point> until;
    for (const fs::path& file : files) {
        for (;;) {
            auto lock = platform::PathLock::try_lock(file);
            if (lock) {
                held.merge(std::move(*lock));
                break;
            }
            if (lock.error().kind != IoErrorKind::ResourceBusy) break;
            if (!until) {
                hold_for_test("busy");
                until = std::chrono::steady_clock::now() + kHoldWait;
            }
            if (std::chrono::steady_clock::now() >= *until) return ArchiveError::other(std::string(kArchiveBusyText));
            VARMO_TRY(wait_while_paused(progress));
            platform::sleep_for(kHoldPoll);
        }
    }
    hold_for_test("locked");
    return held;
}

Result<platform::PathLock> hold_replaced_archive(const fs::path& destination, const CreateOptions& options,
                                                 const ProgressContext& progress) {
    if (!options.overwrite) return platform::PathLock{};
    if (options.sfx_module) {
        const fs::path exe[] = {with_exe_extension(destination)};
        return hold_files(exe, progress);
    }
    const std::vector<fs::path> replaced = replaced_files(destination, options.format, options.split.has_value());
    return hold_files(replaced, progress);
}

}  // namespace varmo
