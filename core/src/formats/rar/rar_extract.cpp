// rar_extract.cpp - extracting a RAR archive, three ways.
//
// The way is chosen from the catalog: parallel workers, each with its own
// library handle, for a non-solid single-volume archive with many files;
// one library walk (RARExtractAll) for everything else going into an empty
// destination; otherwise one handle walking entry by entry, planning each
// output against what the destination already holds. All three plan with
// ExtractContext::plan_output, so an entry lands on the same path whichever
// way runs, and names that climb out are never written. A failed entry is an
// issue whichever way runs, and the rest of a non-solid archive still comes
// out (a solid stream cannot be decoded past it). No way makes a link:
// symbolic links are listed as skipped (a target stored as data is still
// checked), hard links and file copies become copies of the earlier
// entry's output.
#include <fmt/format.h>
#include <oneapi/tbb/task_arena.h>

#include <atomic>
#include <map>
#include <thread>
#include <unordered_map>

#include "extract/destination.h"
#include "extract/jobs.h"
#include "extract/output.h"
#include "extract/selection.h"
#include "formats/rar/rar_branch.h"
#include "formats/rar/rar_extract.h"
#include "names/names.h"
#include "varmo/fsutil.h"
#include "varmo/platform/fs.h"
#include "varmo/platform/process.h"
#include "varmo/rarlib.h"

namespace varmo {

// ==== Events of the one-walk extraction ======================================

std::optional<std::string> wide_to_string(const wchar_t* w, bool* raw, bool* lossy) {
    // As long as any name the layer hands out, so the one-walk extraction
    // sees the same names as the other ways.
    constexpr std::size_t kMaxUnits = RAR_MAX_NAME_UNITS;
    if (!w) return std::nullopt;
    std::size_t n = 0;
    while (n < kMaxUnits && w[n]) ++n;
    bool raw_bytes = false;
    bool replaced = false;
    std::string out = wide_to_path_bytes(w, n, raw_bytes, &replaced);
    if (raw) *raw = raw_bytes;
    if (lossy) *lossy = replaced;
    return out;
}

namespace {

// The event's name made relative to the destination when it names a path
// below it, in the catalog's normal form.
std::string event_name(const RarExtractState& state, const RarEvent& event) {
    std::string_view name = event.name;
    const std::string dest = state.display_destination.generic_string();
    if (!dest.empty() && name.size() > dest.size() && name.starts_with(dest) &&
        (dest.back() == '/' || name[dest.size()] == '/'))
        name.remove_prefix(dest.size() + (dest.back() == '/' ? 0 : 1));
    RarHeader h;
    h.path = std::string(name);
    h.raw_bytes = event.raw;
    return rar_entry_name(h, state.options.encoding);
}

// Why a hard link or file copy (the listing's entry at `index`) has no
// source to copy: the archive gives none, or this run did not write it.
ArchiveError missing_link_source(const RarListing& listing, std::size_t index, const std::string& source_name) {
    if (auto damage = rar_link_source_damage(listing, index)) return std::move(*damage);
    return ArchiveError::other(fmt::format("not written: its link target {} was not extracted", source_name));
}

// The catalog position of the hard link or file copy named `name`.
std::optional<std::size_t> hard_copy_index(const RarListing& listing, const std::string& name) {
    for (std::size_t i = 0; i < listing.catalog.entries.size() && i < listing.links.size(); ++i)
        if (listing.links[i].is_hard_copy() && listing.catalog.entries[i].path == name) return i;
    return std::nullopt;
}

}  // namespace

bool rar_event_handler(RarExtractState& state, const RarEvent& event) {
    const std::string name = event.kind == RarEvent::Kind::LargeDictionary ? std::string() : event_name(state, event);
    switch (event.kind) {
    case RarEvent::Kind::EntryStart:
        state.progress.set_current_item(name);
        break;
    case RarEvent::Kind::EntryDone:
        if (!state.folder_names.contains(name)) {
            state.files += 1;
            state.bytes += event.size;
            // Counted in the report at once, so a run that ends in an error
            // still reports every file it wrote.
            state.context.add_totals(1, 0, event.size);
            state.progress.add_done_bytes(event.size);
            state.progress.add_done_entries(1);
            if (state.current_target && state.context.zone_identifier)
                write_zone_identifier(*state.current_target, *state.context.zone_identifier);
        }
        break;
    case RarEvent::Kind::EntryFailed: {
        RarError error = make_rar_error(event.code, RarStage::Process);
        if (error.code == RarErrorCode::Unsupported) error.detail = state.unsupported_detail;
        if (error.code == RarErrorCode::EOpen) error.detail = state.missing_volume;
        // A full disk stops the run like any other full disk.
        error.os_error = event.os_error;
        error.password_checked = event.password_checked;
        const bool password_flag = state.encrypted_names.contains(name) && !state.password_proven;
        ArchiveError converted = rar_error_to_archive_error(error, password_flag, name);
        if (error.code == RarErrorCode::EReference && state.listing)
            if (const auto index = hard_copy_index(*state.listing, name))
                converted = missing_link_source(*state.listing, *index, state.listing->links[*index].target);
        state.last_failed = name;
        if (converted.is(ArchiveError::Kind::PasswordRequired) && state.options.password)
            converted = ArchiveError::wrong_password();
        if (converted.is_fatal()) {
            state.pending = std::move(converted);
            return false;
        }
        state.context.record_issue(name, converted);
        break;
    }
    case RarEvent::Kind::LargeDictionary:
        break;
    }
    return !state.progress.is_cancelled();
}

int rar_callback(unsigned int msg, intptr_t user_data, intptr_t p1, intptr_t p2) {
    if (user_data == 0) return 0;
    auto& data = *reinterpret_cast<RarCallbackData*>(user_data);
    auto answer = [&](bool go_on) {
        if (go_on) return 0;
        data.stopped = true;
        return -1;
    };
    switch (msg) {
    case UCM_CHANGEVOLUMEW:
        if (p2 == RAR_VOL_ASK && data.handle) data.handle->note_asked_volume(reinterpret_cast<const wchar_t*>(p1));
        return p2 == RAR_VOL_ASK ? -1 : 0;
    case UCM_LARGEDICT:
        return rar_event_handler(data.state, RarEvent{RarEvent::Kind::LargeDictionary, {}, false, 0, 0, 0}) ? 1 : 0;
    case UCM_PROCESSDATA:
        // A cancel stops the entry being written, not only the next one.
        return answer(!data.state.progress.is_cancelled());
    case UCM_ENTRYSTART:
    case UCM_ENTRYDONE:
    case UCM_ENTRYFAILED: {
        if (msg == UCM_ENTRYSTART) data.size = static_cast<std::uint64_t>(p2);
        RarEvent event;
        const auto name = wide_to_string(reinterpret_cast<const wchar_t*>(p1), &event.raw);
        if (!name) return 0;
        event.name = *name;
        event.size = data.size;
        if (msg == UCM_ENTRYSTART) {
            event.kind = RarEvent::Kind::EntryStart;
        } else if (msg == UCM_ENTRYDONE) {
            event.kind = RarEvent::Kind::EntryDone;
        } else {
            event.kind = RarEvent::Kind::EntryFailed;
            event.code = static_cast<std::int32_t>(static_cast<std::uint32_t>(p2));
            if (data.handle) {
                data.state.unsupported_detail = data.handle->unsupported_text();
                data.state.missing_volume = data.handle->missing_volume();
                event.os_error = data.handle->last_os_error();
                event.password_checked = data.handle->password_checked();
            }
        }
        return answer(rar_event_handler(data.state, event));
    }
    default:
        return 0;
    }
}

// ==== Watching a large output ================================================

std::uint64_t rar_watcher(RarWatch& watch) {
    std::unique_lock lock(watch.lock);
    std::uint64_t reported = 0;
    auto measure = [&] {
        std::error_code ec;
        const std::uintmax_t size = std::filesystem::file_size(watch.path, ec);
        if (ec) return;
        const std::uint64_t m = std::min<std::uint64_t>(size, watch.size);
        if (m > reported) {
            watch.progress->add_done_bytes(m - reported);
            reported = m;
        }
    };
    while (!watch.done) {
        watch.changed.wait_for(lock, kRarWatchInterval);
        measure();
    }
    measure();  // the whole file, also when the call ended before the first wait
    return reported;
}

namespace {

// ==== Shared steps ===========================================================

struct RarRun {
    const DetectedArchive& archive;
    const ExtractOptions& options;
    ProgressContext& progress;
    const RarListing& listing;
    std::optional<std::string> password;  // in the library's form

