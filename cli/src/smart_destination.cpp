// smart_destination.cpp - the --smart choice of destination and prefix.
#include "smart_destination.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "varmo/extract/records.h"
#include "varmo/fsutil.h"
#include "varmo/name_keys.h"

namespace varmo::cli {

namespace {

std::string_view first_component(std::string_view path) { return path.substr(0, path.find('/')); }

// What the choice needs of an entry that counts.
struct CountedEntry {
    std::string path;
    bool is_dir = false;
};

// Entries that count: a non-empty path that is not system junk. Copied out:
// the catalog gives its entries as values.
std::vector<CountedEntry> counted_entries(const ArchiveCatalog& catalog) {
    std::vector<CountedEntry> entries;
    for (const CatalogEntry e : catalog.entries)
        if (!e.path.empty() && !is_junk_entry(e.path)) entries.push_back({e.path, e.is_dir});
    return entries;
}

bool nothing_at(const std::filesystem::path& p) {
    std::error_code ec;
    // Links are not followed: a dangling link still occupies the name.
    return !std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

}  // namespace

SmartDestination choose_smart_destination(const std::filesystem::path& archive,
                                          const std::optional<std::filesystem::path>& output,
                                          const ArchiveCatalog& catalog) {
    const std::filesystem::path p = output ? *output / archive.filename() : archive;
    std::filesystem::path base = p.parent_path();
    if (base.empty()) base = ".";
    const std::string folder_name = default_extract_folder_name(p);

    auto entries = counted_entries(catalog);
    std::vector<std::string> tops;
    for (const CountedEntry& e : entries) tops.emplace_back(first_component(e.path));
    std::sort(tops.begin(), tops.end());
    tops.erase(std::unique(tops.begin(), tops.end()), tops.end());

    SmartDestination result;
    if (tops.empty() || (tops.size() == 1 && nothing_at(base / tops.front()))) {
        result.destination = base;
    } else {
        result.destination = unique_output_path(base / folder_name);
    }

    if (result.destination == base || catalog.entries.empty() || entries.empty()) return result;
    const std::string_view shared = first_component(entries.front().path);
    const bool all_share = std::all_of(entries.begin(), entries.end(),
                                       [&](const CountedEntry& e) { return first_component(e.path) == shared; });
    for (const CountedEntry& e : entries) {
        if (!e.is_dir && e.path.find('/') == std::string::npos) continue;
        // The first entry with a folder level decides.
        if (all_share && name_key(shared) == name_key(folder_name)) result.strip_prefix = std::string(shared);
        break;
    }
    return result;
}

}  // namespace varmo::cli
