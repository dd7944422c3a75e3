// ctrl_c.h - what varmo-cli does on Ctrl-C (and SIGTERM, SIGHUP, SIGQUIT).
//
// The first event while a long operation is registered cancels that
// operation (it then ends through its own clean-up with exit code 4) and
// prints a notice; a second event, or one while nothing is registered, ends
// the process at once with exit code 4, after removing the temporaries of
// the running command (its copies, backups, uncommitted outputs, and the
// folders that are quick to remove or must go; the others are named),
// unless the command's outcome is already final: an archive replaced or
// created is never followed by 4 (see keep_outcome_on_ctrl_c and
// varmo/temporaries.h). The platform layer delivers the events to the
// thread "ctrl-c", which runs ctrl_c_thread once per event.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace varmo::cli {

// CTRL_C_PRESSES: console control events handled so far; never reset.
std::atomic<std::uint64_t>& ctrl_c_presses();

// One registered long operation: a shared reference that keeps its state
// alive while the "ctrl-c" thread uses it, and how to cancel it (set its
// CancelFlag).
struct RegisteredOperation {
    std::shared_ptr<void> owner;
    std::function<void()> cancel;
};

// ACTIVE_OPERATION: the one process-wide slot, under its own mutex, held
// only to store, clear or copy the registration.
void register_active_operation(RegisteredOperation operation);
void clear_active_operation();
std::optional<RegisteredOperation> active_operation();

// Marks the command's outcome as final: the archive it edits or creates is
// in place. From then on console control events are ignored, so the
// command ends with the exit code of what it did and never with 4 over an
// archive that was replaced. Called while the operation is still
// registered; never undone.
void keep_outcome_on_ctrl_c();

// Handles one console control event (runs on the "ctrl-c" thread).
void ctrl_c_thread();

// Installs the handling once, after parsing; a failure is dropped silently
// by the caller (Ctrl-C then keeps the system's default behaviour).
bool install_ctrl_c_handling();

}  // namespace varmo::cli
