// repack_ledger.h - what each name of a repack's work folder stands for.
//
// A work folder on Linux cannot hold everything an archive entry carries
// (a 7z entry's Hidden and System bits or its time to 100 ns), and a folder the archive only implied looks
// like any other there. So the repack keeps a ledger beside the folder:
// for each name, the old entry it holds (under its own name or a new one),
// a folder the old archive only implied, or a folder an Add brought in
// with its own times; it follows every operation. When the archive is
// written anew, entries the edit left alone keep what they had.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "varmo/detect.h"
#include "varmo/name_keys.h"

namespace varmo {

// An entry of the old archive, as its catalog describes it.
struct StoredEntry {
    std::string name;  // normal form, as extraction names its file
    std::uint64_t index = 0;  // the archive's own numbering
    std::uint64_t size = 0;
    bool is_dir = false;
    std::optional<std::uint32_t> attributes;  // 7z: the Windows bits with any Unix mode
    std::optional<std::uint64_t> modified;    // 7z: Windows file times
    std::optional<std::uint64_t> created;
    std::optional<std::uint64_t> accessed;
};

struct EntryOrigin {
    enum class Kind : std::uint8_t { Stored, Implied, AddedFolder, AddedFile };
    Kind kind = Kind::Stored;
    std::size_t stored = 0;                 // Stored: which StoredEntry
    std::optional<std::int64_t> mtime;      // AddedFolder: the source folder's times
    std::optional<std::uint64_t> modified;
    std::optional<std::uint64_t> created;   // AddedFolder, AddedFile: the source's
    std::optional<std::uint64_t> accessed;
};

class RepackLedger {
public:
    // The old archive's entries, in archive order: the last of a name is the
    // one extraction left in the folder; a folder above an entry that has
    // no entry of its own is implied.
    void set_stored(std::vector<StoredEntry> entries);

    // Something new now has this name (an Add or a Replace); `added` is the
    // gathered input of an Add, whose times the entry takes as creation
    // would (a copy in the work folder has the edit's creation and access
    // times, a folder there its modification time too).
    void written(const std::string& name, const InputItem* added);
    // The name and everything below it are gone.
    void removed(const std::string& name);
    // The name and everything below it moved.
    void moved(const std::string& from, const std::string& to);

    const EntryOrigin* find(const std::string& name) const;
    const std::map<std::string, EntryOrigin>& names() const noexcept { return names_; }
    const StoredEntry& stored(std::size_t i) const { return stored_[i]; }
    bool has_stored(std::size_t i) const noexcept { return i < stored_.size(); }
    bool empty() const noexcept { return stored_.empty(); }

private:
    std::vector<StoredEntry> stored_;
    std::map<std::string, EntryOrigin> names_;
};

// Brings the items gathered from the work folder in line with the ledger:
// implied folders are left out, an added folder or file takes its source's
// times, and an item that still holds an old entry (same kind, same size)
// keeps that entry's attributes and times.
void apply_ledger(std::vector<InputItem>& items, const RepackLedger& ledger);

// The entries of a 7z archive, read from its headers.
Result<std::vector<StoredEntry>> stored_7z_entries(const DetectedArchive& archive, const OpenOptions& options);

}  // namespace varmo
