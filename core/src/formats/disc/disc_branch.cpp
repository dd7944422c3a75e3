// disc_branch.cpp - catalog, extraction and test of disc images.
//
// A disc image stores every file as plain byte ranges, so files are
// independent: extraction writes them in parallel, each job reading its own
// extents through its own view of the source.
#include "formats/disc/disc_branch.h"

#include <fmt/format.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "extract/destination.h"
#include "extract/jobs.h"
#include "extract/output.h"
#include "extract/selection.h"
#include "names/names.h"
#include "names/unicode_text.h"
#include "names/undecodable_names.h"

namespace varmo {

namespace {

constexpr std::size_t kTestBuffer = 512 * 1024;
constexpr std::string_view kTruncatedCode = "truncated";
constexpr std::string_view kTruncatedMessage = "file data runs past the end of the image";
constexpr std::string_view kLinkMethod = "Link";
constexpr std::string_view kZisofsMethod = "zisofs";

// A zisofs file's data is compressed and is not decoded here: writing or
// checking its stored bytes would pass them off as the file.
ArchiveError zisofs_unsupported() { return ArchiveError::unsupported_method(std::string(kZisofsMethod)); }

// Whether a file's data runs past the end of the source: the image was cut
// short inside it (an interrupted download). Holes hold no data.
bool runs_past_end(const disc::DiscEntry& entry, std::uint64_t source_length) {
    return std::any_of(entry.extents.begin(), entry.extents.end(), [&](const disc::DiscExtent& x) {
        return !x.is_hole() && (static_cast<std::uint64_t>(x.start) > source_length ||
                                x.length > source_length - static_cast<std::uint64_t>(x.start));
    });
}

Issue cut_file_issue(std::string name) {
    return Issue{std::move(name), std::string(kTruncatedCode), std::string(kTruncatedMessage)};
}

// At most this many files cut short are named one by one in a listing; the
// rest are counted.
constexpr std::size_t kNamedCutFiles = 10;

Result<std::pair<SourceReader, disc::DiscImage>> open_image(const DetectedArchive& archive) {
    VARMO_TRY_ASSIGN(SourceReader source, open_source(archive));
    VARMO_TRY_ASSIGN(disc::DiscImage image, disc::open_disc_image(source));
    disc::spread_undecodable_names(image.entries);
    return std::pair{std::move(source), std::move(image)};
}

}  // namespace

std::string disc::disc_entry_name(const DiscEntry& entry) {
    return normalize_entry_name(names_detail::to_nfc(entry.path));
}

// ---------------------------------------------------------------------------
// Catalog
// ---------------------------------------------------------------------------

Result<void> build_disc_catalog(const DetectedArchive& archive, ArchiveCatalog& catalog) {
    VARMO_TRY_ASSIGN(auto opened, open_image(archive));
    disc::DiscImage& image = opened.second;
    catalog.entries.reserve(image.entries.size());
    std::uint64_t index = 0;
    for (const disc::DiscEntry& e : image.entries) {
        CatalogEntry entry;
        entry.index = index++;
        entry.path = disc::disc_entry_name(e);
        entry.name_undecodable = e.name_undecodable;
        entry.modified = e.modified;
        entry.size = e.zisofs ? e.unpacked_size : e.size;
        entry.packed = e.size;
        entry.is_dir = e.is_dir;
        entry.method = std::string(e.is_link ? kLinkMethod : e.zisofs ? kZisofsMethod : image.method);
        catalog.entries.push_back(std::move(entry));
    }
    catalog.comment = std::move(image.label);
    for (const ArchiveError& damage : image.damage) {
        catalog.warnings.push_back(damage.message());
        catalog.truncated = true;
    }
    // Every file is listed; those whose data the image lost are named.
    std::size_t cut = 0;
    for (std::size_t i = 0; i < image.entries.size(); ++i) {
        if (!runs_past_end(image.entries[i], opened.first.length())) continue;
        if (++cut <= kNamedCutFiles)
            catalog.warnings.push_back(fmt::format("{}: {}", catalog.entries[i].path, kTruncatedMessage));
        catalog.truncated = true;
    }
    if (cut > kNamedCutFiles)
        catalog.warnings.push_back(fmt::format("{} more files: {}", cut - kNamedCutFiles, kTruncatedMessage));
    catalog.ends_whole = !image.cut_short;
    return {};
}

// ---------------------------------------------------------------------------
// Extraction
// ---------------------------------------------------------------------------

Result<ExtractReport> extract_disc_image(const DetectedArchive& archive, const ExtractOptions& options,
                                         std::shared_ptr<ProgressContext> progress) {
    VARMO_TRY_ASSIGN(auto opened, open_image(archive));
    const SourceReader& source = opened.first;
    const disc::DiscImage& image = opened.second;
    VARMO_TRY_ASSIGN(std::unique_ptr<ExtractContext> ctx, prepare_destination(options, progress, archive.path));
    for (const ArchiveError& damage : image.damage) ctx->record_issue("", damage);

    struct Selected {
        const disc::DiscEntry* entry;
        std::string name;
    };
    std::vector<Selected> selected;
    std::uint64_t total = 0;
    for (const disc::DiscEntry& e : image.entries) {
        std::string name = disc::disc_entry_name(e);
        if (!entry_passes_selection(*ctx, name)) continue;
        // Links are never created, only reported, as for TAR and ZIP; a
        // zisofs file is reported as one that cannot be decoded.
        if (e.is_link) {
            ctx->report.with([&](ExtractReport& r) { r.skipped_links.push_back(name); });
            continue;
        }
        if (e.zisofs) {
            ctx->record_issue(name, zisofs_unsupported());
            continue;
        }
        // A pipe or device holds no data and is never made: left out, and
        // since nothing is lost, without an issue.
        if (e.special != platform::SpecialFile::None) continue;
        // A file the image lost part of is not written: the files that are
        // whole are, and the cut one is reported.
        if (!e.is_dir && runs_past_end(e, source.length())) {
            ctx->report.with([&](ExtractReport& r) { r.issues.push_back(cut_file_issue(name)); });
            continue;
        }
        total += e.size;
        selected.push_back({&e, std::move(name)});
    }
    progress->total_bytes.store(total, std::memory_order_relaxed);
    progress->total_entries.store(selected.size(), std::memory_order_relaxed);

    // Folders first, here: the planning makes them and keeps their times.
    std::vector<const Selected*> files;
    for (const Selected& s : selected) {
        if (!s.entry->is_dir) {
            files.push_back(&s);
            continue;
        }
        VARMO_TRY(wait_while_paused(*progress));
        VARMO_TRY(ctx->plan_output(s.name, 0, s.entry->modified, true, s.entry->name_undecodable, s.entry->path));
    }

    std::optional<tbb::task_arena> arena;
    try {
        arena.emplace(static_cast<int>(pool_threads(options.threads)));
        arena->initialize();
    } catch (const std::exception& e) {
        return pool_build_error(e.what());
    }
    std::optional<ArchiveError> failure = arena->execute([&] {
        return run_parallel_jobs(files.size(), [&](std::size_t i) -> Result<void> {
            const Selected& s = *files[i];
            disc::ExtentReader reader(s.entry->extents, source);
            return extract_entry_from_reader(*ctx, s.name, s.entry->size, s.entry->modified, reader,
                                             s.entry->name_undecodable, s.entry->path);
        });
    });
    if (failure) return std::move(*failure);
    return apply_directory_times(std::move(ctx));
}

// ---------------------------------------------------------------------------
// Test
// ---------------------------------------------------------------------------

Result<TestReport> test_disc_image(const DetectedArchive& archive, ProgressContext& progress) {
    VARMO_TRY_ASSIGN(auto opened, open_image(archive));
    const SourceReader& source = opened.first;
    const disc::DiscImage& image = opened.second;

    std::uint64_t total = 0;
    std::uint64_t entries = 0;
    for (const disc::DiscEntry& e : image.entries) {
        if (e.is_link || e.zisofs || e.special != platform::SpecialFile::None) continue;
        total += e.size;
        entries += 1;
    }
    progress.total_bytes.store(total, std::memory_order_relaxed);
    progress.total_entries.store(entries, std::memory_order_relaxed);

    TestReport report;
    for (const ArchiveError& damage : image.damage) push_issue("", damage, report.issues);
    for (const disc::DiscEntry& e : image.entries) note_undecodable_name(disc::disc_entry_name(e), e.name_undecodable, report.issues);
    std::vector<std::uint8_t> buf(kTestBuffer, 0);
    for (const disc::DiscEntry& e : image.entries) {
        // Pipes and devices hold no data to check; extraction leaves them out.
        if (e.is_dir || e.is_link || e.special != platform::SpecialFile::None) continue;
        const std::string name = disc::disc_entry_name(e);
        if (e.zisofs) {
            push_issue(name, zisofs_unsupported(), report.issues);
            continue;
        }
        progress.set_current_item(name);
        disc::ExtentReader reader(e.extents, source);
        std::uint64_t read = 0;
        std::optional<ArchiveError> failed;
        for (;;) {
            VARMO_TRY(wait_while_paused(progress));
            auto n = reader.read(buf);
            if (!n) {
                IoError err = std::move(n).error();
                if (err.kind == IoErrorKind::Interrupted && !is_cancelled_error(err)) continue;
                // The image shrank since it was opened: the file's data stops.
                if (err.kind == IoErrorKind::UnexpectedEof) {
                    read = 0;
                    break;
                }
                failed = ArchiveError::from_io(std::move(err));
                break;
            }
            if (*n == 0) break;
            read += *n;
            progress.add_done_bytes(*n);
        }
        if (failed) {
            if (failed->is_fatal()) return std::move(*failed);
            push_issue(name, *failed, report.issues);
            continue;
        }
        if (read == e.size) {
            report.files += 1;
            report.bytes += e.size;
        } else {
            report.issues.push_back(cut_file_issue(name));
        }
    }
    return report;
}

}  // namespace varmo
