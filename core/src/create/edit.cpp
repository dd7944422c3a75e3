// edit.cpp - edit_archive: a new copy of the archive, swapped in.
//
// The archive file is never written: the new archive is built under
// "<archive>.varmo-edit" (created new, mode 0600, deleted on every failure),
// synced and read back, and only then renamed over the archive. A Ctrl-C is
// honoured up to that rename (Cancelled, the archive as it was, the copy
// deleted); after it the edit has happened and succeeds. The old
// archive stays reachable as a hard link "<archive>.varmo-bak" until the
// rename has happened, so at every instant the path holds the old bytes or
// the complete new archive.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "write/edit_ops.h"
#include "create/archive_hold.h"
#include "create/gather.h"
#include "create/repack.h"
#include "create/test_hold.h"
#include "formats/zip/zip_catalog.h"
#include "formats/zip/zip_create.h"
#include "formats/zip/zip_records.h"
#include "formats/zip/zip_rewrite.h"
#include "formats/zip/zip_writer.h"
#include "names/names.h"
#include "varmo/detect.h"
#include "varmo/edit.h"
#include "varmo/fsutil.h"
#include "varmo/platform/file_lock.h"
#include "varmo/platform/find_data.h"
#include "varmo/platform/fs.h"
#include "varmo/platform/owned_temp.h"
#include "varmo/platform/process.h"
#include "varmo/platform/rename_group.h"
#include "varmo/temporaries.h"

namespace varmo {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kEditSuffix = ".varmo-edit";
constexpr std::string_view kBackupSuffix = ".varmo-bak";
// A ZIP output name taken by a file that is not ours: the next ones tried.
constexpr int kEditNameAttempts = 100;
constexpr std::string_view kShortDirectoryWarning = "central directory lists ";
// A ZIP archive's first bytes: a local header, or the end record of an
// empty archive.
constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr std::uint32_t kEndRecordSignature = 0x06054b50;

bool is_drive_component(std::string_view c) {
    return c.size() >= 2 && c[1] == ':' && ((c[0] >= 'A' && c[0] <= 'Z') || (c[0] >= 'a' && c[0] <= 'z'));
}

// A name the edit would write: refused when a component climbs out ("..")
// or names a drive, and, unless it may be the root, when nothing is left.
Result<void> check_new_name(std::string_view text, bool may_be_root) {
    const std::string normal = edit_entry_path(text);
    const auto refuse = [&] { return ArchiveError::other(fmt::format("{}: entry path escapes the archive", text)); };
    if (normal.empty()) {
        if (may_be_root) return {};
        return ArchiveError::other(fmt::format("{}: not an entry name", text));
    }
    if (!split_safe_entry_path(normal)) return refuse();
    std::string_view rest = normal;
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        if (is_drive_component(rest.substr(0, slash))) return refuse();
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    }
    return {};
}

// The names the operations give, and those they delete or rename: "/" or
// "." names no entry (in a repack it would name the work folder itself).
Result<void> check_new_names(std::span<const EditOp> ops) {
    for (const EditOp& op : ops) {
        if (const auto* add = std::get_if<EditAdd>(&op)) VARMO_TRY(check_new_name(add->into, true));
        if (const auto* del = std::get_if<EditDelete>(&op))
            for (const std::string& path : del->paths) VARMO_TRY(check_new_name(path, false));
        if (const auto* ren = std::get_if<EditRename>(&op)) {
            VARMO_TRY(check_new_name(ren->from, false));
            VARMO_TRY(check_new_name(ren->to, false));
        }
        if (const auto* rep = std::get_if<EditReplace>(&op)) VARMO_TRY(check_new_name(rep->path, false));
    }
    return {};
}

// Whether `name` or something below it is in `names`.
bool has_name_or_below(const std::set<std::string>& names, const std::string& name) {
    if (names.count(name) != 0) return true;
    const std::string folder = name + "/";
    const auto it = names.lower_bound(folder);
    return it != names.end() && it->starts_with(folder);
}

// The names of the old entries that the deletions and renames leave, as
// they will be named.
std::set<std::string> kept_names_after_ops(const ZipCatalog& catalog, std::span<const EditOp> ops) {
    std::set<std::string> names;
    for (const ZipEntry& e : catalog.entries) {
        const std::string name = edit_entry_path(e.name);
        if (!is_removed_by_ops(name, ops)) names.insert(apply_renames(name, ops).value_or(name));
    }
    return names;
}

