// disc_open.cpp - opening a disc image: the volume recognition scan, then
// UDF or the ISO 9660 trees, each falling back to the next.
//
// A tree that fails is dropped whole and the next one is tried; the error
// reported when nothing reads is the first one met, since that is the tree
// the image claims to carry. When a later tree reads, damage of the earlier
// one still goes with the image: its files are there, the image is not whole.
// So does a primary tree that cannot be read while Joliet gives the files,
// and a sector of the descriptor set that holds no descriptor (a tree it
// named is lost without a trace otherwise).
// A tree read only in part (a directory damaged in one block) gives way to
// one that reads whole, and gives the files itself when none does; its
// damage goes with the image either way.
// A tree that reads whole is still held against the image's other tree
// (Joliet beside the primary one): both point at the same file data, file
// by file, so one that cannot be read, or whose files differ from the
// other's in more than files left out of it with no record of their data,
// is damage the walk of the first could not see. The tree the records show
// damaged gives way to the other. A record no writer makes (one that
// swallowed the one after it, a link or device that claims data, a file in
// the system area) is damage in an image of one tree as well.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>
#include <cstring>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "formats/byte_view.h"
#include "formats/disc/disc_branch.h"
#include "formats/disc/iso_tree.h"
#include "formats/disc/udf.h"