    bool password_given() const { return password.has_value(); }
};

Result<RarHandle> open_handle(const RarRun& run) {
    auto opened = RarHandle::open(rar_archive_path(run.archive), run.password);
    // Open failures are password questions only for encrypted headers
    // (reported by the catalog's own open before any extraction starts).
    if (!opened) return rar_error_to_archive_error(opened.error(), run.password_given() && run.listing.catalog.header_encrypted);
    return std::move(opened).value();
}

bool cancel_requested(void* progress) { return static_cast<ProgressContext*>(progress)->is_cancelled(); }

// What a failed read of the header at walk position `index` names: the
// header after the entry before it.
std::string header_subject(const RarListing& listing, std::uint64_t index) {
    const auto& entries = listing.catalog.entries;
    if (index == 0 || index > entries.size()) return rar_header_subject(std::nullopt);
    return rar_header_subject(entries[static_cast<std::size_t>(index - 1)].path);
}

// Opens a handle again and passes over the first `count` entries, so the
// walk resumes after an entry whose failure closed the previous handle.
Result<RarHandle> reopen_after(const RarRun& run, std::uint64_t count) {
    VARMO_TRY_ASSIGN(RarHandle handle, open_handle(run));
    handle.set_cancel_check(cancel_requested, &run.progress);
    const bool password_flag = run.password_given() && run.listing.catalog.header_encrypted;
    for (std::uint64_t i = 0; i < count; ++i) {
        auto read = handle.read_header();
        if (!read) return rar_error_to_archive_error(read.error(), password_flag, header_subject(run.listing, i));
        if (!read.value()) break;
        if (auto skipped = handle.skip_file(); !skipped) return rar_error_to_archive_error(skipped.error(), false);
    }
    return handle;
}

// A file read from its start.
class FileReader final : public Reader {
public:
    explicit FileReader(platform::File file) : file_(std::move(file)) {}
    IoResult<std::size_t> read(std::span<std::uint8_t> buf) override {
        auto n = file_.read_at(pos_, buf);
        if (n) pos_ += *n;
        return n;
    }

private:
    platform::File file_;
    std::uint64_t pos_ = 0;
};

// The normal-form names of the outputs this run wrote, for hard-link and
// file-copy entries.
using WrittenOutputs = Locked<std::unordered_map<std::string, std::filesystem::path>>;

void note_skipped_link(ExtractContext& ctx, const std::string& name) {
    if (!entry_passes_selection(ctx, name)) return;
    ctx.report.with([&](ExtractReport& r) { r.skipped_links.push_back(name); });
}

// A hard-link or file-copy entry (the listing's entry at `index`): a copy of
// the earlier entry's output when this run wrote it. The entry's failure,
// or nothing.
std::optional<ArchiveError> copy_earlier_output(ExtractContext& ctx, WrittenOutputs& written, const RarListing& listing,
                                                std::size_t index, const std::string& name,
                                                const std::string& source_name, const std::filesystem::path& target,
                                                std::uint64_t size, std::optional<std::int64_t> modified) {
    // What the headers show wrong is said before anything is written.
    if (auto damage = rar_link_source_damage(listing, index)) return std::move(*damage);
    const std::optional<std::filesystem::path> source = written.with([&](auto& map) {
        auto it = map.find(source_name);
        return it == map.end() ? std::optional<std::filesystem::path>() : it->second;
    });
    if (!source) return missing_link_source(listing, index, source_name);
    auto input = platform::File::open_read(*source);
    if (!input) return ArchiveError::io(std::move(input).error());
    auto opened = ctx.open_output(target, size, modified);
    if (!opened) {
        const ArchiveError error = ArchiveError::io(std::move(opened).error());
        (void)ctx.finish_entry(name, target, EntryResult::open_failure(error));
        return std::nullopt;  // recorded by finish_entry
    }
    OutputFile out = std::move(opened).value();
    FileReader reader(std::move(input).value());
    auto copied = copy_with_progress(reader, out, *ctx.progress);
    out.close();
    Result<std::uint64_t> checked =
        copied ? check_copied_length(*copied, size) : Result<std::uint64_t>(std::move(copied).error());
    EntryResult result = checked ? EntryResult::written(*checked) : EntryResult::failed(std::move(checked).error());
    if (auto finished = ctx.finish_entry(name, target, std::move(result)); !finished) return std::move(finished).error();
    if (checked) written.with([&](auto& map) { map.insert_or_assign(name, target); });
    return std::nullopt;
}

// Extracts the entry the handle stands at into `target`, through a part
// file when something is there. Nothing when the entry is done (a failed
// commit is recorded as an issue); else the entry's failure, with the
// handle closed and the output removed.
std::optional<ArchiveError> write_entry(RarHandle& handle, ExtractContext& ctx, WrittenOutputs& written,
                                        const std::string& name, const RarHeader& h,
                                        const std::filesystem::path& target, bool password_flag) {
    ProgressContext& progress = *ctx.progress;
    progress.set_current_item(name);
    if (target.has_parent_path())
        if (auto made = ctx.ensure_dir(target.parent_path()); !made) return ArchiveError::io(std::move(made).error());
    PartFile part = PartFile::create(target);
    // Claimed here, exclusively for a new name, so the library only ever
    // writes a file this extraction made.
    if (auto claimed = part.open(); !claimed) return ArchiveError::io(std::move(claimed).error());
    const std::filesystem::path write_path = part.write_path();

    std::optional<RarWatch> watch;
    std::thread watcher;
    std::uint64_t watched = 0;
    if (h.unpacked_size >= kRarWatchMinSize) {
        watch.emplace();
        watch->path = write_path;
        watch->size = h.unpacked_size;
        watch->progress = &progress;
        try {
            watcher = std::thread([&] { watched = rar_watcher(*watch); });
        } catch (const std::exception&) {
            watch.reset();  // no thread to spare: the size is added when the entry is done
        }
    }
    auto extracted = handle.extract_file_to(write_path.string());
    if (watch) {
        {
            std::lock_guard lock(watch->lock);
            watch->done = true;
        }
        watch->changed.notify_all();
        watcher.join();
    }
    if (!extracted) {
        part.discard();
        if (progress.is_cancelled()) return ArchiveError::cancelled();
        return rar_error_to_archive_error(extracted.error(), password_flag, name);
    }
    progress.add_done_bytes(h.unpacked_size - std::min(watched, h.unpacked_size));
    if (auto committed = part.commit(); !committed) {
        ctx.record_issue(name, ArchiveError::io(std::move(committed).error()));
        return std::nullopt;
    }
    ctx.finish_output_file(target, h.unpacked_size);
    written.with([&](auto& map) { map.insert_or_assign(name, target); });
    return std::nullopt;
}

// A symbolic link the handle stands at: never made, but its target, where
// stored as the entry's data, is checked like any data. The entry's
// failure, with the handle closed, or nothing.
std::optional<ArchiveError> check_link(RarHandle& handle, const ProgressContext& progress, const std::string& name,
                                       bool password_flag) {
    auto tested = handle.test_file();
    if (tested) return std::nullopt;
    if (progress.is_cancelled()) return ArchiveError::cancelled();
    return rar_error_to_archive_error(tested.error(), password_flag, name);
}

std::optional<std::int64_t> modified_of(const RarHeader& h) {
    return dos_time_to_unix(static_cast<std::uint16_t>(h.dos_time >> 16), static_cast<std::uint16_t>(h.dos_time & 0xFFFF));
}

// Plans an entry's output (`stored`: its name as spelt); a
// made-up name that gets an output (or folder) is reported among the
// repaired names, as any name the planning repairs.
Result<std::optional<std::filesystem::path>> plan_entry(ExtractContext& ctx, const std::string& name,
                                                        std::string_view stored, bool unnamed, bool undecodable,
                                                        std::uint64_t size, std::optional<std::int64_t> modified,
                                                        bool is_dir) {
    auto planned = ctx.plan_output(name, size, modified, is_dir, undecodable, stored);
    if (planned && unnamed && (*planned || (is_dir && entry_passes_selection(ctx, name))))
        ctx.report.with([&](ExtractReport& r) { r.fixed_names.push_back(name); });
    return planned;
}

// A file whose declared size the whole archive could not give (a damaged
// size field): its own damage, left out of the free-space sum and never
// written. The library lists no packed sizes, so the archive's bytes bound it.
std::optional<ArchiveError> impossible_size(const ArchiveCatalog& catalog, const CatalogEntry& e) {
    if (e.is_dir || catalog.archive_size == 0) return std::nullopt;
    return impossible_declared_size(e.size, catalog.archive_size, false);
}

Result<void> check_free_space(const ExtractOptions& options, const ExtractHooks& hooks, std::uint64_t need) {
    const std::optional<std::uint64_t> free =
        hooks.free_space ? hooks.free_space(options.destination) : free_disk_space(options.destination);
    if (free && need > *free) return ArchiveError::disk_full(need, *free);
    return {};
}

// Every planned file entry after `index` of a solid archive, once an entry
// of its stream failed: an issue each, since none can be decoded now.
void report_solid_rest(ExtractContext& ctx, const RarListing& listing, std::uint64_t index) {
    const ArchiveError left = ArchiveError::other(kRarSolidLeftText);
    for (std::size_t i = static_cast<std::size_t>(index) + 1; i < listing.catalog.entries.size(); ++i) {
        const CatalogEntry& e = listing.catalog.entries[i];
        if (e.is_dir || listing.links[i].is_link() || !entry_passes_selection(ctx, e.path)) continue;
        ctx.record_issue(e.path, left);
    }
}

// ==== Sequential =============================================================

Result<ExtractReport> extract_sequential(const RarRun& run, const ExtractHooks& hooks,
                                         std::shared_ptr<ProgressContext> progress) {
    VARMO_TRY_ASSIGN(std::unique_ptr<ExtractContext> ctx, prepare_destination(run.options, progress, run.archive.path));
    const ArchiveCatalog& catalog = run.listing.catalog;
    const std::vector<CatalogEntry> listed = catalog.entries.to_vector();
    const std::vector<const CatalogEntry*> counted =
        catalog_selection_filter(std::span<const CatalogEntry>(listed), *ctx).collect();
    std::uint64_t need = 0;
    for (const CatalogEntry* e : counted)
        if (!impossible_size(catalog, *e)) need += e->size;
    VARMO_TRY(check_free_space(run.options, hooks, need));
    progress->total_bytes.store(need, std::memory_order_relaxed);
    progress->total_entries.store(counted.size(), std::memory_order_relaxed);

    VARMO_TRY_ASSIGN(RarHandle handle, open_handle(run));
    handle.set_cancel_check(cancel_requested, progress.get());
    const bool header_password_flag = run.password_given() && catalog.header_encrypted;
    // In a solid stream an entry decodes only after every one before it: an
    // entry left out is tested rather than passed over while a wanted one
    // follows, so a failure there is told as the stream's, not as damage of
    // the wanted entry.
    std::optional<std::uint64_t> last_wanted;
    if (catalog.solid)
        for (std::size_t i = 0; i < catalog.entries.size(); ++i)
            if (!catalog.entries[i].is_dir && entry_passes_selection(*ctx, catalog.entries[i].path)) last_wanted = i;
    WrittenOutputs written;
    // Headers that decrypted prove the password for the data too (one key
    // serves them all); without them each encrypted entry has its own salt
    // and may have its own password, and one that decoded proves nothing
    // for the next.
    const bool headers_prove = catalog.header_encrypted;
    for (std::uint64_t index = 0;; ++index) {
        VARMO_TRY(wait_while_paused(*progress));
        auto read = handle.read_header();
        if (!read) return rar_error_to_archive_error(read.error(), header_password_flag, header_subject(run.listing, index));
        if (!read.value()) break;
        const RarHeader h = std::move(*read.value());
        const RarEntryNames names = rar_entry_names(h, run.options.encoding);
        const std::string& name = names.name;
        const std::string& stored = names.stored;
        const std::optional<std::int64_t> modified = modified_of(h);

        std::optional<std::filesystem::path> target;
        std::optional<ArchiveError> failed;
        if (auto damage = rar_header_damage(h)) {
            // Never written; a solid stream cannot be decoded past it.
            if (entry_passes_selection(*ctx, name)) ctx->record_issue(name, *damage);
            if (auto skipped = handle.skip_file(); !skipped) return rar_error_to_archive_error(skipped.error(), false);
            if (!catalog.solid) continue;
            report_solid_rest(*ctx, run.listing, index);
            break;
        }
        if (h.is_dir()) {
            VARMO_TRY(plan_entry(*ctx, name, stored, names.unnamed, names.undecodable, 0, modified, true));
        } else if (h.is_link()) {
            // Never made, but a target stored as data is held to its check.
            note_skipped_link(*ctx, name);
            if (entry_passes_selection(*ctx, name)) {
                failed = check_link(handle, *progress, name, h.encrypted() && !headers_prove);
                if (!failed) continue;
            }
        } else if (auto damage = index < catalog.entries.size() ? impossible_size(catalog, catalog.entries[index])
                                                                 : std::nullopt) {
            if (entry_passes_selection(*ctx, name)) ctx->record_issue(name, *damage);
        } else {
            VARMO_TRY_ASSIGN(target,
                             plan_entry(*ctx, name, stored, names.unnamed, names.undecodable, h.unpacked_size, modified, false));
        }
        if (!failed && !target && !h.is_dir() && !h.is_hard_copy() && last_wanted && index < *last_wanted) {
            if (auto tested = handle.test_file(); !tested) {
                if (progress->is_cancelled()) return ArchiveError::cancelled();
                ArchiveError error = rar_error_to_archive_error(tested.error(), h.encrypted() && !headers_prove, name);
                if (error.is_fatal()) return error;
                report_solid_rest(*ctx, run.listing, index);
                break;
            }
            continue;
        }
        if (!failed && (!target || h.is_hard_copy())) {
            if (auto skipped = handle.skip_file(); !skipped) return rar_error_to_archive_error(skipped.error(), h.encrypted());
            if (target) {
                const std::string source = decode_entry_name_lossy(std::string_view(h.redirect_target));
                if (auto copy_failed =
                        copy_earlier_output(*ctx, written, run.listing, static_cast<std::size_t>(index), name, source,
                                            *target, h.unpacked_size, modified)) {
                    if (copy_failed->is_fatal()) return std::move(*copy_failed);
                    ctx->record_issue(name, *copy_failed);
                }
            }
            continue;
        }
        if (!failed) failed = write_entry(handle, *ctx, written, name, h, *target, h.encrypted() && !headers_prove);
        if (!failed) continue;
        if (failed->is_fatal()) return std::move(*failed);
        ctx->record_issue(name, *failed);
        // The failure closed the handle. A solid stream cannot be decoded
        // past it; elsewhere the walk goes on after this entry.
        if (catalog.solid) {
            report_solid_rest(*ctx, run.listing, index);
            break;
        }
        VARMO_TRY_ASSIGN(handle, reopen_after(run, index + 1));
    }
    return apply_directory_times(std::move(ctx));
}

// ==== Bulk ===================================================================

// The planner RARExtractAll asks for each entry's path.
struct BulkPlanner {
    ExtractContext& ctx;
    RarExtractState& state;
    const std::optional<std::string>& encoding;
    const std::unordered_map<std::string, std::optional<std::int64_t>>& modified;
    std::optional<ArchiveError> error;
    const RarListing& listing;
    // The catalog position of the entry being planned: the library asks for
    // every entry but symbolic links, in archive order.
    std::size_t next = 0;
    std::optional<std::size_t> current;
};

void follow_catalog(BulkPlanner& planner, const std::string& name) {
    const auto& entries = planner.listing.catalog.entries;
    std::size_t i = planner.next;
    while (i < entries.size() && (planner.listing.links[i].is_link() || entries[i].path != name)) ++i;
    if (i < entries.size()) {
        planner.current = i;
        planner.next = i + 1;
    } else {
        planner.current.reset();
    }
}

int bulk_plan(intptr_t user, const wchar_t* wide, int is_dir, unsigned long long size, wchar_t* out,
              std::size_t out_units) {
    auto& planner = *reinterpret_cast<BulkPlanner*>(user);
    planner.state.current_target.reset();
    bool raw = false;
    bool lossy = false;
    const std::optional<std::string> bytes = wide_to_string(wide, &raw, &lossy);
    if (!bytes) return RAR_PLAN_PASS;
    RarHeader h;
    h.path = *bytes;
    h.raw_bytes = raw;
    h.name_lossy = lossy;
    const RarEntryNames names = rar_entry_names(h, planner.encoding);
    const std::string& name = names.name;
    follow_catalog(planner, name);
    if (planner.current) {
        if (const auto& damage = planner.listing.links[*planner.current].damage) {
            // Never written; a solid stream cannot be decoded past it.
            if (entry_passes_selection(planner.ctx, name)) planner.ctx.record_issue(name, *damage);
            if (!planner.listing.catalog.solid) return RAR_PLAN_PASS;
            report_solid_rest(planner.ctx, planner.listing, *planner.current);
            return RAR_PLAN_STOP;
        }
    }
    if (planner.current && !is_dir && planner.listing.links[*planner.current].is_hard_copy()) {
        // The library would copy the source and find the copy wrong; the
        // headers tell why, as the test and the other ways say it.
        if (auto damage = rar_link_source_damage(planner.listing, *planner.current)) {
            if (entry_passes_selection(planner.ctx, name)) planner.ctx.record_issue(name, *damage);
            return RAR_PLAN_PASS;
        }
    }
    if (planner.current && !is_dir) {
        if (auto damage = impossible_size(planner.listing.catalog, planner.listing.catalog.entries[*planner.current])) {
            if (entry_passes_selection(planner.ctx, name)) planner.ctx.record_issue(name, *damage);
            return RAR_PLAN_PASS;
        }
    }
    const auto time = planner.modified.find(name);
    const std::optional<std::int64_t> modified = time == planner.modified.end() ? std::nullopt : time->second;
    auto planned = plan_entry(planner.ctx, name, names.stored, names.unnamed, names.undecodable, is_dir ? 0 : size,
                              modified, is_dir != 0);
    if (!planned) {
        planner.error = std::move(planned).error();
        return RAR_PLAN_STOP;
    }
    // Folders are made by the planning itself.
    if (!*planned || is_dir) return RAR_PLAN_PASS;
    const std::string& full = planned.value()->native();
    const std::string& dest = planner.ctx.destination.native();
    if (full.size() <= dest.size() + 1 || full.compare(0, dest.size(), dest) != 0 || full[dest.size()] != '/')
        return RAR_PLAN_PASS;
    const std::vector<wchar_t> rel = path_to_wide(std::string_view(full).substr(dest.size() + 1));
    if (rel.size() > out_units) {
        planner.ctx.record_issue(name, ArchiveError::io(IoError::from_errno(ENAMETOOLONG)));
        return RAR_PLAN_PASS;
    }
    std::copy(rel.begin(), rel.end(), out);
    planner.state.current_target = *planned.value();
    return RAR_PLAN_WRITE;
}

Result<ExtractReport> extract_bulk(const RarRun& run, const ExtractHooks& hooks,
                                   std::shared_ptr<ProgressContext> progress) {
    VARMO_TRY_ASSIGN(std::unique_ptr<ExtractContext> ctx, prepare_destination(run.options, progress, run.archive.path));
    const ArchiveCatalog& catalog = run.listing.catalog;
    std::uint64_t need = 0, files = 0;
    for (const CatalogEntry& e : catalog.entries) {
        if (e.is_dir || impossible_size(catalog, e)) continue;
        need += e.size;
        files += 1;
    }
    VARMO_TRY(check_free_space(run.options, hooks, need));
    progress->total_bytes.store(need, std::memory_order_relaxed);
    progress->total_entries.store(files, std::memory_order_relaxed);

    // Headers that decrypted prove the password for the data too.
    RarExtractState state{*progress, strip_verbatim_prefix(ctx->destination), catalog.header_encrypted, {}, {}, 0, 0,
                          run.options, std::nullopt, *ctx, {}, std::nullopt, std::nullopt};
    state.listing = &run.listing;
    std::unordered_map<std::string, std::optional<std::int64_t>> modified;
    for (std::size_t i = 0; i < catalog.entries.size(); ++i) {
        const CatalogEntry& e = catalog.entries[i];
        if (e.is_dir) state.folder_names.insert(e.path);
        if (e.encrypted && e.size != 0) state.encrypted_names.insert(e.path);
        modified.insert_or_assign(e.path, e.modified);
        if (run.listing.links[i].is_link()) note_skipped_link(*ctx, e.path);
    }

    VARMO_TRY_ASSIGN(RarHandle handle, open_handle(run));
    RarCallbackData data{state, 0, false, &handle};
    BulkPlanner planner{*ctx, state, run.options.encoding, modified, std::nullopt, run.listing, 0, std::nullopt};
    for (;;) {
        state.last_failed.reset();
        const int r = handle.extract_all(state.display_destination.string(), rar_callback,
                                         reinterpret_cast<intptr_t>(&data), bulk_plan,
                                         reinterpret_cast<intptr_t>(&planner));
        if (r == ERAR_SUCCESS) break;
        // An entry failed and its issue is recorded: like the other ways, the
        // extraction goes on after it, with one more run from where the
        // handle stands (past that entry). A solid stream cannot be decoded
        // past a failure: the entries left are issues, as entry by entry.
        if (state.last_failed && !data.stopped && !progress->is_cancelled()) {
            if (!catalog.solid) continue;
            if (planner.current) report_solid_rest(*ctx, run.listing, *planner.current);
            break;
        }
        RarError error = make_rar_error(r, RarStage::Process);
        if (error.code == RarErrorCode::Unsupported) error.detail = handle.unsupported_text();
        if (error.code == RarErrorCode::EOpen) error.detail = handle.missing_volume();
        error.os_error = handle.last_os_error();
        error.password_checked = handle.password_checked();
        handle.close();
        // Not an entry's failure: the walk itself, at the header the listing
        // stopped at when it did.
        const std::string subject =
            !catalog.truncated ? std::string()
            : catalog.entries.empty() ? rar_header_subject(std::nullopt)
                                      : rar_header_subject(catalog.entries.back().path);
        ArchiveError converted = rar_error_to_archive_error(error, catalog.encrypted && !state.password_proven, subject);
        if (converted.is(ArchiveError::Kind::PasswordRequired) && run.password_given())
            return ArchiveError::wrong_password();
        return converted;
    }
    handle.close();
    if (planner.error) return std::move(*planner.error);
    if (state.pending) return std::move(*state.pending);
    if (data.stopped || progress->is_cancelled()) return ArchiveError::cancelled();
    // Files were counted as they were done, folders by the planning.
    return apply_directory_times(std::move(ctx));
}

// ==== Parallel ===============================================================

struct PlannedEntry {
    std::filesystem::path target;
    bool encrypted = false;
    bool link = false;  // a symbolic link: its stored target checked, nothing written
};

struct Workers {
    const RarRun& run;
    ExtractContext& ctx;
    const std::map<std::uint64_t, PlannedEntry>& plan;
    unsigned count = 0;
    Locked<std::optional<ArchiveError>> first_error;
    // Encrypted headers prove the password for every entry; nothing else
    // does (each entry has its own salt and may have its own password).
    bool headers_prove = false;
    WrittenOutputs& written;
};

std::optional<ArchiveError> rar_worker(Workers& shared, unsigned w) {
    const RarRun& run = shared.run;
    ProgressContext& progress = run.progress;
    auto opened = open_handle(run);
    if (!opened) return std::move(opened).error();
    RarHandle handle = std::move(opened).value();
    handle.set_cancel_check(cancel_requested, &progress);
    const bool header_password_flag = run.password_given() && run.listing.catalog.header_encrypted;
    for (std::uint64_t i = 0; !progress.is_cancelled(); ++i) {
        if (shared.first_error.with([](const auto& e) { return e.has_value(); })) break;
        auto read = handle.read_header();
        if (!read) return rar_error_to_archive_error(read.error(), header_password_flag, header_subject(run.listing, i));
        if (!read.value()) break;
        const RarHeader& h = *read.value();
        const auto planned = shared.plan.find(i);
        if (i % shared.count != w || planned == shared.plan.end()) {
            if (auto skipped = handle.skip_file(); !skipped) return rar_error_to_archive_error(skipped.error(), false);
            continue;
        }
        const std::string name = rar_entry_name(h, run.options.encoding);
        const bool password_flag = planned->second.encrypted && !shared.headers_prove;
        auto failed = planned->second.link
                          ? check_link(handle, progress, name, password_flag)
                          : write_entry(handle, shared.ctx, shared.written, name, h, planned->second.target, password_flag);
        if (!failed) continue;
        if (failed->is_fatal()) {
            shared.first_error.with([&](auto& slot) {
                if (!slot) slot = std::move(*failed);
            });
            break;
        }
        shared.ctx.record_issue(name, *failed);
        // The failure closed the handle: go on after this entry.
        auto reopened = reopen_after(run, i + 1);
        if (!reopened) return std::move(reopened).error();
        handle = std::move(reopened).value();
    }
    return std::nullopt;
}

Result<ExtractReport> extract_parallel(const RarRun& run, const ExtractHooks& hooks,
                                       std::shared_ptr<ProgressContext> progress, unsigned workers) {
    VARMO_TRY_ASSIGN(std::unique_ptr<ExtractContext> ctx, prepare_destination(run.options, progress, run.archive.path));
    const ArchiveCatalog& catalog = run.listing.catalog;
    std::map<std::uint64_t, PlannedEntry> plan;
    std::vector<std::pair<std::size_t, std::filesystem::path>> copies;  // hard links and file copies
    std::uint64_t need = 0, planned_files = 0;
    for (std::size_t i = 0; i < catalog.entries.size(); ++i) {
        VARMO_TRY(wait_while_paused(*progress));
        const CatalogEntry& e = catalog.entries[i];
        if (const auto& damage = run.listing.links[i].damage) {
            if (entry_passes_selection(*ctx, e.path)) ctx->record_issue(e.path, *damage);
            continue;
        }
        if (e.is_dir) {
            VARMO_TRY(plan_entry(*ctx, e.path, run.listing.links[i].stored, run.listing.links[i].unnamed,
                                 e.name_undecodable, 0, e.modified, true));
            continue;
        }
        if (run.listing.links[i].is_link()) {
            note_skipped_link(*ctx, e.path);
            if (entry_passes_selection(*ctx, e.path)) plan.emplace(i, PlannedEntry{{}, e.encrypted, true});
            continue;
        }
        if (auto damage = impossible_size(catalog, e)) {
            if (entry_passes_selection(*ctx, e.path)) ctx->record_issue(e.path, *damage);
            continue;
        }
        VARMO_TRY_ASSIGN(std::optional<std::filesystem::path> target,
                         plan_entry(*ctx, e.path, run.listing.links[i].stored, run.listing.links[i].unnamed,
                                    e.name_undecodable, e.size, e.modified, false));
        if (!target) continue;
        need += e.size;
        planned_files += 1;
        if (run.listing.links[i].is_hard_copy())
            copies.emplace_back(i, std::move(*target));
        else
            plan.emplace(i, PlannedEntry{std::move(*target), e.encrypted});
    }
    VARMO_TRY(check_free_space(run.options, hooks, need));
    progress->total_bytes.store(need, std::memory_order_relaxed);
    progress->total_entries.store(planned_files, std::memory_order_relaxed);

    WrittenOutputs written;
    Workers shared{run, *ctx, plan, workers, {}, {}, written};
    shared.headers_prove = catalog.header_encrypted;
    std::vector<std::optional<ArchiveError>> results(workers);
    {
        std::vector<std::thread> threads;
        threads.reserve(workers);
        for (unsigned w = 0; w < workers; ++w) {
            try {
                threads.emplace_back([&shared, &results, w] {
                    platform::set_current_thread_name("rar-worker");
                    try {
                        results[w] = rar_worker(shared, w);
                    } catch (...) {
                        results[w] = ArchiveError::corrupt("worker panicked");
                    }
                });
            } catch (const std::exception& e) {
                // No thread for this share: stop the others at their next
                // header rather than leave its entries out unreported.
                shared.first_error.with([&](auto& slot) {
                    if (!slot) slot = ArchiveError::other(fmt::format("cannot start a RAR worker: {}", e.what()));
                });
                break;
            }
        }
        for (std::thread& t : threads) t.join();
    }
    if (auto first = shared.first_error.take()) return std::move(*first);
    VARMO_TRY(wait_while_paused(*progress));
    for (std::optional<ArchiveError>& result : results) {
        if (!result) continue;
        if (result->is_fatal()) return std::move(*result);
        ctx->record_issue("", *result);
    }
    // Hard links and file copies, once every worker's outputs are in place.
    for (const auto& [i, target] : copies) {
        const CatalogEntry& e = catalog.entries[i];
        if (auto failed = copy_earlier_output(*ctx, written, run.listing, i, e.path, run.listing.links[i].target, target, e.size,
                                              e.modified)) {
            if (failed->is_fatal()) return std::move(*failed);
            ctx->record_issue(e.path, *failed);
        }
    }
    return apply_directory_times(std::move(ctx));
}

bool destination_holds_something(const std::filesystem::path& destination) {
    std::error_code ec;
    std::filesystem::directory_iterator it(destination, ec);
    return !ec && it != std::filesystem::directory_iterator();
}

}  // namespace

// ==== The driver =============================================================

Result<ExtractReport> extract_rar(const DetectedArchive& archive, const ExtractOptions& options,
                                  std::shared_ptr<ProgressContext> progress, const ExtractHooks& hooks) {
    std::lock_guard lock(rar_library_lock());
    VARMO_TRY_ASSIGN(RarListing listing, list_rar(archive, OpenOptions{options.password, options.encoding}));
    const bool held_something = destination_holds_something(options.destination);
    const unsigned threads =
        options.threads != 0 ? options.threads : static_cast<unsigned>(std::max(1, tbb::this_task_arena::max_concurrency()));
    const unsigned workers = std::min(threads, kRarMaxWorkers);

    RarRun run{archive, options, *progress, listing, std::nullopt};
    if (options.password) run.password = to_ansi_code_page(*options.password);

    Result<ExtractReport> report = [&] {
        switch (choose_rar_way(listing, archive.volumes.size(), workers, held_something, options)) {
        case RarWay::Parallel: return extract_parallel(run, hooks, std::move(progress), workers);
        case RarWay::Sequential: return extract_sequential(run, hooks, std::move(progress));
        case RarWay::Bulk: break;
        }
        return extract_bulk(run, hooks, std::move(progress));
    }();
    // Every way walks to where the listing's walk ended: at the end of a cut
    // archive, which is no whole archive however well its entries came out.
    if (report && listing.incomplete)
        report->issues.push_back(Issue::from_error("", ArchiveError::corrupt(kRarIncompleteWarning)));
    if (report)
        for (const ArchiveError& passed : listing.passed_headers) report->issues.push_back(Issue::from_error("", passed));
    return report;
}

RarWay choose_rar_way(const RarListing& listing, std::size_t volumes, unsigned workers, bool held_something,
                      const ExtractOptions& options) {
    const ArchiveCatalog& catalog = listing.catalog;
    std::uint64_t files = 0;
    for (const CatalogEntry& e : catalog.entries) files += e.is_dir ? 0 : 1;
    if (!catalog.solid && !listing.old_compression && workers >= 2 && volumes < 2 && files >= kRarParallelMinFiles)
        return RarWay::Parallel;
    if (held_something || catalog.encrypted || options.only || options.strip_prefix) return RarWay::Sequential;
    return RarWay::Bulk;
}

}  // namespace varmo
