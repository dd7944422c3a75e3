// ctrl_c.cpp - the Ctrl-C handler and the active-operation slot.
#include "ctrl_c.h"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>

#include "messages.h"
#include "output.h"
#include "report.h"
#include "varmo/edit.h"
#include "varmo/platform/console.h"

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

std::atomic<bool>& outcome_is_final() {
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

void keep_outcome_on_ctrl_c() { outcome_is_final().store(true); }

void ctrl_c_thread() {
    std::uint64_t previous = ctrl_c_presses().fetch_add(1);
    auto operation = active_operation();
    // Looked at after the registration: a command marks its outcome final
    // before it clears that, so an event that finds nothing registered
    // also finds the mark.
    if (outcome_is_final().load()) return;
    if (operation && previous == 0) {
        // Our own reference keeps the operation alive while we cancel it.
        operation->cancel();
        write_stderr(fmt::format("\n{}\n", tr(text::kCancelling)));
        return;
    }
    // Leave the terminal as we found it: a password prompt may have turned
    // echo off, and the main thread will never get to restore it.
    platform::restore_terminal_echo();
    // A running edit's work folder may hold a whole unpacked copy of its
    // archive: removed when that is quick, else named for the user.
    const auto left = remove_running_work_areas(kQuickRemovalEntries);
    write_stderr("\n");
    for (const auto& area : left) write_stderr(trf(text::kWorkFolderLeft, path_display_string(area)) + "\n");
    flush_stdout();
    std::_Exit(kExitCancelled);
}

bool install_ctrl_c_handling() { return platform::install_console_event_handler(ctrl_c_thread).has_value(); }

}  // namespace varmo::cli
