// repack.cpp - editing 7z and TAR-family archives in a private work area
// beside the archive: a 7z is extracted there, its files changed and the
// archive created anew from them; a TAR-family archive is written there in
// one pass over the old one (tar_repack.cpp).
//
// The work area is mode 0700 (an encrypted 7z lands there decrypted) and is
// removed on every way out, or by the next edit when this one was killed;
// removal never follows links (work_area.h).
#include "create/repack.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "write/edit_ops.h"
#include "create/commit.h"
#include "create/gather.h"
#include "create/pipeline.h"
#include "create/repack_ledger.h"
#include "create/test_hold.h"
#include "create/tar_repack.h"
#include "create/work_area.h"
#include "write/writer.h"
#include "formats/format.h"
#include "formats/sevenz/sevenz_create.h"
#include "names/names.h"
#include "names/undecodable_names.h"
#include "varmo/catalog.h"
#include "varmo/create.h"
#include "varmo/extract/engine.h"
#include "varmo/fsutil.h"
#include "varmo/platform/dir_walk.h"
#include "varmo/platform/file.h"
#include "varmo/platform/fs.h"
#include "varmo/platform/input_file.h"
#include "varmo/platform/owned_temp.h"
#include "varmo/platform/text.h"
#include "varmo/temporaries.h"

namespace varmo {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kCopyPiece = std::size_t{1} << 20;

ArchiveError io_of(const std::error_code& ec) { return ArchiveError::io(IoError::from_errno(ec.value())); }

template <typename T>
Result<T> wrap(IoResult<T> r) {
    if (!r && is_cancelled_error(r.error())) return ArchiveError::cancelled();
    if (!r) return ArchiveError::io(std::move(r).error());
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*r);
}

struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
};