// A Delete acts on the old archive's entries: every path must name one of
// them (or a folder above some), or the edit would report as done a
// deletion that did nothing.
Result<void> check_deletions(const ZipCatalog& catalog, std::span<const EditOp> ops) {
    std::set<std::string> old_names;
    for (const ZipEntry& e : catalog.entries) old_names.insert(edit_entry_path(e.name));
    std::vector<std::string> missing;
    for (const EditOp& op : ops) {
        const auto* del = std::get_if<EditDelete>(&op);
        if (del == nullptr) continue;
        for (const std::string& path : del->paths) {
            std::string normal = edit_entry_path(path);
            if (!has_name_or_below(old_names, normal) &&
                std::find(missing.begin(), missing.end(), normal) == missing.end())
                missing.push_back(std::move(normal));
        }
    }
    if (missing.empty()) return {};
    return ArchiveError::not_found(fmt::format("{}", fmt::join(missing, ", ")));
}

// No entry may end up below a file: no extractor can write "a.txt/b" beside
// the file "a.txt". Only what this edit names or moves is looked at; an
// archive that was made that way stays as it is.
Result<void> check_nothing_below_a_file(const ZipCatalog& catalog, std::span<const EditOp> ops,
                                        std::span<const InputItem> inputs, const std::set<std::string>& added) {
    struct Kind {
        bool is_dir;
        bool is_new;
    };
    std::map<std::string, Kind> final_names;
    for (const ZipEntry& e : catalog.entries) {
        const std::string name = edit_entry_path(e.name);
        if (is_removed_by_ops(name, ops) || added.count(edit_entry_path(e.stored_name)) != 0) continue;
        const auto renamed = apply_renames(name, ops);
        final_names.emplace(renamed.value_or(name), Kind{e.is_dir, renamed.has_value()});
    }
    for (const InputItem& item : inputs) final_names[item.archive_name] = Kind{item.is_dir, true};
    for (const auto& [name, kind] : final_names) {
        for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
            const auto above = final_names.find(name.substr(0, slash));
            if (above == final_names.end() || above->second.is_dir) continue;
            if (kind.is_new || above->second.is_new)
                return ArchiveError::other(file_in_the_way_message(above->first, name));
        }
    }
    return {};
}

// The new entries, in operation order, gathered as creation gathers them:
// what creation leaves out (special files, never opened; folders that
// cannot be walked) is appended to `skipped`. The
// program's own files met in a walk are never inputs; a named one is,
// unless it is this edit's output `temp` (then it is skipped, and said).
Result<std::vector<InputItem>> new_inputs(const fs::path& temp, std::span<const EditOp> ops,
                                          const std::set<std::string>& kept, std::vector<Issue>& skipped) {
    std::vector<InputItem> inputs;
    for (const EditOp& op : ops) {
        if (const auto* rep = std::get_if<EditReplace>(&op)) {
            auto data = platform::find_data_following(rep->source);
            if (!data) return ArchiveError::io(std::move(data).error());
            // A FIFO or device is never opened: it could block or never end.
            if (data->special != platform::SpecialFile::None)
                return ArchiveError::io(IoError::make(
                    IoErrorKind::InvalidInput,
                    fmt::format("{}: not a regular file or folder", strip_verbatim_prefix(rep->source).string())));
            // This edit's own output is no source (it is being written).
            if (auto out = platform::find_data_following(temp);
                out && out->device == data->device && out->inode == data->inode) {
                skipped.push_back(own_temporary_issue(rep->source));
                continue;
            }
            inputs.push_back(InputItem::from_find_data(rep->source, edit_entry_path(rep->path), *data));
        } else if (const auto* add = std::get_if<EditAdd>(&op)) {
            // Added files keep their names as spelt, as the unpacking edits
            // of 7z and TAR keep them: "README" beside "readme", or an NFD
            // name beside its NFC form, are two entries.
            const std::string into = edit_entry_path(add->into);
            const auto taken = [&](const std::string& name) {
                return has_name_or_below(kept, into.empty() ? name : into + "/" + name);
            };
            const fs::path own[] = {temp};
            VARMO_TRY_ASSIGN(std::vector<InputItem> gathered,
                             gather_inputs(add->sources, {}, skipped, GatheredNames::AsSpelt, {}, taken, own));
            for (InputItem& item : gathered) {
                if (!into.empty()) item.archive_name = into + "/" + item.archive_name;
                inputs.push_back(std::move(item));
            }
        }
    }
    // A name given twice by two operations is the later one's, as a later
    // copy replaces an earlier one in the unpacking edits. (Two sources of
    // one Add never share a name: gathering numbers the later.)
    std::set<std::string> later;
    std::vector<InputItem> unique;
    for (auto it = inputs.rbegin(); it != inputs.rend(); ++it) {
        if (later.insert(it->archive_name).second) unique.push_back(std::move(*it));
    }
    inputs.assign(std::make_move_iterator(unique.rbegin()), std::make_move_iterator(unique.rend()));
    return inputs;
}

