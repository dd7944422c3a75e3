// cab_branch.cpp - listing, extracting and testing cabinets.
//
// libmspack pushes a file's bytes out through our write handle instead of
// handing us a reader, so the output side lives in sinks: one over the
// OutputFile of an extraction, one that only counts for the test. Both
// honour pause and cancel before every block libmspack gives them and count
// the done bytes. Files go in data order on the calling thread, whatever
// order the records list them in: a folder is one compressed stream, and
// the decoder only runs forwards, so a file before the last one taken would
// decode its folder again from the start.
#include "formats/cab/cab_branch.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "extract/destination.h"
#include "extract/jobs.h"
#include "extract/output.h"
#include "extract/selection.h"
#include "formats/cab/cab_archive.h"
#include "names/undecodable_names.h"
#include "varmo/fsutil.h"

namespace varmo {

namespace {

// Pause and cancel at every block; the cancellation travels as its marker.
IoResult<void> honour_pause(const ProgressContext& progress) {
    if (auto waited = wait_while_paused(progress); !waited) return cancelled_io_error();
    return {};
}

class OutputSink final : public CabSink {
public:
    OutputSink(OutputFile& out, ProgressContext& progress) : out_(out), progress_(progress) {}

    IoResult<void> write(std::span<const std::uint8_t> bytes) override {
        if (auto ok = honour_pause(progress_); !ok) return ok;
        if (auto w = write_all_handle(out_, bytes); !w) return w;
        progress_.add_done_bytes(bytes.size());
        return {};
    }

private:
    OutputFile& out_;
    ProgressContext& progress_;
};

class CountingSink final : public CabSink {
public:
    explicit CountingSink(ProgressContext& progress) : progress_(progress) {}

    IoResult<void> write(std::span<const std::uint8_t> bytes) override {
        if (auto ok = honour_pause(progress_); !ok) return ok;
        progress_.add_done_bytes(bytes.size());
        count += bytes.size();
        return {};
    }