std::optional<FileId> file_id(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

// What no Add may copy: this edit's work area, which it is writing (the
// temporaries of other runs are known by their proofs when gathered).
class LeftOut {
public:
    explicit LeftOut(const fs::path& area) {
        if (auto id = file_id(area)) ids_.push_back(*id);
    }
    bool contains(std::uint64_t dev, std::uint64_t ino, const fs::path&) const {
        return std::any_of(ids_.begin(), ids_.end(), [&](const FileId& id) { return id.dev == dev && id.ino == ino; });
    }

private:
    std::vector<FileId> ids_;
};

// A name beside `target` that nothing holds, claimed by creating the file:
// where a copy too large to be read whole first is written before it takes
// the target's place. ".<name>.<n>.varmo-copy", shortened as the program's
// other temporaries are where that would not fit the file system's longest
// name, so a copy fits beside an entry of any name.
IoResult<platform::File> claim_beside(const fs::path& target, fs::path& name) {
    const fs::path hidden = target.parent_path() / ("." + target.filename().string());
    for (int n = 0;; ++n) {
        name = platform::owned_sibling(hidden, fmt::format(".{}.varmo-copy", n));
        auto made = platform::File::create_new(name);
        if (made || made.error().kind != IoErrorKind::AlreadyExists || n == 99) return made;
    }
}

// The mode and time of `source` given to the copy `written`.
IoResult<void> take_mode_and_time(const fs::path& source, const fs::path& written) {
    std::error_code ec;
    fs::permissions(written, fs::status(source, ec).permissions(), ec);
    if (ec) return IoError::from_errno(ec.value());
    const auto time = fs::last_write_time(source, ec);
    if (!ec) fs::last_write_time(written, time, ec);
    if (ec) return IoError::from_errno(ec.value());
    return {};
}

// The copy of copy_file_replacing; with a progress context it pauses and
// stops on cancellation between pieces, so a large file does not hold up a
// Ctrl-C.
IoResult<void> copy_replacing(const fs::path& source, const fs::path& target, const ProgressContext* progress,
                              bool* unreadable = nullptr) {
    // A plain read/write loop: its write errors are the file system's own
    // (ENOSPC on a full disk), where the library's copy may report EIO. The
    // open never waits: a source that is (or became) a FIFO is refused.
    // A source that cannot be opened, or fails part way, leaves the target
    // as it was: a file that fits in one piece (most do) is read whole
    // before the target is touched; a larger one is copied under a name of
    // its own and takes the target's only when whole.
    //
    // No rename ever replaces a file here: the old target is removed
    // first. A rename over a file makes some file systems (ext4) write the
    // renamed file's data out at once, which would cost a disk write per
    // entry. A failure between the removal and the rename fails the edit,
    // whose work folder goes with everything in it.
    const auto source_failed = [&](IoError e) {
        if (unreadable != nullptr) *unreadable = true;
        return e;
    };
    auto in = platform::open_input_file(source);
    if (!in) return source_failed(std::move(in).error());
    std::vector<std::uint8_t> buf(kCopyPiece);
    std::size_t held = 0;
    bool whole = false;
    while (held < buf.size()) {
        if (progress != nullptr && !wait_while_paused(*progress)) return cancelled_io_error();
        auto n = in->read_at(held, std::span(buf).subspan(held));
        if (!n) return source_failed(std::move(n).error());
        if (*n == 0) {
            whole = true;
            break;
        }
        held += *n;
    }
    std::error_code ec;
    const bool replacing = fs::is_regular_file(fs::symlink_status(target, ec));
    if (whole && replacing) VARMO_TRY(remove_file_clearing_readonly(target));
    fs::path part;
    const bool beside = replacing && !whole;
    auto out = beside ? claim_beside(target, part) : platform::File::create_no_follow(target);
    if (!out) return std::move(out).error();
    const fs::path& written = beside ? part : target;
    auto copy = [&]() -> IoResult<void> {
        if (held > 0) VARMO_TRY(out->write_all_at(0, std::span(buf.data(), held)));
        for (std::uint64_t at = held; !whole;) {
            if (progress != nullptr && !wait_while_paused(*progress)) return cancelled_io_error();
            auto n = in->read_at(at, buf);
            if (!n) return source_failed(std::move(n).error());
            if (*n == 0) break;
            VARMO_TRY(out->write_all_at(at, std::span(buf.data(), *n)));
            at += *n;
        }
        return {};
    };
    auto done = copy();
    out->close();
    if (done) done = take_mode_and_time(source, written);
    if (done && beside) {
        done = remove_file_clearing_readonly(target);
        if (done) done = platform::rename_no_replace(part, target);
    }
    if (!done) (void)platform::remove_file(written);
    return done;
}

// Every entry path an operation names must stay inside the work folder;
// checked before anything changes.
Result<void> check_entry_paths(const fs::path& work, std::span<const EditOp> ops) {
    for (const EditOp& op : ops) {
        if (const auto* del = std::get_if<EditDelete>(&op)) {
            for (const std::string& p : del->paths) VARMO_TRY(join_entry_path(work, p));
        } else if (const auto* ren = std::get_if<EditRename>(&op)) {
            VARMO_TRY(join_entry_path(work, ren->from));
            VARMO_TRY(join_entry_path(work, ren->to));
        } else if (const auto* rep = std::get_if<EditReplace>(&op)) {
            VARMO_TRY(join_entry_path(work, rep->path));
        } else if (const auto* add = std::get_if<EditAdd>(&op)) {
            VARMO_TRY(join_entry_path(work, add->into));
        }
    }
    return {};
}

// The first component of `entry` (an entry path) at or above which the work
// folder holds something that is not a folder, as an entry path; the entry
// itself is looked at only with `self`.
std::optional<std::string> file_in_the_way(const fs::path& work, std::string_view entry, bool self) {
    const std::string normal = edit_entry_path(entry);
    fs::path at = work;
    for (std::size_t start = 0; start < normal.size();) {
        std::size_t slash = normal.find('/', start);
        if (slash == std::string::npos) {
            if (!self) break;
            slash = normal.size();
        }
        at /= normal.substr(start, slash - start);
        std::error_code ec;
        const fs::file_status status = fs::symlink_status(at, ec);
        if (ec || !fs::exists(status)) break;
        if (!fs::is_directory(status)) return normal.substr(0, slash);
        start = slash + 1;
    }
    return std::nullopt;
}

// The sources are gathered as creation gathers its inputs (special files
// left out unopened and what cannot be read reported in `skipped`, links
// below a folder left out, names kept as spelt), then copied under their
// archive names.
Result<void> apply_add(const fs::path& work, const EditAdd& add, const LeftOut& left_out,
                       const ProgressContext& progress, std::vector<Issue>& skipped, RepackLedger& ledger) {
    const std::string into_name = edit_entry_path(add.into);
    const fs::path into = edit_entry_path(add.into).empty() ? work : *join_entry_path(work, add.into);
    if (auto file = file_in_the_way(work, add.into, true)) {
        const std::string first = add.sources.empty() ? std::string() : "/" + top_level_name(add.sources.front());
        return ArchiveError::other(file_in_the_way_message(*file, edit_entry_path(add.into) + first));
    }
    VARMO_TRY(wrap(platform::create_directories(into)));
    VARMO_TRY_ASSIGN(const std::vector<InputItem> items,
                     gather_edit_sources(
                         add,
                         [&](std::uint64_t dev, std::uint64_t ino, const fs::path& source) {
                             return left_out.contains(dev, ino, source);
                         },
                         [&](const std::string& name) { return platform::entry_exists(into / fs::path(name)); },
                         skipped));
    hold_for_test("edit-gathered");
    for (const InputItem& item : items) {
        VARMO_TRY(wait_while_paused(progress));
        const fs::path dest = into / fs::path(item.archive_name);
        IoResult<void> done = item.is_dir ? platform::create_directories(dest) : create_parent_folders(dest);
        bool unreadable = false;
        if (done && !item.is_dir) done = copy_replacing(item.source_path, dest, &progress, &unreadable);
        if (!done && unreadable && !is_cancelled_error(done.error())) {
            // Left out and said, as creation says it; an entry it would
            // have replaced stays.
            skipped.push_back(sevenz_input_issue(item, done.error()));
            continue;
        }
        VARMO_TRY(wrap(std::move(done)));
        ledger.written(into_name.empty() ? item.archive_name : into_name + "/" + item.archive_name, &item);
    }
    return {};
}

Result<void> apply_op(const fs::path& work, const EditOp& op, const LeftOut& left_out,
                      const ProgressContext& progress, std::vector<Issue>& skipped, RepackLedger& ledger) {
    VARMO_TRY(wait_while_paused(progress));
    if (const auto* add = std::get_if<EditAdd>(&op)) return apply_add(work, *add, left_out, progress, skipped, ledger);
    if (const auto* del = std::get_if<EditDelete>(&op)) {
        // Every path must name an entry before any is deleted: a deletion
        // that did nothing must not be reported as done.
        std::vector<std::string> missing;
        for (const std::string& p : del->paths) {
            VARMO_TRY_ASSIGN(const fs::path path, join_entry_path(work, p));
            std::string normal = edit_entry_path(p);
            if (!platform::entry_exists(path) && std::find(missing.begin(), missing.end(), normal) == missing.end())
                missing.push_back(std::move(normal));
        }
        if (!missing.empty()) return ArchiveError::not_found(fmt::format("{}", fmt::join(missing, ", ")));
        for (const std::string& p : del->paths) {
            VARMO_TRY_ASSIGN(const fs::path path, join_entry_path(work, p));
            ledger.removed(edit_entry_path(p));
            std::error_code ec;
            const fs::file_status status = fs::symlink_status(path, ec);
            if (ec || !fs::exists(status)) continue;  // below a folder deleted before it
            if (fs::is_directory(status)) {
                fs::remove_all(path, ec);
                if (ec) return io_of(ec);
            } else {
                VARMO_TRY(wrap(remove_file_clearing_readonly(path)));
            }
        }
        return {};
    }
    if (const auto* ren = std::get_if<EditRename>(&op)) {
        VARMO_TRY_ASSIGN(const fs::path from, join_entry_path(work, ren->from));
        VARMO_TRY_ASSIGN(const fs::path to, join_entry_path(work, ren->to));
        if (!platform::entry_exists(from))
            return ArchiveError::io(IoError::make(IoErrorKind::NotFound,
                                                  fmt::format("entry not found: {}", edit_entry_path(ren->from))));
        if (auto file = file_in_the_way(work, ren->to, false))
            return ArchiveError::other(file_in_the_way_message(*file, edit_entry_path(ren->to)));
        VARMO_TRY(wrap(create_parent_folders(to)));
        // Never over an existing entry: the direct ZIP rewrite refuses that too.
        auto moved = platform::rename_no_replace(from, to);
        if (!moved && moved.error().kind == IoErrorKind::AlreadyExists)
            return ArchiveError::other(fmt::format("an entry named {} already exists", edit_entry_path(ren->to)));
        VARMO_TRY(wrap(std::move(moved)));
        ledger.moved(edit_entry_path(ren->from), edit_entry_path(ren->to));
        return {};
    }
    const auto& rep = std::get<EditReplace>(op);
    VARMO_TRY_ASSIGN(const fs::path target, join_entry_path(work, rep.path));
    ledger.written(edit_entry_path(rep.path), nullptr);
    return wrap(copy_replacing(rep.source, target, &progress));
}

// A 7z: its entries' attributes and times go into the ledger, the archive
// is extracted into the work folder, the operations change the files there
// and the archive is created anew from them. Returns the number of entries
// written.
Result<std::uint64_t> repack_7z(const DetectedArchive& detected, const fs::path& work, const fs::path& out,
                                std::span<const EditOp> ops, const EditOptions& options, ProgressContext& progress,
                                const LeftOut& left_out, EditReport& edit_report) {
    // Listed first: a missing or wrong password, and whether the names are
    // encrypted, are known before anything is extracted.
    const OpenOptions open{options.password, options.encoding};
    VARMO_TRY_ASSIGN(const ArchiveCatalog catalog, list_archive(detected.path, open));
    const bool header_encrypted = catalog.header_encrypted;
    RepackLedger ledger;
    VARMO_TRY_ASSIGN(std::vector<StoredEntry> stored, stored_7z_entries(detected, open));
    ledger.set_stored(std::move(stored));

    ExtractOptions extract = ExtractOptions::for_editing(work);
    extract.password = options.password;
    extract.encoding = options.encoding;
    // The caller owns the context and outlives the extraction.
    const std::shared_ptr<ProgressContext> shared(std::shared_ptr<void>{}, &progress);
    VARMO_TRY_ASSIGN(const ExtractReport extracted, extract_opened_archive(detected, extract, shared));
    // A name that holds U+FFFD is written back as it reads; it is no damage
    // of the data.
    const auto first_damage = std::find_if(extracted.issues.begin(), extracted.issues.end(),
                                           [](const Issue& i) { return i.code != kUndecodableNameCode; });
    if (first_damage != extracted.issues.end()) {
        const Issue& first = *first_damage;
        return repack_damage_error(first.path.empty() ? first.message : fmt::format("{}: {}", first.path, first.message));
    }
    if (!extracted.unsafe_paths.empty())
        return repack_damage_error(fmt::format("{}: unsafe path", extracted.unsafe_paths.front()));
    if (!extracted.skipped_links.empty()) return ArchiveError::other(std::string(kRepackLinksText));
    // A repaired or numbered name would come back changed without a word.
    if (!extracted.fixed_names.empty() || !extracted.renamed_paths.empty()) {
        const std::string example =
            !extracted.fixed_names.empty() ? extracted.fixed_names.front() : extracted.renamed_paths.front().entry;
        return ArchiveError::other(inexact_names_message(example));
    }

    press_point("repack-extracted");
    for (const EditOp& op : ops) VARMO_TRY(apply_op(work, op, left_out, progress, edit_report.skipped, ledger));

    CreateOptions create;
    create.format = detected.format;
    create.level = options.level;
    create.password = options.password;
    create.encrypt_names = header_encrypted;
    create.solid = true;
    create.store_precompressed = true;
    create.overwrite = true;
    VARMO_TRY(wait_while_paused(progress));
    const auto adjust = [&](std::vector<InputItem>& items) { apply_ledger(items, ledger); };
    VARMO_TRY_ASSIGN(const CreateReport report, create_from_folder_with(work, out, create, progress, adjust, {}));
    // An input left out would vanish from an edit reported as done.
    if (!report.skipped.empty())
        return ArchiveError::other(fmt::format("{}: {}", report.skipped.front().path, report.skipped.front().message));
    return report.files + report.dirs;
}

}  // namespace

