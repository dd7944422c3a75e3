// temporaries.h - the temporary files and folders of this process's
// running operations, and the instant an operation's outcome is final.
//
// Edits, creation and conversion make temporaries beside the user's files:
// an edit's new copy and its backup link, a creation's output before its
// commit (one file, or the volumes of a split set that replaces another),
// conversion and self-extractor folders. Each is known here from the
// instant it is made (made and recorded under one lock) until it is gone
// or has taken its final name. The commit that gives an operation's result
// its final name runs under the same lock. So a process that must end at
// once (a second Ctrl-C) can take the lock for good and know exactly what
// to remove: every temporary still recorded, and nothing a commit already
// put in place. Once an outcome is final (an archive replaced or created),
// nothing may end the process with a cancellation over it: the caller asks
// cancel_unless_final and end_removing_temporaries, which both refuse then.
//
// Only what this process made is ever recorded, so only that is removed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "varmo/error.h"
#include "varmo/io_error.h"
#include "varmo/progress.h"

namespace varmo {

enum class TemporaryKind { File, Folder };

// How a forced end treats a recorded folder.
enum class TemporaryRemoval {
    // Removed when small (see end_removing_temporaries), else named.
    WhenQuick,
    // Removed whatever it costs: it holds what must never stay on disk (a
    // decrypted copy of an encrypted archive).
    Always,
};

// The record of one temporary. Dropping it (or forget()) forgets the path
// without removing anything; remove() removes it first.
class Temporary {
public:
    Temporary() = default;
    ~Temporary() { forget(); }
    Temporary(Temporary&& other) noexcept;
    Temporary& operator=(Temporary&& other) noexcept;
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }
    explicit operator bool() const noexcept { return id_ != 0; }

    // Removes the file, or the folder with everything in it without
    // following links, then forgets it. Failures are ignored.
    void remove();
    void forget() noexcept;
    // Lets go of the record without forgetting it: the path stays recorded
    // until forget_temporaries or a commit names it.
    void release() noexcept { id_ = 0; }

private:
    friend IoResult<Temporary> make_temporary(TemporaryKind, TemporaryRemoval,
                                              const std::function<IoResult<std::filesystem::path>()>&);
    Temporary(std::uint64_t id, std::filesystem::path path) : id_(id), path_(std::move(path)) {}

    std::uint64_t id_ = 0;
    std::filesystem::path path_;
};

// Runs `make` (which creates the temporary and returns its path) and records
// what it made, with no instant between the two at which a forced end could
// miss it. `make` must be quick (one creation): a forced end waits for it.
IoResult<Temporary> make_temporary(TemporaryKind kind, TemporaryRemoval removal,
                                   const std::function<IoResult<std::filesystem::path>()>& make);

// Forgets the temporaries recorded under these paths (the caller removed
// them, or they have their final names).
void forget_temporaries(std::span<const std::filesystem::path> paths);

// Runs `commit` (the renames that give a result its final name) so that a
// forced end comes wholly before or wholly after it. With `cancel` given, a
// cancellation seen here stops the commit before anything moved
// (Cancelled). When `commit` succeeds, the temporaries it moved are
// forgotten and, for an `outcome` (not a part of a larger result, such as a
// repack's new archive in its work area), the outcome is final from then on.
Result<void> commit_in_place(const CancelFlag* cancel, bool outcome, std::span<const std::filesystem::path> moved,
                             const std::function<Result<void>()>& commit);

// Whether an outcome of this process is final.
bool outcome_is_final();

// Runs `cancel` unless an outcome is final, so that a cancellation comes
// wholly before a commit or not at all; whether it ran.
bool cancel_unless_final(const std::function<void()>& cancel);

// For the thread that ends the process at once. Nothing, when an outcome is
// final (the caller must then let the process go on). Otherwise removes
// every recorded temporary (files, folders of at most `max_entries` files
// and folders, and folders recorded as Always whatever their size) and
// returns the folders it left; from then on no temporary can be made or
// committed (the lock stays held), and the caller ends the process.
std::optional<std::vector<std::filesystem::path>> end_removing_temporaries(std::size_t max_entries);

// Returns at once, unless a forced end has begun: then it never returns
// (the process ends with it). For the end of main, so that the process does
// not end under a forced end that is still removing.
void wait_for_forced_end();

// Test hook: when the environment variable VARMO_TEST_PRESS names `step`
// ("STEP", "STEP@N" for its N-th passage, "STEP:EVENTS" with console events
// as platform::deliver_console_events takes them, "INT" by default), the
// events are delivered at that passage and handled before this returns (or
// the process ends there). Without the variable it costs one test of a
// flag. The steps are named where they are passed.
void press_point(std::string_view step);

}  // namespace varmo
