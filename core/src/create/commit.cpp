// commit.cpp - committing and discarding outputs (see commit.h).
#include "create/commit.h"

#include "create/test_hold.h"
#include "varmo/fsutil.h"
#include "varmo/platform/owned_temp.h"
#include "varmo/platform/rename_group.h"
#include "varmo/platform/fs.h"
#include "varmo/temporaries.h"

namespace varmo {
namespace {

// How many names a commit without overwriting tries before it gives up.
constexpr int kMaxCommitAttempts = 1000;

// Claims `candidate` for the temporary file without replacing anything:
// true when claimed, false when the name is taken.
IoResult<bool> claim_name(const std::filesystem::path& temp, const std::filesystem::path& candidate) {
    auto linked = platform::hard_link(temp, candidate);
    if (linked) {
        (void)platform::remove_file(temp);
        return true;
    }
    if (linked.error().kind == IoErrorKind::AlreadyExists) return false;
    // No hard links here (vfat, some network shares): a rename that refuses
    // to replace claims the name just as atomically.
    auto moved = platform::rename_no_replace(temp, candidate);
    if (moved) return true;
    if (moved.error().kind == IoErrorKind::AlreadyExists) return false;
    return std::move(moved).error();
}

}  // namespace

IoResult<CommittedOutput> commit_output(OutputVolumeSet set, bool overwrite, platform::PathLock* hold) {
    std::vector<std::filesystem::path> paths;
    // Private while written; kept, each gets the mode of a new file.
    for (OutputVolume& v : set.volumes) {
        // A file system that keeps no modes refuses: it stays as it is.
        (void)platform::give_new_file_mode(v.file);
        paths.push_back(v.path);
    }
    // Each proof goes once its volume has its final name (a proof whose
    // file was renamed away is cleared by a sweep); volumes made under their
    // final names lose theirs first, so no instant leaves a kept volume with
    // proof.
    const auto disown = [&](std::size_t i) { set.volumes[i].owned.disown(); };
    if (set.split && set.exclusive) {
        for (std::size_t i = 0; i < paths.size(); ++i) disown(i);
        // The first volume's lock held the set's names until now.
        for (OutputVolume& v : set.volumes) v.file.close();
        std::filesystem::path first = paths.empty() ? split_volume_path(set.destination, 1) : paths.front();
        return CommittedOutput{std::move(first), std::move(paths)};
    }
    for (OutputVolume& v : set.volumes) v.file.close();
    if (set.split) {
        // One group: a run killed part way through leaves a journal from
        // which the next run in the folder finishes it, so the set is the
        // old one or the new one, never a mix.
        std::vector<platform::RenameMove> moves;
        for (std::size_t i = 0; i < paths.size(); ++i)
            moves.push_back({paths[i], split_volume_path(set.destination, i + 1)});
        // The volumes of a longer old set after the new set's last.
        std::vector<std::filesystem::path> retired;
        for (std::uint64_t k = paths.size() + 1;; ++k) {
            std::filesystem::path volume = split_volume_path(set.destination, k);
            if (!platform::entry_exists(volume)) break;
            retired.push_back(std::move(volume));
        }
        VARMO_TRY(platform::commit_rename_group(moves, retired, hold, hold_for_test));
        for (std::size_t i = 0; i < paths.size(); ++i) {
            disown(i);
            paths[i] = moves[i].to;
        }
        std::filesystem::path first = paths.empty() ? split_volume_path(set.destination, 1) : paths.front();
        return CommittedOutput{std::move(first), std::move(paths)};
    }
    if (overwrite) {
        VARMO_TRY(platform::rename_replace(set.temp_path, set.destination));
        if (!set.volumes.empty()) disown(0);
        return CommittedOutput{set.destination, {set.destination}};
    }
    std::filesystem::path candidate = set.destination;
    for (int attempt = 0; attempt < kMaxCommitAttempts; ++attempt) {
        VARMO_TRY_ASSIGN(const bool claimed, claim_name(set.temp_path, candidate));
        if (claimed) {
            if (!set.volumes.empty()) disown(0);
            return CommittedOutput{candidate, {candidate}};
        }
        candidate = unique_output_path(set.destination);
    }
    return IoError::make(IoErrorKind::AlreadyExists, "no free name for the archive: " + set.destination.native());
}

void discard_output(OutputVolumeSet set) {
    std::vector<std::filesystem::path> removed;
    for (OutputVolume& v : set.volumes) {
        // Removed while still held, and only while the name is still ours.
        (void)v.owned.remove();
        v.file.close();
        removed.push_back(std::move(v.path));
    }
    set.volumes.clear();
    forget_temporaries(removed);
}

void remove_output_file(const std::filesystem::path& temp_path) {
    if (temp_path.empty()) return;
    (void)platform::remove_owned_file(temp_path);
    forget_temporaries(std::span(&temp_path, 1));
}

namespace {
thread_local int g_inner_outputs = 0;
}  // namespace

InnerOutputScope::InnerOutputScope() { ++g_inner_outputs; }
InnerOutputScope::~InnerOutputScope() { --g_inner_outputs; }
bool InnerOutputScope::active() noexcept { return g_inner_outputs > 0; }

std::vector<std::filesystem::path> display_paths(const std::vector<std::filesystem::path>& paths) {
    std::vector<std::filesystem::path> out;
    out.reserve(paths.size());
    for (const auto& p : paths) out.push_back(strip_verbatim_prefix(p));
    return out;
}

}  // namespace varmo