namespace varmo::disc {

namespace {

constexpr std::uint64_t kSystemArea = 32768;  // 16 sectors before the descriptors
constexpr int kMaxDescriptors = 64;
constexpr std::uint64_t kFirstDescriptorSector = kSystemArea / kDescriptorSize;
constexpr std::size_t kIdOffset = 1;
constexpr std::size_t kIdLength = 5;
constexpr std::size_t kEscapeOffset = 88;
constexpr std::uint8_t kTypePrimary = 1;
constexpr std::uint8_t kTypeSupplementary = 2;
constexpr std::uint8_t kTypeTerminator = 255;
constexpr std::size_t kVolumeSpaceSize = 80;  // u32 LE half: the volume's length in logical blocks

struct VolumeRecognition {
    std::optional<std::vector<std::uint8_t>> primary;
    std::optional<std::vector<std::uint8_t>> joliet;
    bool has_nsr = false;
    // The first sector of the ISO 9660 descriptor set, before its
    // terminator, that holds no descriptor.
    std::optional<int> bad_sector;
    // Where the system area and the volume descriptors end: no file's data
    // lies before.
    std::uint64_t system_end = kSystemArea;
};

bool is_joliet_escape(const std::vector<std::uint8_t>& d) {
    return d[kEscapeOffset] == 0x25 && d[kEscapeOffset + 1] == 0x2F &&
           (d[kEscapeOffset + 2] == 0x40 || d[kEscapeOffset + 2] == 0x43 || d[kEscapeOffset + 2] == 0x45);
}

Result<VolumeRecognition> scan_descriptors(const SourceReader& source) {
    VolumeRecognition vr;
    // Between the first "CD001" descriptor and the set terminator every
    // sector is a descriptor; one that is not was damaged, and the scan goes
    // on to the terminator, so that descriptors behind it are still found.
    bool in_iso_set = false;
    for (int i = 0; i < kMaxDescriptors; ++i) {
        const std::uint64_t at = kSystemArea + static_cast<std::uint64_t>(i) * kDescriptorSize;
        if (at + kDescriptorSize > source.length()) break;
        VARMO_TRY_ASSIGN(std::vector<std::uint8_t> d, source.read_exact_at(at, kDescriptorSize));
        const std::string_view id(reinterpret_cast<const char*>(d.data()) + kIdOffset, kIdLength);
        if (id == "CD001" || id == "NSR02" || id == "NSR03" || id == "CDW02" || id == "BEA01" || id == "BOOT2" ||
            id == "TEA01")
            vr.system_end = at + kDescriptorSize;
        if (id == "CD001") {
            in_iso_set = d[0] != kTypeTerminator;
            if (d[0] == kTypePrimary && !vr.primary) {
                vr.primary = std::move(d);
            } else if (d[0] == kTypeSupplementary && !vr.joliet && is_joliet_escape(d)) {
                vr.joliet = std::move(d);
            }
        } else if (id == "NSR02" || id == "NSR03") {
            vr.has_nsr = true;
        } else if (id != "CDW02" && id != "BEA01" && id != "BOOT2" && id != "TEA01") {
            if (!in_iso_set) break;
            if (!vr.bad_sector) vr.bad_sector = static_cast<int>(kFirstDescriptorSector) + i;
        }
    }
    return vr;
}

// The tree's name for a message.
std::string_view tree_words(std::string_view method) {
    if (method == "RockRidge") return "Rock Ridge";
    if (method == "ISO9660") return "ISO 9660";
    return method;
}

// What goes with an image read from `method` after `tree` failed with
// `error`: damage only. A tree we cannot read for want of a feature is no
// fault of the image.
std::optional<ArchiveError> lost_tree(const ArchiveError& error, std::string_view tree, bool in_part,
                                      std::string_view method) {
    if (!(error.is(ArchiveError::Kind::Corrupt) || error.is(ArchiveError::Kind::Checksum) ||
          error.code() == "truncated"))
        return std::nullopt;
    const std::string why = error.is(ArchiveError::Kind::Corrupt) ? error.text() : error.message();
    return ArchiveError::corrupt(
        fmt::format("the {} directory tree cannot be read{} ({}); the files come from the {} tree", tree_words(tree),
                    in_part ? " whole" : "", why, tree_words(method)));
}

// The files of a tree by where their data lies and how long it is: both
// trees of an image point at the same data. Files without data are left
// out: links, pipes and devices hold none, and writers differ in whether
// the Joliet tree lists them (as empty files) or not.
std::vector<std::pair<std::int64_t, std::uint64_t>> file_keys(const std::vector<DiscEntry>& entries) {
    std::vector<std::pair<std::int64_t, std::uint64_t>> keys;
    for (const DiscEntry& e : entries) {
        if (e.is_dir || e.size == 0 || e.extents.empty()) continue;
        keys.emplace_back(e.extents.front().start, e.size);
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

std::uint64_t key_bytes(const std::vector<std::pair<std::int64_t, std::uint64_t>>& keys) {
    std::uint64_t sum = 0;
    for (const auto& k : keys) sum += k.second;
    return sum;
}

// What one tree's records say of one place of the image.
struct AtStart {
    std::vector<std::uint64_t> sizes;  // of the files whose data begins there, sorted
    std::vector<std::size_t> files;    // those files, by their index in the tree
    std::uint32_t skipped = 0;         // records read past that point there
};

using StartMap = std::unordered_map<std::int64_t, AtStart>;

StartMap starts_of(const IsoTreeEntries& tree) {
    StartMap map;
    map.reserve(tree.entries.size() + tree.skipped.size());
    for (std::size_t i = 0; i < tree.entries.size(); ++i) {
        const DiscEntry& e = tree.entries[i];
        if (e.is_dir || e.size == 0 || e.extents.empty()) continue;
        AtStart& at = map[e.extents.front().start];
        at.sizes.push_back(e.size);
        at.files.push_back(i);
    }
    for (const IsoSkippedRecord& r : tree.skipped) ++map[r.start].skipped;
    for (auto& [start, at] : map) std::sort(at.sizes.begin(), at.sizes.end());
    return map;
}

// Damage the comparison of two trees found, and which tree it lies in as
// far as the records show it: `blamed[0]` the tree read first. A place of
// data given two sizes that nothing settles names its file, as the one
// that may be wrong.
struct Verdict {
    bool damage = false;
    std::array<bool, 2> blamed{};
    std::optional<std::string> unsettled;

    void in(std::size_t tree) {
        damage = true;
        blamed[tree] = true;
    }
};

// A folder record read past that leads to no folder of the tree: the one
// record of a directory whose files the tree lost. A Rock Ridge record
// moved elsewhere ("RE") leads where the record that took its place
// ("CL") does; or it is the folder that holds the relocated directories,
// hidden by its writer (xorriso -hide-rr-moved), where their ".." records
// lead.
bool lost_folder(const IsoTreeEntries& tree) {
    std::unordered_set<std::int64_t> folders;
    for (std::size_t i = 0; i < tree.entries.size() && i < tree.starts.size(); ++i)
        if (tree.entries[i].is_dir) folders.insert(tree.starts[i]);
    const std::unordered_set<std::int64_t> relocation(tree.relocation_folders.begin(),
                                                       tree.relocation_folders.end());
    return std::any_of(tree.skipped.begin(), tree.skipped.end(), [&](const IsoSkippedRecord& r) {
        return r.is_dir && !folders.contains(r.start) && !(r.relocated && relocation.contains(r.start));
    });
}

// Every file's data lies apart from every other's, from every directory
// and from the system area and the volume descriptors (`system_end` bytes
// from the start); only files that are one (hard links, data shared by
// identical files) begin at one place with one length. A file of `tree`
// whose data runs into another's, into a directory of either tree or into
// the system area was damaged.
bool overlaps(const IsoTreeEntries& tree, const IsoTreeEntries& other, std::uint64_t system_end) {
    struct Range {
        std::uint64_t start = 0;
        std::uint64_t length = 0;
        bool is_dir = false;
    };
    std::vector<Range> ranges;
    for (const DiscEntry& e : tree.entries)
        for (const DiscExtent& x : e.extents)
            if (!x.is_hole()) ranges.push_back({static_cast<std::uint64_t>(x.start), x.length, false});
    for (const IsoTreeEntries* t : {&tree, &other})
        for (const auto& [offset, size] : t->directories)
            if (size != 0) ranges.push_back({offset, size, true});
    ranges.push_back({0, system_end, true});
    std::sort(ranges.begin(), ranges.end(), [](const Range& l, const Range& r) {
        return std::tie(l.start, l.length, l.is_dir) < std::tie(r.start, r.length, r.is_dir);
    });
    // Extents and directories were range-checked against the source, so
    // their ends fit.
    std::optional<Range> reach;  // the range that ends last so far
    for (const Range& r : ranges) {
        if (reach && r.start < reach->start + reach->length && !(r.is_dir && reach->is_dir)) {
            const bool same = !r.is_dir && !reach->is_dir && r.start == reach->start && r.length == reach->length;
            if (!same) return true;
        }
        if (!reach || r.start + r.length > reach->start + reach->length) reach = r;
    }
    return false;
}

// The files of a tree by path, to find a file of one tree in the other.
// Rock Ridge and Joliet name files alike, and their paths are matched as
// they are; plain names are upper case (and a writer cuts long ones), so
// beside Joliet both are folded to upper case. A path two entries of a
// tree share matches none.
class PathIndex {
public:
    PathIndex(const IsoTreeEntries& tree, bool fold) : fold_(fold) {
        if (fold_) {
            folded_.reserve(tree.entries.size());
            for (const DiscEntry& e : tree.entries) folded_.push_back(upper(e.path));
        }
        at_.reserve(tree.entries.size());
        for (std::size_t i = 0; i < tree.entries.size(); ++i) {
            auto [it, added] = at_.try_emplace(key(tree, i), i);
            if (!added) it->second = kTwice;
        }
    }

    // The one entry of this tree at the path of entry `i` of `tree`.
    std::optional<std::size_t> find(const IsoTreeEntries& tree, const PathIndex& own, std::size_t i) const {
        const auto it = at_.find(own.key(tree, i));
        if (it == at_.end() || it->second == kTwice) return std::nullopt;
        return it->second;
    }

    bool unique(const IsoTreeEntries& tree, std::size_t i) const {
        const auto it = at_.find(key(tree, i));
        return it != at_.end() && it->second == i;
    }

private:
    static constexpr std::size_t kTwice = SIZE_MAX;

    static std::string upper(std::string_view s) {
        std::string out(s);
        for (char& c : out)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return out;
    }

    std::string_view key(const IsoTreeEntries& tree, std::size_t i) const {
        return fold_ ? std::string_view(folded_[i]) : std::string_view(tree.entries[i].path);
    }

    bool fold_;
    std::vector<std::string> folded_;
    std::unordered_map<std::string_view, std::size_t> at_;
};

// Where a file's data begins, or nothing for a file of no data.
std::optional<std::int64_t> data_start(const DiscEntry& e) {
    if (e.is_dir || e.size == 0 || e.extents.empty()) return std::nullopt;
    return e.extents.front().start;
}

// The two trees of an image, weighed against each other.
class TreePair {
public:
    TreePair(const std::array<const IsoTreeEntries*, 2>& trees, const std::array<std::string_view, 2>& methods,
             const SourceReader& source, std::uint64_t system_end)
        : trees_(trees),
          methods_(methods),
          same_names_(methods[0] != "ISO9660" && methods[1] != "ISO9660"),
          source_(source),
          system_end_(system_end),
          paths_{PathIndex(*trees[0], !same_names_), PathIndex(*trees[1], !same_names_)} {}


    // Both trees of an image describe one set of file data. A writer may
    // leave a file out of either tree (hidden from it): that tree then has
    // no record of its data at all, whatever else it hides or shows, and
    // hard links and empty files (whose start means nothing) may be hidden
    // alike. Anything else that tells the trees apart is damage: one place
    // of data given two sizes; a file of one tree whose data no record of
    // the other points at while the other has a record there that was read
    // past; a file of one tree moved onto the data of another file, where
    // the other tree shows it elsewhere; a file of no data where the other
    // tree gives that file data; data running into other data; a file
    // whose data reads as a directory; a folder record read past; a path
    // that is a folder in one tree and a file in the other.
    Verdict weigh_paths_alone() {
        weigh_paths();
        return std::move(verdict_);
    }

    Verdict weigh() {
        maps_ = {starts_of(*trees_[0]), starts_of(*trees_[1])};
        for (const IsoTreeEntries* t : trees_) {
            for (const DiscEntry& e : t->entries)
                for (const DiscExtent& x : e.extents)
                    if (!x.is_hole()) places_.push_back(x.start);
            for (const auto& [offset, size] : t->directories) places_.push_back(static_cast<std::int64_t>(offset));
        }
        std::sort(places_.begin(), places_.end());
        places_.erase(std::unique(places_.begin(), places_.end()), places_.end());
        for (std::size_t k = 0; k < 2; ++k) {
            const std::size_t o = 1 - k;
            for (const auto& [start, at] : maps_[k]) {
                if (at.sizes.empty()) continue;
                const auto it = maps_[o].find(start);
                const AtStart* there = it == maps_[o].end() ? nullptr : &it->second;
                if (!there || there->sizes.empty()) {
                    if (there && there->skipped > at.skipped) verdict_.in(o);
                    if (reads_as_own_directory(source_, static_cast<std::uint64_t>(start), trees_[k]->block_size))
                        verdict_.in(k);
                    continue;
                }
                if (at.sizes.size() > there->sizes.size()) moved_onto(k, start, at);
                if (k == 1) continue;  // what both trees hold is weighed once
                if (at.sizes != there->sizes) {
                    std::vector<std::uint64_t> a = at.sizes;
                    std::vector<std::uint64_t> b = there->sizes;
                    a.erase(std::unique(a.begin(), a.end()), a.end());
                    b.erase(std::unique(b.begin(), b.end()), b.end());
                    if (a != b) settle_sizes(start, a, b);
                }
                // A record read past here, beside fewer files than the
                // other tree has here or beside one that tree alone shows:
                // that file's own record, lost.
                for (const std::size_t x : {k, o}) {
                    const AtStart& mine = x == k ? at : *there;
                    const AtStart& theirs = x == k ? *there : at;
                    if (mine.skipped <= theirs.skipped) continue;
                    if (mine.sizes.size() < theirs.sizes.size() ||
                        std::any_of(theirs.files.begin(), theirs.files.end(),
                                    [&](std::size_t i) { return !twin(1 - x, i); }))
                        verdict_.in(x);
                }
            }
        }
        for (std::size_t k = 0; k < 2; ++k) {
            if (overlaps(*trees_[k], *trees_[1 - k], system_end_) || lost_folder(*trees_[k])) verdict_.in(k);
        }
        weigh_paths();
        return std::move(verdict_);
    }

private:
    // The entry of the other tree at the path of entry `i` of tree `k`,
    // when each tree holds that path once.
    std::optional<std::size_t> twin(std::size_t k, std::size_t i) const {
        if (!paths_[k].unique(*trees_[k], i)) return std::nullopt;
        return paths_[1 - k].find(*trees_[k], paths_[k], i);
    }

    // Tree `k` holds more files at `start` than the other: hard links the
    // other tree does not show, or a record moved onto this data from its
    // own place. A file here that the other tree shows elsewhere was moved.
    void moved_onto(std::size_t k, std::int64_t start, const AtStart& at) {
        const std::size_t o = 1 - k;
        for (std::size_t i : at.files) {
            const auto j = twin(k, i);
            if (!j) continue;
            const auto there = data_start(trees_[o]->entries[*j]);
            if (there && *there != start) verdict_.in(k);
        }
    }

    // Whether `size` bytes from `start` fill the blocks up to the next data
    // or directory of the image, as writers lay files out; nothing when no
    // data follows (the last file, padding after it).
    std::optional<bool> fills_to_next(std::int64_t start, std::uint64_t size) const {
        const auto next = std::upper_bound(places_.begin(), places_.end(), start);
        if (next == places_.end()) return std::nullopt;
        const std::uint64_t block = std::max<std::uint32_t>(trees_[0]->block_size, 1);
        const std::uint64_t room = static_cast<std::uint64_t>(*next - start);
        return (size + block - 1) / block * block == room;
    }

    // One place of data given other sizes by the two trees. The tree whose
    // size reaches just the next data, as a writer lays it out, is right
    // when the other's does not; else the file is named as one that may be
    // wrong.
    void settle_sizes(std::int64_t start, const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
        verdict_.damage = true;
        const auto all_fill = [&](const std::vector<std::uint64_t>& sizes) {
            return std::all_of(sizes.begin(), sizes.end(),
                               [&](std::uint64_t n) { return fills_to_next(start, n).value_or(false); });
        };
        const bool fill_a = all_fill(a);
        const bool fill_b = all_fill(b);
        if (fill_a != fill_b) {
            verdict_.in(fill_a ? 1 : 0);
            return;
        }
        if (verdict_.unsettled) return;
        const auto& files = maps_[0].at(start).files;
        const std::string& path = trees_[0]->entries[files.front()].path;
        verdict_.unsettled = fmt::format("the size of \"{}\" may be wrong: {} bytes against {}", path, a.back(),
                                         b.back() == a.back() ? b.front() : b.back());
    }

    // The trees' files at one path: a folder in one is a folder in the
    // other, and a file of data in one is one of data in the other, at the
    // same place. A file of no data where the other tree gives the file
    // data claims none wrongly; a file where the other tree has a folder
    // is a folder record that lost its flag. Plain names may be cut and
    // made unique by their writer, so that one names another file than
    // the Joliet name it folds to: beside them only a file of no data whose
    // record points where the other tree's file of data begins is weighed
    // (a folder that lost its flag reads as a directory by its data).
    void weigh_paths() {
        const auto& entries = trees_[0]->entries;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const auto j = twin(0, i);
            if (!j) continue;
            const DiscEntry& a = entries[i];
            const DiscEntry& b = trees_[1]->entries[*j];
            if (a.is_dir != b.is_dir) {
                if (same_names_) verdict_.in(a.is_dir ? 1 : 0);
            } else if (!a.is_dir && (a.size == 0) != (b.size == 0)) {
                const std::size_t empty = a.size == 0 ? 0 : 1;
                const std::size_t index = empty == 0 ? i : *j;
                const DiscEntry& full = empty == 0 ? b : a;
                if (same_names_ || (index < trees_[empty]->starts.size() && data_start(full) &&
                                    trees_[empty]->starts[index] == *data_start(full)))
                    verdict_.in(empty);
            } else if (same_names_ && !a.is_dir && a.size != 0 &&
                       (a.size != b.size || a.extents.empty() || b.extents.empty() ||
                        a.extents.front().start != b.extents.front().start)) {
                verdict_.damage = true;
            }
        }
        for (std::size_t k = 0; k < 2; ++k) weigh_empty_by_start(k);
    }

    // A file of no data in tree `k` whose record points where a file of
    // data of the other tree begins, which neither tree shows at the other's
    // path: the same file with its name spelled two ways (plain names cut to
    // 8.3, Joliet names cut at 64 characters) and its size lost, when the
    // names read as one spelled two ways by the trees' writers, folder by
    // folder, and the records' times agree. Writers give an empty file the
    // start of the next data they write, which may be a file hidden from
    // its tree, named alike and of the same time: a name no writer makes of
    // the other (a letter that differs where neither tree cuts, a name Rock
    // Ridge shows shorter) or another folder tells them apart.
    void weigh_empty_by_start(std::size_t k) {
        const std::size_t o = 1 - k;
        const auto& mine = trees_[k]->entries;
        const auto& theirs = trees_[o]->entries;
        // Files of data at each start, in this tree and the other; a start
        // where this tree shows as many is no file's lost data.
        std::unordered_map<std::int64_t, std::size_t> own_data;
        for (const DiscEntry& e : mine)
            if (const auto start = data_start(e)) ++own_data[*start];
        std::unordered_map<std::int64_t, std::size_t> their_data;
        for (const DiscEntry& e : theirs)
            if (const auto start = data_start(e)) ++their_data[*start];
        std::unordered_map<std::int64_t, std::vector<std::size_t>> data_at;
        for (std::size_t j = 0; j < theirs.size(); ++j) {
            const auto start = data_start(theirs[j]);
            if (!start || twin(o, j)) continue;
            const auto own = own_data.find(*start);
            if (own == own_data.end() || own->second < their_data[*start]) data_at[*start].push_back(j);
        }
        if (data_at.empty()) return;
        for (std::size_t i = 0; i < mine.size() && i < trees_[k]->starts.size(); ++i) {
            const DiscEntry& e = mine[i];
            if (e.is_dir || e.size != 0 || e.is_link || e.special != platform::SpecialFile::None || twin(k, i))
                continue;
            const auto it = data_at.find(trees_[k]->starts[i]);
            if (it == data_at.end()) continue;
            for (const std::size_t j : it->second) {
                const DiscEntry& f = theirs[j];
                if (e.modified == f.modified && one_path(e.path, k, f.path, o)) {
                    verdict_.in(k);
                    return;
                }
            }
        }
    }

    // How the writer of a tree spells names: Rock Ridge keeps them whole,
    // Joliet cuts them at 64 UTF-16 units (103 with a writer's long-name
    // option), the plain tree spells them in capitals, with '_' for what
    // it cannot hold, and cuts them to 8.3 or 31 characters.
    enum class Spelling { Whole, Joliet, Plain };

    Spelling spelling(std::size_t k) const {
        if (methods_[k] == "RockRidge") return Spelling::Whole;
        if (methods_[k] == "Joliet") return Spelling::Joliet;
        return Spelling::Plain;
    }

    // Whether path `a` of tree `ka` and path `b` of tree `kb` read as one
    // path spelled by the two trees' writers: as many folders deep, each
    // folder and the name the same or spelled otherwise as a writer does.
    bool one_path(std::string_view a, std::size_t ka, std::string_view b, std::size_t kb) const {
        for (;;) {
            const std::size_t sa = a.find('/');
            const std::size_t sb = b.find('/');
            if ((sa == std::string_view::npos) != (sb == std::string_view::npos)) return false;
            if (sa == std::string_view::npos) return one_name(a, ka, b, kb);
            const std::string_view fa = a.substr(0, sa);
            const std::string_view fb = b.substr(0, sb);
            if (!folded_equal(fa, fb) && !one_name(fa, ka, fb, kb)) return false;
            a.remove_prefix(sa + 1);
            b.remove_prefix(sb + 1);
        }
    }

    bool folded_equal(std::string_view a, std::string_view b) const {
        if (same_names_) return a == b;
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   return fold_ascii(static_cast<char32_t>(static_cast<unsigned char>(x))) ==
                          fold_ascii(static_cast<char32_t>(static_cast<unsigned char>(y)));
               });
    }

