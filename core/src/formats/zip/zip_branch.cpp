// zip_branch.cpp - extracting and testing a ZIP archive.
//
// Extraction plans every entry on the calling thread before anything is
// written (so naming decisions and overwrite questions never race), checks
// the free space against the exact bytes planned, orders the work by local
// header offset (a mostly forward sweep through the archive), proves the
// password on encrypted entries alone, and then writes the rest on a oneTBB
// arena of the thread option's size. Link entries are never made, but their
// data is checked like any other. The test follows the same order without
// planning: encrypted entries alone until one proves the password, then the
// rest in parallel on the caller's pool.
#include "formats/zip/zip_branch.h"
#include "formats/zip/zip_records.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "extract/destination.h"
#include "extract/jobs.h"
#include "extract/output.h"
#include "extract/selection.h"
#include "formats/zip/zip_jobs.h"
#include "names/undecodable_names.h"
#include "varmo/extract/test_archive.h"
#include "varmo/fsutil.h"
#include "formats/zip/zip_catalog.h"

namespace varmo {

namespace {

// Windows attribute bits live in the low byte of the external attributes.
constexpr std::uint32_t kDosAttributeMask = 0xFF;

constexpr std::string_view kIncompleteDetail = "the archive is incomplete; only complete entries were recovered";
constexpr std::string_view kTestIncompleteCode = "truncated";
constexpr std::string_view kTestIncompleteMessage = "the archive is incomplete (missing end of file)";
// The directory reader's warning when its end record promises more entries
// than the directory holds: the archive is damaged, though nothing was
// recovered from local headers.
constexpr std::string_view kShortDirectoryWarning = "central directory lists ";

bool is_encrypted(const ZipEntry& e) { return (e.flags & zip::kFlagEncrypted) != 0; }

// A file whose declared size its packed data cannot give (a damaged Zip64
// field): its own damage, kept out of the free-space sum.
std::optional<ArchiveError> impossible_size(const ZipEntry& e) {
    if (e.is_dir || e.is_link) return std::nullopt;
    const bool stored = e.aes ? e.aes_method == zip::kMethodStore : e.method == zip::kMethodStore;
    return impossible_declared_size(e.uncompressed_size, e.compressed_size, stored);
}

// The Issues a damaged directory gives, by the catalog's own words.
std::vector<ArchiveError> short_directory_errors(const ZipCatalog& catalog) {
    std::vector<ArchiveError> out;
    if (catalog.incomplete) return out;
    for (const std::string& w : catalog.warnings) {
        if (std::string_view(w).starts_with(kShortDirectoryWarning)) out.push_back(ArchiveError::corrupt(w));
    }
    return out;
}

// The entry's name as planning gets it spelt: the stored name, except for a
// name of nothing but dots and separators ("." or "/."), whose stored form
// has lost them: its bytes then, so that a report can show it.
std::string_view spelt_name(const ZipEntry& e) {
    const bool nothing = e.name.empty() || e.name == "/";
    if (nothing && !e.raw_name.empty() && e.raw_name.find_first_not_of("./\\") == std::string::npos)
        return e.raw_name;
    return e.stored_name;
}

struct PlanItem {
    const ZipEntry* entry;
    std::filesystem::path target;  // empty for a link, which is only checked
};

// How many encrypted entries may refuse the password, one after another,
// before it counts as wrong for the whole archive.
constexpr std::size_t kProofAttempts = 4;

// Runs the encrypted entries among `entries` alone, in their order, until
// one proves the password (the working password is set), so that whether a
// later entry's refusal is its own failure never depends on timing. An entry
// that refuses the password may be damaged or written with another one: the
// next is asked then, up to kProofAttempts refusals. When none proved it,
// the first refusal is the run's error and nothing else runs; otherwise the
// refusals are recorded as those entries' failures. Returns the positions
// that ran, ascending.
Result<std::vector<std::size_t>> prove_password_alone(
    ZipReadContext& zip, const std::vector<const ZipEntry*>& entries,
    const std::function<Result<void>(std::size_t)>& job,
    const std::function<void(const ZipEntry&, const ArchiveError&)>& record) {
    std::vector<std::size_t> ran;
    std::vector<std::pair<const ZipEntry*, ArchiveError>> refused;
    for (std::size_t i = 0; i < entries.size() && refused.size() < kProofAttempts; ++i) {
        if (!is_encrypted(*entries[i])) continue;
        ran.push_back(i);
        if (auto r = job(i); !r) {
            if (!r.error().is(ArchiveError::Kind::WrongPassword)) return std::move(r).error();
            refused.emplace_back(entries[i], std::move(r).error());
        }
        if (zip.working_password()) break;
    }
    if (!refused.empty() && !zip.working_password()) return std::move(refused.front().second);
    for (const auto& [entry, error] : refused) record(*entry, error);
    return ran;
}

// Drops the items at `positions` (ascending) from `items`.
template <class T>
void drop_positions(std::vector<T>& items, const std::vector<std::size_t>& positions) {
    std::vector<T> kept;
    auto next = positions.begin();
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (next != positions.end() && *next == i) {
            ++next;
            continue;
        }
        kept.push_back(std::move(items[i]));
    }
    items = std::move(kept);
}

}  // namespace

