// context.cpp - the output steps of ExtractContext: issues, folders, opening
// and finishing entry outputs, attributes and counters.
//
// Safety rule of this file: the only file ever removed after a failure is
// one this extraction created itself. A target found absent is created with
// O_EXCL, so "absent" cannot turn into "the user's file" between the check
// and the write; an existing target is only ever replaced by a rename of a
// finished part file.
#include "extract/context.h"

#include "extract/destination.h"
#include "extract/output.h"
#include "varmo/fsutil.h"
#include "varmo/platform/fs.h"

namespace varmo {
namespace {

// Windows attribute bits that carry over: read-only 1, hidden 2, system 4.
constexpr std::uint32_t kAppliedAttributeMask = 0x7;
constexpr std::uint32_t kReadOnlyAttribute = 0x1;

}  // namespace

std::filesystem::path part_file_path(const std::filesystem::path& target) {
    std::string text = target.native();
    text += kPartFileSuffix;
    return std::filesystem::path(std::move(text));
}

// ---- OutputFile -------------------------------------------------------------

IoResult<std::size_t> OutputFile::write(std::span<const std::uint8_t> buf) {
    auto n = handle.write(buf);
    if (n) written_ += *n;
    return n;
}

IoResult<void> OutputFile::restart() {
    VARMO_TRY(handle.set_len(0));
    handle.set_position(0);
    written_ = 0;
    presized_ = 0;
    return {};
}

void OutputFile::set_modified() {
    if (!handle.is_open() || !modified || !is_valid_file_time(*modified)) return;
    (void)platform::set_modified_time(handle, *modified);
}

void OutputFile::close() {
    if (!handle.is_open()) return;
    if (presized_ > written_) (void)handle.set_len(written_);
    set_modified();
    handle.close();
}

// ---- ExtractContext ---------------------------------------------------------

void ExtractContext::record_issue(std::string_view entry, const ArchiveError& error) {
    Issue issue = Issue::from_error(entry, error);
    report.with([&](ExtractReport& r) { r.issues.push_back(std::move(issue)); });
}

IoResult<void> ExtractContext::ensure_dir(const std::filesystem::path& dir) {
    if (dir == destination) return {};
    if (created_dirs.with([&](const auto& set) { return set.contains(dir); })) return {};
    VARMO_TRY(platform::create_directories(dir));
    created_dirs.with([&](auto& set) {
        for (std::filesystem::path cur = dir; !cur.empty() && cur != destination; cur = cur.parent_path()) {
            if (!set.insert(cur)) break;
            if (!cur.has_relative_path() || cur.parent_path() == cur) break;
        }
    });
    return {};
}

IoResult<OutputFile> ExtractContext::open_output(const std::filesystem::path& target, std::uint64_t expected_size,
                                                 std::optional<std::int64_t> entry_time) {
    if (target.has_parent_path()) VARMO_TRY(ensure_dir(target.parent_path()));

    std::optional<platform::File> file;
    bool use_part_file = !direct_write && platform::entry_exists(target);
    if (!use_part_file) {
        auto created = platform::File::create_new(target);
        if (created) {
            file = std::move(created).value();
        } else if (created.error().kind == IoErrorKind::AlreadyExists) {
            use_part_file = true;  // it appeared meanwhile: never truncate it
        } else {
            return std::move(created).error();
        }
    }
    if (use_part_file) {
        std::filesystem::path part = part_file_path(target);
        VARMO_TRY_ASSIGN(file, platform::File::create_no_follow(part));
        part_files.with([&](auto& map) { map.insert_or_assign(target, std::move(part)); });
    }

    std::uint64_t presized = 0;
    if (expected_size >= kMinPresize && expected_size < kMaxPresize && file->set_len(expected_size))
        presized = expected_size;
    std::optional<std::int64_t> modified = options.keep_times ? entry_time : std::nullopt;
    return OutputFile(std::move(*file), modified, presized);
}

Result<void> ExtractContext::finish_entry(std::string_view entry, const std::filesystem::path& target,
                                          EntryResult result) {
    std::optional<std::filesystem::path> part = part_files.with([&](auto& map) {
        std::optional<std::filesystem::path> found;
        if (auto it = map.find(target); it != map.end()) {
            found = std::move(it->second);
            map.erase(it);
        }
        return found;
    });

    ArchiveError error;
    if (auto* bytes = std::get_if<std::uint64_t>(&result.outcome)) {
        if (!part) {
            finish_output_file(target, *bytes);
            return {};
        }
        auto moved = rename_clearing_readonly(*part, target);
        if (moved) {
            finish_output_file(target, *bytes);
            return {};
        }
        error = ArchiveError::io(std::move(moved).error());
        // The part file is removed below; the old target stays as it was.
    } else {
        error = std::get<ArchiveError>(std::move(result.outcome));
    }

    if (part)
        (void)platform::remove_file(*part);
    else if (!result.open_failed)
        (void)platform::remove_file(target);  // our own partial output

    if (error.is(ArchiveError::Kind::Io) && is_cancelled_error(error.io_error())) return ArchiveError::cancelled();
    if (error.is_fatal()) return error;
    record_issue(entry, error);
    return {};
}

void ExtractContext::finish_output_file(const std::filesystem::path& target, std::uint64_t bytes) {
    // The mark goes on before the attributes: a read-only file may refuse it.
    if (zone_identifier) write_zone_identifier(target, *zone_identifier);

    std::optional<std::uint32_t> bits = attributes.with([&](auto& map) {
        std::optional<std::uint32_t> found;
        if (auto it = map.find(target); it != map.end()) {
            found = it->second;
            map.erase(it);
        }
        return found;
    });
    // Hidden and system have no meaning here; read-only is "no write bits".
    if (bits && (*bits & kAppliedAttributeMask) && (*bits & kReadOnlyAttribute))
        (void)platform::set_read_only(target, true);

    report.with([&](ExtractReport& r) {
        r.files += 1;
        r.bytes += bytes;
    });
    progress->add_done_entries(1);
}

void ExtractContext::add_totals(std::uint64_t files, std::uint64_t dirs, std::uint64_t bytes) {
    report.with([&](ExtractReport& r) {
        r.files += files;
        r.dirs += dirs;
        r.bytes += bytes;
    });
}

void ExtractContext::remember_attributes(const std::filesystem::path& path, std::uint32_t word) {
    if ((word & kAppliedAttributeMask) == 0) return;
    attributes.with([&](auto& map) { map.insert_or_assign(path, word); });
}

}  // namespace varmo