Result<void> check_repacked(const fs::path& out, const OpenOptions& open, ArchiveFormat format,
                            std::uint64_t entries) {
    const ArchiveError bad = ArchiveError::corrupt("the new archive could not be read back");
    auto catalog = list_archive(out, open);
    if (!catalog) return bad;
    for (const std::string& warning : catalog->warnings)
        if (!is_undecodable_name_warning(warning))
            return ArchiveError::corrupt(fmt::format("the new archive could not be read back: {}", warning));
    if (catalog->truncated) return bad;
    if (catalog->format != format || catalog->entries.size() != entries) return bad;
    return {};
}

Result<std::vector<InputItem>> gather_edit_sources(const EditAdd& add, const LeftOutFile& left_out,
                                                   const NameTaken& taken, std::vector<Issue>& skipped) {
    // A source is named as creation names it ("." by its folder's name),
    // and what cannot be read below it is reported in `skipped`, as `a`
    // reports it.
    VARMO_TRY_ASSIGN(std::vector<InputItem> items,
                     gather_inputs(add.sources, {}, skipped, GatheredNames::AsSpelt, {}, taken));
    std::vector<std::string> left_out_folders;  // archive names, each ending in '/'
    std::vector<InputItem> kept;
    for (InputItem& item : items) {
        const auto below = [&](const std::string& folder) { return item.archive_name.starts_with(folder); };
        if (std::any_of(left_out_folders.begin(), left_out_folders.end(), below)) continue;
        if (left_out(item.device, item.inode, item.source_path)) {
            // A source named by the user is skipped with a word; below one,
            // in silence.
            if (item.archive_name.find('/') == std::string::npos)
                skipped.push_back(own_temporary_issue(item.source_path));
            if (item.is_dir) left_out_folders.push_back(item.archive_name + "/");
            continue;
        }
        kept.push_back(std::move(item));
    }
    return kept;
}

