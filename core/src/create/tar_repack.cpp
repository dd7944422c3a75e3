// tar_repack.cpp - editing a TAR-family archive in one pass over it (see
// tar_repack.h).
//
// The operations act twice on names. During the pass, fate() follows one
// entry's name through them, in order, to learn whether it stays and under
// which name. After the pass, EditedNames replays them on every name of the
// archive, as they would have acted on the files of a work folder, which
// finds the refusals and the folders the edit makes; it must agree with
// every fate() answer, or the edit stops.
#include "create/tar_repack.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "create/gather.h"
#include "write/whole_input.h"
#include "create/pipeline.h"
#include "create/repack.h"
#include "create/test_hold.h"
#include "formats/sevenz/sevenz_create.h"
#include "formats/tar/tar_edit.h"
#include "write/edit_ops.h"
#include "varmo/fsutil.h"
#include "varmo/platform/input_file.h"
#include "varmo/platform/text.h"

namespace varmo {
namespace {

namespace fs = std::filesystem;

// Whether `name` is `top` or lies below it; an empty top holds everything.
bool at_or_below(std::string_view name, std::string_view top) {
    if (top.empty() || name == top) return true;
    return name.size() > top.size() && name.starts_with(top) && name[top.size()] == '/';
}

std::string joined(std::string_view folder, std::string_view name) {
    return folder.empty() ? std::string(name) : fmt::format("{}/{}", folder, name);
}

// The folders above `name`, outermost first.
std::vector<std::string> parents_of(std::string_view name) {
    std::vector<std::string> parents;
    for (std::size_t slash = name.find('/'); slash != std::string_view::npos; slash = name.find('/', slash + 1))
        parents.emplace_back(name.substr(0, slash));
    return parents;
}

ArchiveError name_taken(std::string_view name) {
    return ArchiveError::other(fmt::format("an entry named {} already exists", name));
}

ArchiveError entry_not_found(std::string_view name) {
    return ArchiveError::io(IoError::make(IoErrorKind::NotFound, fmt::format("entry not found: {}", name)));
}

// The files and folders each operation brings in, under their names in the
// archive (empty for Delete and Rename), and the names of the old archive's
// entries whose place they take, each with the source that takes it. An
// Add's sources are gathered again once every name of the archive is known,
// so that a name it numbers passes over them; here it is numbered as if the
// archive were empty. A file that cannot be opened is no input: it takes no
// entry's place, and is named in `skipped` once.
struct NewInputs {
    std::vector<std::vector<InputItem>> by_op;
    std::vector<std::map<std::string, fs::path>> names_by_op;
    std::set<fs::path> unreadable;
};

// A file is tried before the pass: one that cannot be opened is left out
// (said in `skipped`) before the entry it would replace is passed over.
bool opens(const InputItem& item, std::vector<Issue>& skipped) {
    if (item.is_dir) return true;
    auto file = platform::open_input_file(to_long_path(item.source_path));
    if (file) return true;
    skipped.push_back(sevenz_input_issue(item, file.error()));
    return false;
}

// An Add's sources under their names in the archive; `taken` tells a name
// of the Add's folder that is already there.
Result<std::vector<InputItem>> gather_added(const EditAdd& add, const LeftOutFile& left_out,
                                            const std::function<bool(const std::string&)>& taken,
                                            std::vector<Issue>& skipped) {
    const std::string into = edit_entry_path(add.into);
    VARMO_TRY_ASSIGN(std::vector<InputItem> items,
                     gather_edit_sources(
                         add, left_out, [&](const std::string& name) { return taken(joined(into, name)); },
                         skipped));
    for (InputItem& item : items) item.archive_name = joined(into, item.archive_name);
    return items;
}

// Whether gathering left the top-level name of an Add's input as its
// source spells it: a numbered name ("a (2).txt") is not, and never takes
// the place of an entry.
bool named_as_source(const EditAdd& add, const InputItem& item) {
    const std::string into = edit_entry_path(add.into);
    std::string_view rest = item.archive_name;
    if (!into.empty()) rest.remove_prefix(into.size() + 1);
    const std::string_view top = rest.substr(0, rest.find('/'));
    return std::any_of(add.sources.begin(), add.sources.end(),
                       [&](const fs::path& source) { return top_level_name(source) == top; });
}

// A Replace's source: one file.
Result<InputItem> gather_replacing(const EditReplace& replace, std::vector<Issue>& skipped) {
    const std::vector<fs::path> sources{replace.source};
    VARMO_TRY_ASSIGN(std::vector<InputItem> items, gather_inputs(sources, {}, skipped, GatheredNames::AsSpelt));
    if (items.empty() || items.front().is_dir)
        return ArchiveError::io(IoError::make(IoErrorKind::IsADirectory,
                                              fmt::format("{}: not a file", platform::lossy_utf8(replace.source.native()))));
    InputItem item = std::move(items.front());
    item.archive_name = edit_entry_path(replace.path);
    return item;
}

Result<NewInputs> gather_new_inputs(std::span<const EditOp> ops, const LeftOutFile& left_out,
                                    std::vector<Issue>& skipped) {
    NewInputs inputs;
    inputs.by_op.resize(ops.size());
    inputs.names_by_op.resize(ops.size());
    for (std::size_t k = 0; k < ops.size(); ++k) {
        if (const auto* add = std::get_if<EditAdd>(&ops[k])) {
            std::vector<Issue> issues;  // told when gathered again
            VARMO_TRY_ASSIGN(std::vector<InputItem> items,
                             gather_added(*add, left_out, [](const std::string&) { return false; }, issues));
            for (InputItem& item : items) {
                if (inputs.unreadable.count(item.source_path) != 0) continue;
                if (!opens(item, skipped)) {
                    inputs.unreadable.insert(item.source_path);
                    continue;
                }
                if (named_as_source(*add, item)) inputs.names_by_op[k].emplace(item.archive_name, item.source_path);
                inputs.by_op[k].push_back(std::move(item));
            }
        } else if (const auto* replace = std::get_if<EditReplace>(&ops[k])) {
            VARMO_TRY_ASSIGN(InputItem item, gather_replacing(*replace, skipped));
            // The entry named stays only when nothing is written: the edit
            // is refused.
            if (auto file = platform::open_input_file(to_long_path(item.source_path)); !file)
                return ArchiveError::io(std::move(file).error());
            inputs.names_by_op[k].emplace(item.archive_name, item.source_path);
            inputs.by_op[k].push_back(std::move(item));
        }
    }
    return inputs;
}

// An entry of the old archive as the pass met it.
struct SeenEntry {
    std::string name;
    bool is_dir = false;
    std::optional<std::string> kept_as;
};

// The names of the archive as the files of a work folder would hold them,
// with what each stands for.
class EditedNames {
public:
    enum class Origin : std::uint8_t { Stored, Implied, Made, New };
    struct Node {
        bool is_dir = false;
        Origin origin = Origin::Stored;
        std::string stored;                // Stored: the entry's name in the old archive
        const InputItem* item = nullptr;  // New: the file or folder it is written from
    };

