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
// damaged gives way to the other. A record that swallowed the one after it
// is damage in an image of one tree as well.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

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

struct VolumeRecognition {
    std::optional<std::vector<std::uint8_t>> primary;
    std::optional<std::vector<std::uint8_t>> joliet;
    bool has_nsr = false;
    // The first sector of the ISO 9660 descriptor set, before its
    // terminator, that holds no descriptor.
    std::optional<int> bad_sector;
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
    std::vector<std::uint64_t> sizes;  // of the files whose data begins there
    std::uint32_t empty = 0;           // records of files without data that point there
    std::uint32_t skipped = 0;         // records read past that point there
};

using StartMap = std::unordered_map<std::int64_t, AtStart>;

StartMap starts_of(const IsoTreeEntries& tree) {
    StartMap map;
    map.reserve(tree.entries.size() + tree.skipped.size());
    for (std::size_t i = 0; i < tree.entries.size(); ++i) {
        const DiscEntry& e = tree.entries[i];
        if (e.is_dir) continue;
        if (e.size != 0 && !e.extents.empty()) {
            map[e.extents.front().start].sizes.push_back(e.size);
        } else if (i < tree.starts.size()) {
            ++map[tree.starts[i]].empty;
        }
    }
    for (const IsoSkippedRecord& r : tree.skipped) ++map[r.start].skipped;
    for (auto& [start, at] : map) std::sort(at.sizes.begin(), at.sizes.end());
    return map;
}

// Damage the comparison of two trees found, and which tree it lies in as
// far as the records show it: `blamed[0]` the tree read first.
struct Verdict {
    bool damage = false;
    std::array<bool, 2> blamed{};

    void in(std::size_t tree) {
        damage = true;
        blamed[tree] = true;
    }
};

// A folder record read past that leads to no folder of the tree: the one
// record of a directory whose files the tree lost. A Rock Ridge record
// moved elsewhere ("RE") leads where the record that took its place
// ("CL") does.
bool lost_folder(const IsoTreeEntries& tree) {
    std::unordered_set<std::int64_t> folders;
    for (std::size_t i = 0; i < tree.entries.size() && i < tree.starts.size(); ++i)
        if (tree.entries[i].is_dir) folders.insert(tree.starts[i]);
    return std::any_of(tree.skipped.begin(), tree.skipped.end(),
                       [&](const IsoSkippedRecord& r) { return r.is_dir && !folders.contains(r.start); });
}

