// gather.cpp - input gathering (see gather.h).
//
// Two inputs are the same input when their absolute paths are the same
// text, letter case included: on this system "A.txt" and "a.txt" are two
// files and both are archived (the second under "a (2).txt", because names
// inside an archive still collide without regard to case).
#include "create/gather.h"

#include <fmt/format.h>

#include <unordered_set>

#include "varmo/fsutil.h"
#include "varmo/platform/dir_walk.h"
#include "varmo/platform/find_data.h"
#include "varmo/platform/fs.h"
#include "varmo/platform/text.h"

namespace varmo {
namespace {

constexpr std::string_view kWalkIssueCode = "permission-denied";
// A FIFO, socket or device is reported like an input that cannot be read.
constexpr std::string_view kSpecialFileCode = "io";

std::string_view special_file_kind(platform::SpecialFile special) {
    switch (special) {
        case platform::SpecialFile::Fifo: return "a named pipe";
        case platform::SpecialFile::Socket: return "a socket";
        case platform::SpecialFile::CharacterDevice: return "a character device";
        case platform::SpecialFile::BlockDevice: return "a block device";
        case platform::SpecialFile::None: break;
    }
    return "a special file";
}

// Such a file is never opened: a FIFO would block until a writer comes, a
// device may never end (or have side effects when opened).
Issue special_file_issue(const std::filesystem::path& path, platform::SpecialFile special) {
    return Issue{platform::lossy_utf8(strip_verbatim_prefix(path).native()), std::string(kSpecialFileCode),
                 fmt::format("not a regular file or folder ({}); left out", special_file_kind(special))};
}

std::string component_text(const std::filesystem::path& component) {
    return platform::lossy_utf8(component.native());
}

void gather_folder(const std::filesystem::path& input, const std::string& top_name,
                   std::span<const std::string> patterns, std::vector<InputItem>& items,
                   std::vector<Issue>& issues) {
    platform::walk_tree(
        input,
        [&](const platform::WalkEntry& entry) {
            if (entry.is_link || entry.via_link) return;
            std::string name = top_name;
            for (const auto& component : entry.relative) {
                name += '/';
                name += component_text(component);
            }
            if (matches_any_pattern(name, patterns)) return;
            if (entry.data.special != platform::SpecialFile::None) {
                issues.push_back(special_file_issue(entry.path, entry.data.special));
                return;
            }
            items.push_back(InputItem::from_find_data(entry.path, name, entry.data));
        },
        [&](const platform::WalkError& error) {
            issues.push_back(Issue{platform::lossy_utf8(error.path.native()), std::string(kWalkIssueCode),
                                   platform::lossy_utf8(error.text)});
        });
}

}  // namespace

std::string top_level_name(const std::filesystem::path& input) {
    std::filesystem::path name = platform::absolute_normal(input).filename();
    if (name.empty() || name == "." || name == "..") name = input.filename();
    if (name.empty() || name == "." || name == "..") return "root";
    return component_text(name);
}

Result<std::vector<InputItem>> gather_inputs(std::span<const std::filesystem::path> inputs,
                                             std::span<const std::string> patterns, std::vector<Issue>& issues) {
    std::vector<InputItem> items;
    std::unordered_set<std::string> seen;
    NameKeySet top_names;
    for (const auto& input : inputs) {
        auto data = platform::find_data_following(input);
        if (!data) return ArchiveError::io(std::move(data).error());
        if (!seen.insert(absolute_path(input)).second) continue;
        if (data->special != platform::SpecialFile::None) {
            // Left out before it takes a top-level name from a real input.
            if (!matches_any_pattern(top_level_name(input), patterns))
                issues.push_back(special_file_issue(input, data->special));
            continue;
        }

        const bool is_dir = (data->attributes & platform::kAttributeDirectory) != 0;
        const std::string name = unique_entry_name(top_level_name(input), is_dir, top_names);
        if (is_dir) {
            gather_folder(input, name, patterns, items, issues);
        } else if (!matches_any_pattern(name, patterns)) {
            items.push_back(InputItem::from_find_data(input, name, *data));
        }
    }
    return items;
}

}  // namespace varmo
