// pipeline.cpp - create_archive: gather, name, check, write, commit.
//
// The order matters for safety: everything that can refuse the creation
// (format, inputs, free space) is decided before the first output byte, and
// the output is made under a name nobody else uses (a temporary sibling, or
// volumes that must be new unless overwriting was asked), so a failure or a
// cancellation can delete exactly what this call created and nothing else.
#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <new>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "create/archive_hold.h"
#include "create/commit.h"
#include "create/gather.h"
#include "create/pipeline.h"
#include "create/self_extractor.h"
#include "create/test_hold.h"
#include "write/whole_input.h"
#include "write/writer.h"
#include "formats/format.h"
#include "names/unicode_text.h"
#include "varmo/create.h"
#include "varmo/fsutil.h"
#include "varmo/platform/find_data.h"
#include "varmo/platform/fs.h"
#include "varmo/platform/owned_temp.h"
#include "varmo/platform/rename_group.h"
#include "varmo/platform/text.h"
#include "varmo/temporaries.h"

namespace varmo {
namespace {

constexpr std::string_view kNothingToCompress = "nothing to compress";
// Volume numbers are at least this many digits (".001").
constexpr std::size_t kVolumeDigits = 3;
constexpr std::uint32_t kLastFreeNameNumber = 99999;
constexpr std::string_view kUnsupportedNameCode = "unsupported-name";
constexpr std::string_view kZipBackslashMessage =
    "a ZIP archive reads '\\' in a name as a folder separator; left out";

bool is_writable_kind(ArchiveFormat format) {
    return format == ArchiveFormat::Zip || format == ArchiveFormat::SevenZip || is_tar_family(format);
}


bool all_ascii_digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The names in `folder` that have a numbered volume ("<name>.NNN") beside
// them: any leftover volume makes a name taken for split output, not only a
// first one, because the set would stop at the volume in its way.
std::set<std::string> names_with_volumes(const std::filesystem::path& folder) {
    std::set<std::string> names;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder.empty() ? std::filesystem::path(".") : folder, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().native();
        const std::size_t dot = name.rfind('.');
        if (dot == std::string::npos || dot == 0) continue;
        const std::string_view digits = std::string_view(name).substr(dot + 1);
        if (digits.size() >= kVolumeDigits && all_ascii_digits(digits)) names.insert(name.substr(0, dot));
    }
    return names;
}

// The destination itself, or the first free "stem (n)ext" beside it; with
// split output a name counts as taken when any of its volumes exists.
std::filesystem::path free_destination(const std::filesystem::path& destination, bool split_given) {
    const std::filesystem::path folder = destination.parent_path();
    const std::set<std::string> with_volumes = split_given ? names_with_volumes(folder) : std::set<std::string>{};
    const auto taken = [&](const std::filesystem::path& p) {
        return output_exists(split_given, p) || with_volumes.count(p.filename().native()) != 0;
    };
    if (!taken(destination)) return destination;
    const std::string name = destination.filename().native();
    auto [stem, ext] = split_name_extension(name);
    for (std::uint32_t n = 2; n <= kLastFreeNameNumber; ++n) {
        std::filesystem::path candidate = folder / (std::string(stem) + " (" + std::to_string(n) + ")" + std::string(ext));
        if (!taken(candidate)) return candidate;
    }
    return destination;
}

// Whether an input is the output or one of its files, or lies in a path the
// caller keeps out.
class OutputFilter {
public:
    OutputFilter(const std::filesystem::path& destination, bool split_given,
                 std::span<const std::filesystem::path> leave_out)
        : dest_key_(absolute_path(destination)) {
        for (const auto& p : leave_out) leave_out_keys_.push_back(absolute_path(p));
        // An output reached under another name (through a link to its
        // folder) is still the output: remember the identities of the files
        // that exist under the output's names now.
        remember_identity(destination);
        if (split_given) {
            for (std::uint64_t k = 1;; ++k)
                if (!remember_identity(split_volume_path(destination, k))) break;
        }
    }

    bool drops(const InputItem& item) const {
        if (!item.is_dir && identities_.count({item.device, item.inode}) != 0) return true;
        // The output's own files are made after the inputs are gathered;
        // other runs' temporaries were left out by gathering, by proof.
        const std::string key = absolute_path(item.source_path);
        if (key == dest_key_) return true;
        for (const auto& k : leave_out_keys_) {
            if (key == k) return true;
            if (key.size() > k.size() && key.starts_with(k) && (key[k.size()] == '/' || key[k.size()] == '\\'))
                return true;
        }
        return false;
    }

private:
    bool remember_identity(const std::filesystem::path& p) {
        auto data = platform::find_data_following(p);
        if (!data) return false;
        identities_.insert({data->device, data->inode});
        return true;
    }

