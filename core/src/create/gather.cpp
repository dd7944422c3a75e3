// gather.cpp - input gathering (see gather.h).
//
// Two inputs are the same input when their absolute paths are the same
// text, letter case included: on this system "A.txt" and "a.txt" are two
// files and both are archived (the second under "a (2).txt", reported as
// renamed, because names inside an archive still collide without regard to
// case).
#include "create/gather.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "extract/non_regular_files.h"
#include "create/own_files.h"
#include "names/unicode_text.h"
#include "varmo/create.h"
#include "varmo/fsutil.h"
#include "varmo/platform/dir_walk.h"
#include "varmo/platform/find_data.h"
#include "varmo/platform/fs.h"
#include "varmo/platform/text.h"

namespace varmo {
namespace {

constexpr std::string_view kWalkIssueCode = "permission-denied";
constexpr std::string_view kRenamedCode = kRenamedIssueCode;
constexpr std::string_view kRenamedMessage = "archived as \"{}\": an earlier entry has the name \"{}\"";
constexpr std::string_view kNotUtf8Message = "archived as \"{}\": the name is not valid UTF-8";
constexpr std::string_view kOwnTemporaryCode = "temporary";
constexpr std::string_view kOwnTemporaryMessage = "a temporary file of this very run; left out";
// A FIFO, socket or device is never opened: a FIFO would block until a
// writer comes, a device may never end (or have side effects when opened).
Issue special_input_issue(const std::filesystem::path& path, platform::SpecialFile special) {
    return special_file_issue(platform::lossy_utf8(strip_verbatim_prefix(path).native()), special);
}

std::string component_text(const std::filesystem::path& component) {
    return platform::lossy_utf8(component.native());
}

std::string display(const std::filesystem::path& p) { return platform::lossy_utf8(strip_verbatim_prefix(p).native()); }

// "a (n).txt" for a file (the extension kept at the end), "d (n)" for a
// folder: the first n from 2 whose name `is_free` accepts.
template <class IsFree>
std::string first_free_numbered(std::string_view name, bool is_dir, const IsFree& is_free) {
    const std::size_t slash = name.rfind('/');
    const std::size_t leaf_start = slash == std::string_view::npos ? 0 : slash + 1;
    std::string stem(name);
    std::string extension;
    if (!is_dir) {
        auto [leaf_stem, leaf_ext] = split_name_extension(name.substr(leaf_start));
        extension = std::string(leaf_ext);
        stem = std::string(name.substr(0, leaf_start)) + std::string(leaf_stem);
    }
    for (std::uint64_t n = 2;; ++n) {
        std::string candidate = fmt::format("{} ({}){}", stem, n, extension);
        if (is_free(candidate)) return candidate;
    }
}

// A name whose bytes are not UTF-8 is stored with U+FFFD in their place;
// the file then comes back under another name, which the report must say.
Issue not_utf8_issue(const std::filesystem::path& path, const std::string& stored) {
    return Issue{display(path), std::string(kRenamedCode), fmt::format(fmt::runtime(kNotUtf8Message), stored)};
}

// Repairing names (invalid UTF-8 shown as U+FFFD, NFC) can give two
// different files below the top level one archive name: "\xff.txt" and
// "\xfe.txt" both become "\uFFFD.txt", and the NFD and NFC spellings of one
// name become one. An archive holding one name twice lets extraction
// overwrite one file with the other, so a later entry whose name was
// already given is numbered as top-level names are ("a (2).txt", folder
// "d (2)") and the rename is reported. Names compare exactly: "README" and
// "readme" are two files here and keep their names.
class UniqueNames {
public:
    // The name itself, or its numbered form when it was given already.
    // `name` is in NFC; the numbered form is too.
    std::string claim(std::string name, bool is_dir) {
        if (given_.insert(name).second) return name;
        return first_free_numbered(name, is_dir, [&](const std::string& c) { return given_.insert(c).second; });
    }

private:
    std::unordered_set<std::string> given_;
};

// `parent/leaf`, or `leaf` alone when gathering a folder's contents without it.
std::string child_name(const std::string& parent, const std::string& leaf) {
    return parent.empty() ? leaf : parent + '/' + leaf;
}

// The identity of a walked entry.
FileIdentity identity_of(const platform::WalkEntry& entry) { return {entry.data.device, entry.data.inode}; }

// What leaving out the program's own files needs to know of a walk, by
// identity rather than by the text of paths: the start may be spelt ".",
// "./", "F/sub/.." or through a link, and the paths the walk gives follow
// that spelling.
struct OwnFilesWalk {
    struct Folder {
        FileIdentity id;
        FileIdentity parent;
    };
    struct Proof {
        std::filesystem::path path;
        FileIdentity folder;  // the folder it lies in
        bool in_start = false;
    };
    FileIdentity start;
    std::vector<Folder> folders;      // every folder walked below the start, in walk order
    std::vector<Proof> proofs;        // the entries met that are named as proofs
    std::vector<FileIdentity> parent_of_item;  // for each item from `first`, its folder
};

// A directory entry: the folder it lies in and its name there. Files are
// told apart this way, not by inode: a backup is a second name of the
// user's archive, and only that name is ours.
using EntryKey = std::pair<std::pair<std::uint64_t, std::uint64_t>, std::string>;

EntryKey entry_key(const FileIdentity& folder, const std::filesystem::path& path) {
    return {{folder.device, folder.inode}, path.filename().native()};
}

// Leaves out of the items a walk of `start` gave (from `first` on) the
// program's own files, known by their proofs. A folder's proof proves its
// folder (left out with everything below it); a file's proof, its file
// beside it, so the files of a folder that holds one are asked. This run's
// own temporaries (`this_run`) go by identity. The start is the user's
// choice: when it is a temporary itself, only its proof is left out.
void leave_out_own_files(std::vector<InputItem>& items, std::size_t first, const std::filesystem::path& start,
                         const OwnFilesWalk& walk, std::span<const FileIdentity> this_run) {
    using Id = std::pair<std::uint64_t, std::uint64_t>;
    const auto id = [](const FileIdentity& f) { return Id{f.device, f.inode}; };
    std::set<Id> dropped_folders;
    std::set<EntryKey> dropped_entries;
    std::set<Id> with_file_proofs;
    for (const OwnFilesWalk::Proof& proof : walk.proofs) {
        if (is_folder_proof_name(proof.path)) {
            // The start is asked under its resolved name, which its proof
            // records, whatever spelling named it.
            std::error_code ec;
            std::filesystem::path folder = proof.path.parent_path();
            if (proof.in_start) folder = std::filesystem::weakly_canonical(start, ec);
            if (ec || !is_own_temporary(folder)) continue;
            dropped_entries.insert(entry_key(proof.folder, proof.path));
            if (!proof.in_start) dropped_folders.insert(id(proof.folder));
        } else {
            with_file_proofs.insert(id(proof.folder));
            if (is_own_file_proof(proof.path)) dropped_entries.insert(entry_key(proof.folder, proof.path));
        }
    }
    for (const FileIdentity& t : this_run)
        if (!(t == walk.start)) dropped_folders.insert(id(t));
    // Everything below a folder left out goes with it (folders come before
    // what they hold).
    for (const OwnFilesWalk::Folder& folder : walk.folders)
        if (dropped_folders.count(id(folder.parent)) != 0) dropped_folders.insert(id(folder.id));
    if (dropped_folders.empty() && dropped_entries.empty() && with_file_proofs.empty() && this_run.empty()) return;

    std::size_t out = first;
    for (std::size_t i = first; i < items.size(); ++i) {
        const InputItem& item = items[i];
        const FileIdentity self{item.device, item.inode};
        const FileIdentity& parent = walk.parent_of_item[i - first];
        const std::filesystem::path path(item.source_path);
        const bool own =
            dropped_folders.count(id(parent)) != 0 || (item.is_dir && dropped_folders.count(id(self)) != 0) ||
            dropped_entries.count(entry_key(parent, path)) != 0 ||
            (!item.is_dir && std::find(this_run.begin(), this_run.end(), self) != this_run.end()) ||
            (!item.is_dir && with_file_proofs.count(id(parent)) != 0 && !may_be_proof(path) &&
             is_own_temporary(path));
        if (own) continue;
        if (out != i) items[out] = std::move(items[i]);
        ++out;
    }
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(out), items.end());
}

void gather_folder(const std::filesystem::path& input, const std::string& top_name,
                   std::span<const std::string> patterns, std::vector<InputItem>& items,
                   std::vector<Issue>& issues, bool exact_names = false, const WalkErrorSink& on_walk_error = {},
                   std::span<const FileIdentity> this_run = {}, bool leave_out_own = false) {
    UniqueNames names;
    const std::size_t first = items.size();
    OwnFilesWalk own_walk;
    std::vector<FileIdentity> folder_ids;  // of the folders above the entry being walked, by depth
    // For the folders above the entry being walked, by depth: the name as
    // found (what patterns are tested on) and the name given in the archive
    // (which differs below a folder that was numbered).
    std::vector<std::string> found_names;
    std::vector<std::string> given_names;
    platform::walk_tree(
        input,
        [&](const platform::WalkEntry& entry) {
            if (entry.is_link && !entry.via_link) return;
            const bool walked_into = (entry.data.attributes & platform::kAttributeDirectory) != 0;
            FileIdentity parent;
            if (entry.depth > 0 && folder_ids.size() >= entry.depth) parent = folder_ids[entry.depth - 1];
            folder_ids.resize(std::min(folder_ids.size(), entry.depth));
            if (walked_into) {
                folder_ids.push_back(identity_of(entry));
                if (entry.depth == 0)
                    own_walk.start = identity_of(entry);
                else
                    own_walk.folders.push_back({identity_of(entry), parent});
            }
            std::string found;
            std::string given;
            if (entry.depth == 0 || found_names.size() < entry.depth) {
                // The start, or (never expected) an entry whose folder was
                // not seen: its name from the whole relative path.
                found = top_name;
                for (const auto& component : entry.relative) found = child_name(found, component_text(component));
                given = found;
            } else {
                const std::string leaf = component_text(entry.relative.filename());
                found = child_name(found_names[entry.depth - 1], leaf);
                given = child_name(given_names[entry.depth - 1], leaf);
            }
            const bool is_dir = !entry.is_link && (entry.data.attributes & platform::kAttributeDirectory) != 0;
            if (leave_out_own && entry.depth > 0 && !is_dir && may_be_proof(entry.path))
                own_walk.proofs.push_back({entry.path, parent, entry.depth == 1});
            found_names.resize(std::min(found_names.size(), entry.depth));
            given_names.resize(found_names.size());
            if (entry.via_link || (top_name.empty() && entry.depth == 0)) {
                // A linked start is not archived, nor the folder itself when
                // only its contents are gathered; its contents are walked
                // under its name.
                found_names.push_back(found);
                given_names.push_back(given);
                return;
            }
            if (matches_any_pattern(found, patterns)) {
                // Left out, but still searched: its contents keep its name.
                if (is_dir) {
                    found_names.push_back(std::move(found));
                    given_names.push_back(std::move(given));
                }
                return;
            }
            if (entry.data.special != platform::SpecialFile::None) {
                issues.push_back(special_input_issue(entry.path, entry.data.special));
                return;
            }
            const std::string normal = exact_names ? given : names_detail::to_nfc(given);
            std::string unique = names.claim(normal, is_dir);
            if (unique != normal) {
                issues.push_back(Issue{display(entry.path), std::string(kRenamedCode),
                                       fmt::format(fmt::runtime(kRenamedMessage), unique, normal)});
                given = unique;
            } else if (entry.depth > 0 && !platform::is_valid_utf8(entry.relative.filename().native())) {
                issues.push_back(not_utf8_issue(entry.path, given));
            }
            items.push_back(InputItem::from_find_data(entry.path, given, entry.data));
            own_walk.parent_of_item.push_back(parent);
            if (exact_names) items.back().archive_name = given;
            if (is_dir) {
                found_names.push_back(std::move(found));
                given_names.push_back(std::move(given));
            }
        },
        [&](const platform::WalkError& error) {
            if (on_walk_error) {
                on_walk_error(error);
                return;
            }
            issues.push_back(Issue{platform::lossy_utf8(error.path.native()), std::string(kWalkIssueCode),
                                   platform::lossy_utf8(error.text)});
        });
    if (leave_out_own) leave_out_own_files(items, first, input, own_walk, this_run);
}

}  // namespace