// ---------------------------------------------------------------------------
// Extraction
// ---------------------------------------------------------------------------

Result<ExtractReport> extract_zip(const DetectedArchive& archive, const ExtractOptions& options,
                                  std::shared_ptr<ProgressContext> progress, const ExtractHooks& hooks) {
    VARMO_TRY_ASSIGN(SourceReader source, open_source(archive));
    VARMO_TRY_ASSIGN(ZipCatalog catalog,
                     read_zip_central_directory(source, OpenOptions{options.password, options.encoding}));
    // Refused before anything is created: entries sharing data would let a
    // small archive write without bound.
    if (!catalog.overlapping.empty()) return ArchiveError::corrupt(std::string(kOverlappingEntries));
    VARMO_TRY_ASSIGN(std::unique_ptr<ExtractContext> ctx, prepare_destination(options, progress, archive.path));

    std::vector<const ZipEntry*> selected =
        zip_selection_filter(std::span<const ZipEntry>(catalog.entries), *ctx).collect();
    std::vector<std::pair<const ZipEntry*, ArchiveError>> damaged_sizes;
    std::erase_if(selected, [&](const ZipEntry* e) {
        auto damage = impossible_size(*e);
        if (!damage) return false;
        damaged_sizes.emplace_back(e, std::move(*damage));
        return true;
    });
    std::uint64_t selected_bytes = 0;
    for (const ZipEntry* e : selected) selected_bytes += e->uncompressed_size;
    progress->total_bytes.store(selected_bytes, std::memory_order_relaxed);
    progress->total_entries.store(selected.size(), std::memory_order_relaxed);

    // Planning: on this thread only, in directory order.
    std::vector<PlanItem> plan;
    for (const ZipEntry* e : selected) {
        VARMO_TRY(wait_while_paused(*progress));
        if (e->is_link) {
            // As for TAR: links are never created, only reported; their data
            // is still checked, as the test checks it.
            ctx->report.with([&](ExtractReport& r) { r.skipped_links.push_back(e->name); });
            plan.push_back({e, {}});
            continue;
        }
        std::optional<std::int64_t> time = e->modified ? e->modified : dos_time_to_unix(e->dos_date, e->dos_time);
        VARMO_TRY_ASSIGN(std::optional<std::filesystem::path> target,
                         ctx->plan_output(e->name, e->uncompressed_size, time, e->is_dir, e->name_undecodable,
                                          spelt_name(*e)));
        if (!target) continue;
        ctx->remember_attributes(*target, e->external_attributes & kDosAttributeMask);
        plan.push_back({e, std::move(*target)});
    }

    // Free space, against the exact bytes planned.
    const std::optional<std::uint64_t> free =
        hooks.free_space ? hooks.free_space(options.destination) : free_disk_space(options.destination);
    if (free && !plan.empty()) {
        std::uint64_t need = 0;
        for (const PlanItem& item : plan)
            if (!item.entry->is_link) need += item.entry->uncompressed_size;
        if (*free < need) return ArchiveError::disk_full(need, *free);
    }

    if (catalog.incomplete) ctx->record_issue("", ArchiveError::corrupt(std::string(kIncompleteDetail)));
    for (const ArchiveError& e : short_directory_errors(catalog)) ctx->record_issue("", e);
    for (const auto& [entry, damage] : damaged_sizes) ctx->record_issue(entry->name, damage);

    std::stable_sort(plan.begin(), plan.end(), [](const PlanItem& a, const PlanItem& b) {
        return a.entry->local_header_offset < b.entry->local_header_offset;
    });

    ZipReadContext zip(options.password, source, catalog.entries);

    const auto run = [&](const PlanItem& item) {
        return item.entry->is_link ? check_zip_link_entry(zip, *ctx, *item.entry)
                                   : extract_zip_entry(zip, *ctx, *item.entry, item.target);
    };
    // Encrypted entries alone prove the password before anything runs in
    // parallel.
    std::vector<const ZipEntry*> planned;
    for (const PlanItem& item : plan) planned.push_back(item.entry);
    auto proven = prove_password_alone(
        zip, planned, [&](std::size_t i) { return run(plan[i]); },
        [&](const ZipEntry& entry, const ArchiveError& error) { ctx->record_issue(entry.name, error); });
    if (!proven) {
        // A wrong password ends the run where its first encrypted entry
        // lies: what comes before it is extracted, and its failures are
        // reported with the error, as a walk through the archive would.
        if (proven.error().is(ArchiveError::Kind::WrongPassword)) {
            for (const PlanItem& item : plan) {
                if (is_encrypted(*item.entry)) break;
                VARMO_TRY(run(item));
            }
        }
        return std::move(proven).error();
    }
    drop_positions(plan, *proven);

    std::optional<tbb::task_arena> arena;
    try {
        arena.emplace(static_cast<int>(pool_threads(options.threads)));
        arena->initialize();
    } catch (const std::exception& e) {
        return pool_build_error(e.what());
    }
    std::optional<ArchiveError> failure = arena->execute([&] {
        return run_parallel_jobs(plan.size(), [&](std::size_t i) { return run(plan[i]); });
    });
    if (failure) return std::move(*failure);
    return apply_directory_times(std::move(ctx));
}