// Every rename must find an entry (after the renames before it), and no
// renamed entry may end up under a name that another entry has. An entry
// whose stored spelling an added one takes is replaced, not kept.
Result<void> check_renames(const ZipCatalog& catalog, std::span<const EditOp> ops,
                           const std::set<std::string>& added) {
    std::vector<std::string> names;
    for (const ZipEntry& e : catalog.entries) {
        std::string name = edit_entry_path(e.name);
        if (!is_removed_by_ops(name, ops) && added.count(edit_entry_path(e.stored_name)) == 0)
            names.push_back(std::move(name));
    }
    for (std::size_t i = 0; i < ops.size(); ++i) {
        const auto* ren = std::get_if<EditRename>(&ops[i]);
        if (ren == nullptr) continue;
        const std::string from = edit_entry_path(ren->from);
        const auto before = ops.first(i);
        const bool found = !from.empty() && std::any_of(names.begin(), names.end(), [&](const std::string& n) {
            const std::string current = apply_renames(n, before).value_or(n);
            return current == from || (current.starts_with(from) && current[from.size()] == '/');
        });
        if (!found) return ArchiveError::not_found(from);
    }

    std::map<std::string, int> finals;
    std::vector<std::string> renamed;
    for (const std::string& n : names) {
        auto r = apply_renames(n, ops);
        if (r) renamed.push_back(*r);
        ++finals[r.value_or(n)];
    }
    for (const std::string& n : added) ++finals[n];
    for (const std::string& n : renamed)
        if (finals[n] > 1) return ArchiveError::other(fmt::format("an entry named {} already exists", n));
    return {};
}

// New files beside entries that stay encrypted would be stored in the
// clear, readable without the password that guards their neighbours: the
// edit asks for it instead.
bool needs_password_for_new_files(const ZipCatalog& catalog, std::span<const EditOp> ops,
                                  std::span<const InputItem> inputs, const std::set<std::string>& added) {
    const bool new_files = std::any_of(inputs.begin(), inputs.end(), [](const InputItem& i) { return !i.is_dir; });
    return new_files && std::any_of(catalog.entries.begin(), catalog.entries.end(), [&](const ZipEntry& e) {
               const std::string name = edit_entry_path(e.name);
               return (e.flags & zip::kFlagEncrypted) != 0 && !e.is_dir && !is_removed_by_ops(name, ops) &&
                      added.count(edit_entry_path(e.stored_name)) == 0;
           });
}

std::uint32_t le32(std::span<const std::uint8_t, 4> b) {
    return static_cast<std::uint32_t>(b[0] | (b[1] << 8) | (b[2] << 16)) | (static_cast<std::uint32_t>(b[3]) << 24);
}

// Editable as a ZIP only when the file itself begins as one: a ZIP behind a
// program would lose the program.
Result<bool> starts_with_zip_signature(const SourceReader& source) {
    std::array<std::uint8_t, 4> head{};
    std::size_t got = 0;
    while (got < head.size()) {
        auto n = source.read_at(got, std::span(head).subspan(got));
        if (!n) return ArchiveError::io(std::move(n).error());
        if (*n == 0) break;
        got += *n;
    }
    if (got < head.size()) return false;
    const std::uint32_t sig = le32(head);
    return sig == kLocalHeaderSignature || sig == kEndRecordSignature;
}

// The new archive as read back: a complete, sound directory of exactly
// `count` entries, or Corrupt. An edit never leaves an archive that reads
// worse than the one it was given.
Result<void> verify_written(const fs::path& path, std::size_t count) {
    const ArchiveError bad = ArchiveError::corrupt("the new archive could not be read back");
    auto set = VolumeSet::open({path});
    if (!set) return ArchiveError::io(std::move(set).error());
    auto catalog = read_zip_central_directory(*set, {});
    if (!catalog || catalog->incomplete || catalog->entries.size() != count || !catalog->overlapping.empty() ||
        !catalog->warnings.empty())
        return bad;
    return {};
}