    // The old archive's entries in archive order; a folder above an entry
    // that has no entry of its own is implied. A name that is a file once
    // and a folder another time is damage extraction would have met.
    Result<void> add_stored(std::span<const SeenEntry> seen) {
        for (const SeenEntry& e : seen) {
            if (e.name.empty()) continue;
            for (const std::string& parent : parents_of(e.name)) {
                const auto [it, inserted] = nodes_.try_emplace(parent, Node{true, Origin::Implied, {}, nullptr});
                if (!inserted && !it->second.is_dir)
                    return repack_damage_error(fmt::format("{}: a file with entries below it", parent));
            }
            const auto [it, inserted] = nodes_.try_emplace(e.name, Node{e.is_dir, Origin::Stored, e.name, nullptr});
            if (!inserted) {
                if (it->second.is_dir != e.is_dir)
                    return repack_damage_error(fmt::format("{}: both a file and a folder", e.name));
                it->second = Node{e.is_dir, Origin::Stored, e.name, nullptr};
            }
        }
        return {};
    }

    // `inputs`: a Replace's source; an Add's sources are gathered here,
    // less the files found `unreadable` before the pass.
    Result<void> apply(const EditOp& op, std::span<const InputItem> inputs, const LeftOutFile& left_out,
                       const std::set<fs::path>& unreadable, std::vector<Issue>& skipped) {
        if (const auto* del = std::get_if<EditDelete>(&op)) return remove(*del);
        if (const auto* ren = std::get_if<EditRename>(&op)) return rename(*ren);
        if (const auto* add = std::get_if<EditAdd>(&op)) {
            VARMO_TRY_ASSIGN(std::vector<InputItem> items,
                             gather_added(*add, left_out, [&](const std::string& name) { return exists(name); },
                                          skipped));
            std::erase_if(items, [&](const InputItem& item) {
                return !item.is_dir && unreadable.count(item.source_path) != 0;
            });
            return put(*add, gathered_.emplace_back(std::move(items)));
        }
        return replace(std::get<EditReplace>(op), inputs.front());
    }

