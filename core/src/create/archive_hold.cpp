// archive_hold.cpp - see archive_hold.h.
#include "create/archive_hold.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "create/pipeline.h"
#include "create/self_extractor.h"
#include "create/test_hold.h"
#include "output_volumes.h"
#include "varmo/create.h"
#include "varmo/platform/fs.h"
#include "varmo/platform/owned_temp.h"
#include "varmo/platform/process.h"
#include "varmo/platform/rename_group.h"
#include "varmo/temporaries.h"

namespace varmo {
namespace {

namespace fs = std::filesystem;

// How long a command waits for another that writes the same archive, from
// the moment it first finds it held, and how often it looks.
constexpr std::chrono::milliseconds kHoldWait{3000};
constexpr std::chrono::milliseconds kHoldPoll{50};

// One more look at something another program holds: the wait starts at the
// first, pauses and Ctrl-C are honoured, and past kHoldWait the archive is
// reported busy.
class BusyWait {
public:
    explicit BusyWait(const ProgressContext& progress) : progress_(progress) {}

    Result<void> operator()() {
        if (!until_) {
            hold_for_test("busy");
            until_ = std::chrono::steady_clock::now() + kHoldWait;
        }
        if (std::chrono::steady_clock::now() >= *until_) return ArchiveError::other(std::string(kArchiveBusyText));
        VARMO_TRY(wait_while_paused(progress_));
        platform::sleep_for(kHoldPoll);
        return {};
    }

private:
    const ProgressContext& progress_;
    std::optional<std::chrono::steady_clock::time_point> until_;
};

}  // namespace

Result<platform::PathLock> hold_files(std::span<const fs::path> files, const ProgressContext& progress) {
    platform::PathLock held;
    BusyWait busy(progress);
    for (const fs::path& file : files) {
        for (;;) {
            auto lock = platform::PathLock::try_lock(file);
            if (lock) {
                held.merge(std::move(*lock));
                break;
            }
            if (lock.error().kind != IoErrorKind::ResourceBusy) break;
            VARMO_TRY(busy());
        }
    }
    hold_for_test("locked");
    return held;
}

namespace {

// Holds the volumes of the split set at `dest`, or, where it has no first
// volume, claims that name with an empty one of ours: a new set's names are
// held from before its files exist, and a creation of the same set that
// does not overwrite finds the name taken. The claim's proof is on disk
// before the name, as the group that replaces it must prove it after a
// power loss. A leftover proof under the claim's name (its volume deleted,
// its maker gone) is cleared by the claim; one that is no proof of ours is
// left alone, and the set is then written without a claim.
Result<ArchiveHold> hold_split_set(const fs::path& dest, ArchiveFormat format, const ProgressContext& progress) {
    const fs::path first = split_volume_path(dest, 1);
    // Each round either holds the set or finds it made or removed by
    // another program since the last: that cannot go on for long.
    BusyWait busy(progress);
    for (;;) {
        VARMO_TRY(wait_while_paused(progress));
        if (platform::entry_exists(first)) {
            const std::vector<fs::path> replaced = replaced_files(dest, format, true);
            VARMO_TRY_ASSIGN(platform::PathLock lock, hold_files(replaced, progress));
            // Gone while we waited (a creation that failed removed its
            // own): the name is claimed below instead.
            if (!platform::entry_exists(first)) {
                VARMO_TRY(busy());
                continue;
            }
            // A commit of this set under way, whose journal its maker
            // holds, is a writer of it all the same: waited for like one.
            if (platform::group_commit_running(first)) {
                lock.release();
                VARMO_TRY(busy());
                continue;
            }
            // What a killed overwrite of this set left is finished (or
            // undone) now that no other writer can hold it: the set to
            // replace is then whole, and no late rename lands on ours.
            (void)platform::finish_rename_groups(dest.parent_path(), first, &lock);
            ArchiveHold hold;
            hold.lock = std::move(lock);
            return hold;
        }
        ArchiveHold hold;
        auto made = make_temporary(TemporaryKind::File, TemporaryRemoval::WhenQuick, [&]() -> IoResult<fs::path> {
            VARMO_TRY_ASSIGN(hold.placeholder, platform::OwnedTemp::create_held_file(first, hold.placeholder_file,
                                                                                     platform::ProofSync::BeforeName));
            return first;
        });
        if (made) {
            hold.placeholder_record = std::move(*made);
            hold_for_test("locked");
            return hold;
        }
        if (made.error().kind != IoErrorKind::AlreadyExists) return ArchiveError::io(std::move(made).error());
        // Another program made the first volume meanwhile: held as above.
        if (platform::entry_exists(first)) continue;
        // The name is free but its proof's name is taken by a file that is
        // no leftover of ours (not provably ours, or its maker runs): it
        // is left alone, and so is the name.
        const fs::path proof = platform::owned_proof_path(first);
        if (!platform::entry_exists(proof)) {
            VARMO_TRY(busy());
            continue;
        }
        if (auto locked = platform::PathLock::try_lock(proof);
            !locked && locked.error().kind == IoErrorKind::ResourceBusy) {
            // Its maker is making the first volume: held as above soon.
            VARMO_TRY(busy());
            continue;
        }
        hold_for_test("locked");
        return ArchiveHold{};
    }
}

}  // namespace

Result<ArchiveHold> hold_replaced_archive(const fs::path& destination, const CreateOptions& options,
                                          const ProgressContext& progress) {
    if (!options.overwrite) return ArchiveHold{};
    if (options.sfx_module) {
        const fs::path exe[] = {with_exe_extension(destination)};
        ArchiveHold hold;
        VARMO_TRY_ASSIGN(hold.lock, hold_files(exe, progress));
        return hold;
    }
    if (options.split && *options.split > kMaxUnsplitSize)
        return hold_split_set(with_format_extension(destination, options.format), options.format, progress);
    const std::vector<fs::path> replaced = replaced_files(destination, options.format, options.split.has_value());
    ArchiveHold hold;
    VARMO_TRY_ASSIGN(hold.lock, hold_files(replaced, progress));
    return hold;
}

}  // namespace varmo