std::string inexact_names_message(std::string_view example) {
    return fmt::format("the archive has names that cannot be kept exactly (such as {}); editing it would change them",
                       example);
}

ArchiveError repack_damage_error(std::string_view damage) {
    if (damage.empty()) return ArchiveError::corrupt(std::string(kRepackDamagedText));
    return ArchiveError::corrupt(fmt::format("{} ({})", kRepackDamagedText, damage));
}

Result<fs::path> join_entry_path(const fs::path& work, std::string_view entry) {
    const std::string normal = edit_entry_path(entry);
    fs::path result = work;
    std::string_view rest = normal;
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        const bool drive = part.size() >= 2 && part[1] == ':' &&
                           ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'));
        if (part == ".." || drive)
            return ArchiveError::other(fmt::format("{}: entry path escapes the archive", entry));
        result /= part;
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    }
    return result;
}

IoResult<void> remove_file_clearing_readonly(const fs::path& path) {
    auto removed = platform::remove_file(path);
    if (removed || removed.error().kind != IoErrorKind::PermissionDenied) return removed;
    if (auto r = platform::set_read_only(path, false); !r) return r;
    return platform::remove_file(path);
}

IoResult<void> create_parent_folders(const fs::path& path) {
    const fs::path parent = path.parent_path();
    if (parent.empty()) return {};
    return platform::create_directories(parent);
}