// Every file's data lies apart from every other's, from every directory
// and from the system area; only files that are one (hard links, data
// shared by identical files) begin at one place with one length. A file of
// `tree` whose data runs into another's, into a directory of either tree
// or into the system area was damaged.
bool overlaps(const IsoTreeEntries& tree, const IsoTreeEntries& other) {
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
    ranges.push_back({0, kSystemArea, true});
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

// The trees' files at one path, where both trees name files alike (Rock
// Ridge and Joliet; the plain names are others): a folder in one is a
// folder in the other, and a file begins at one place with one size in
// both. A file of no data where the other tree gives data claims none
// wrongly; a file where the other tree has a folder is a folder record
// that lost its flag.
void weigh_paths(const std::array<const IsoTreeEntries*, 2>& trees, Verdict& verdict) {
    std::array<std::unordered_map<std::string_view, std::size_t>, 2> index;
    constexpr std::size_t kTwice = SIZE_MAX;
    for (std::size_t k = 0; k < 2; ++k) {
        const auto& entries = trees[k]->entries;
        index[k].reserve(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            auto [it, added] = index[k].try_emplace(entries[i].path, i);
            if (!added) it->second = kTwice;
        }
    }
    for (const auto& [path, i] : index[0]) {
        const auto there = index[1].find(path);
        if (i == kTwice || there == index[1].end() || there->second == kTwice) continue;
        const DiscEntry& a = trees[0]->entries[i];
        const DiscEntry& b = trees[1]->entries[there->second];
        if (a.is_dir != b.is_dir) {
            verdict.in(a.is_dir ? 1 : 0);
        } else if (!a.is_dir && (a.size == 0) != (b.size == 0)) {
            verdict.in(a.size == 0 ? 0 : 1);
        } else if (!a.is_dir && a.size != 0 &&
                   (a.size != b.size || a.extents.empty() || b.extents.empty() ||
                    a.extents.front().start != b.extents.front().start)) {
            verdict.damage = true;
        }
    }
}

// Both trees of an image describe one set of file data. A writer may
// leave a file out of either tree (hidden from it): that tree then has no
// record of its data at all. Anything else that tells the trees apart is
// damage: one place of data given two sizes; a file of one tree whose data
// no record of the other points at while the other has a record there
// that was read past, or that claims no data; more records at one place in
// the tree that lacks a file of that size (a record moved onto another
// file's data); data running into other data; a file whose data reads as
// a directory; a folder record read past; a path that is a folder in one
// tree and a file in the other.
Verdict weigh_trees(const std::array<const IsoTreeEntries*, 2>& trees, bool same_names, const SourceReader& source) {
    Verdict verdict;
    const std::array<StartMap, 2> maps{starts_of(*trees[0]), starts_of(*trees[1])};
    // The sizes of the data a tree has no record of while the other has,
    // and of the files a tree has more of at a place of data than the other.
    std::array<std::unordered_set<std::uint64_t>, 2> lacks;
    std::array<std::unordered_set<std::uint64_t>, 2> surplus;
    for (std::size_t k = 0; k < 2; ++k) {
        const std::size_t o = 1 - k;
        for (const auto& [start, at] : maps[k]) {
            if (at.sizes.empty()) continue;
            const auto it = maps[o].find(start);
            const AtStart* there = it == maps[o].end() ? nullptr : &it->second;
            if (!there || there->sizes.empty()) {
                lacks[o].insert(at.sizes.begin(), at.sizes.end());
                if (there && there->skipped > at.skipped) verdict.in(o);
                // By paths where the names are alike: writers point files
                // without data at the data that follows them.
                if (!same_names && there && there->empty > at.empty) verdict.in(o);
                if (reads_as_own_directory(source, static_cast<std::uint64_t>(start), trees[k]->block_size))
                    verdict.in(k);
                continue;
            }
            if (k == 1 || at.sizes == there->sizes) continue;  // places both trees hold are weighed once
            std::vector<std::uint64_t> a = at.sizes;
            std::vector<std::uint64_t> b = there->sizes;
            a.erase(std::unique(a.begin(), a.end()), a.end());
            b.erase(std::unique(b.begin(), b.end()), b.end());
            if (a != b) verdict.damage = true;
            const std::size_t more = at.sizes.size() > there->sizes.size() ? k : o;
            const AtStart& many = more == k ? at : *there;
            const AtStart& few = more == k ? *there : at;
            surplus[more].insert(many.sizes.begin(), many.sizes.end());
            if (few.skipped > many.skipped) verdict.in(1 - more);
            if (!same_names && few.empty > many.empty) verdict.in(1 - more);
        }
    }
    // A record moved onto the data of another file of its size: one more
    // file there, one file of that size fewer elsewhere. (A hard link
    // hidden from one tree makes the first alone.)
    for (std::size_t k = 0; k < 2; ++k) {
        if (std::any_of(surplus[k].begin(), surplus[k].end(), [&](std::uint64_t n) { return lacks[k].contains(n); }))
            verdict.in(k);
        if (overlaps(*trees[k], *trees[1 - k]) || lost_folder(*trees[k])) verdict.in(k);
    }
    if (same_names) weigh_paths(trees, verdict);
    return verdict;
}

// Two trees of one image that hold other files were damaged in a way that
// a walk of either could not see (a record's length that skips the next
// one, a flag or a field changed). Where the records show which tree holds
// the damage, the other gives the files; else the tree that holds more,
// which lost less. The damage is said.
// Writers may leave files out of either tree on purpose (hidden from the
// ISO 9660 and Rock Ridge names, from Joliet, or some from each): each
// tree then holds files the other lacks, but nothing else tells them
// apart. That is no damage, and the tree read first stays, as its writer
// meant it to be seen; unless a tree has a record that swallowed the one
// after it, which loses a file just so. Such a record is damage even where
// the trees agree (what it swallowed held no data): the other tree gives
// the files then.
std::optional<ArchiveError> trees_disagree(const IsoTreeEntries& first, std::string_view first_method,
                                           const IsoTreeEntries& other, std::string_view other_method,
                                           const SourceReader& source, bool& use_other) {
    const auto a = file_keys(first.entries);
    const auto b = file_keys(other.entries);
    use_other = false;
    if (a == b) {
        if (first.swallowed && !other.swallowed) {
            use_other = true;
            return lost_tree(*first.swallowed, first_method, true, other_method);
        }
        if (first.swallowed) return *first.swallowed;
        if (other.swallowed) return lost_tree(*other.swallowed, other_method, true, first_method);
        return std::nullopt;
    }
    const bool same_names = first_method != "ISO9660" && other_method != "ISO9660";
    Verdict verdict = weigh_trees({&first, &other}, same_names, source);
    if (first.swallowed) verdict.in(0);
    if (other.swallowed) verdict.in(1);
    if (!verdict.damage) return std::nullopt;
    if (verdict.blamed[0] != verdict.blamed[1]) {
        use_other = verdict.blamed[0];
    } else {
        use_other = std::pair{b.size(), key_bytes(b)} > std::pair{a.size(), key_bytes(a)};
    }
    return ArchiveError::corrupt(fmt::format(
        "the {} and {} directory trees disagree ({} files of {} bytes against {} files of {} bytes); the files "
        "come from the {} tree",
        tree_words(first_method), tree_words(other_method), a.size(), key_bytes(a), b.size(), key_bytes(b),
        tree_words(use_other ? other_method : first_method)));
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
        return image;
    };

    if (vr.has_nsr || (!vr.primary && !vr.joliet)) {
        auto udf = read_udf_image(source);
        if (udf) return with_damage(std::move(*udf));
        failure.note(std::move(udf).error(), "UDF");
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

    std::optional<DiscImage> set_aside;
    // The first tree read in part, with its own damage: the files come from
    // it when no other tree reads whole.
    std::optional<std::pair<DiscImage, ArchiveError>> partial;
    for (const IsoTree& tree : candidates) {
        auto read = read_iso_tree(tree, source);
        if (!read) {
            failure.note(std::move(read).error(), iso_scheme_text(tree.scheme));
            continue;
        }
        DiscImage image;
        image.label = iso_label(tree.descriptor, tree.scheme);
        image.method = iso_scheme_text(tree.scheme);
        if (read->damage) {
            failure.note(*read->damage, image.method, true);
            image.entries = std::move(read->entries);
            if (!partial) partial.emplace(std::move(image), std::move(*read->damage));
            continue;
        }
        // Rock Ridge names in a legacy code page read better from Joliet.
        if (tree.scheme == IsoScheme::RockRidge && read->lossy_names && vr.joliet) {
            image.entries = std::move(read->entries);
            set_aside = std::move(image);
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
                bool use_other = false;
                lost = trees_disagree(*read, image.method, *read_other, other_method, source, use_other);
                compared = true;
                if (use_other) {
                    read->entries = std::move(read_other->entries);
                    image.label = iso_label(other->descriptor, other->scheme);
                    image.method = other_method;
                }
            }
            if (lost) damage.push_back(std::move(*lost));
        }
        // A record that swallowed the next one, with no other tree to
        // compare: an entry is lost, and that is said.
        if (read->swallowed && !compared) damage.push_back(std::move(*read->swallowed));
        image.entries = std::move(read->entries);
        return with_damage(std::move(image));
    }
    if (set_aside) return with_damage(std::move(*set_aside));
    if (partial) {
        DiscImage image = with_damage(std::move(partial->first));
        image.damage.push_back(std::move(partial->second));
        return image;
    }
    if (failure.error) return std::move(*failure.error);
    return ArchiveError::unsupported_format();
}

}  // namespace varmo::disc
