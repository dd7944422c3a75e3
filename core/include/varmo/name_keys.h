// name_keys.h - name keys, unique names, exclusion patterns and input items.
//
// Windows compares file names without regard to case, and one name can come
// in several Unicode forms. Gathering the inputs of a new archive, and
// claiming output names during extraction, must notice names that collide
// under those rules and give later arrivals a free numbered name. Names are
// compared by name_key: NFC, then full Unicode lower case. Nothing here asks
// the file system, except InputItem's construction from find data.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "varmo/platform/find_data.h"

namespace varmo {

// The comparison key of a name: NFC, then full Unicode lower case.
std::string name_key(std::string_view name);

// The keys claimed by one gathering or planning pass; it only grows. Not
// synchronised: callers that share one between threads hold their own lock.
class NameKeySet {
public:
    // True when the key was already in the set (the set is unchanged), false
    // when it was added.
    bool insert(std::string key);
    bool contains(const std::string& key) const { return keys_.count(key) != 0; }
    std::size_t size() const noexcept { return keys_.size(); }

private:
    std::unordered_set<std::string> keys_;
};

// A name whose key was not in the set yet, whose key is then added: the name
// itself, or "stem (n)ext" for the first free n from 2 ('A.TXT' after 'a.txt'
// gives 'A (2).TXT'). A folder name is never split; for a file the extension
// is taken from the last component ('.tar.gz' and the like stay together).
std::string unique_entry_name(std::string name, bool is_dir, NameKeySet& keys);

// Whether a name (with '/' separators) matches any exclusion pattern. Each
// pattern is trimmed of white space and then of '/' at both ends; one with a
// '/' matches the whole name (or a folder prefix of it, with case), one
// without matches any single component; '*' and '?' are wildcards and the
// comparison ignores case.
bool matches_any_pattern(std::string_view name, std::span<const std::string> patterns);

// Whether the whole text matches the pattern, ignoring case (full Unicode
// lower case): '*' any run of characters, '?' exactly one.
bool glob_match(std::string_view pattern, std::string_view text);

// One input of archive creation or editing.
struct InputItem {
    std::optional<std::int64_t> mtime;          // Unix seconds
    std::filesystem::path source_path;
    std::string archive_name;                   // in NFC
    std::uint64_t size = 0;                     // 0 for a folder
    std::optional<std::uint64_t> modified;      // FILETIME ticks: last write
    std::optional<std::uint64_t> created;
    std::optional<std::uint64_t> accessed;
    std::uint32_t attributes = 0;               // masked to read-only, hidden, system
    bool is_dir = false;
    bool read_only = false;
    // `attributes` (and the times) are an archive entry's own, carried over
    // by an edit: written as they are, nothing added or masked.
    bool attributes_as_stored = false;
    std::uint64_t device = 0;                   // the file's identity, to tell
    std::uint64_t inode = 0;                    // an input that is an output

    // From the walk's record of the file: a symbolic link (or junction) is a
    // file with the link's own size, never a folder; mtime is the last write
    // time in whole seconds, rounded toward zero on both sides of 1970.
    static InputItem from_find_data(std::filesystem::path source_path, std::string_view archive_name,
                                    const platform::FindData& data);
};

}  // namespace varmo
