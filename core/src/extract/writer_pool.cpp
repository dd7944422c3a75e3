// writer_pool.cpp - the writer loop and the writer threads of one extraction.
#include "extract/writer_pool.h"

#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <exception>
#include <new>
#include <system_error>

#include "extract/jobs.h"
#include "extract/output.h"
#include "varmo/platform/process.h"

namespace varmo {

namespace {
constexpr std::string_view kWriterThreadName = "varmo-writer";
}  // namespace

// Jobs are taken under the receiver's lock, so each job goes to exactly one writer. The loop ends
// when receive yields nothing. Once stop is set, jobs are still taken but dropped unwritten, so
// the sending side keeps moving. Only the first write error is kept.
void entry_writer_loop(SharedJobReceiver& receiver, std::atomic<bool>& stop, ExtractContext& ctx,
                       Locked<std::optional<ArchiveError>>& first_error) {
    for (;;) {
        std::optional<EntryWriteJob> job;
        {
            std::lock_guard lock(receiver.lock);
            job = receiver.channel.receive();
        }
        if (!job) return;
        // After a stop, jobs are still taken and dropped unwritten.
        if (!stop.load(std::memory_order_acquire)) {
            auto written = write_entry_file(ctx, job->name, job->target, job->modified, job->data);
            if (!written) {
                stop.store(true, std::memory_order_release);
                first_error.with([&](std::optional<ArchiveError>& slot) {
                    if (!slot) slot = std::move(written).error();
                });
            }
        }
        // The job's buffer goes with it here, before the next wait.
    }
}

// Zero asks for the task arena's concurrency. The count is clamped to between one and
// kMaxEntryWriters.
unsigned entry_writer_count(unsigned threads) {
    unsigned t = threads;
    if (t == 0) t = static_cast<unsigned>(std::max(1, tbb::this_task_arena::max_concurrency()));
    return std::clamp(t, 1u, kMaxEntryWriters);
}

// The channel holds kJobsPerWriter jobs for each writer, counted from the same clamped number.
WriterPool::WriterPool(ExtractContext& ctx, unsigned writers)
    : ctx_(ctx),
      writers_(std::clamp(writers, 1u, kMaxEntryWriters)),
      channel_(kJobsPerWriter * std::clamp(writers, 1u, kMaxEntryWriters)) {}

WriterPool::~WriterPool() { join_all(); }

// Anything thrown is recorded apart from write errors and sets stop, so the other writers drop
// their remaining jobs.
void WriterPool::run_writer() {
    platform::set_current_thread_name(kWriterThreadName);
    try {
        entry_writer_loop(receiver_, stop_, ctx_, first_error_);
    } catch (const std::bad_alloc&) {
        stop_.store(true, std::memory_order_release);
        internal_failure_.with([&](std::optional<ArchiveError>& slot) {
            if (!slot) slot = ArchiveError::out_of_memory();
        });
    } catch (const std::exception& e) {
        stop_.store(true, std::memory_order_release);
        ArchiveError error = unexpected_data_error(e.what());
        internal_failure_.with([&](std::optional<ArchiveError>& slot) {
            if (!slot) slot = std::move(error);
        });
    } catch (...) {
        stop_.store(true, std::memory_order_release);
        internal_failure_.with([&](std::optional<ArchiveError>& slot) {
            if (!slot) slot = unexpected_data_error({});
        });
    }
    // The last writer to go leaves no one to take jobs: senders must not
    // wait for a slot that never frees.
    if (running_.fetch_sub(1, std::memory_order_acq_rel) == 1) channel_.disconnect();
}

// running_ is raised before each thread starts, so that thread's closing decrement balances it. A
// failed start undoes the increment and stops the loop. With no thread at all, the channel is
// disconnected and an error returned.
Result<void> WriterPool::start() {
    std::string failure;
    threads_.reserve(writers_);
    for (unsigned i = 0; i < writers_; ++i) {
        running_.fetch_add(1, std::memory_order_acq_rel);
        try {
            threads_.emplace_back([this] { run_writer(); });
        } catch (const std::system_error& e) {
            running_.fetch_sub(1, std::memory_order_acq_rel);
            failure = e.what();
            break;  // fewer writers still do the work
        }
    }
    if (threads_.empty()) {
        channel_.disconnect();
        return pool_build_error(failure);
    }
    return {};
}

void WriterPool::join_all() {
    // Closing the channel before joining lets the writers' receive calls end.
    channel_.close();
    for (std::thread& t : threads_) {
        // The joinable check makes a second call, from finish and then the destructor, harmless.
        if (t.joinable()) t.join();
    }
}

std::optional<ArchiveError> WriterPool::finish() {
    join_all();
    // A thrown failure takes precedence over the first write error.
    if (auto failure = internal_failure_.take()) return std::move(*failure);
    return first_error_.take();
}

}  // namespace varmo
