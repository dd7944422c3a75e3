// zip_branch.cpp - extracting and testing a ZIP archive.
//
// Extraction plans every entry on the calling thread before anything is
// written (so naming decisions and overwrite questions never race), checks
// the free space against the exact bytes planned, orders the work by local
// header offset (a mostly forward sweep through the archive), proves the
// password on one encrypted entry alone, and then writes the rest on a
// oneTBB arena of the thread option's size. The test follows the same order
// without planning: the first encrypted entry alone, then the rest in
// parallel on the caller's pool.
#include "formats/zip/zip_branch.h"
#include "formats/zip/zip_records.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "extract/destination.h"
#include "extract/jobs.h"
#include "extract/output.h"
#include "extract/selection.h"
#include "formats/zip/zip_jobs.h"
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
    std::filesystem::path target;
};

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
            // As for TAR: links are never created, only reported.
            ctx->report.with([&](ExtractReport& r) { r.skipped_links.push_back(e->name); });
            continue;
        }
        std::optional<std::int64_t> time = e->modified ? e->modified : dos_time_to_unix(e->dos_date, e->dos_time);
        VARMO_TRY_ASSIGN(std::optional<std::filesystem::path> target,
                         ctx->plan_output(e->name, e->uncompressed_size, time, e->is_dir, spelt_name(*e)));
        if (!target) continue;
        ctx->remember_attributes(*target, e->external_attributes & kDosAttributeMask);
        plan.push_back({e, std::move(*target)});
    }

    // Free space, against the exact bytes planned.
    const std::optional<std::uint64_t> free =
        hooks.free_space ? hooks.free_space(options.destination) : free_disk_space(options.destination);
    if (free && !plan.empty()) {
        std::uint64_t need = 0;
        for (const PlanItem& item : plan) need += item.entry->uncompressed_size;
        if (*free < need) return ArchiveError::disk_full(need, *free);
    }

    if (catalog.incomplete) ctx->record_issue("", ArchiveError::corrupt(std::string(kIncompleteDetail)));
    for (const ArchiveError& e : short_directory_errors(catalog)) ctx->record_issue("", e);
    for (const auto& [entry, damage] : damaged_sizes) ctx->record_issue(entry->name, damage);

    std::stable_sort(plan.begin(), plan.end(), [](const PlanItem& a, const PlanItem& b) {
        return a.entry->local_header_offset < b.entry->local_header_offset;
    });

    ZipReadContext zip(options.password, source, catalog.entries);

    // The first encrypted entry alone proves the password before anything
    // runs in parallel.
    auto proof = std::find_if(plan.begin(), plan.end(), [](const PlanItem& item) { return is_encrypted(*item.entry); });
    if (proof != plan.end()) {
        PlanItem item = std::move(*proof);
        plan.erase(proof);
        VARMO_TRY(extract_zip_entry(zip, *ctx, *item.entry, item.target));
    }

    std::optional<tbb::task_arena> arena;
    try {
        arena.emplace(static_cast<int>(pool_threads(options.threads)));
        arena->initialize();
    } catch (const std::exception& e) {
        return pool_build_error(e.what());
    }
    std::optional<ArchiveError> failure = arena->execute([&] {
        return run_parallel_jobs(plan.size(), [&](std::size_t i) {
            return extract_zip_entry(zip, *ctx, *plan[i].entry, plan[i].target);
        });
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

    // Encrypted files first (the first of them alone), then the others.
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
    std::vector<const ZipEntry*> jobs;
    if (!encrypted.empty()) {
        VARMO_TRY(test_zip_entry(env, *encrypted.front()));
        jobs.assign(encrypted.begin() + 1, encrypted.end());
    }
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