    static char32_t fold_ascii(char32_t c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }

    static bool alnum(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

    // Character `c` of a name spelled by a writer for character `w` of the
    // name it was given: the same letter in any case, or '_' for one that
    // plain names cannot hold.
    static bool spelled_for(char32_t c, char32_t w) { return fold_ascii(c) == fold_ascii(w) || (c == '_' && !alnum(w)); }

    static std::u32string code_points(std::string_view s) {
        std::u32string out;
        for (std::size_t i = 0; i < s.size();) {
            const auto b = static_cast<unsigned char>(s[i]);
            const std::size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
            char32_t c = n == 1 ? b : n == 2 ? b & 0x1F : n == 3 ? b & 0x0F : b & 0x07;
            for (std::size_t j = 1; j < n && i + j < s.size(); ++j)
                c = c << 6 | (static_cast<unsigned char>(s[i + j]) & 0x3F);
            out.push_back(c);
            i += n;
        }
        return out;
    }

    // Whether `cut` begins as `whole` does, as a writer cuts a name: each
    // character spelled for the whole name's, but for a last few digits
    // that a writer puts in to keep cut names apart.
    static bool begins_as(std::u32string_view cut, std::u32string_view whole) {
        constexpr std::size_t kMangled = 4;  // digits a writer may put at the end
        if (cut.size() > whole.size()) return false;
        std::size_t kept = cut.size();
        while (kept > 0 && cut.size() - kept < kMangled && cut[kept - 1] >= '0' && cut[kept - 1] <= '9') --kept;
        for (std::size_t n = 0; n < cut.size(); ++n)
            if (!spelled_for(cut[n], whole[n]) && n < kept) return false;
        return true;
    }

    // Whether name `a` of tree `ka` and name `b` of tree `kb` are one name
    // spelled two ways by the trees' writers. Names of one length: one is
    // the other spelled plainly by the plain tree, throughout. Else the
    // shorter is the other cut by its tree's writer: it fills the room of
    // its tree (a plain base of 8 characters or more, 64 UTF-16 units in
    // Joliet; Rock Ridge cuts nothing) and begins as the longer one does,
    // the extension kept or cut as well.
    bool one_name(std::string_view a, std::size_t ka, std::string_view b, std::size_t kb) const {
        if (a == b) return false;
        const std::u32string ca = code_points(a);
        const std::u32string cb = code_points(b);
        if (ca.size() == cb.size()) {
            const bool plain_a = spelling(ka) == Spelling::Plain;
            const bool plain_b = spelling(kb) == Spelling::Plain;
            if (!plain_a && !plain_b) return false;
            for (std::size_t n = 0; n < ca.size(); ++n) {
                const bool ok = (plain_a && spelled_for(ca[n], cb[n])) || (plain_b && spelled_for(cb[n], ca[n]));
                if (!ok) return false;
            }
            return true;
        }
        const bool a_cut = ca.size() < cb.size();
        const std::u32string_view cut = a_cut ? ca : cb;
        const std::u32string_view whole = a_cut ? cb : ca;
        const std::size_t cut_dot = cut.rfind(U'.');
        const std::u32string_view base = cut_dot == std::u32string_view::npos ? cut : cut.substr(0, cut_dot);
        switch (spelling(a_cut ? ka : kb)) {
            case Spelling::Whole: return false;
            case Spelling::Joliet: {
                constexpr std::size_t kJolietRoom = 64;
                std::size_t units = 0;
                for (const char32_t c : cut) units += c > 0xFFFF ? 2 : 1;
                if (units < kJolietRoom) return false;
                break;
            }
            case Spelling::Plain: {
                constexpr std::size_t kPlainBase = 8;
                if (base.size() < kPlainBase) return false;
                break;
            }
        }
        if (begins_as(cut, whole)) return true;
        // The base cut and the extension kept, or cut to its first letters.
        const std::size_t whole_dot = whole.rfind(U'.');
        if (cut_dot == std::u32string_view::npos || whole_dot == std::u32string_view::npos) return false;
        const std::u32string_view ext = cut.substr(cut_dot + 1);
        const std::u32string_view whole_ext = whole.substr(whole_dot + 1);
        if (ext.empty() || ext.size() > whole_ext.size()) return false;
        for (std::size_t n = 0; n < ext.size(); ++n)
            if (!spelled_for(ext[n], whole_ext[n])) return false;
        return begins_as(base, whole.substr(0, whole_dot));
    }

    std::array<const IsoTreeEntries*, 2> trees_;
    std::array<std::string_view, 2> methods_;  // "RockRidge", "Joliet" or "ISO9660"
    bool same_names_;
    const SourceReader& source_;
    std::uint64_t system_end_;
    std::array<StartMap, 2> maps_;
    std::array<PathIndex, 2> paths_;
    std::vector<std::int64_t> places_;  // every start of data and directories, sorted
    Verdict verdict_;
};

// Two trees of one image that hold other files were damaged in a way that
// a walk of either could not see (a record's length that skips the next
// one, a flag or a field changed). Where the records show which tree holds
// the damage, the other gives the files; else the tree that holds more,
// which lost less. The damage is said.
// Writers may leave files out of either tree on purpose (hidden from the
// ISO 9660 and Rock Ridge names, from Joliet, or some from each): each
// tree then holds files the other lacks, but nothing else tells them
// apart. That is no damage, and the tree read first stays, as its writer
// meant it to be seen; unless a tree has a record no writer makes (one
// that swallowed the one after it, which loses a file just so). Such a
// record is damage even where the trees agree (what it swallowed held no
// data): the other tree gives the files then.
std::optional<ArchiveError> trees_disagree(const IsoTreeEntries& first, std::string_view first_method,
                                           const IsoTreeEntries& other, std::string_view other_method,
                                           const SourceReader& source, std::uint64_t system_end, bool& use_other) {
    const auto a = file_keys(first.entries);
    const auto b = file_keys(other.entries);
    use_other = false;
    const bool same_names = first_method != "ISO9660" && other_method != "ISO9660";
    if (a == b) {
        if (first.record_damage && !other.record_damage) {
            use_other = true;
            return lost_tree(*first.record_damage, first_method, true, other_method);
        }
        if (first.record_damage) return *first.record_damage;
        if (other.record_damage) return lost_tree(*other.record_damage, other_method, true, first_method);
    }
    // The same data, place for place, is weighed by path too: files hidden
    // from each tree may make it alike where a record is damaged.
    TreePair pair({&first, &other}, {first_method, other_method}, source, system_end);
    Verdict verdict = a == b ? pair.weigh_paths_alone() : pair.weigh();
    if (first.record_damage) verdict.in(0);
    if (other.record_damage) verdict.in(1);
    // A writer that followed a link to a folder shows its directory under
    // two folders, which the other tree shows holding the same files. Where
    // the other tree shows them holding other files, one folder of this
    // tree was moved onto the other's directory.
    const std::array<const IsoTreeEntries*, 2> both{&first, &other};
    for (std::size_t k = 0; k < 2; ++k) {
        const auto& pairs = both[k]->second_folders;
        if (pairs.empty()) continue;
        const auto fold = [&](std::string path) {
            if (!same_names)
                for (char& c : path)
                    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            return path;
        };
        // The other tree's files below a folder: their paths within it and
        // where their data begins; nothing when it has no such folder.
        const auto below = [&](const std::string& folder) {
            std::optional<std::set<std::pair<std::string, std::int64_t>>> out;
            const std::string key = fold(folder);
            for (const DiscEntry& e : both[1 - k]->entries) {
                const std::string path = fold(e.path);
                if (e.is_dir && path == key && !out) out.emplace();
                if (!path.starts_with(key + "/")) continue;
                if (!out) out.emplace();
                if (const auto start = data_start(e)) out->emplace(path.substr(key.size() + 1), *start);
            }
            return out;
        };
        // A folder the other tree did not show whole (past its bound on
        // entries shown again), or one above or below it, holds less there.
        const IsoTreeEntries& them = *both[1 - k];
        if (them.many_cut_folders) continue;
        const auto shown_whole = [&](const std::string& folder) {
            const std::string key = fold(folder);
            return std::none_of(them.cut_folders.begin(), them.cut_folders.end(), [&](const std::string& cut) {
                const std::string c = fold(cut);
                return c == key || c.starts_with(key + "/") || key.starts_with(c + "/");
            });
        };
        // A few pairs tell: each costs a pass over the other tree.
        constexpr std::size_t kPairsWeighed = 64;
        for (std::size_t i = 0; i + 1 < pairs.size() && i < 2 * kPairsWeighed; i += 2) {
            if (pairs[i].empty() || pairs[i + 1].empty()) continue;
            if (!shown_whole(pairs[i]) || !shown_whole(pairs[i + 1])) continue;
            const auto a = below(pairs[i]);
            const auto b = below(pairs[i + 1]);
            if (a && b && *a != *b) {
                verdict.in(k);
                break;
            }
        }
    }
    if (!verdict.damage) return std::nullopt;
    if (verdict.blamed[0] != verdict.blamed[1]) {
        use_other = verdict.blamed[0];
    } else {
        use_other = std::pair{b.size(), key_bytes(b)} > std::pair{a.size(), key_bytes(a)};
    }
    const bool unsettled = verdict.unsettled && !(verdict.blamed[0] != verdict.blamed[1]);
    return ArchiveError::corrupt(fmt::format(
        "the {} and {} directory trees disagree ({} files of {} bytes against {} files of {} bytes{}); the files "
        "come from the {} tree",
        tree_words(first_method), tree_words(other_method), a.size(), key_bytes(a), b.size(), key_bytes(b),
        unsettled ? "; " + *verdict.unsettled : std::string(), tree_words(use_other ? other_method : first_method)));
}

// A file whose data lies in the system area or among the volume
// descriptors: a location no writer gives, which would pass those bytes
// off as the file's. Noted as a record of the tree no writer makes.
void note_system_area(IsoTreeEntries& tree, std::uint64_t system_end) {
    if (tree.record_damage) return;
    for (const DiscEntry& e : tree.entries) {
        const bool inside = std::any_of(e.extents.begin(), e.extents.end(), [&](const DiscExtent& x) {
            return !x.is_hole() && x.length != 0 && static_cast<std::uint64_t>(x.start) < system_end;
        });
        if (!inside) continue;
        tree.record_damage = ArchiveError::corrupt(
            fmt::format("the data of \"{}\" lies in the system area or the volume descriptors", e.path));
        return;
    }
}

// The first failure of a tree, kept for the message when nothing reads and
// for the image when another tree does.
struct FirstFailure {
    std::optional<ArchiveError> error;
    std::string_view tree;
    bool in_part = false;  // the tree was read, but not whole