    // The inputs to write after the kept entries, in name order (a folder
    // before what it holds).
    std::vector<InputItem> new_inputs() const {
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        std::vector<InputItem> inputs;
        for (const auto& [name, node] : nodes_) {
            if (node.origin == Origin::Made) {
                InputItem folder;
                folder.archive_name = name;
                folder.is_dir = true;
                folder.mtime = now;
                inputs.push_back(std::move(folder));
            } else if (node.origin == Origin::New) {
                InputItem item = *node.item;
                item.archive_name = name;
                inputs.push_back(std::move(item));
            }
        }
        return inputs;
    }

    // Whether the pass kept exactly the old entries the names still hold,
    // each under the name it has here.
    bool agrees_with(std::span<const SeenEntry> seen) const {
        std::set<std::string> kept;
        for (const SeenEntry& e : seen) {
            if (!e.kept_as || e.name.empty()) continue;
            const auto it = nodes_.find(*e.kept_as);
            if (it == nodes_.end() || it->second.origin != Origin::Stored || it->second.stored != e.name) return false;
            kept.insert(*e.kept_as);
        }
        return std::all_of(nodes_.begin(), nodes_.end(), [&](const auto& n) {
            return n.second.origin != Origin::Stored || kept.count(n.first) != 0;
        });
    }

private:
    bool exists(const std::string& name) const { return name.empty() || nodes_.count(name) != 0; }

    // The first name at or above `name` (`self`: `name` itself too) that is
    // not a folder.
    std::optional<std::string> file_in_the_way(const std::string& name, bool self) const {
        std::vector<std::string> names = parents_of(name);
        if (self && !name.empty()) names.push_back(name);
        for (const std::string& n : names) {
            const auto it = nodes_.find(n);
            if (it == nodes_.end()) return std::nullopt;
            if (!it->second.is_dir) return n;
        }
        return std::nullopt;
    }

    // Makes the folders above `name` (and `name` itself with `self`) that
    // are not there.
    void make_folders(const std::string& name, bool self) {
        std::vector<std::string> names = parents_of(name);
        if (self && !name.empty()) names.push_back(name);
        for (const std::string& n : names) nodes_.try_emplace(n, Node{true, Origin::Made, {}, nullptr});
    }