    std::uint64_t count = 0;

private:
    ProgressContext& progress_;
};

// One selected file: planned, written through a sink, finished.
Result<void> extract_cab_file(ExtractContext& ctx, CabArchive& cabinet, const CabEntry& e) {
    const CatalogEntry& entry = e.entry;
    VARMO_TRY_ASSIGN(std::optional<std::filesystem::path> planned,
                     ctx.plan_output(entry.path, entry.size, entry.modified, false, entry.name_undecodable));
    if (!planned) return {};
    const std::filesystem::path& target = *planned;

    ctx.progress->set_current_item(entry.path);
    auto opened = ctx.open_output(target, entry.size, entry.modified);
    if (!opened)
        return ctx.finish_entry(entry.path, target, EntryResult::open_failure(ArchiveError::io(std::move(opened).error())));
    OutputFile out = std::move(opened).value();
    OutputSink sink(out, *ctx.progress);
    auto decoded = cabinet.extract(e.record, sink);
    out.close();
    Result<std::uint64_t> checked =
        decoded ? check_copied_length(out.written(), entry.size) : Result<std::uint64_t>(std::move(decoded).error());
    EntryResult result = checked ? EntryResult::written(*checked) : EntryResult::failed(std::move(checked).error());
    return ctx.finish_entry(entry.path, target, std::move(result));
}

// A file that reaches past what its folder's data blocks can hold (a
// damaged size field): its own damage, never a disk need.
std::optional<ArchiveError> impossible_size(const CabArchive& cabinet, const CabEntry& e) {
    const CabFileRecord& r = cabinet.directory().files[e.record];
    const std::uint64_t room = std::uint64_t{cabinet.directory().folders[r.folder].block_count} * kCabMaxBlockOutput;
    if (std::uint64_t{r.offset} + r.size <= room) return std::nullopt;
    return ArchiveError::corrupt(fmt::format("declared size {} at offset {} cannot come from {} data blocks", r.size,
                                             r.offset, cabinet.directory().folders[r.folder].block_count));
}

// The entries in the order their data lies: folder by folder, and inside a
// folder by offset (the record order breaks ties).
std::vector<const CabEntry*> in_data_order(const CabArchive& cabinet, std::vector<const CabEntry*> order) {
    const std::vector<CabFileRecord>& files = cabinet.directory().files;
    std::stable_sort(order.begin(), order.end(), [&](const CabEntry* a, const CabEntry* b) {
        const CabFileRecord& ra = files[a->record];
        const CabFileRecord& rb = files[b->record];
        if (ra.folder != rb.folder) return ra.folder < rb.folder;
        return ra.offset < rb.offset;
    });
    return order;
}

}  // namespace

Result<void> build_cab_catalog(const DetectedArchive& archive, const OpenOptions& options, ArchiveCatalog& catalog) {
    VARMO_TRY_ASSIGN(OpenedCabinet opened, read_cabinet(archive, options));
    catalog.entries.reserve(opened.entries.size());
    for (CabEntry& e : opened.entries) catalog.entries.push_back(std::move(e.entry));
    catalog.solid = true;
    return {};
}

Result<ExtractReport> extract_cab(const DetectedArchive& archive, const ExtractOptions& options,
                                  std::shared_ptr<ProgressContext> progress, const ExtractHooks& hooks) {
    VARMO_TRY_ASSIGN(OpenedCabinet opened, read_cabinet(archive, OpenOptions{options.password, options.encoding}));
    VARMO_TRY_ASSIGN(std::unique_ptr<ExtractContext> ctx, prepare_destination(options, progress, archive.path));

    auto names = [](const CabEntry& e) -> std::string_view { return e.entry.path; };
    std::vector<const CabEntry*> selected =
        SelectionFilter<CabEntry, decltype(names)>(std::span<const CabEntry>(opened.entries), *ctx, names).collect();
    std::vector<std::pair<const CabEntry*, ArchiveError>> damaged_sizes;
    std::erase_if(selected, [&](const CabEntry* e) {
        auto damage = impossible_size(*opened.archive, *e);
        if (!damage) return false;
        damaged_sizes.emplace_back(e, std::move(*damage));
        return true;
    });
    std::uint64_t need = 0;
    for (const CabEntry* e : selected) need += e->entry.size;
    const std::optional<std::uint64_t> free =
        hooks.free_space ? hooks.free_space(options.destination) : free_disk_space(options.destination);
    if (free && *free < need) return ArchiveError::disk_full(need, *free);
    progress->total_bytes.store(need, std::memory_order_relaxed);
    progress->total_entries.store(selected.size(), std::memory_order_relaxed);
    for (const auto& [entry, damage] : damaged_sizes) ctx->record_issue(entry->entry.path, damage);

    for (const CabEntry* e : in_data_order(*opened.archive, std::move(selected))) {
        VARMO_TRY(wait_while_paused(*progress));
        // A method libmspack cannot decode is known before anything is
        // planned: the file is an Issue and leaves nothing behind.
        const CabFolderRecord& folder = opened.archive->directory().folders[opened.archive->directory().files[e->record].folder];
        if (folder.compression() == kCabCompLzx && folder.window_bits() > kCabMaxDecodedLzxWindow) {
            ctx->record_issue(e->entry.path, ArchiveError::unsupported_method(cab_method_text(folder)));
            continue;
        }
        VARMO_TRY(extract_cab_file(*ctx, *opened.archive, *e));
    }
    return apply_directory_times(std::move(ctx));
}

Result<TestReport> test_cab(const DetectedArchive& archive, const OpenOptions& options, ProgressContext& progress) {
    VARMO_TRY_ASSIGN(OpenedCabinet opened, read_cabinet(archive, options));
    std::uint64_t total = 0;
    for (const CabEntry& e : opened.entries) total += e.entry.size;
    progress.total_bytes.store(total, std::memory_order_relaxed);
    progress.total_entries.store(opened.entries.size(), std::memory_order_relaxed);

    TestReport report;
    for (const CabEntry& e : opened.entries) note_undecodable_name(e.entry.path, e.entry.name_undecodable, report.issues);
    std::vector<const CabEntry*> all;
    all.reserve(opened.entries.size());
    for (const CabEntry& e : opened.entries) all.push_back(&e);
    for (const CabEntry* e : in_data_order(*opened.archive, std::move(all))) {
        VARMO_TRY(wait_while_paused(progress));
        progress.set_current_item(e->entry.path);
        CountingSink sink(progress);
        auto decoded = opened.archive->extract(e->record, sink);
        Result<std::uint64_t> checked =
            decoded ? check_copied_length(sink.count, e->entry.size) : Result<std::uint64_t>(std::move(decoded).error());
        if (!checked) {
            if (checked.error().is_fatal()) return std::move(checked).error();
            push_issue(e->entry.path, checked.error(), report.issues);
            continue;
        }
        report.files += 1;
        report.bytes += sink.count;
    }
    return report;
}

}  // namespace varmo