    void note(ArchiveError e, std::string_view method, bool read_in_part = false) {
        if (error) return;
        error = std::move(e);
        tree = method;
        in_part = read_in_part;
    }

    std::optional<ArchiveError> damage_beside(std::string_view method) const {
        if (!error || tree == method) return std::nullopt;
        return lost_tree(*error, tree, in_part, method);
    }
};

}  // namespace

// Whether the image ends before the volume its descriptor describes.
bool volume_cut_short(const VolumeRecognition& vr, const SourceReader& source) {
    const auto& descriptor = vr.primary ? vr.primary : vr.joliet;
    if (!descriptor) return false;
    const auto block_size = iso_block_size(*descriptor);
    if (!block_size) return false;
    const std::uint64_t blocks = ByteView(std::span<const std::uint8_t>(*descriptor)).u32(kVolumeSpaceSize);
    return blocks * *block_size > source.length();
}

Result<DiscImage> open_disc_image(const SourceReader& source) {
    VARMO_TRY_ASSIGN(VolumeRecognition vr, scan_descriptors(source));
    FirstFailure failure;
    std::vector<ArchiveError> damage;
    if (vr.bad_sector)
        damage.push_back(ArchiveError::corrupt(
            fmt::format("sector {} of the volume descriptor set holds no descriptor", *vr.bad_sector)));
    const auto with_damage = [&](DiscImage image) {
        if (auto beside = failure.damage_beside(image.method)) damage.push_back(std::move(*beside));
        image.damage = std::move(damage);
        image.cut_short = image.cut_short || volume_cut_short(vr, source);
        return image;
    };

    if (vr.has_nsr || (!vr.primary && !vr.joliet)) {
        auto udf = read_udf_image(source);
        if (udf) return with_damage(std::move(*udf));
        // No anchor found (an image cut short before its UDF volume): the
        // ISO 9660 trees say what went wrong, if they fail too.
        if (!udf.error().is(ArchiveError::Kind::UnsupportedFormat)) failure.note(std::move(udf).error(), "UDF");
    }

    std::vector<IsoTree> candidates;
    bool rock_ridge = false;
    if (vr.primary) {
        if (auto skip = probe_rock_ridge(*vr.primary, source)) {
            candidates.push_back({*vr.primary, IsoScheme::RockRidge, *skip});
            rock_ridge = true;
        }
    }
    if (vr.joliet) candidates.push_back({*vr.joliet, IsoScheme::Joliet, 0});
    if (vr.primary) candidates.push_back({*vr.primary, IsoScheme::Iso9660, 0});

    // The first tree read in part, with its own damage: the files come from
    // it when no other tree reads whole.
    std::optional<std::pair<DiscImage, ArchiveError>> partial;
    // What the bound on entries shown again left out of that tree.
    std::optional<ArchiveError> partial_left_out;
    for (const IsoTree& tree : candidates) {
        auto read = read_iso_tree(tree, source);
        if (!read) {
            failure.note(std::move(read).error(), iso_scheme_text(tree.scheme));
            continue;
        }
        note_system_area(*read, vr.system_end);
        DiscImage image;
        image.label = iso_label(tree.descriptor, tree.scheme);
        image.method = iso_scheme_text(tree.scheme);
        if (read->damage) {
            failure.note(*read->damage, image.method, true);
            image.entries = std::move(read->entries);
            if (!partial) {
                partial.emplace(std::move(image), std::move(*read->damage));
                partial_left_out = std::move(read->left_out);
            }
            continue;
        }
        // The image's other tree, not read yet: Joliet beside the primary
        // tree, or the primary tree when Joliet was read before it (a
        // damaged root hides even its Rock Ridge mark). It describes the
        // same files; one that cannot be read, or that disagrees, means the
        // image is damaged, even when the tree read looks whole.
        std::optional<IsoTree> other;
        if (tree.scheme == IsoScheme::Joliet && vr.primary && !rock_ridge) {
            other = IsoTree{*vr.primary, IsoScheme::Iso9660, 0};
        } else if (tree.scheme == IsoScheme::RockRidge && vr.joliet) {
            other = IsoTree{*vr.joliet, IsoScheme::Joliet, 0};
        }
        bool compared = false;
        if (other) {
            const std::string_view other_method = iso_scheme_text(other->scheme);
            auto read_other = read_iso_tree(*other, source);
            std::optional<ArchiveError> lost;
            if (!read_other) {
                lost = lost_tree(read_other.error(), other_method, false, image.method);
            } else if (read_other->damage) {
                lost = lost_tree(*read_other->damage, other_method, true, image.method);
            } else {
                note_system_area(*read_other, vr.system_end);
                bool use_other = false;
                lost = trees_disagree(*read, image.method, *read_other, other_method, source, vr.system_end,
                                      use_other);
                compared = true;
                if (use_other) {
                    read->entries = std::move(read_other->entries);
                    read->left_out = std::move(read_other->left_out);
                    image.label = iso_label(other->descriptor, other->scheme);
                    image.method = other_method;
                }
            }
            if (lost) damage.push_back(std::move(*lost));
        }
        // A record no writer makes, with no other tree to compare: a file
        // is lost or wrong, and that is said.
        if (read->record_damage && !compared) damage.push_back(std::move(*read->record_damage));
        // Files left out by the bound on entries shown again are said too.
        if (read->left_out) damage.push_back(std::move(*read->left_out));
        image.entries = std::move(read->entries);
        return with_damage(std::move(image));
    }
    if (partial) {
        DiscImage image = with_damage(std::move(partial->first));
        image.damage.push_back(std::move(partial->second));
        if (partial_left_out) image.damage.push_back(std::move(*partial_left_out));
        return image;
    }
    if (failure.error) return std::move(*failure.error);
    return ArchiveError::unsupported_format();
}

}  // namespace varmo::disc
