// output.cpp - in-memory entries, the copy loop, part files and folder times.
#include "extract/output.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "varmo/fsutil.h"
#include "varmo/platform/fs.h"
#include "varmo/platform/process.h"

namespace varmo {
namespace {

// How long a paused copy sleeps before looking at the pause and cancel flags again.
constexpr std::chrono::milliseconds kPauseStep{50};

// Used to sort folders by depth: "a/b/c" has three components, "a" has one.
std::size_t component_count(const std::filesystem::path& p) {
    return static_cast<std::size_t>(std::distance(p.begin(), p.end()));
}

}  // namespace

IoResult<void> write_all_handle(Writer& handle, std::span<const std::uint8_t> bytes) {
    return handle.write_all(bytes);
}

Result<void> write_entry_file(ExtractContext& ctx, std::string_view entry, const std::filesystem::path& target,
                              std::optional<std::int64_t> entry_time, std::span<const std::uint8_t> bytes) {
    // Opened with size 0, where the stream path passes the declared size.
    auto opened = ctx.open_output(target, 0, entry_time);
    if (!opened) return ctx.finish_entry(entry, target, EntryResult::open_failure(ArchiveError::io(std::move(opened).error())));
    OutputFile out = std::move(opened).value();
    // The result starts as written and is replaced only by a write error; the file is closed
    // before finish_entry in both cases.
    EntryResult result = EntryResult::written(bytes.size());
    if (auto w = write_all_handle(out, bytes); w) {
        ctx.progress->add_done_bytes(bytes.size());
    } else {
        result = EntryResult::failed(ArchiveError::io(std::move(w).error()));
    }
    out.close();
    return ctx.finish_entry(entry, target, std::move(result));
}

Result<std::uint64_t> copy_with_progress(Reader& reader, Writer& writer, ProgressContext& progress) {
    // Not zeroed: an archive of a million empty files would otherwise clear
    // half a MiB for each of them.
    const auto storage = std::make_unique_for_overwrite<std::uint8_t[]>(kCopyBufferSize);
    const std::span<std::uint8_t> buf(storage.get(), kCopyBufferSize);
    std::uint64_t total = 0;
    for (;;) {
        // While paused the loop sleeps in 50 ms steps without reading; a cancel during a pause
        // ends the wait, and cancel is checked before every read.
        if (progress.paused.load(std::memory_order_relaxed) && !progress.is_cancelled()) {
            platform::sleep_for(kPauseStep);
            continue;
        }
        if (progress.is_cancelled()) return ArchiveError::cancelled();
        auto n = reader.read(buf);
        if (!n) {
            // An interrupted read is retried unless it carries the cancellation marker, which
            // from_io turns into Cancelled.
            if (n.error().kind == IoErrorKind::Interrupted && !is_cancelled_error(n.error())) continue;
            return ArchiveError::from_io(std::move(n).error());
        }
        // A read of 0 bytes is the end of the stream, and the total copied is the result.
        if (*n == 0) return total;
        if (auto w = writer.write_all(buf.first(*n)); !w) return ArchiveError::io(std::move(w).error());
        progress.add_done_bytes(*n);
        total += *n;
    }
}

// ---- PartFile ---------------------------------------------------------------

PartFile PartFile::create(std::filesystem::path target) {
    PartFile pf;
    // Anything at the target, of any kind, sends the writes to a part file.
    if (platform::entry_exists(target)) pf.temp_ = part_file_path(target);
    pf.target_ = std::move(target);
    return pf;
}

IoResult<platform::File> PartFile::open() {
    if (!temp_) {
        auto created = platform::File::create_new(target_);
        // A new file or any error other than AlreadyExists is returned as it is.
        if (created || created.error().kind != IoErrorKind::AlreadyExists) return created;
        temp_ = part_file_path(target_);  // appeared meanwhile: never truncate it
    }
    return platform::File::create_no_follow(*temp_);
}

IoResult<void> PartFile::commit() {
    if (!temp_) return {};
    auto moved = rename_clearing_readonly(*temp_, target_);
    // A failed rename leaves the target as it was and removes the part file so nothing is left
    // behind.
    if (!moved) (void)platform::remove_file(*temp_);
    return moved;
}

// Without a part file the target itself was created by this job, so that is what is removed.
void PartFile::discard() { (void)platform::remove_file(write_path()); }

// ---- Folder times -----------------------------------------------------------

ExtractReport apply_directory_times(std::unique_ptr<ExtractContext> ctx) {
    auto times = ctx->dir_times.take();
    // Deepest folders first, e.g. "a/b/c" before "a"; stable sort keeps the recorded order among
    // folders of equal depth.
    std::stable_sort(times.begin(), times.end(), [](const auto& a, const auto& b) {
        return component_count(a.first) > component_count(b.first);
    });
    // Times outside the Windows file time range are skipped, and a failure to set one is ignored.
    for (const auto& [dir, time] : times)
        if (is_valid_file_time(time)) (void)platform::set_modified_time(dir, time);

    return ctx->take_report();
}

}  // namespace varmo
