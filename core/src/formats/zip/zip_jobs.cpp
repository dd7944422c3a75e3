// zip_jobs.cpp - the ZIP entry jobs of extraction and test.
#include "formats/zip/zip_jobs.h"

#include <fmt/format.h>

#include <functional>
#include <utility>

#include "extract/output.h"
#include "varmo/fsutil.h"
#include "formats/zip/zip_entry.h"

namespace varmo {

namespace {

// The entry's time: its extra-field time, else its DOS time read as local
// time (which may give none).
std::optional<std::int64_t> entry_time(const ZipEntry& entry) {
    if (entry.modified) return entry.modified;
    return dos_time_to_unix(entry.dos_date, entry.dos_time);
}

// The decode path of an entry, taking a lease on the operation's in-memory
// budget for one decoded in one piece; an entry the budget cannot hold now
// is streamed instead.
ZipDecodePath decode_path_within_budget(ZipReadContext& zip, const ZipEntry& entry,
                                        std::optional<MemoryBudget::Lease>& lease) {
    const ZipDecodePath path = choose_zip_decode_path(entry);
    if (path != ZipDecodePath::InMemory) return path;
    // Stored data becomes the output itself; deflated data is held beside it.
    const std::uint64_t peak =
        entry.uncompressed_size + (entry.method == kZipMethodStored ? 0 : entry.compressed_size);
    lease = zip.in_memory.try_take(peak);
    return lease ? ZipDecodePath::InMemory : ZipDecodePath::Streaming;
}

// Decodes the entry by its path into a discarding sink; the decoded bytes.
Result<std::uint64_t> decode_discarding(ZipReadContext& zip, ProgressContext& progress, const ZipEntry& entry) {
    std::uint64_t count = 0;
    std::optional<MemoryBudget::Lease> lease;
    switch (decode_path_within_budget(zip, entry, lease)) {
        case ZipDecodePath::InMemory: {
            VARMO_TRY_ASSIGN(auto bytes, decode_entry_in_memory(zip.source, entry));
            count = bytes.size();
            progress.add_done_bytes(count);
            return count;
        }
        case ZipDecodePath::Streaming: {
            VARMO_TRY_ASSIGN(auto reader, open_entry_reader(zip.source, entry));
            VARMO_TRY(drain_with_progress(*reader, progress, count));
            return count;
        }
        case ZipDecodePath::Container:
            VARMO_TRY(read_entry_with_password(
                zip, entry, [&](Reader& stream) { return drain_with_progress(stream, progress, count); }));
            return count;
    }
    return count;
}

// A password refused by one entry after another entry proved it: this
// entry's own failure (written with another password, or its salt or
// header damaged), not the archive's, so the run goes on without it.
bool is_own_password_failure(const ZipReadContext& zip, const ArchiveError& error) {
    return error.is(ArchiveError::Kind::WrongPassword) && zip.working_password().has_value();
}

bool stops_the_run(const ZipReadContext& zip, const ArchiveError& error) {
    return error.is_fatal() && !is_own_password_failure(zip, error);
}

}  // namespace

// ---------------------------------------------------------------------------
// Extraction job
// ---------------------------------------------------------------------------

Result<void> rewrite_output_from_stream(OutputFile& file, std::uint64_t& count, ProgressContext& progress,
                                        Reader& stream) {
    if (auto restarted = file.restart(); !restarted) return ArchiveError::io(std::move(restarted).error());
    VARMO_TRY_ASSIGN(std::uint64_t copied, copy_with_progress(stream, file, progress));
    count = copied;
    return {};
}

Result<void> extract_zip_entry(ZipReadContext& zip, ExtractContext& ctx, const ZipEntry& entry,
                               const std::filesystem::path& target) {
    ProgressContext& progress = *ctx.progress;
    VARMO_TRY(wait_while_paused(progress));
    const std::optional<std::int64_t> time = entry_time(entry);
    std::optional<MemoryBudget::Lease> lease;
    const ZipDecodePath path = decode_path_within_budget(zip, entry, lease);

    if (path == ZipDecodePath::InMemory) {
        auto bytes = decode_entry_in_memory(zip.source, entry);
        if (bytes) return write_entry_file(ctx, entry.name, target, time, *bytes);
        if (bytes.error().is_fatal()) return std::move(bytes).error();
        ctx.record_issue(entry.name, bytes.error());  // no output was created
        return {};
    }

    progress.set_current_item(entry.name);
    auto opened = ctx.open_output(target, entry.uncompressed_size, time);
    if (!opened)
        return ctx.finish_entry(entry.name, target, EntryResult::open_failure(ArchiveError::io(std::move(opened).error())));
    OutputFile out = std::move(opened).value();

    Result<std::uint64_t> result = std::uint64_t{0};
    if (path == ZipDecodePath::Streaming) {
        auto reader = open_entry_reader(zip.source, entry);
        result = reader ? copy_with_progress(**reader, out, progress) : Result<std::uint64_t>(std::move(reader).error());
    } else {
        std::uint64_t count = 0;
        auto read = read_entry_with_password(
            zip, entry, [&](Reader& stream) { return rewrite_output_from_stream(out, count, progress, stream); });
        result = read ? Result<std::uint64_t>(count) : Result<std::uint64_t>(std::move(read).error());
    }
    out.close();
    EntryResult outcome = result ? EntryResult::written(*result) : EntryResult::failed(std::move(result).error());
    auto finished = ctx.finish_entry(entry.name, target, std::move(outcome));
    if (!finished && is_own_password_failure(zip, finished.error())) {
        ctx.record_issue(entry.name, finished.error());  // its output is already gone
        return {};
    }
    return finished;
}

Result<void> check_zip_link_entry(ZipReadContext& zip, ExtractContext& ctx, const ZipEntry& entry) {
    ProgressContext& progress = *ctx.progress;
    VARMO_TRY(wait_while_paused(progress));
    progress.set_current_item(entry.name);
    auto decoded = decode_discarding(zip, progress, entry);
    if (decoded) return {};
    if (stops_the_run(zip, decoded.error())) return std::move(decoded).error();
    ctx.record_issue(entry.name, decoded.error());
    return {};
}

// ---------------------------------------------------------------------------
// Test job
// ---------------------------------------------------------------------------

Result<void> drain_with_progress(Reader& stream, ProgressContext& progress, std::uint64_t& count) {
    SinkWriter sink;
    VARMO_TRY_ASSIGN(std::uint64_t copied, copy_with_progress(stream, sink, progress));
    count = copied;
    return {};
}

Result<void> test_zip_entry(ZipTestEnvironment& env, const ZipEntry& entry) {
    VARMO_TRY(wait_while_paused(env.progress));
    env.progress.set_current_item(entry.name);

    Result<std::uint64_t> result = decode_discarding(env.zip, env.progress, entry);
    if (result) {
        env.byte_total.fetch_add(*result, std::memory_order_relaxed);
        env.progress.add_done_entries();
        return {};
    }
    if (stops_the_run(env.zip, result.error())) return std::move(result).error();
    Issue issue = Issue::from_error(entry.name, result.error());
    env.issues.with([&](std::vector<Issue>& list) { list.push_back(std::move(issue)); });
    return {};
}

}  // namespace varmo
