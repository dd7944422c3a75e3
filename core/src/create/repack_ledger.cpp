// repack_ledger.cpp - the ledger of a repack's work folder (see
// repack_ledger.h).
#include "create/repack_ledger.h"

#include <algorithm>
#include <utility>

#include "formats/sevenz/sevenz_archive.h"

namespace varmo {
namespace {

// Windows file times count 100 ns from 1601; Unix seconds from 1970.
constexpr std::int64_t kFileTimeTicksPerSecond = 10'000'000;
// The count of 100 ns ticks from 1601 to 1970, so subtracting it from a Windows file time gives
// ticks since the Unix epoch.
constexpr std::int64_t kFileTimeUnixEpoch = 116'444'736'000'000'000;

// The names at or below `top`, which lie together in the sorted map.
template <class Map, class F>
void for_at_or_below(Map& names, const std::string& top, F f) {
    // The exact name comes first; then the run of names beginning with `top` + "/", so "ab" is not
    // taken as below "a". The loop's iterator has already moved on when `f` receives an element.
    if (auto it = names.find(top); it != names.end()) f(it);
    const std::string below = top + "/";
    for (auto it = names.lower_bound(below); it != names.end() && it->first.starts_with(below);) f(it++);
}

}  // namespace

// Rebuilds the name map from scratch, so any earlier names and moves are dropped.
void RepackLedger::set_stored(std::vector<StoredEntry> entries) {
    stored_ = std::move(entries);
    names_.clear();
    for (std::size_t i = 0; i < stored_.size(); ++i) {
        if (stored_[i].name.empty()) continue;
        // Plain assignment, so when a name repeats, the last entry in archive order wins. Entries
        // with empty names are never mapped.
        names_[stored_[i].name] = EntryOrigin{EntryOrigin::Kind::Stored, i, {}, {}, {}, {}};
    }
    // Runs after every stored name is in, so `try_emplace` never displaces a folder that has its
    // own entry. Each prefix before a slash is implied: "a/b/c" yields "a" and "a/b".
    for (const StoredEntry& e : stored_) {
        for (std::size_t slash = e.name.find('/'); slash != std::string::npos; slash = e.name.find('/', slash + 1))
            names_.try_emplace(e.name.substr(0, slash), EntryOrigin{EntryOrigin::Kind::Implied, 0, {}, {}, {}, {}});
    }
}

void RepackLedger::written(const std::string& name, const InputItem* added) {
    // With no input, the name leaves the ledger, and `apply_ledger` then keeps whatever was
    // gathered from the work folder.
    if (added == nullptr) {
        names_.erase(name);
        return;
    }
    EntryOrigin origin{EntryOrigin::Kind::AddedFile, 0, {}, {}, added->created, added->accessed};
    // A file takes only the source's creation and access times; a folder also takes its
    // modification times.
    if (added->is_dir) {
        origin.kind = EntryOrigin::Kind::AddedFolder;
        origin.mtime = added->mtime;
        origin.modified = added->modified;
    }
    names_[name] = origin;
}

void RepackLedger::removed(const std::string& name) {
    std::vector<std::string> gone;
    for_at_or_below(names_, name, [&](auto it) { gone.push_back(it->first); });
    for (const std::string& n : gone) names_.erase(n);
}

void RepackLedger::moved(const std::string& from, const std::string& to) {
    if (from == to) return;
    std::vector<std::pair<std::string, EntryOrigin>> moving;
    for_at_or_below(names_, from, [&](auto it) { moving.emplace_back(it->first, it->second); });
    // Everything is erased before anything is inserted, so moving "a" to "a/x" leaves "a/x" and
    // "a/x/f", not a stray "a".
    for (const auto& [name, origin] : moving) names_.erase(name);
    // The tail past `from` is kept: moving "a" to "b" turns "a/f" into "b/f".
    for (auto& [name, origin] : moving) names_[to + name.substr(from.size())] = std::move(origin);
}

const EntryOrigin* RepackLedger::find(const std::string& name) const {
    const auto it = names_.find(name);
    return it == names_.end() ? nullptr : &it->second;
}

void apply_ledger(std::vector<InputItem>& items, const RepackLedger& ledger) {
    // Only implied folders are removed; every other item is kept and may be updated in place.
    std::erase_if(items, [&](InputItem& item) {
        const EntryOrigin* origin = ledger.find(item.archive_name);
        // A name missing from the ledger keeps the values gathered from the work folder.
        if (origin == nullptr) return false;
        switch (origin->kind) {
            case EntryOrigin::Kind::Implied:
                // Its entries carry its path; an entry for it would be one
                // the archive never had, dated at the edit.
                return item.is_dir;
            case EntryOrigin::Kind::AddedFolder:
                if (item.is_dir) {
                    item.mtime = origin->mtime;
                    item.modified = origin->modified;
                    item.created = origin->created;
                    item.accessed = origin->accessed;
                }
                return false;
            case EntryOrigin::Kind::AddedFile:
                if (!item.is_dir) {
                    item.created = origin->created;
                    item.accessed = origin->accessed;
                }
                return false;
            case EntryOrigin::Kind::Stored:
                break;
        }
        const StoredEntry& stored = ledger.stored(origin->stored);
        // Anything else there was put there by the edit: written from the file.
        if (stored.is_dir != item.is_dir || (!item.is_dir && stored.size != item.size)) return false;
        if (stored.attributes) {
            item.attributes = *stored.attributes;
            item.attributes_as_stored = true;
        }
        item.modified = stored.modified;
        // Cleared first so that an entry without a stored time does not keep the work folder's
        // time.
        item.mtime.reset();
        if (stored.modified) {
            const auto ticks = static_cast<std::int64_t>(*stored.modified) - kFileTimeUnixEpoch;
            // Integer division truncates: a file time 25,000,000 ticks past the epoch gives an
            // mtime of 2.
            item.mtime = ticks / kFileTimeTicksPerSecond;
        }
        // The archive's own times are all it had; the folder's are the edit's.
        item.created = stored.created;
        item.accessed = stored.accessed;
        return false;
    });
}

Result<std::vector<StoredEntry>> stored_7z_entries(const DetectedArchive& archive, const OpenOptions& options) {
    VARMO_TRY_ASSIGN(const SevenZArchive opened, open_7z(archive, options));
    std::vector<StoredEntry> entries;
    entries.reserve(opened.record.entries.size());
    for (std::size_t i = 0; i < opened.record.entries.size(); ++i) {
        const sevenz::Entry& e = opened.record.entries[i];
        // Anti entries are left out, but `index` keeps each entry's place in the record.
        if (e.is_anti) continue;
        StoredEntry stored;
        stored.name = normalize_7z_name(e.name);
        stored.index = i;
        stored.size = e.size;
        stored.is_dir = e.is_dir;
        stored.attributes = e.attributes();
        // A zero time counts as absent.
        if (e.mtime != 0) stored.modified = e.mtime;
        // The creation and access time lists may be shorter than the entry list, so each is
        // bounds-checked.
        if (i < opened.record.ctimes.size() && opened.record.ctimes[i] != 0) stored.created = opened.record.ctimes[i];
        if (i < opened.record.atimes.size() && opened.record.atimes[i] != 0) stored.accessed = opened.record.atimes[i];
        entries.push_back(std::move(stored));
    }
    return entries;
}

}  // namespace varmo