// Writes the new archive into `temp` (an open, new file) and checks it.
Result<void> write_new_zip(const DetectedArchive& detected, platform::File temp_file,
                           const fs::path& temp, std::span<const EditOp> ops, const EditOptions& options,
                           ProgressContext& progress, std::vector<Issue>& skipped) {
    VARMO_TRY_ASSIGN(SourceReader source, open_source(detected));
    VARMO_TRY_ASSIGN(const bool plain_zip, starts_with_zip_signature(source));
    if (!plain_zip) return ArchiveError::read_only_format();
    VARMO_TRY_ASSIGN(ZipCatalog catalog,
                     read_zip_central_directory(source, OpenOptions{options.password, options.encoding}));
    const bool short_directory = std::any_of(catalog.warnings.begin(), catalog.warnings.end(), [](const auto& w) {
        return std::string_view(w).starts_with(kShortDirectoryWarning);
    });
    if (catalog.incomplete || short_directory)
        return ArchiveError::corrupt("the archive is incomplete; repair it before editing");
    // Entries whose directory records share bytes cannot all be copied as
    // they are: the copy would give records that point at the wrong data.
    if (!catalog.overlapping.empty())
        return ArchiveError::corrupt(fmt::format("the archive has {}; repair it before editing", kOverlappingEntries));

    VARMO_TRY(check_deletions(catalog, ops));
    VARMO_TRY_ASSIGN(std::vector<InputItem> inputs,
                     new_inputs(temp, ops, kept_names_after_ops(catalog, ops), skipped));
    hold_for_test("edit-gathered");
    std::set<std::string> added;
    std::uint64_t new_bytes = 0, new_files = 0;
    for (const InputItem& item : inputs) {
        added.insert(item.archive_name);
        new_bytes += item.size;
        if (!item.is_dir) ++new_files;
    }
    // Only new files are compressed; the raw copies are quick and uncounted.
    progress.total_bytes.store(new_bytes);
    progress.total_entries.store(new_files);
    VARMO_TRY(check_renames(catalog, ops, added));
    VARMO_TRY(check_nothing_below_a_file(catalog, ops, inputs, added));
    const bool have_password = options.password && !options.password->empty();
    if (!have_password && needs_password_for_new_files(catalog, ops, inputs, added))
        return ArchiveError::password_required();

    std::optional<std::span<const std::uint8_t>> password;
    if (options.password && !options.password->empty())
        password = std::span(reinterpret_cast<const std::uint8_t*>(options.password->data()), options.password->size());

    ZipWriter<platform::File> writer(std::move(temp_file));
    const ZipRewrite rewrite{catalog, writer, progress, ops, added, source, inputs,
                             zip_deflate_level(options.level), password, &skipped};
    VARMO_TRY(rewrite_zip_entries(rewrite));
    const std::size_t count = writer.entries().size();
    auto finished = std::move(writer).finish();
    if (!finished) return ArchiveError::io(std::move(finished).error());
    auto file = std::move(*finished).into_inner();
    if (!file) return ArchiveError::io(std::move(file).error());
    // Syncing a large copy takes seconds: a Ctrl-C that came while the
    // directory was written ends the edit before that, not after.
    VARMO_TRY(wait_while_paused(progress));
    if (auto r = file->sync(); !r) return ArchiveError::io(std::move(r).error());
    file->close();
    return verify_written(temp, count);
}

}  // namespace

// The new file takes the archive's name in one rename; until then a hard
// link keeps the old archive reachable as the backup. The rename is the
// commit of the edit: a Ctrl-C that came before it cancels the edit, one
// that comes after it changes nothing (the outcome is final, and the backup
// link is still removed).
Result<void> swap_in_with_backup(const fs::path& new_file, const fs::path& archive, const ProgressContext& progress,
                                 platform::PathLock* lock) {
    {
        auto opened = platform::File::open_read(new_file);
        if (!opened) return ArchiveError::io(std::move(opened).error());
        if (auto r = platform::copy_mode_and_group(*opened, archive); !r) return ArchiveError::io(std::move(r).error());
    }
    // The backup carries proof of being ours, so that a later edit removes
    // it when this one is killed; a name taken by anything else means no
    // backup (the rename alone is atomic), never that thing's removal. A
    // second Ctrl-C knows it from its making.
    std::optional<platform::OwnedTemp> backup;
    const auto backup_record =
        make_temporary(TemporaryKind::File, TemporaryRemoval::WhenQuick, [&]() -> IoResult<fs::path> {
            const fs::path name = platform::owned_sibling(archive, kBackupSuffix);
            VARMO_TRY_ASSIGN(backup, platform::OwnedTemp::create_link(archive, name));
            return backup->path();
        });
    // The new file is held before it takes the archive's name: another edit
    // that opens the name after the rename waits for this one to end.
    if (lock != nullptr) (void)lock->add(new_file);
    hold_for_test("swap");
    press_point("edit-swap");
    Result<void> swapped = wait_while_paused(progress);
    if (swapped) {
        const fs::path moved[] = {new_file};
        swapped = commit_in_place(&progress.cancel_flag(), true, moved, [&]() -> Result<void> {
            if (auto r = platform::rename_replace(new_file, archive); !r) return ArchiveError::io(std::move(r).error());
            return {};
        });
    }
    if (!swapped) return swapped;  // the backup goes with its guard
    press_point("edit-replaced");
    // The rename has happened; a folder that cannot be synced changes nothing.
    (void)platform::sync_directory(archive.parent_path());
    return {};
}

