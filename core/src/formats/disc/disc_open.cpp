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
// (Joliet beside the primary one): both point at the same file data, so
// one that cannot be read, or that holds other files, is damage the walk
// of the first could not see, and the tree holding more gives the files;
// one holding a part of the other's files was made so on purpose, unless a
// record of either shows it swallowed the one after it. Such a record is
// damage in an image of one tree as well.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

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

// Whether the trees give data that starts at one place two sizes: a size
// field or a record damaged in one of them, never what hiding does.
bool sizes_differ(const std::vector<std::pair<std::int64_t, std::uint64_t>>& a,
                  const std::vector<std::pair<std::int64_t, std::uint64_t>>& b) {
    std::map<std::int64_t, std::set<std::uint64_t>> in_a, in_b;
    for (const auto& [start, size] : a) in_a[start].insert(size);
    for (const auto& [start, size] : b) in_b[start].insert(size);
    return std::any_of(in_a.begin(), in_a.end(), [&](const auto& s) {
        const auto there = in_b.find(s.first);
        return there != in_b.end() && there->second != s.second;
    });
}

// Two trees of one image that hold other files were damaged in a way that
// a walk of either could not see (a record's length that skips the next
// one, say). The tree that holds more is the one that lost less: it gives
// the files, and the damage is said.
// Writers may leave files out of either tree on purpose (hidden from the
// ISO 9660 and Rock Ridge names, from Joliet, or some from each): each
// tree then holds files the other lacks, but no data the two see apart.
// That is no damage, and the tree read first stays, as its writer meant it
// to be seen; unless a tree has a record that swallowed the one after it,
// which loses a file just so, or the two give one file's data two sizes.
// Such a record is damage even where the trees agree (what it swallowed
// held no data): the other tree gives the files then.
std::optional<ArchiveError> trees_disagree(const DiscImage& image, const std::optional<ArchiveError>& swallowed,
                                           const IsoTreeEntries& other, std::string_view other_method,
                                           bool& use_other) {
    const auto a = file_keys(image.entries);
    const auto b = file_keys(other.entries);
    use_other = false;
    if (a == b) {
        if (swallowed && !other.swallowed) {
            use_other = true;
            return lost_tree(*swallowed, image.method, true, other_method);
        }
        if (swallowed) return *swallowed;
        if (other.swallowed) return lost_tree(*other.swallowed, other_method, true, image.method);
        return std::nullopt;
    }
    if (!swallowed && !other.swallowed && !sizes_differ(a, b)) return std::nullopt;
    use_other = std::pair{b.size(), key_bytes(b)} > std::pair{a.size(), key_bytes(a)};
    return ArchiveError::corrupt(fmt::format(
        "the {} and {} directory trees disagree ({} files of {} bytes against {} files of {} bytes); the files "
        "come from the {} tree",
        tree_words(image.method), tree_words(other_method), a.size(), key_bytes(a), b.size(), key_bytes(b),
        tree_words(use_other ? other_method : image.method)));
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
        image.entries = std::move(read->entries);
        image.label = iso_label(tree.descriptor, tree.scheme);
        image.method = iso_scheme_text(tree.scheme);
        if (read->damage) {
            failure.note(*read->damage, image.method, true);
            if (!partial) partial.emplace(std::move(image), std::move(*read->damage));
            continue;
        }
        // Rock Ridge names in a legacy code page read better from Joliet.
        if (tree.scheme == IsoScheme::RockRidge && read->lossy_names && vr.joliet) {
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
                lost = trees_disagree(image, read->swallowed, *read_other, other_method, use_other);
                compared = true;
                if (use_other) {
                    image.entries = std::move(read_other->entries);
                    image.label = iso_label(other->descriptor, other->scheme);
                    image.method = other_method;
                }
            }
            if (lost) damage.push_back(std::move(*lost));
        }
        // A record that swallowed the next one, with no other tree to
        // compare: an entry is lost, and that is said.
        if (read->swallowed && !compared) damage.push_back(std::move(*read->swallowed));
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
