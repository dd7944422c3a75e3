// operation.h - the frame around every long operation of the command line.
//
// x (per archive), a, t, edit and convert run their core call inside a
// frame: a new ProgressContext, registered as the active operation for the
// Ctrl-C thread (and cancelled at once when a Ctrl-C was counted before),
// the progress thread while the line is shown, and a tear-down in a fixed
// order (stop and join the thread, which wipes the line, then clear the
// registration) before the command prints anything.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

#include "varmo/progress.h"

namespace varmo::cli {

// The line is shown only when neither --quiet nor --json is given and
// standard error is a terminal.
bool progress_line_shown(bool quiet, bool json);

// Redraws the progress line every 100 ms until `stop` is set, then wipes it.
void progress_thread(std::shared_ptr<ProgressContext> progress, std::shared_ptr<std::atomic<bool>> stop);

class OperationFrame {
public:
    explicit OperationFrame(bool show_line);
    ~OperationFrame();
    OperationFrame(const OperationFrame&) = delete;
    OperationFrame& operator=(const OperationFrame&) = delete;

    ProgressContext& progress() { return *progress_; }
    const std::shared_ptr<ProgressContext>& shared_progress() const { return progress_; }

    // Stops and joins the progress thread and clears the registration; the
    // destructor does it when not called.
    void finish();

private:
    std::shared_ptr<ProgressContext> progress_;
    std::shared_ptr<std::atomic<bool>> stop_;
    std::thread thread_;
    bool finished_ = false;
};

// Runs `call(ProgressContext&)` inside a frame and hands back its result.
template <class Call>
auto run_operation(bool quiet, bool json, Call&& call) {
    OperationFrame frame(progress_line_shown(quiet, json));
    auto result = std::forward<Call>(call)(frame.progress());
    frame.finish();
    return result;
}

// The same for core calls that share ownership of the progress context
// (their worker threads may hold it).
template <class Call>
auto run_shared_operation(bool quiet, bool json, Call&& call) {
    OperationFrame frame(progress_line_shown(quiet, json));
    auto result = std::forward<Call>(call)(frame.shared_progress());
    frame.finish();
    return result;
}

}  // namespace varmo::cli