IoResult<void> copy_file_replacing(const fs::path& source, const fs::path& target) {
    return copy_replacing(source, target, nullptr);
}

Result<EditReport> repack_archive(const DetectedArchive& detected, const fs::path& archive,
                                  std::span<const EditOp> ops, const EditOptions& options,
                                  ProgressContext& progress, platform::PathLock* lock) {
    // The new archive made in the work area is not the outcome; the swap is.
    const InnerOutputScope inner;
    fs::path folder = archive.parent_path();
    if (folder.empty()) folder = ".";
    // This edit's own area goes on every way out (what killed edits left
    // here was swept before). With a password a 7z lands there decrypted:
    // then not even a forced end may leave it.
    const bool secret = options.password && !options.password->empty();
    VARMO_TRY_ASSIGN(const std::unique_ptr<WorkArea> area, wrap(WorkArea::create(folder, secret)));
    const fs::path work = area->path() / "root";
    VARMO_TRY(wrap(platform::create_directories(work)));
    VARMO_TRY(check_entry_paths(work, ops));

    const fs::path out = area->path() / fmt::format("out.{}", format_key(detected.format));
    const OpenOptions open{options.password, options.encoding};
    const LeftOut left_out(area->path());
    EditReport edit_report;
    std::uint64_t written = 0;
    if (is_tar_family(detected.format)) {
        // Nothing is extracted: one pass over the old archive writes the new one.
        VARMO_TRY_ASSIGN(written, write_edited_tar(detected, out, ops, options, progress,
                                                   [&](std::uint64_t dev, std::uint64_t ino, const fs::path& source) {
                                                       return left_out.contains(dev, ino, source);
                                                   },
                                                   edit_report.skipped));
    } else {
        VARMO_TRY_ASSIGN(written, repack_7z(detected, work, out, ops, options, progress, left_out, edit_report));
    }
    {
        auto synced = platform::File::open_read(out);
        if (!synced) return ArchiveError::io(std::move(synced).error());
        VARMO_TRY(wrap(synced->sync()));
    }
    // Read back where that is cheap: a plain TAR by its headers. A
    // compressed one is not decoded once more; its kept entries went into
    // it as they were read.
    if (!is_tar_family(detected.format) || detected.format == ArchiveFormat::Tar)
        VARMO_TRY(check_repacked(out, open, detected.format, written));
    VARMO_TRY(swap_in_with_backup(out, archive, progress, lock));
    return edit_report;
}

}  // namespace varmo