std::filesystem::path top_level_component(const std::filesystem::path& input) {
    std::filesystem::path name = platform::absolute_normal(input).filename();
    if (name.empty() || name == "." || name == "..") name = input.filename();
    if (name.empty() || name == "." || name == "..") return "root";
    return name;
}

Issue own_temporary_issue(const std::filesystem::path& input) {
    return Issue{display(input), std::string(kOwnTemporaryCode), std::string(kOwnTemporaryMessage)};
}

std::string top_level_name(const std::filesystem::path& input) { return component_text(top_level_component(input)); }

Result<std::vector<InputItem>> gather_inputs(std::span<const std::filesystem::path> inputs,
                                             std::span<const std::string> patterns, std::vector<Issue>& issues,
                                             GatheredNames naming, const WalkErrorSink& on_walk_error,
                                             const NameTaken& taken, std::span<const std::filesystem::path> this_run) {
    std::vector<FileIdentity> this_run_ids;
    for (const auto& temporary : this_run)
        if (auto data = platform::find_data_following(temporary)) this_run_ids.push_back({data->device, data->inode});
    const bool as_spelt = naming == GatheredNames::AsSpelt;
    std::vector<InputItem> items;
    std::unordered_set<std::string> seen;
    NameKeySet top_names;
    std::unordered_set<std::string> spelt_names;  // top-level names given, exactly
    std::unordered_map<std::string, std::string> top_name_of_key;  // the name each key was given to
    for (const auto& input : inputs) {
        auto data = platform::find_data_following(input);
        if (!data) return ArchiveError::io(std::move(data).error());
        if (!seen.insert(absolute_path(input)).second) continue;
        // Named by the user, it is archived wherever it lies (a rescue from
        // what a killed run left, say); only what this run itself is
        // writing is not, and the report says why.
        if (std::find(this_run_ids.begin(), this_run_ids.end(), FileIdentity{data->device, data->inode}) !=
            this_run_ids.end()) {
            issues.push_back(own_temporary_issue(input));
            continue;
        }
        if (data->special != platform::SpecialFile::None) {
            // Left out before it takes a top-level name from a real input.
            if (!matches_any_pattern(top_level_name(input), patterns))
                issues.push_back(special_input_issue(input, data->special));
            continue;
        }

        const bool is_dir = (data->attributes & platform::kAttributeDirectory) != 0;
        std::string name = top_level_name(input);
        const bool renamed_by_repair = !platform::is_valid_utf8(top_level_component(input).native());
        bool numbered = false;
        if (as_spelt) {
            // Two inputs of one name would leave one entry: the later is
            // numbered, never onto a name the archive already has.
            if (!spelt_names.insert(name).second) {
                const std::string spelt = name;
                name = first_free_numbered(spelt, is_dir, [&](const std::string& c) {
                    return spelt_names.count(c) == 0 && !(taken && taken(c));
                });
                spelt_names.insert(name);
                numbered = true;
                issues.push_back(Issue{display(input), std::string(kRenamedCode),
                                       fmt::format(fmt::runtime(kRenamedMessage), name, spelt)});
            }
        } else {
            // Names in an archive collide without regard to case or Unicode
            // form: a later input is numbered, and says so.
            const std::string spelt = name;
            std::string key = name_key(spelt);
            name = unique_entry_name(spelt, is_dir, top_names);
            if (name != spelt) {
                numbered = true;
                if (!matches_any_pattern(name, patterns))
                    issues.push_back(Issue{display(input), std::string(kRenamedCode),
                                           fmt::format(fmt::runtime(kRenamedMessage), name, top_name_of_key[key])});
            } else {
                top_name_of_key.emplace(std::move(key), name);
            }
        }
        if (renamed_by_repair && !numbered && !matches_any_pattern(name, patterns))
            issues.push_back(not_utf8_issue(input, name));
        if (is_dir) {
            gather_folder(input, name, patterns, items, issues, as_spelt, on_walk_error, this_run_ids, true);
        } else if (!matches_any_pattern(name, patterns)) {
            items.push_back(InputItem::from_find_data(input, name, *data));
            if (as_spelt) items.back().archive_name = name;
        }
    }
    return items;
}

std::vector<InputItem> gather_folder_contents(const std::filesystem::path& folder, std::vector<Issue>& issues) {
    std::vector<InputItem> items;
    gather_folder(folder, {}, {}, items, issues, true);
    return items;
}

}  // namespace varmo
