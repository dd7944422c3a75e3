// context.cpp - the output steps of ExtractContext: issues, folders, opening
// and finishing entry outputs, attributes and counters.
//
// Safety rule of this file: the only file ever removed after a failure is
// one this extraction created itself. A target found absent is created with
// O_EXCL, so "absent" cannot turn into "the user's file" between the check
// and the write; an existing target is only ever replaced by a rename of a
// finished part file. Below the destination every folder is opened relative
// to its parent without following links, and files are created relative to
// their folder, so a link already in the destination cannot send a write
// outside it.
#include "extract/context.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "extract/destination.h"
#include "extract/output.h"
#include "varmo/fsutil.h"
#include "varmo/platform/fs.h"
#include "varmo/platform/owned_temp.h"

namespace varmo {
namespace {

// Windows attribute bits that carry over: read-only 1, hidden 2, system 4.
constexpr std::uint32_t kAppliedAttributeMask = 0x7;
constexpr std::uint32_t kReadOnlyAttribute = 0x1;

IoError link_refusal(const std::filesystem::path& at) {
    return IoError::make(IoErrorKind::NotADirectory,
                         fmt::format("path goes through a link: {}", strip_verbatim_prefix(at).string()));
}

// The components of `p` below `base` (both in the form planning builds:
// the destination's text, '/', the components); nothing when `p` is not
// below it.
std::optional<std::vector<std::string>> components_below(const std::filesystem::path& base,
                                                         const std::filesystem::path& p) {
    std::string_view rest = p.native();
    std::string_view root = base.native();
    if (!rest.starts_with(root)) return std::nullopt;
    rest.remove_prefix(root.size());
    if (!rest.empty() && !root.ends_with('/')) {
        if (rest.front() != '/') return std::nullopt;
        rest.remove_prefix(1);
    }
    std::vector<std::string> parts;
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") parts.emplace_back(part);
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return parts;
}

}  // namespace

std::filesystem::path part_file_path(const std::filesystem::path& target) {
    return platform::owned_sibling(target, kPartFileSuffix);
}

// ---- OutputFile -------------------------------------------------------------

IoResult<std::size_t> OutputFile::write(std::span<const std::uint8_t> buf) {
    auto n = handle.write(buf);
    if (n) {
        written_ += *n;
        if (*n != 0) ends_in_hole_ = false;
    }
    return n;
}

void OutputFile::skip(std::uint64_t length) noexcept {
    if (length == 0) return;
    handle.set_position(handle.position() + length);
    written_ += length;
    ends_in_hole_ = true;
}

IoResult<void> OutputFile::restart() {
    VARMO_TRY(handle.set_len(0));
    handle.set_position(0);
    written_ = 0;
    presized_ = 0;
    ends_in_hole_ = false;
    return {};
}

IoResult<void> OutputFile::extend_over_final_hole() {
    if (!ends_in_hole_) return {};
    VARMO_TRY(handle.set_len(written_));
    ends_in_hole_ = false;
    return {};
}

void OutputFile::set_modified() {
    if (!handle.is_open() || !modified || !is_valid_file_time(*modified)) return;
    (void)platform::set_modified_time(handle, *modified);
}

void OutputFile::close() {
    if (!handle.is_open()) return;
    if (presized_ > written_ || ends_in_hole_) (void)handle.set_len(written_);
    set_modified();
    handle.close();
}

// ---- ExtractContext ---------------------------------------------------------

ExtractContext::~ExtractContext() {
    if (report_taken_ || !options.on_stopped) return;
    // Released while an error unwinds: never let the caller's callback throw
    // out of a destructor.
    try {
        options.on_stopped(take_report());
    } catch (...) {
    }
}

ExtractReport ExtractContext::take_report() {
    report_taken_ = true;
    ExtractReport taken = report.take();
    const auto elapsed =
        std::max(ProgressContext::Clock::now() - progress->start(), ProgressContext::Clock::duration::zero());
    taken.elapsed_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    return taken;
}

void ExtractContext::record_issue(std::string_view entry, const ArchiveError& error) {
    Issue issue = Issue::from_error(entry, error);
    report.with([&](ExtractReport& r) { r.issues.push_back(std::move(issue)); });
}

IoResult<platform::Folder> ExtractContext::open_folder(const std::filesystem::path& dir, bool create) {
    auto parts = components_below(destination, dir);
    if (!parts)
        return IoError::make(IoErrorKind::InvalidInput,
                             fmt::format("{} is outside the destination", strip_verbatim_prefix(dir).string()));
    // The destination itself may be a link: the user named it.
    platform::Folder folder;
    if (destination_folder.is_open()) {
        VARMO_TRY_ASSIGN(folder, destination_folder.child(".", false));
    } else {
        VARMO_TRY_ASSIGN(folder, platform::Folder::open(destination));
    }
    std::string at = destination.native();
    for (const std::string& part : *parts) {
        if (!at.ends_with('/')) at += '/';
        at += part;
        auto next = folder.child(part, create);
        if (!next) {
            if (platform::is_link_refusal(next.error())) return link_refusal(at);
            return std::move(next).error();
        }
        folder = std::move(next).value();
    }
    return folder;
}

IoResult<void> ExtractContext::ensure_dir(const std::filesystem::path& dir) {
    if (dir == destination) return {};
    if (created_dirs.with([&](const auto& set) { return set.contains(dir); })) return {};
    VARMO_TRY(open_folder(dir, true));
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
    VARMO_TRY_ASSIGN(platform::Folder opened_folder, open_folder(target.parent_path(), true));
    auto folder = std::make_shared<platform::Folder>(std::move(opened_folder));
    const std::string name = target.filename().native();

    std::optional<platform::File> file;
    bool use_part_file = !direct_write && folder->entry_exists(name);
    if (!use_part_file) {
        auto created = folder->create_new(name);
        if (created) {
            file = std::move(created).value();
        } else if (created.error().kind == IoErrorKind::AlreadyExists) {
            use_part_file = true;  // it appeared meanwhile: never truncate it
        } else {
            return std::move(created).error();
        }
    }
    OpenTarget open{folder, std::nullopt};
    if (use_part_file) {
        std::string part = part_file_path(target).filename().native();
        VARMO_TRY_ASSIGN(file, folder->create_no_follow(part));
        open.part_name = std::move(part);
    }
    open_targets.with([&](auto& map) { map.insert_or_assign(target, std::move(open)); });

    std::uint64_t presized = 0;
    if (expected_size >= kMinPresize && expected_size < kMaxPresize && file->set_len(expected_size))
        presized = expected_size;
    std::optional<std::int64_t> modified = options.keep_times ? entry_time : std::nullopt;
    return OutputFile(std::move(*file), modified, presized);
}

Result<void> ExtractContext::finish_entry(std::string_view entry, const std::filesystem::path& target,
                                          EntryResult result) {
    std::optional<OpenTarget> open = open_targets.with([&](auto& map) {
        std::optional<OpenTarget> found;
        if (auto it = map.find(target); it != map.end()) {
            found = std::move(it->second);
            map.erase(it);
        }
        return found;
    });
    const std::string name = target.filename().native();

    ArchiveError error;
    if (auto* bytes = std::get_if<std::uint64_t>(&result.outcome)) {
        if (!open || !open->part_name) {
            finish_output_file(target, *bytes, open ? open->folder.get() : nullptr);
            return {};
        }
        auto moved = open->folder->rename_replace(*open->part_name, name);
        if (!moved && moved.error().kind == IoErrorKind::PermissionDenied && open->folder->entry_exists(name) &&
            open->folder->set_read_only(name, false))
            moved = open->folder->rename_replace(*open->part_name, name);
        if (moved) {
            finish_output_file(target, *bytes, open->folder.get());
            return {};
        }
        error = ArchiveError::io(std::move(moved).error());
        // The part file is removed below; the old target stays as it was.
    } else {
        error = std::get<ArchiveError>(std::move(result.outcome));
    }

    if (open && open->part_name)
        (void)open->folder->remove_file(*open->part_name);
    else if (open && !result.open_failed)
        (void)open->folder->remove_file(name);  // our own partial output

    if (error.is(ArchiveError::Kind::Io) && is_cancelled_error(error.io_error())) return ArchiveError::cancelled();
    if (error.is_fatal()) return error;
    record_issue(entry, error);
    return {};
}

void ExtractContext::finish_output_file(const std::filesystem::path& target, std::uint64_t bytes,
                                        const platform::Folder* folder) {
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
    if (bits && (*bits & kAppliedAttributeMask) && (*bits & kReadOnlyAttribute)) {
        if (folder)
            (void)folder->set_read_only(target.filename().native(), true);
        else
            (void)platform::set_read_only(target, true);
    }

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