// ---------------------------------------------------------------------------
// Test
// ---------------------------------------------------------------------------

Result<TestReport> test_zip(const DetectedArchive& archive, const OpenOptions& options, ProgressContext& progress) {
    VARMO_TRY_ASSIGN(SourceReader source, open_source(archive));
    VARMO_TRY_ASSIGN(ZipCatalog catalog, read_zip_central_directory(source, options));
    if (!catalog.overlapping.empty()) return ArchiveError::corrupt(std::string(kOverlappingEntries));

    // Encrypted files first (those that prove the password alone), then the
    // others.
    std::vector<const ZipEntry*> encrypted;
    std::vector<const ZipEntry*> plain;
    std::uint64_t total = 0;
    for (const ZipEntry& e : catalog.entries) {
        if (e.is_dir) continue;
        total += e.uncompressed_size;
        (is_encrypted(e) ? encrypted : plain).push_back(&e);
    }
    const std::uint64_t files = encrypted.size() + plain.size();
    progress.total_bytes.store(total, std::memory_order_relaxed);
    progress.total_entries.store(files, std::memory_order_relaxed);

    ZipReadContext zip(options.password, source, catalog.entries);
    ZipTestEnvironment env(progress, zip);
    env.issues.with([&](std::vector<Issue>& list) {
        for (const ZipEntry& e : catalog.entries) note_undecodable_name(e.name, e.name_undecodable, list);
    });
    auto proven = prove_password_alone(
        zip, encrypted, [&](std::size_t i) { return test_zip_entry(env, *encrypted[i]); },
        [&](const ZipEntry& entry, const ArchiveError& error) {
            Issue issue = Issue::from_error(entry.name, error);
            env.issues.with([&](std::vector<Issue>& list) { list.push_back(std::move(issue)); });
        });
    if (!proven) {
        // As in extraction: a wrong password ends the test at its first
        // encrypted entry, with the failures of the entries before it.
        if (!proven.error().is(ArchiveError::Kind::WrongPassword)) return std::move(proven).error();
        TestReport report;
        for (const ZipEntry* e : plain) {
            if (e->local_header_offset > encrypted.front()->local_header_offset) continue;
            VARMO_TRY(test_zip_entry(env, *e));
            report.files += 1;
        }
        report.bytes = env.byte_total.load();
        report.issues = env.issues.take();
        return stop_test(options, report, std::move(proven).error());
    }
    std::vector<const ZipEntry*> jobs = encrypted;
    drop_positions(jobs, *proven);
    // The encrypted ones come first, so when both groups fail the lowest
    // failing index is the encrypted group's error.
    jobs.insert(jobs.end(), plain.begin(), plain.end());
    if (auto failure = run_parallel_jobs(jobs.size(), [&](std::size_t i) { return test_zip_entry(env, *jobs[i]); }))
        return std::move(*failure);

    TestReport report;
    report.files = files;
    report.bytes = env.byte_total.load();
    report.issues = env.issues.take();
    if (catalog.incomplete)
        report.issues.push_back(Issue{"", std::string(kTestIncompleteCode), std::string(kTestIncompleteMessage)});
    for (const ArchiveError& e : short_directory_errors(catalog)) push_issue("", e, report.issues);
    return report;
}

}  // namespace varmo
