// ctrl_c.cpp - the Ctrl-C handler and the active-operation slot.
#include "ctrl_c.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "messages.h"
#include "output.h"
#include "report.h"
#include "varmo/edit.h"
#include "varmo/temporaries.h"
#include "varmo/platform/console.h"
#include "varmo/platform/owned_temp.h"

namespace varmo::cli {

namespace {

// A work folder of at most this many files and folders is removed on the way
// out at once; a larger one would hold the exit up.
constexpr std::size_t kQuickRemovalEntries = 4096;

struct ActiveOperationSlot {
    std::mutex mutex;
    std::optional<RegisteredOperation> operation;
};

ActiveOperationSlot& slot() {
    static ActiveOperationSlot s;
    return s;
}

std::atomic<bool>& command_outcome_final() {
    static std::atomic<bool> final{false};
    return final;
}

}  // namespace

std::atomic<std::uint64_t>& ctrl_c_presses() {
    static std::atomic<std::uint64_t> presses{0};
    return presses;
}

void register_active_operation(RegisteredOperation operation) {
    auto& s = slot();
    std::optional<RegisteredOperation> previous;
    {
        std::lock_guard lock(s.mutex);
        previous = std::exchange(s.operation, std::move(operation));
    }
    // `previous` is released here, outside the lock.
}

void clear_active_operation() {
    auto& s = slot();
    std::optional<RegisteredOperation> previous;
    {
        std::lock_guard lock(s.mutex);
        previous = std::exchange(s.operation, std::nullopt);
    }
}

std::optional<RegisteredOperation> active_operation() {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    return s.operation;
}

void keep_outcome_on_ctrl_c() { command_outcome_final().store(true); }

void ctrl_c_thread() {
    std::uint64_t previous = ctrl_c_presses().fetch_add(1);
    auto operation = active_operation();
    // Looked at after the registration: a command marks its outcome final
    // before it clears that, so an event that finds nothing registered
    // also finds the mark.
    if (command_outcome_final().load()) return;
    if (operation && previous == 0) {
        // Our own reference keeps the operation alive while we cancel it.
        // An archive already replaced or created stays the outcome: the
        // press is then too late to cancel anything.
        if (cancel_unless_final(operation->cancel)) write_stderr(fmt::format("\n{}\n", tr(text::kCancelling)));
        return;
    }
    // Every temporary the running command made goes first (an edit's copy
    // and backup, an output not committed, a conversion folder); from here
    // on nothing is made or put in place behind our back. Once an archive
    // was replaced or created the command ends as it did instead.
    auto left = end_removing_temporaries(kQuickRemovalEntries);
    if (!left) return;
    // Leave the terminal as we found it: a password prompt may have turned
    // echo off, and the main thread will never get to restore it.
    platform::restore_terminal_echo();
    // A running edit's work folder may hold a whole unpacked copy of its
    // archive: removed when that is quick, else named for the user.
    for (auto& area : remove_running_work_areas(kQuickRemovalEntries)) left->push_back(std::move(area));
    // What is left carries its proof: the next run in its folder removes it.
    for (auto& owned : platform::remove_live_owned_temps(kQuickRemovalEntries)) left->push_back(std::move(owned.path));
    std::sort(left->begin(), left->end());
    left->erase(std::unique(left->begin(), left->end()), left->end());
    write_stderr("\n");
    for (const auto& area : *left) write_stderr(trf(text::kWorkFolderLeft, path_display_string(area)) + "\n");
    flush_stdout();
    std::_Exit(kExitCancelled);
}

bool install_ctrl_c_handling() { return platform::install_console_event_handler(ctrl_c_thread).has_value(); }

}  // namespace varmo::cli
