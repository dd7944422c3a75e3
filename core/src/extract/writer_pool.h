// writer_pool.h - writer threads for archives whose entries can only be
// decoded in order (a TAR stream, a 7z block).
//
// One thread decodes; small entries are read whole into memory and queued as
// EntryWriteJob records on a bounded channel; a few writer threads take them
// and write them through write_entry_file. The channel holds 8 jobs per
// writer, so the memory in flight stays bounded whatever the archive holds.
//
// All writers share one receiving end behind a lock and wait for a job while
// holding it: one idle writer waits in the channel, the others on the lock.
// A writer whose job ends the extraction (a fatal error) sets the stop flag;
// from then on every writer takes jobs and drops them, so a sender never
// stays blocked on a full channel.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "varmo/error.h"
#include "extract/context.h"

namespace varmo {

// At most this many writers, whatever the thread option.
inline constexpr unsigned kMaxEntryWriters = 16;
// Channel slots per writer.
inline constexpr std::size_t kJobsPerWriter = 8;

// One entry queued for a writer.
struct EntryWriteJob {
    std::optional<std::int64_t> modified;  // Unix seconds
    std::string name;                      // normalised entry name (issues, progress)
    std::filesystem::path target;          // as plan_output chose it
    std::vector<std::uint8_t> data;        // the whole content
};

// A bounded first-in-first-out channel. Senders wait while it is full;
// receivers wait while it is empty. close() (the senders are done) lets
// receivers drain what is queued and then get nothing; disconnect() (the
// receivers are gone) makes every send fail at once.
template <class T>
class BoundedChannel {
public:
    explicit BoundedChannel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
    BoundedChannel(const BoundedChannel&) = delete;
    BoundedChannel& operator=(const BoundedChannel&) = delete;

    std::size_t capacity() const noexcept { return capacity_; }

    // Queues an item, waiting while the channel is full. False (the item is
    // dropped) when the channel is closed or has no receivers left.
    bool send(T item) {
        std::unique_lock lock(mutex_);
        not_full_.wait(lock, [&] { return closed_ || disconnected_ || queue_.size() < capacity_; });
        if (closed_ || disconnected_) return false;
        queue_.push_back(std::move(item));
        not_empty_.notify_one();
        return true;
    }

    // The next item, waiting while the channel is empty; nothing once it is
    // closed and empty.
    std::optional<T> receive() {
        std::unique_lock lock(mutex_);
        not_empty_.wait(lock, [&] { return closed_ || !queue_.empty(); });
        if (queue_.empty()) return std::nullopt;
        T item = std::move(queue_.front());
        queue_.pop_front();
        not_full_.notify_one();
        return item;
    }

    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        not_empty_.notify_all();
        not_full_.notify_all();
    }

    void disconnect() {
        std::lock_guard lock(mutex_);
        disconnected_ = true;
        not_full_.notify_all();
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return queue_.size();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable not_full_;
    std::condition_variable not_empty_;
    std::deque<T> queue_;
    std::size_t capacity_;
    bool closed_ = false;
    bool disconnected_ = false;
};

// The one receiving end that all writers of a pool share.
struct SharedJobReceiver {
    explicit SharedJobReceiver(BoundedChannel<EntryWriteJob>& channel) : channel(channel) {}
    std::mutex lock;  // held while waiting for a job
    BoundedChannel<EntryWriteJob>& channel;
};

// The body of one writer thread: takes jobs until the channel is closed and
// empty; writes each with write_entry_file while `stop` is clear and drops it
// otherwise. A fatal error of a job sets `stop` and lands in `first_error`
// when that is still empty (later ones are dropped).
void entry_writer_loop(SharedJobReceiver& receiver, std::atomic<bool>& stop, ExtractContext& ctx,
                       Locked<std::optional<ArchiveError>>& first_error);

// The number of writers for a thread option: the option, or the size of the
// calling thread's work-stealing pool when it is 0, limited to 1..16.
unsigned entry_writer_count(unsigned threads);

// The writers of one extraction, with their channel, stop flag and error
// slot. The destructor closes the channel and joins every writer, so no
// writer outlives the pool even when the decoding thread leaves by an
// exception.
class WriterPool {
public:
    // A pool of `writers` writers (1..16) over `ctx`, not started yet.
    WriterPool(ExtractContext& ctx, unsigned writers);
    WriterPool(const WriterPool&) = delete;
    WriterPool& operator=(const WriterPool&) = delete;
    ~WriterPool();

    // Starts the writer threads (named "varmo-writer"). When not even one
    // can be started, Other with the system's text.
    Result<void> start();

    // Queues a job, waiting while the channel is full. False when it was
    // dropped because the channel is closed or every writer has gone.
    bool send(EntryWriteJob job) { return channel_.send(std::move(job)); }

    // Set by a writer whose job ended the extraction.
    bool stopped() const noexcept { return stop_.load(std::memory_order_acquire); }
    std::atomic<bool>& stop_flag() noexcept { return stop_; }

    // Closes the channel and waits until every writer has drained it and
    // ended. Afterwards: a writer that failed unexpectedly (an exception)
    // gives the Corrupt "unexpected data ({})" error; else the first fatal
    // error of a job; else nothing.
    std::optional<ArchiveError> finish();

    unsigned writers() const noexcept { return writers_; }
    std::size_t capacity() const noexcept { return channel_.capacity(); }
    unsigned started() const noexcept { return static_cast<unsigned>(threads_.size()); }

private:
    void run_writer();
    void join_all();

    ExtractContext& ctx_;
    unsigned writers_;
    BoundedChannel<EntryWriteJob> channel_;
    SharedJobReceiver receiver_{channel_};
    std::atomic<bool> stop_{false};
    Locked<std::optional<ArchiveError>> first_error_;
    Locked<std::optional<ArchiveError>> internal_failure_;  // what a writer threw, as an error
    std::atomic<unsigned> running_{0};
    std::vector<std::thread> threads_;
};

}  // namespace varmo
