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
#include <fmt/format.h>

#include <cstring>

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

    // What goes with an image read from `method` after the failure: damage
    // only. A tree we cannot read for want of a feature is no fault of the
    // image.
    std::optional<ArchiveError> damage_beside(std::string_view method) const {
        if (!error || tree == method ||
            !(error->is(ArchiveError::Kind::Corrupt) || error->is(ArchiveError::Kind::Checksum) ||
              error->code() == "truncated"))
            return std::nullopt;
        const std::string why = error->is(ArchiveError::Kind::Corrupt) ? error->text() : error->message();
        return ArchiveError::corrupt(fmt::format("the {} directory tree cannot be read{} ({}); the files come from the {} tree",
                                                 tree_words(tree), in_part ? " whole" : "", why, tree_words(method)));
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
        // Joliet read before the primary tree was: a primary tree that
        // cannot be read (a damaged root hides even its Rock Ridge mark)
        // means the image is damaged, and with it whatever Rock Ridge said
        // of links, pipes and devices is lost.
        if (tree.scheme == IsoScheme::Joliet && vr.primary && !rock_ridge) {
            auto primary = read_iso_tree({*vr.primary, IsoScheme::Iso9660, 0}, source);
            if (!primary) {
                failure.note(std::move(primary).error(), iso_scheme_text(IsoScheme::Iso9660));
            } else if (primary->damage) {
                failure.note(std::move(*primary->damage), iso_scheme_text(IsoScheme::Iso9660), true);
            }
        }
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