    void erase_at_or_below(const std::string& top) {
        for (auto it = nodes_.begin(); it != nodes_.end();) {
            if (at_or_below(it->first, top)) {
                it = nodes_.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Every path must name an entry before any is deleted: a deletion that
    // did nothing must not be reported as done.
    Result<void> remove(const EditDelete& del) {
        std::vector<std::string> missing;
        for (const std::string& p : del.paths) {
            std::string normal = edit_entry_path(p);
            if (!exists(normal) && std::find(missing.begin(), missing.end(), normal) == missing.end())
                missing.push_back(std::move(normal));
        }
        if (!missing.empty()) return ArchiveError::not_found(fmt::format("{}", fmt::join(missing, ", ")));
        for (const std::string& p : del.paths) erase_at_or_below(edit_entry_path(p));
        return {};
    }

    // Never over an existing entry: the direct ZIP rewrite refuses that too.
    Result<void> rename(const EditRename& ren) {
        const std::string from = edit_entry_path(ren.from);
        const std::string to = edit_entry_path(ren.to);
        if (from.empty() || !exists(from)) return entry_not_found(from);
        if (auto file = file_in_the_way(to, false)) return ArchiveError::other(file_in_the_way_message(*file, to));
        if (exists(to)) return name_taken(to);
        if (at_or_below(to, from))
            return ArchiveError::io(
                IoError::make(IoErrorKind::InvalidInput, fmt::format("{} cannot be moved into itself", from)));
        make_folders(to, false);
        std::vector<std::pair<std::string, Node>> moving;
        for (const auto& [name, node] : nodes_)
            if (at_or_below(name, from)) moving.emplace_back(to + name.substr(from.size()), node);
        erase_at_or_below(from);
        for (auto& [name, node] : moving) nodes_[name] = std::move(node);
        return {};
    }

    Result<void> put(const EditAdd& add, std::span<const InputItem> inputs) {
        const std::string into = edit_entry_path(add.into);
        if (auto file = file_in_the_way(into, true)) {
            const std::string name =
                add.sources.empty() ? into : fmt::format("{}/{}", into, top_level_name(add.sources.front()));
            return ArchiveError::other(file_in_the_way_message(*file, name));
        }
        make_folders(into, true);
        for (const InputItem& item : inputs) {
            const std::string& name = item.archive_name;
            if (auto file = file_in_the_way(name, false)) return ArchiveError::other(file_in_the_way_message(*file, name));
            make_folders(name, false);
            const auto it = nodes_.find(name);
            if (it != nodes_.end() && it->second.is_dir != item.is_dir) return name_taken(name);
            nodes_[name] = Node{item.is_dir, Origin::New, {}, &item};
        }
        return {};
    }

    Result<void> replace(const EditReplace& rep, const InputItem& item) {
        const std::string path = edit_entry_path(rep.path);
        const std::vector<std::string> parents = parents_of(path);
        if (!parents.empty()) {
            const auto parent = nodes_.find(parents.back());
            if (parent == nodes_.end() || !parent->second.is_dir) return entry_not_found(path);
        }
        const auto it = nodes_.find(path);
        if (it != nodes_.end() && it->second.is_dir)
            return ArchiveError::io(IoError::make(IoErrorKind::IsADirectory, fmt::format("{} is a folder", path)));
        nodes_[path] = Node{false, Origin::New, {}, &item};
        return {};
    }

    std::map<std::string, Node> nodes_;
    std::deque<std::vector<InputItem>> gathered_;  // what New nodes point into
};

// What becomes of the entry `name` of the old archive: the name the
// operations leave it, or nothing when one removes it (a Delete at or above
// it, a Replace of it, an Add of something under its name: then its source
// goes into `taken_by`).
std::optional<std::string> fate_of(std::string name, std::span<const EditOp> ops, const NewInputs& inputs,
                                   std::set<std::string>& taken_by) {
    for (std::size_t k = 0; k < ops.size(); ++k) {
        const EditOp& op = ops[k];
        if (const auto* del = std::get_if<EditDelete>(&op)) {
            for (const std::string& p : del->paths)
                if (at_or_below(name, edit_entry_path(p))) return std::nullopt;
        } else if (const auto* ren = std::get_if<EditRename>(&op)) {
            const std::string from = edit_entry_path(ren->from);
            if (!from.empty() && at_or_below(name, from)) name = edit_entry_path(ren->to) + name.substr(from.size());
        } else if (const auto it = inputs.names_by_op[k].find(name); it != inputs.names_by_op[k].end()) {
            taken_by.insert(sevenz_display_path(it->second));
            return std::nullopt;
        }
    }
    return name;
}

}  // namespace

Result<std::uint64_t> write_edited_tar(const DetectedArchive& archive, const fs::path& out,
                                       std::span<const EditOp> ops, const EditOptions& options,
                                       ProgressContext& progress, const LeftOutFile& left_out,
                                       std::vector<Issue>& skipped) {
    VARMO_TRY_ASSIGN(const NewInputs inputs, gather_new_inputs(ops, left_out, skipped));
    hold_for_test("edit-gathered");

    std::vector<SeenEntry> seen;
    std::set<std::string> files;  // names of file entries met so far
    std::uint64_t written = 0;
    std::set<std::string> replacing;  // the sources, as issues name them, of new files that take an entry's place
    const TarEntryFate fate = [&](const TarPassEntry& e) -> Result<std::optional<std::string>> {
        if (e.refusal == TarPassEntry::Refusal::Unsafe) return repack_damage_error(fmt::format("{}: unsafe path", e.shown));
        // Copied as stored, the damage would stay; rewritten, the entry
        // would change: neither is the edit asked for.
        if (e.damage) return repack_damage_error(e.damage->text());
        if (e.is_link) return ArchiveError::other(std::string(kRepackLinksText));
        // Extraction gives a second file of a name a numbered name.
        const bool is_file = !e.is_dir && !e.no_file;
        if (e.refusal == TarPassEntry::Refusal::Changed || (is_file && !files.insert(e.name).second))
            return ArchiveError::other(inexact_names_message(e.shown));
        std::optional<std::string> kept = e.name.empty() ? std::optional<std::string>(e.name)
                                                         : fate_of(e.name, ops, inputs, replacing);
        seen.push_back(SeenEntry{e.name, e.is_dir, kept});
        return kept;
    };
    const TarEditCopy copy = [&](TarOutputStream& stream, TarHeaderWriter& tar) -> Result<std::vector<InputItem>> {
        VARMO_TRY_ASSIGN(const std::uint64_t copied,
                         copy_tar_entries_once(stream, tar, archive, options.encoding, fate, progress));
        EditedNames names;
        VARMO_TRY(names.add_stored(seen));
        for (std::size_t k = 0; k < ops.size(); ++k)
            VARMO_TRY(names.apply(ops[k], inputs.by_op[k], left_out, inputs.unreadable, skipped));
        if (!names.agrees_with(seen)) return ArchiveError::other("the edit could not follow the archive's entries");
        std::vector<InputItem> added = names.new_inputs();
        written = copied + added.size();
        return added;
    };

    CreateOptions create;
    create.format = archive.format;
    create.level = options.level;
    create.solid = true;
    create.store_precompressed = true;
    create.overwrite = true;
    // The sources to read, for the totals; the writer takes its inputs from
    // `copy`.
    std::vector<InputItem> totals;
    for (const std::vector<InputItem>& items : inputs.by_op) totals.insert(totals.end(), items.begin(), items.end());
    CreateReport report;
    const BoundWriter writer = [&](std::span<const InputItem>, MultiVolumeWriter output, const CreateOptions& o,
                                   ProgressContext& p, CreateReport& r) {
        return write_tar_edit(std::move(output), o, p, r, copy);
    };
    VARMO_TRY_ASSIGN(const CreateReport created, create_gathered(writer, std::move(totals), out, create, progress, {},
                                                                 std::move(report)));
    // A file that could be opened before the pass but not read after it
    // took an entry's place, which is gone from the new archive: the edit
    // is refused rather than lose it.
    for (const Issue& issue : created.skipped) {
        if (issue.code == kChangedCode || replacing.count(issue.path) == 0) continue;
        const IoErrorKind kind = issue.code == "permission-denied" ? IoErrorKind::PermissionDenied
                                 : issue.code == "not-found"       ? IoErrorKind::NotFound
                                                                   : IoErrorKind::Other;
        return ArchiveError::io(IoError::make(kind, fmt::format("{}: {}", issue.path, issue.message)));
    }
    // Else what could not be read was left out, as creation leaves it out:
    // the report names it (the edit is not reported as done), and the
    // archive holds one entry fewer for each.
    for (const Issue& issue : created.skipped) {
        if (issue.code != kChangedCode && written > 0) --written;
        skipped.push_back(issue);
    }
    return written;
}

}  // namespace varmo
