// operation.cpp - the operation frame and the progress thread.
#include "operation.h"

#include <chrono>
#include <system_error>

#include "ctrl_c.h"
#include "progress_line.h"
#include "varmo/platform/console.h"
#include "varmo/platform/ui_language.h"

namespace varmo::cli {

namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

ProgressLineInput line_input(const ProgressSnapshot& s) {
    ProgressLineInput in;
    in.total_bytes = s.total_bytes;
    in.done_bytes = s.done_bytes;
    in.bytes_per_second = s.bytes_per_sec;
    in.remaining_ms = s.eta_ms;
    in.total_entries = s.total_entries;
    in.done_entries = s.done_entries;
    in.current_item = s.current_item;
    return in;
}

}  // namespace

bool progress_line_shown(bool quiet, bool json) {
    return !quiet && !json && platform::is_terminal(platform::StdStream::Error);
}

void progress_thread(std::shared_ptr<ProgressContext> progress, std::shared_ptr<std::atomic<bool>> stop) {
    std::size_t last_width = 0;
    // The first drawing comes one interval after the start, so a short
    // operation leaves no trace on the console.
    for (bool first = true; !stop->load(); first = false) {
        if (!first) {
            // COLUMNS is read for every line: the user may resize meanwhile.
            auto columns = console_columns(platform::process_environment("COLUMNS"));
            last_width = draw_progress_line(format_progress_line(line_input(progress->snapshot()), columns),
                                            last_width);
        }
        std::this_thread::sleep_for(kRedrawInterval);
    }
    clear_progress_line(last_width);
}

OperationFrame::OperationFrame(bool show_line)
    : progress_(ProgressContext::create()), stop_(std::make_shared<std::atomic<bool>>(false)) {
    register_active_operation({progress_, [raw = progress_.get()] { raw->cancel(); }});
    // After the registration, so a Ctrl-C in between is seen by one of the two.
    if (ctrl_c_presses().load() != 0) progress_->cancel();
    if (show_line) {
        try {
            thread_ = std::thread(progress_thread, progress_, stop_);
        } catch (const std::system_error&) {
            // No thread, no line: the operation runs all the same.
        }
    }
}

void OperationFrame::finish() {
    if (finished_) return;
    finished_ = true;
    stop_->store(true);
    if (thread_.joinable()) thread_.join();
    clear_active_operation();
}

OperationFrame::~OperationFrame() { finish(); }

}  // namespace varmo::cli