    std::string dest_key_;
    std::vector<std::string> leave_out_keys_;
    std::set<std::pair<std::uint64_t, std::uint64_t>> identities_;
};

// Deletes every file an output created unless it was committed; it runs
// also when the writer ended by an exception, after the writer's own
// handles were closed by the unwinding.
class CreatedFilesGuard {
public:
    explicit CreatedFilesGuard(std::shared_ptr<std::vector<std::filesystem::path>> files)
        : files_(std::move(files)) {}
    CreatedFilesGuard(const CreatedFilesGuard&) = delete;
    CreatedFilesGuard& operator=(const CreatedFilesGuard&) = delete;
    ~CreatedFilesGuard() {
        if (!files_) return;
        // By proof: a name another process took meanwhile is not ours.
        for (const auto& p : *files_) (void)platform::remove_owned_file(p);
        forget_temporaries(*files_);
    }
    void release() noexcept { files_.reset(); }

private:
    std::shared_ptr<std::vector<std::filesystem::path>> files_;
};

// An exception that reached the pipeline from a writer or a library, as the
// error of the operation: no exception leaves create_archive.
ArchiveError unexpected_failure(std::exception_ptr failure) {
    try {
        std::rethrow_exception(std::move(failure));
    } catch (const std::bad_alloc&) {
        return ArchiveError::out_of_memory();
    } catch (const std::exception& e) {
        return ArchiveError::other(fmt::format("internal error: {}", e.what()));
    } catch (...) {
        return ArchiveError::other("internal error");
    }
}

// What a killed run left where the archive goes (part files of a killed
// `a`, an edit's copy or work folder) is removed first, as an edit or a
// conversion there removes it: only what carries proof of being ours and
// whose maker is gone; the inputs and the archive named are never touched.
void sweep_output_folder(std::span<const std::filesystem::path> inputs, const std::filesystem::path& destination) {
    std::vector<std::filesystem::path> keep(inputs.begin(), inputs.end());
    keep.push_back(destination);
    const std::filesystem::path folder = destination.parent_path();
    (void)platform::sweep_owned_temps(folder.empty() ? std::filesystem::path(".") : folder, keep);
}

std::uint64_t elapsed_ms_since(ProgressContext::Clock::time_point start) {
    const auto elapsed = ProgressContext::Clock::now() - start;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace

std::filesystem::path with_format_extension(const std::filesystem::path& destination, ArchiveFormat format) {
    const std::string name =
        names_detail::to_full_lower(platform::lossy_utf8(destination.filename().native()));
    const std::string ending = "." + std::string(format_key(format));
    if (name.ends_with(ending)) return destination;
    if (format == ArchiveFormat::TarGz && name.ends_with(".tgz")) return destination;
    return std::filesystem::path(destination.native() + ending);
}

bool can_create_format(ArchiveFormat format) noexcept {
    return is_writable_kind(format) && format_handler(format).write != nullptr;
}

std::vector<std::filesystem::path> replaced_files(const std::filesystem::path& destination, ArchiveFormat format,
                                                  bool split_given) {
    const std::filesystem::path dest = with_format_extension(destination, format);
    std::vector<std::filesystem::path> replaced{dest};
    if (split_given) {
        for (std::uint64_t k = 1;; ++k) {
            std::filesystem::path volume = split_volume_path(dest, k);
            if (!platform::entry_exists(volume)) break;
            replaced.push_back(std::move(volume));
        }
    }
    return replaced;
}

Result<CreateReport> create_archive(std::span<const std::filesystem::path> inputs,
                                    const std::filesystem::path& destination, const CreateOptions& options,
                                    ProgressContext& progress, std::span<const std::filesystem::path> leave_out) {
    if (!can_create_format(options.format)) return ArchiveError::read_only_format();
    // The archive this one replaces is held for the whole run; a payload
    // made inside a larger result replaces nothing of the user's.
    ArchiveHold hold;
    if (!InnerOutputScope::active()) {
        // A split set that a killed overwrite left part way through is
        // finished first, whatever this run writes there.
        const std::filesystem::path folder = destination.parent_path();
        (void)platform::finish_rename_groups(folder.empty() ? std::filesystem::path(".") : folder);
        VARMO_TRY_ASSIGN(hold, hold_replaced_archive(destination, options, progress));
        sweep_output_folder(inputs, destination);
    }
    if (options.sfx_module) return create_self_extractor(inputs, destination, options, progress);
    return create_with_writer(format_handler(options.format).write, inputs, destination, options, progress,
                              leave_out);
}

namespace {

Result<CreateReport> write_gathered(const BoundWriter& writer, std::vector<InputItem> items,
                                    const std::filesystem::path& destination, const CreateOptions& options,
                                    ProgressContext& progress, std::span<const std::filesystem::path> leave_out,
                                    CreateReport report);

Result<CreateReport> create_guarded(ArchiveWriter writer, std::span<const std::filesystem::path> inputs,
                                    const std::filesystem::path& destination, const CreateOptions& options,
                                    ProgressContext& progress, std::span<const std::filesystem::path> leave_out) {
    if (inputs.empty()) return ArchiveError::other(std::string(kNothingToCompress));
    // Without overwriting a free name is taken and nothing is replaced; with
    // it, an input that is the output would be destroyed (or dropped from
    // the inputs) by the very archive meant to hold it.
    if (options.overwrite)
        VARMO_TRY(refuse_replacing_an_input(
            inputs, replaced_files(destination, options.format, options.split.has_value())));

    CreateReport report;
    // What the caller leaves out is what it is writing (a self-extractor's
    // work folder): known as files, not by their paths' text.
    VARMO_TRY_ASSIGN(std::vector<InputItem> items, gather_inputs(inputs, options.exclude, report.skipped,
                                                                 GatheredNames::Unique, {}, {}, leave_out));
    return write_gathered(writer, std::move(items), destination, options, progress, leave_out, std::move(report));
}

Result<CreateReport> write_gathered(const BoundWriter& writer, std::vector<InputItem> items,
                                    const std::filesystem::path& destination, const CreateOptions& options,
                                    ProgressContext& progress, std::span<const std::filesystem::path> leave_out,
                                    CreateReport report) {
    const std::size_t gathering_issues = report.skipped.size();

    const bool split_given = options.split.has_value();
    std::filesystem::path dest = with_format_extension(destination, options.format);
    if (!options.overwrite) dest = free_destination(dest, split_given);
    hold_for_test("output-named");

    const OutputFilter filter(dest, split_given, leave_out);
    std::erase_if(items, [&](const InputItem& item) { return filter.drops(item); });

    std::uint64_t total_bytes = 0;
    std::uint64_t file_count = 0;
    for (const InputItem& item : items) {
        total_bytes += item.size;
        if (!item.is_dir) ++file_count;
    }
    progress.total_bytes.store(total_bytes);
    progress.total_entries.store(file_count);
    progress.done_bytes.store(0);
    progress.done_entries.store(0);

    if (auto free = free_disk_space(dest); free && *free < total_bytes)
        return ArchiveError::disk_full(total_bytes, *free);

    VARMO_TRY_ASSIGN(MultiVolumeWriter output, OutputVolumeSet::create(dest, split_given,
                                                                       options.split.value_or(0), !options.overwrite));
    output.attach_cancel(progress.cancel_flag());
    const std::shared_ptr<std::vector<std::filesystem::path>> output_files = output.volume_set().created;
    CreatedFilesGuard created(output_files);
    const std::filesystem::path temp_path = output.volume_set().temp_path;

    WriterResult written = writer(items, std::move(output), options, progress, report);
    if (!written) {
        WriterFailure failure = std::move(written).error();
        // Only what this call created goes: volumes that would replace a set
        // had names of their own, and the old set stays as it was.
        discard_output(std::move(failure.volumes));
        remove_output_file(temp_path);
        if (failure.error.is(ArchiveError::Kind::Io) && is_cancelled_error(failure.error.io_error()))
            return ArchiveError::cancelled();
        return std::move(failure.error);
    }

    MultiVolumeWriter finished = std::move(written).value();
    const std::uint64_t bytes_out = finished.high_water();
    // The last moment a Ctrl-C leaves an archive that the commit would
    // replace as it was; once committed, the creation stands.
    // The commit runs whole before or after a forced end; a Ctrl-C that
    // came before it leaves no output and the old archive as it was.
    std::optional<CommittedOutput> committed;
    Result<void> commit = wait_while_paused(progress);
    if (commit) {
        const std::vector<std::filesystem::path> moved = *output_files;
        commit = commit_in_place(&progress.cancel_flag(), !InnerOutputScope::active(), moved, [&]() -> Result<void> {
            auto done = commit_output(std::move(finished.volume_set()), options.overwrite);
            if (!done) return ArchiveError::io(std::move(done).error());
            committed = std::move(*done);
            return {};
        });
    }
    if (!commit) {
        if (!finished.volume_set().volumes.empty()) discard_output(std::move(finished.volume_set()));
        remove_output_file(temp_path);
        return std::move(commit).error();
    }
    created.release();
    press_point("create-committed");

    const std::size_t writer_left_out = static_cast<std::size_t>(
        std::count_if(report.skipped.begin() + static_cast<std::ptrdiff_t>(gathering_issues), report.skipped.end(),
                      [](const Issue& issue) { return issue.code != kChangedCode; }));
    report.path = strip_verbatim_prefix(committed->path);
    report.volumes = display_paths(committed->outputs);
    report.files = file_count > writer_left_out ? file_count - writer_left_out : 0;
    report.dirs = items.size() - file_count;
    report.bytes_in = total_bytes;
    report.bytes_out = bytes_out;
    report.elapsed_ms = elapsed_ms_since(progress.start());
    return report;
}

}  // namespace

Result<CreateReport> create_with_writer(ArchiveWriter writer, std::span<const std::filesystem::path> inputs,
                                        const std::filesystem::path& destination, const CreateOptions& options,
                                        ProgressContext& progress,
                                        std::span<const std::filesystem::path> leave_out) {
    try {
        return create_guarded(writer, inputs, destination, options, progress, leave_out);
    } catch (...) {
        return unexpected_failure(std::current_exception());
    }
}

Result<CreateReport> create_gathered(BoundWriter writer, std::vector<InputItem> items,
                                     const std::filesystem::path& destination, const CreateOptions& options,
                                     ProgressContext& progress, std::span<const std::filesystem::path> leave_out,
                                     CreateReport report) {
    try {
        return write_gathered(writer, std::move(items), destination, options, progress, leave_out,
                              std::move(report));
    } catch (...) {
        return unexpected_failure(std::current_exception());
    }
}

Result<void> refuse_replacing_an_input(std::span<const std::filesystem::path> inputs,
                                       std::span<const std::filesystem::path> replaced) {
    std::set<std::pair<std::uint64_t, std::uint64_t>> ids;
    for (const auto& p : replaced)
        if (auto data = platform::find_data_following(p)) ids.insert({data->device, data->inode});
    if (ids.empty()) return {};
    for (const auto& input : inputs) {
        auto data = platform::find_data_following(input);
        if (data && ids.count({data->device, data->inode}) != 0)
            return ArchiveError::other(
                fmt::format("{}: {}", platform::lossy_utf8(strip_verbatim_prefix(input).native()), kInputIsOutputText));
    }
    return {};
}

Result<CreateReport> create_archive_from_folder(const std::filesystem::path& folder,
                                                const std::filesystem::path& destination,
                                                const CreateOptions& options, ProgressContext& progress) {
    return create_from_folder_with(folder, destination, options, progress, {}, {});
}

Result<CreateReport> create_from_folder_with(const std::filesystem::path& folder,
                                             const std::filesystem::path& destination, const CreateOptions& options,
                                             ProgressContext& progress,
                                             const std::function<void(std::vector<InputItem>&)>& adjust,
                                             BoundWriter writer) {
    if (!can_create_format(options.format)) return ArchiveError::read_only_format();
    try {
        CreateReport report;
        std::vector<InputItem> items = gather_folder_contents(folder, report.skipped);
        if (options.format == ArchiveFormat::Zip) {
            // A name kept with its backslash would come out of a ZIP as
            // folders, under another name than the one written.
            std::erase_if(items, [&](const InputItem& item) {
                if (item.archive_name.find('\\') == std::string::npos) return false;
                report.skipped.push_back(
                    Issue{item.archive_name, std::string(kUnsupportedNameCode), std::string(kZipBackslashMessage)});
                return true;
            });
        }
        if (adjust) adjust(items);
        if (!writer) writer = format_handler(options.format).write;
        return write_gathered(writer, std::move(items), destination, options, progress, {}, std::move(report));
    } catch (...) {
        return unexpected_failure(std::current_exception());
    }
}

}  // namespace varmo
