// alz_egg_branch.cpp - listing, extracting and testing ALZ and EGG archives.
//
// Their extractor writes files itself, so extraction runs it into a work
// folder made inside the destination (a rename from there never crosses a
// file system) and then plans each produced file like any other entry and
// moves it into place. The test runs the same extractor into a folder of
// the temporary directory. Either folder belongs to a guard that removes it
// with whatever is left in it, on every path out.
#include "formats/egg/alz_egg_branch.h"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <unordered_set>
#include <vector>

#include "extract/destination.h"
#include "extract/jobs.h"
#include "extract/output.h"
#include "extract/selection.h"
#include "formats/alz/alz_archive.h"
#include "formats/egg/alz_egg_driver.h"
#include "names/names.h"
#include "names/undecodable_names.h"
#include "varmo/extract/test_archive.h"
#include "varmo/fsutil.h"
#include "varmo/platform/fs.h"

namespace varmo {

namespace fs = std::filesystem;

namespace {

constexpr const char* kWorkFolderPattern = ".varmo-XXXXXX";
constexpr const char* kTestFolderPattern = "varmo-test-XXXXXX";

// A folder made by mkdtemp(3), removed with its contents when released.
class TempFolder {
public:
    static IoResult<TempFolder> create(const fs::path& parent, const char* pattern) {
        std::string text = (parent / pattern).native();
        if (::mkdtemp(text.data()) == nullptr) {
            if (errno == EEXIST) return IoError::make(IoErrorKind::AlreadyExists, "too many temporary files exist");
            return IoError::last_os_error();
        }
        return TempFolder(fs::path(text));
    }
    TempFolder(TempFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    TempFolder& operator=(TempFolder&&) = delete;
    ~TempFolder() {
        if (path_.empty()) return;
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const noexcept { return path_; }

private:
    explicit TempFolder(fs::path p) : path_(std::move(p)) {}
    fs::path path_;
};

std::string issue_name(std::string_view stored) { return stored_name_normal_form(stored); }

// Whether a file's declared size is more than its packed bytes can give (a
// damaged size field). A solid EGG's files share one stream, so there the
// bound is the packed bytes of all of them; a stored ALZ file gives exactly
// its bytes.
std::optional<ArchiveError> impossible_size(const DetectedArchive& archive, const AlzEggListing& listing,
                                            const CatalogEntry& e) {
    if (e.is_dir) return std::nullopt;
    std::uint64_t packed = e.packed;
    if (listing.solid) {
        packed = 0;
        for (const CatalogEntry& other : listing.entries) packed += other.packed;
    }
    const bool stored = archive.format == ArchiveFormat::Alz &&
                        e.method == alz_method_text(static_cast<std::uint8_t>(AlzMethod::Store));
    return impossible_declared_size(e.size, packed, stored);
}

}  // namespace

Result<void> build_alz_egg_catalog(const DetectedArchive& archive, const OpenOptions&, ArchiveCatalog& catalog) {
    VARMO_TRY_ASSIGN(AlzEggListing listing, list_alz_egg(archive));
    for (std::size_t i = 0; i < listing.entries.size(); ++i) {
        listing.entries[i].index = i;
        if (listing.entries[i].encrypted) listing.encrypted = true;
    }
    catalog.entries = listing.entries;
    if (archive.format == ArchiveFormat::Alz) catalog.encoding = "CP949";
    catalog.encrypted = listing.encrypted;
    catalog.solid = listing.solid;
    catalog.truncated = listing.truncated;
    return {};
}

Result<ExtractReport> extract_alz_egg_archive(const DetectedArchive& archive, const ExtractOptions& options,
                                              std::shared_ptr<ProgressContext> progress, const ExtractHooks& hooks) {
    VARMO_TRY_ASSIGN(AlzEggListing listing, list_alz_egg(archive));
    VARMO_TRY_ASSIGN(std::unique_ptr<ExtractContext> ctx, prepare_destination(options, progress, archive.path));

    const std::vector<const CatalogEntry*> selected =
        catalog_selection_filter(std::span<const CatalogEntry>(listing.entries), *ctx).collect();
    // A size its packed data cannot give is no disk need: the extractor
    // reports that entry's damage as the test does.
    std::uint64_t need = 0;
    for (const CatalogEntry* e : selected)
        if (!impossible_size(archive, listing, *e)) need += e->size;
    const std::optional<std::uint64_t> free =
        hooks.free_space ? hooks.free_space(options.destination) : free_disk_space(options.destination);
    if (free && *free < need) return ArchiveError::disk_full(need, *free);
    progress->total_bytes.store(need, std::memory_order_relaxed);
    progress->total_entries.store(selected.size(), std::memory_order_relaxed);

    auto work = TempFolder::create(ctx->destination, kWorkFolderPattern);
    if (!work) return ArchiveError::io(std::move(work).error());

    std::unordered_set<std::string> wanted;
    for (const CatalogEntry* e : selected) wanted.insert(e->path);
    VARMO_TRY_ASSIGN(std::vector<std::string> stored, alz_egg_stored_names(archive));
    std::vector<std::string> names;
    auto pos = stored.begin();
    while (auto name = next_selected_name(pos, stored.end(), wanted, [](const std::string& s) { return s; }))
        names.push_back(std::move(*name));

    DecodeBounds bounds;
    bounds.threads = options.threads;
    // The entries that failed before an error that ends the run are
    // reported with it.
    EntryFailures before_fatal;
    auto run = extract_alz_egg(archive, work->path(), options.password, names, *progress, bounds, &before_fatal);
    for (const auto& [name, error] : run ? *run : before_fatal) ctx->record_issue(issue_name(name), error);

    for (const CatalogEntry* e : selected) {
        if (e->is_dir) {
            VARMO_TRY(ctx->plan_output(e->path, 0, e->modified, true, e->name_undecodable));
            continue;
        }
        const std::optional<fs::path> produced = resolve_entry_file(work->path(), e->path);
        if (!produced || !platform::entry_exists(*produced)) continue;
        VARMO_TRY_ASSIGN(std::optional<fs::path> planned, ctx->plan_output(e->path, e->size, e->modified, false, e->name_undecodable));
        if (!planned) continue;
        if (auto made = platform::create_directories(planned->parent_path()); !made)
            return ArchiveError::io(std::move(made).error());
        if (auto moved = platform::rename_replace(*produced, *planned); !moved) {
            ctx->record_issue(e->path, ArchiveError::io(std::move(moved).error()));
            continue;
        }
        progress->add_done_bytes(e->size);
        ctx->finish_output_file(*planned, e->size);
    }

    if (!run) {
        if (run.error().is_fatal()) return std::move(run).error();
        ctx->record_issue({}, run.error());
    }
    return apply_directory_times(std::move(ctx));
}

Result<TestReport> test_alz_egg(const DetectedArchive& archive, const OpenOptions& options, ProgressContext& progress) {
    VARMO_TRY_ASSIGN(AlzEggListing listing, list_alz_egg(archive));
    std::uint64_t total = 0;
    std::uint64_t files = 0;
    for (const CatalogEntry& e : listing.entries) {
        total += e.size;
        if (!e.is_dir) ++files;
    }
    progress.total_bytes.store(total, std::memory_order_relaxed);
    progress.total_entries.store(files, std::memory_order_relaxed);

    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) return ArchiveError::io(IoError::from_errno(ec.value()));
    auto folder = TempFolder::create(platform::absolute_normal(tmp), kTestFolderPattern);
    if (!folder) return ArchiveError::io(std::move(folder).error());

    TestReport report;
    for (const CatalogEntry& e : listing.entries) note_undecodable_name(e.path, e.name_undecodable, report.issues);
    EntryFailures before_fatal;
    auto run = extract_alz_egg(archive, folder->path(), options.password, std::nullopt, progress, {}, &before_fatal);
    for (const auto& [name, error] : run ? *run : before_fatal) push_issue(issue_name(name), error, report.issues);
    // The files the extractor produced are the ones that passed.
    auto count_passed = [&] {
        for (const CatalogEntry& e : listing.entries) {
            if (e.is_dir) continue;
            const std::optional<fs::path> produced = resolve_entry_file(folder->path(), e.path);
            if (produced && platform::entry_exists(*produced)) {
                report.files += 1;
                report.bytes += e.size;
            }
        }
    };
    if (!run) {
        if (run.error().is_fatal()) {
            count_passed();
            return stop_test(options, report, std::move(run).error());
        }
        const ArchiveError& e = run.error();
        const bool names_entry = e.is(ArchiveError::Kind::Checksum) && !e.is_checksum_failure();
        push_issue(names_entry ? e.text() : std::string(), e, report.issues);
    }
    count_passed();
    progress.add_done_bytes(total);
    return report;
}

}  // namespace varmo
