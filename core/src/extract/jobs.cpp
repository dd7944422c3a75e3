// jobs.cpp - entry write jobs for stream entries, the length check, and the
// errors of unexpected failures and of a pool that cannot be built.
#include "extract/jobs.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include <string>
#include <utility>

#include "extract/output.h"

namespace varmo {

namespace {
// The text unexpected_data_error uses when it is given none, as when guarded catches something
// that is not a std::exception.
constexpr std::string_view kNoFailureText = "internal error";
}  // namespace

Result<std::uint64_t> check_copied_length(std::uint64_t copied, std::uint64_t expected) {
    // Equal lengths pass the count through; otherwise the message says which way it is wrong, e.g.
    // 90 copied of 100 declared gives "entry cut off: 90 of 100 bytes".
    if (copied == expected) return copied;
    if (copied > expected)
        return ArchiveError::corrupt(fmt::format("entry runs past its declared size: {} of {} bytes", copied, expected));
    return ArchiveError::corrupt(fmt::format("entry cut off: {} of {} bytes", copied, expected));
}

std::optional<ArchiveError> impossible_declared_size(std::uint64_t size, std::uint64_t packed, bool stored) {
    // Stored data cannot grow, so its limit is the packed size; otherwise packed times 2^26,
    // saturated to UINT64_MAX once packed exceeds UINT64_MAX / 2^26 so the product cannot wrap.
    // One packed byte allows 67108864 bytes, so a declared 67108865 is refused.
    const std::uint64_t most =
        stored ? packed : (packed > UINT64_MAX / kMaxExpansionRatio ? UINT64_MAX : packed * kMaxExpansionRatio);
    if (size <= most) return std::nullopt;
    return ArchiveError::corrupt(fmt::format("declared size {} cannot come from {} packed bytes", size, packed));
}

Result<void> extract_entry_from_reader(ExtractContext& ctx, std::string_view name, std::uint64_t size,
                                       std::optional<std::int64_t> modified, Reader& reader,
                                       bool name_undecodable, std::string_view stored) {
    VARMO_TRY_ASSIGN(std::optional<std::filesystem::path> planned,
                     ctx.plan_output(name, size, modified, false, name_undecodable, stored));
    // No target means planning left the entry out or already recorded why, so there is nothing to
    // write and that still counts as success.
    if (!planned) return {};
    const std::filesystem::path& target = *planned;

    ctx.progress->set_current_item(name);
    auto opened = ctx.open_output(target, size, modified);
    // A failed open becomes the entry's result handed to finish_entry, not an error returned to
    // the caller.
    if (!opened) return ctx.finish_entry(name, target, EntryResult::open_failure(ArchiveError::io(std::move(opened).error())));
    OutputFile out = std::move(opened).value();

    // A copy that ends short of a pre-sized length is cut back by close(),
    // so the file holds exactly the bytes the stream gave.
    auto copied = copy_with_progress(reader, out, *ctx.progress);
    out.close();
    // The file is closed before the length check so it is cut back either way; a size of 0 means
    // unknown and skips the check.
    if (copied && size != 0) copied = check_copied_length(*copied, size);
    EntryResult result = copied ? EntryResult::written(*copied) : EntryResult::failed(std::move(copied).error());
    return ctx.finish_entry(name, target, std::move(result));
}

ArchiveError unexpected_data_error(std::string_view text) {
    return ArchiveError::corrupt(fmt::format("unexpected data ({})", text.empty() ? kNoFailureText : text));
}

ArchiveError pool_build_error(std::string_view text) { return ArchiveError::other(std::string(text)); }

std::optional<ArchiveError> run_parallel_jobs(std::size_t count, const std::function<Result<void>(std::size_t)>& job) {
    // Workers share three things: the failed flag that stops new jobs, the first error guarded by
    // first_lock, and the group that cancels chunks not yet started.
    std::atomic<bool> failed{false};
    std::mutex first_lock;
    std::optional<std::pair<std::size_t, ArchiveError>> first;
    tbb::task_group_context group;
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, count),
        [&](const tbb::blocked_range<std::size_t>& range) {
            for (std::size_t i = range.begin(); i != range.end(); ++i) {
                // Checked before each index, so once any job has failed no later index in this
                // chunk starts; the acquire pairs with the release store below.
                if (failed.load(std::memory_order_acquire)) return;
                auto result = job(i);
                if (result) continue;
                {
                    std::lock_guard lock(first_lock);
                    // Failures can race in different chunks; the lowest index wins, e.g. jobs 7
                    // and 3 failing together leave the error of job 3.
                    if (!first || i < first->first) first.emplace(i, std::move(result).error());
                }
                failed.store(true, std::memory_order_release);
                group.cancel_group_execution();
                return;
            }
        },
        tbb::auto_partitioner(), group);
    // parallel_for has returned, so no worker still touches first and it is read without the lock.
    if (!first) return std::nullopt;
    return std::move(first->second);
}

unsigned pool_threads(unsigned option) {
    // The max with 1 keeps the result at least one thread; with 8 allowed, an option of 64 gives 8
    // and an option of 0 gives 8.
    const auto available = static_cast<unsigned>(std::max(1, tbb::this_task_arena::max_concurrency()));
    // oneTBB has no more workers than that and warns on stderr when an arena
    // asks for more, so a larger option is held to it.
    if (option != 0) return std::min(option, available);
    return available;
}

}  // namespace varmo