namespace {

// What a killed run left beside the archive goes first, of every kind and
// whatever the format of that run's archive; the edit's inputs and the
// archive itself are never touched.
void sweep_beside(const fs::path& archive, std::span<const EditOp> ops) {
    std::vector<fs::path> keep{archive};
    for (const EditOp& op : ops) {
        if (const auto* add = std::get_if<EditAdd>(&op)) keep.insert(keep.end(), add->sources.begin(), add->sources.end());
        if (const auto* rep = std::get_if<EditReplace>(&op)) keep.push_back(rep->source);
    }
    const fs::path folder = archive.has_parent_path() ? archive.parent_path() : fs::path(".");
    (void)platform::sweep_owned_temps(folder, keep);
}

// The ZIP output, new and ours, under the usual name unless something that
// is not ours holds it (a long archive name gives a shortened one).
Result<platform::OwnedTemp> create_zip_output(const fs::path& archive, platform::File& file) {
    for (int n = 0;; ++n) {
        const fs::path temp = platform::owned_sibling(archive, n == 0 ? std::string(kEditSuffix)
                                                                      : fmt::format(".{}{}", n, kEditSuffix));
        auto made = platform::OwnedTemp::create_file(temp, file);
        if (made) return std::move(*made);
        if (made.error().kind != IoErrorKind::AlreadyExists || n + 1 == kEditNameAttempts)
            return ArchiveError::io(std::move(made).error());
    }
}

}  // namespace

Result<EditReport> edit_archive(const fs::path& archive, std::span<const EditOp> ops, const EditOptions& options,
                                ProgressContext& progress) {
    VARMO_TRY(check_new_names(ops));
    // A split set left part way by a killed overwrite is finished before
    // the archive, perhaps one of its volumes, is held and read.
    (void)platform::finish_rename_groups(archive.has_parent_path() ? archive.parent_path() : fs::path("."));
    // Held against every other command that replaces it, from before it
    // is read until the new archive has its name.
    const fs::path held[] = {archive};
    VARMO_TRY_ASSIGN(platform::PathLock lock, hold_files(held, progress));
    sweep_beside(archive, ops);
    VARMO_TRY_ASSIGN(const DetectedArchive detected, detect_archive(archive));
    if (detected.joined || detected.volumes.size() > 1 || detected.data_offset != 0)
        return ArchiveError::read_only_format();
    if (detected.format == ArchiveFormat::SevenZip || is_tar_family(detected.format))
        return repack_archive(detected, archive, ops, options, progress, &lock);
    if (detected.format != ArchiveFormat::Zip) return ArchiveError::read_only_format();

    platform::File file;
    std::optional<platform::OwnedTemp> temp;
    std::optional<ArchiveError> not_made;
    // Known to a second Ctrl-C from its making; removed by its guard on
    // every way out but the one where it became the archive.
    const auto output = make_temporary(TemporaryKind::File, TemporaryRemoval::WhenQuick, [&]() -> IoResult<fs::path> {
        auto made = create_zip_output(archive, file);
        if (!made) {
            not_made = std::move(made).error();
            return IoError::make(IoErrorKind::Other, "no output");
        }
        temp = std::move(*made);
        return temp->path();
    });
    if (not_made) return std::move(*not_made);
    EditReport report;
    VARMO_TRY(write_new_zip(detected, std::move(file), temp->path(), ops, options, progress, report.skipped));
    VARMO_TRY(swap_in_with_backup(temp->path(), archive, progress, &lock));
    // Renamed over the archive: only its proof is left to remove.
    temp->disown();
    return report;
}

}  // namespace varmo
