// udf.cpp - reading a UDF file set.
//
// The volume side finds an anchor, reads one of the two volume descriptor
// sequences, and builds the partition map table that turns (partition
// reference, logical block) into byte ranges of the image. The file side
// reads file entries and their allocation descriptors into extent lists and
// walks the directories depth first.
//
// Everything here comes from the image, so it is bounded before use:
// sequences stop after 1024 descriptors per extent and 4096 in all, maps at
// 64, indirect entries at 15, allocation extent descriptors at 4096 per file
// and 2^20 per image, extents at 2^24 per image (metadata file rows and the
// pieces an extent breaks into across them included), directories by the
// same budgets as ISO 9660 and to no more recorded bytes in all than the
// image holds, and a file may not claim more hole bytes, nor more recorded
// bytes, than the image holds (or one entry would read for ever).
#include "formats/disc/udf.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "formats/byte_view.h"

namespace varmo::disc {

namespace {

// ---------------------------------------------------------------------------
// Format constants
// ---------------------------------------------------------------------------

constexpr std::uint64_t kSector = 2048;
// The sector first tried for an anchor. read_udf_image also tries the last sector and, on large
// enough images, the sector 256 before it; other_sector_size tries this same index at other sector
// sizes.
constexpr std::uint32_t kAnchorSector = 256;
// At 258 sectors, sectors - 257 is 1. Below this size the back candidate would be sector 0, or the
// subtraction would wrap, so it is only tried from here up.
constexpr std::uint64_t kMinImageForBackAnchor = 528'384;  // 258 sectors
// Sector sizes of volumes that are not read, whose anchor (also at sector
// 256) is still looked for so that they are refused by name, not taken for
// no UDF at all. mkudffs makes 512-byte blocks for an image file.
constexpr std::uint64_t kOtherSectorSizes[] = {512, 1024, 4096};
// The bytes of a descriptor tag. It is all that other_sector_size reads, and udf_tag_ok refuses
// anything shorter.
constexpr std::size_t kTagSize = 16;

constexpr std::uint16_t kTagPrimary = 1;
constexpr std::uint16_t kTagAnchor = 2;
constexpr std::uint16_t kTagPointer = 3;
constexpr std::uint16_t kTagPartition = 5;
constexpr std::uint16_t kTagLogicalVolume = 6;
constexpr std::uint16_t kTagTerminating = 8;
constexpr std::uint16_t kTagFileSet = 256;
constexpr std::uint16_t kTagFid = 257;
constexpr std::uint16_t kTagAllocationExtent = 258;
constexpr std::uint16_t kTagIndirect = 259;
constexpr std::uint16_t kTagFileEntry = 261;
constexpr std::uint16_t kTagExtendedFileEntry = 266;

// Caps on counts taken from the image. Reaching one of them either ends a loop early (the sequence
// caps) or fails the read (the others).
constexpr std::uint64_t kMaxSequencePerExtent = 1024;
constexpr int kMaxSequence = 4096;
constexpr std::uint32_t kMaxMaps = 64;
constexpr int kMaxIndirect = 15;
constexpr int kMaxAedPerFile = 4096;
constexpr std::uint64_t kMaxAedPerImage = std::uint64_t{1} << 20;
constexpr std::uint64_t kMaxExtentsPerImage = std::uint64_t{1} << 24;
// kMaxDirectory bounds one directory's information length, kTreeBudget bounds the sum over the
// whole walk, and kMaxDepth bounds nesting below the root.
constexpr std::uint64_t kMaxDirectory = std::uint64_t{1} << 28;
constexpr std::uint64_t kTreeBudget = std::uint64_t{1} << 31;
constexpr std::uint32_t kMaxDepth = 255;

// Logical volume descriptor.
constexpr std::size_t kLvdIdentifier = 84;
constexpr std::size_t kLvdIdentifierLength = 128;
constexpr std::size_t kLvdBlockSize = 212;
constexpr std::size_t kLvdFileSetBlock = 252;
constexpr std::size_t kLvdFileSetPartition = 256;
constexpr std::size_t kLvdMapTableLength = 264;
constexpr std::size_t kLvdMapCount = 268;
// The u32 fields at kLvdMapTableLength and kLvdMapCount end at byte 272, so a shorter descriptor
// is refused before either is read.
constexpr std::size_t kLvdMinimum = 272;
// The partition map table starts here. Its length, read from kLvdMapTableLength, is checked
// against the descriptor's size before it is viewed.
constexpr std::size_t kLvdMaps = 440;

// File entries.
constexpr std::size_t kFeFileType = 27;
constexpr std::size_t kFeIcbFlags = 34;
constexpr std::size_t kFeInformationLength = 56;
constexpr std::size_t kFeModified = 84;
constexpr std::size_t kEfeModified = 92;
constexpr std::size_t kFeEaLength = 168;
constexpr std::size_t kEfeEaLength = 208;
// The fixed part of a file entry or extended file entry. Extended attributes follow it, then the
// allocation descriptors, each with the length stored at the EaLength offset (and 4 bytes past
// it).
constexpr std::size_t kFeHeader = 176;
constexpr std::size_t kEfeHeader = 216;

constexpr std::uint8_t kTypeUnspecified = 0;
constexpr std::uint8_t kTypeDirectory = 4;
constexpr std::uint8_t kTypeFile = 5;
constexpr std::uint8_t kTypeRealTime = 249;
constexpr std::uint8_t kTypeBlockDevice = 6;
constexpr std::uint8_t kTypeCharacterDevice = 7;
constexpr std::uint8_t kTypeFifo = 9;
constexpr std::uint8_t kTypeSocket = 10;

// The file types listed as special files rather than passed over.
platform::SpecialFile special_of_type(std::uint8_t type) {
    // Only these four types become special files. Types 0, 4, 5 and 249 are handled by the walk,
    // and any other type is passed over there.
    switch (type) {
        case kTypeBlockDevice: return platform::SpecialFile::BlockDevice;
        case kTypeCharacterDevice: return platform::SpecialFile::CharacterDevice;
        case kTypeFifo: return platform::SpecialFile::Fifo;
        case kTypeSocket: return platform::SpecialFile::Socket;
        default: return platform::SpecialFile::None;
    }
}

constexpr std::uint8_t kAdShort = 0;
constexpr std::uint8_t kAdLong = 1;
constexpr std::uint8_t kAdExtended = 2;
constexpr std::uint8_t kAdEmbedded = 3;
// The low 30 bits of an allocation descriptor's first u32 give the extent length; the top two bits
// (raw >> 30) give its kind.
constexpr std::uint32_t kExtentLengthMask = 0x3FFF'FFFF;
// Kind 0 maps to image bytes and kind 3 continues the descriptor list elsewhere.
// allocation_extents turns kinds 1 and 2 into holes.
constexpr std::uint32_t kKindRecorded = 0;
constexpr std::uint32_t kKindNextExtent = 3;

// File identifier descriptor.
constexpr std::size_t kFidFixed = 38;
constexpr std::uint8_t kFidDeleted = 0x04;
constexpr std::uint8_t kFidParent = 0x08;

// The one error used for any field or area that runs past the bytes it was read from.
ArchiveError truncated() { return ArchiveError::corrupt("truncated disc descriptor"); }

std::span<const std::uint8_t> view(const std::vector<std::uint8_t>& v) { return {v.data(), v.size()}; }

std::uint16_t tag_id(std::span<const std::uint8_t> b) { return ByteView(b).u16(0); }

// Checks both the tag checksum and the expected identifier, so a well-formed descriptor of another
// kind is refused too.
Result<void> check_udf_tag(std::span<const std::uint8_t> b, std::uint16_t id, std::string_view name) {
    if (!udf_tag_ok(b) || tag_id(b) != id) return ArchiveError::corrupt("bad UDF " + std::string(name) + " descriptor");
    return {};
}

// ---------------------------------------------------------------------------
// Volume: partitions and the map table
// ---------------------------------------------------------------------------

struct Partition {
    // The partition number that map entries refer to. It is not an index into the map table.
    std::uint16_t number;
    // In bytes of the image: the starting sector from the descriptor times 2048.
    std::uint64_t start;
    std::uint64_t length;  // in bytes
};

// One extent of a metadata file. Rows follow each other in file order, so file_offset is the sum
// of the lengths before it and rows stay sorted, which map_udf_extent's binary search needs.
struct MetadataRow {
    std::uint64_t file_offset;
    std::uint64_t length;
    std::int64_t image;  // -1: a hole of the metadata file
};

// One entry of vol.maps. A plain or sparable map adds start to the byte position; a metadata map
// looks the position up in rows instead.
struct PartitionMap {
    bool metadata = false;
    std::uint64_t start = 0;          // plain and sparable partitions
    std::vector<MetadataRow> rows;  // metadata partitions, by file offset
};

// The map table and the budgets of one image: the metadata files read while
// the table is built draw on the same counts as the walk, so neither many
// metadata maps nor a walk through them can multiply the limits.
struct UdfVolume {
    // Held by reference, so the source must outlive the volume.
    const SourceReader& source;
    // Where file data may end: the source's end, or the end of the last
    // partition when the image was cut short before it. A file whose data
    // runs past the source is listed whole; reading it meets the early end
    // and says so.
    std::uint64_t data_end;
    std::vector<PartitionMap> maps;
    // A count shared by all files of the image, checked against kMaxAedPerImage in
    // allocation_extents.
    std::uint64_t aed_reads = 0;
    // Raised by count_extent for every extent across the walk and the metadata file reads.
    std::uint64_t extents = 0;
};

// Counts before checking, so exactly kMaxExtentsPerImage extents pass and the next one fails.
Result<void> count_extent(UdfVolume& vol) {
    if (++vol.extents > kMaxExtentsPerImage) return ArchiveError::corrupt("disc image lists too many extents");
    return {};
}

// What one descriptor sequence yielded. A later primary or logical descriptor replaces an earlier
// one.
struct VolumeDescriptorSet {
    std::vector<Partition> partitions;
    std::optional<std::vector<std::uint8_t>> primary;
    std::optional<std::vector<std::uint8_t>> logical;
};

// Returns the first partition with that number. The sequence reader has already dropped earlier
// duplicates.
Result<std::uint64_t> partition_start(const std::vector<Partition>& partitions, std::uint16_t number) {
    for (const Partition& p : partitions)
        if (p.number == number) return p.start;
    return ArchiveError::corrupt("UDF partition " + std::to_string(number) + " not described");
}

// Walks a sequence one 2048-byte sector at a time. A bad tag, tag 0 or a terminating descriptor
// ends it with what was gathered so far; only a failed read fails the call.
Result<VolumeDescriptorSet> read_volume_descriptor_sequence(std::uint64_t length, std::uint64_t location,
                                                            const SourceReader& source) {
    VolumeDescriptorSet set;
    // Counted in sectors. A length under 2048 gives 0 and reads nothing.
    std::uint64_t remaining = std::min(length / kSector, kMaxSequencePerExtent);
    std::uint64_t sector = location;
    for (int count = 0; remaining > 0 && count < kMaxSequence; ++count) {
        VARMO_TRY_ASSIGN(std::vector<std::uint8_t> d, source.read_exact_at(sector * kSector, kSector));
        if (!udf_tag_ok(view(d))) break;
        // Advanced before the identifier is handled, so a pointer descriptor below can replace
        // both values.
        --remaining;
        ++sector;
        const ByteView v(view(d));
        const std::uint16_t id = tag_id(view(d));
        if (id == 0 || id == kTagTerminating) break;
        if (id == kTagPrimary) {
            set.primary = std::move(d);
        } else if (id == kTagPointer) {
            // A pointer descriptor moves the walk to another extent: its byte length at 20 and its
            // location at 24. The per-extent cap starts over there, while count still bounds the
            // total at kMaxSequence.
            remaining = std::min<std::uint64_t>(v.u32(20) / kSector, kMaxSequencePerExtent);
            sector = v.u32(24);
        } else if (id == kTagPartition) {
            const std::uint16_t number = v.u16(22);
            // A partition number seen again replaces its earlier descriptor, so each number occurs
            // once.
            std::erase_if(set.partitions, [&](const Partition& p) { return p.number == number; });
            // The u32 values at 188 and 192 are taken as the starting sector and the length in
            // sectors, and both are kept in bytes.
            set.partitions.push_back({number, std::uint64_t{v.u32(188)} * kSector, std::uint64_t{v.u32(192)} * kSector});
        } else if (id == kTagLogicalVolume) {
            set.logical = std::move(d);
        }
    }
    return set;
}

Result<void> map_udf_extent(UdfVolume& vol, std::uint16_t ref, std::uint32_t block, std::uint64_t length,
                            std::vector<DiscExtent>& out);

struct UdfFileEntry {
    std::optional<std::int64_t> modified;
    std::vector<std::uint8_t> allocation;
    std::uint64_t entry_offset = 0;
    std::uint64_t information_length = 0;
    std::uint64_t allocation_offset = 0;
    std::uint16_t partition = 0;
    std::uint8_t ad_type = 0;
    std::uint8_t file_type = 0;
};

Result<UdfFileEntry> read_file_entry(UdfVolume& vol, std::uint16_t ref, std::uint32_t block);
Result<std::vector<DiscExtent>> allocation_extents(UdfVolume& vol, const UdfFileEntry& fe);

// Turns the metadata file's extents into rows laid end to end. A hole extent's start goes into
// image as it is, and the -1 there marks the hole, which map_udf_extent refuses to map into.
Result<std::vector<MetadataRow>> load_metadata_map(UdfVolume& vol, std::uint16_t ref, std::uint32_t block) {
    VARMO_TRY_ASSIGN(UdfFileEntry fe, read_file_entry(vol, ref, block));
    VARMO_TRY_ASSIGN(std::vector<DiscExtent> extents, allocation_extents(vol, fe));
    std::vector<MetadataRow> rows;
    std::uint64_t offset = 0;
    for (const DiscExtent& e : extents) {
        rows.push_back({offset, e.length, e.start});
        offset = saturating_add(offset, e.length);
    }
    return rows;
}

// Fills vol.maps, the table indexed by partition reference.
Result<void> read_partition_maps(std::span<const std::uint8_t> lvd, const std::vector<Partition>& partitions,
                                 UdfVolume& vol) {
    // Maps go into vol.maps in table order, so a partition reference is its map's position.
    // Metadata maps get their rows only after the whole table is read.
    const ByteView v(lvd);
    if (lvd.size() < kLvdMinimum) return truncated();
    const std::uint64_t table_length = v.u32(kLvdMapTableLength);
    if (kLvdMaps + table_length > lvd.size()) return truncated();
    const auto table = lvd.subspan(kLvdMaps, table_length);
    // A count above kMaxMaps is cut to it without error, and the maps past it are not read.
    const std::uint32_t count = std::min(v.u32(kLvdMapCount), kMaxMaps);

    struct PendingMetadata {
        std::size_t index;
        std::uint16_t number;
        std::uint32_t file;
        std::uint32_t mirror;
    };
    std::vector<PendingMetadata> pending;
    std::vector<PartitionMap>& maps = vol.maps;
    std::vector<std::pair<std::size_t, std::uint16_t>> plain_numbers;  // (index, number) of type 1 and sparable
    std::size_t p = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        // The byte at p + 1 is this map's length; it must lie inside the table.
        if (p + 1 >= table.size()) return ArchiveError::corrupt("UDF partition map table truncated");
        const std::size_t len = table[p + 1];
        if (len > table.size() - p) return truncated();
        // Every map is at least 6 bytes, so p grows on each pass and the loop cannot stall.
        if (len < 6) return ArchiveError::corrupt("UDF partition map too short");
        const ByteView m(table.subspan(p, len));
        const std::uint8_t type = table[p];
        if (type == 1) {
            const std::uint16_t number = m.u16(4);
            VARMO_TRY_ASSIGN(std::uint64_t start, partition_start(partitions, number));
            plain_numbers.emplace_back(maps.size(), number);
            maps.push_back({false, start, {}});
        } else if (type == 2) {
            if (len < 40) return truncated();
            // The identifier text begins at byte 5 of the map and is matched by prefix only.
            const std::string_view id(reinterpret_cast<const char*>(table.data() + p + 5), len - 5);
            const std::uint16_t number = m.u16(38);
            if (id.starts_with("*UDF Metadata Partition")) {
                if (len < 48) return truncated();
                // The metadata file's block is at 40 and its mirror at 44, both in the partition
                // numbered at 38. They are read later, once every plain map is known.
                pending.push_back({maps.size(), number, m.u32(40), m.u32(44)});
                maps.push_back({true, 0, {}});
            } else if (id.starts_with("*UDF Sparable Partition")) {
                VARMO_TRY_ASSIGN(std::uint64_t start, partition_start(partitions, number));
                plain_numbers.emplace_back(maps.size(), number);
                maps.push_back({false, start, {}});
            } else if (id.starts_with("*UDF Virtual Partition")) {
                return ArchiveError::unsupported_feature("UDF virtual partition (VAT)");
            } else {
                return ArchiveError::unsupported_feature("unknown UDF partition map");
            }
        } else {
            return ArchiveError::corrupt("unknown UDF partition map type");
        }
        p += len;
    }

    // Each metadata map is read through a plain map of the same partition number. When the table
    // has none, one is appended after the table's own maps, so references in the image never point
    // to it.
    for (const PendingMetadata& meta : pending) {
        std::optional<std::size_t> under;
        for (const auto& [index, number] : plain_numbers) {
            if (number == meta.number) {
                under = index;
                break;
            }
        }
        if (!under) {
            VARMO_TRY_ASSIGN(std::uint64_t start, partition_start(partitions, meta.number));
            under = maps.size();
            maps.push_back({false, start, {}});
            plain_numbers.emplace_back(*under, meta.number);
        }
        if (*under > UINT16_MAX) return ArchiveError::corrupt("UDF partition reference out of range");
        const auto ref = static_cast<std::uint16_t>(*under);
        // The metadata file is read through the plain reference, so its own extents never go
        // through a metadata map. If it fails, the mirror is tried, and if both fail the main
        // file's error is returned.
        auto rows = load_metadata_map(vol, ref, meta.file);
        if (!rows) {
            auto mirror = load_metadata_map(vol, ref, meta.mirror);
            if (!mirror) return std::move(rows).error();
            rows = std::move(mirror);
        }
        maps[meta.index].rows = std::move(*rows);
    }
    return {};
}

// Appends the image ranges for length bytes starting at block of map ref. Plain maps give one
// range checked against data_end; metadata maps give one range per row crossed.
Result<void> map_udf_extent(UdfVolume& vol, std::uint16_t ref, std::uint32_t block, std::uint64_t length,
                            std::vector<DiscExtent>& out) {
    if (ref >= vol.maps.size())
        return ArchiveError::corrupt("UDF partition reference " + std::to_string(ref) + " out of range");
    const PartitionMap& map = vol.maps[ref];
    std::uint64_t position = std::uint64_t{block} * kSector;
    if (!map.metadata) {
        if (position > UINT64_MAX - map.start) return ArchiveError::corrupt("UDF extent overflow");
        const std::uint64_t offset = map.start + position;
        VARMO_TRY(check_source_range(vol.data_end, offset, length));
        push_extent(out, static_cast<std::int64_t>(offset), length);
        return {};
    }
    const ArchiveError out_of_range = ArchiveError::corrupt("UDF metadata block out of range");
    // One extent crossing many non-adjacent rows becomes as many pieces: each
    // after the first counts like an extent of its own.
    bool first = true;
    while (length > 0) {
        // Finds the last row whose file_offset is at or before position. Example: rows {0, 4096,
        // A} and {4096, 2048, B}, block 1 (position 2048), length 4096 give A + 2048 for 2048
        // bytes, then B for 2048 bytes.
        auto it = std::upper_bound(map.rows.begin(), map.rows.end(), position,
                                   [](std::uint64_t pos, const MetadataRow& r) { return pos < r.file_offset; });
        if (it == map.rows.begin()) return out_of_range;
        const MetadataRow& row = *(it - 1);
        const std::uint64_t into = position - row.file_offset;
        // Refuses a position past the row's end (a gap between rows) or inside a hole of the
        // metadata file.
        if (into >= row.length || row.image < 0) return out_of_range;
        const std::uint64_t k = std::min(row.length - into, length);
        if (!first) VARMO_TRY(count_extent(vol));
        first = false;
        push_extent(out, row.image + static_cast<std::int64_t>(into), k);
        position += k;
        length -= k;
    }
    return {};
}

struct UdfBlock {
    std::uint64_t offset;
    std::vector<std::uint8_t> bytes;
};

// Reads one 2048-byte block of a partition. When a metadata block straddles two rows, the mapping
// gives two extents and the read is refused.
Result<UdfBlock> read_udf_block(UdfVolume& vol, std::uint16_t ref, std::uint32_t block) {
    std::vector<DiscExtent> ex;
    VARMO_TRY(map_udf_extent(vol, ref, block, kSector, ex));
    if (ex.size() != 1 || ex[0].is_hole()) return ArchiveError::corrupt("UDF descriptor split across extents");
    const auto offset = static_cast<std::uint64_t>(ex[0].start);
    VARMO_TRY_ASSIGN(std::vector<std::uint8_t> bytes, vol.source.read_exact_at(offset, kSector));
    return UdfBlock{offset, std::move(bytes)};
}

// ---------------------------------------------------------------------------
// Files: entries and allocation descriptors
// ---------------------------------------------------------------------------

Result<UdfFileEntry> read_file_entry(UdfVolume& vol, std::uint16_t ref, std::uint32_t block) {
    // Follows indirect entries to the real file entry. At most kMaxIndirect hops are taken: hop 15
    // meeting another indirect entry fails.
    for (int hop = 0;; ++hop) {
        VARMO_TRY_ASSIGN(UdfBlock b, read_udf_block(vol, ref, block));
        const auto bytes = view(b.bytes);
        const ByteView v(bytes);
        if (!udf_tag_ok(bytes)) return ArchiveError::corrupt("bad UDF file entry");
        const std::uint16_t id = tag_id(bytes);
        if (id == kTagIndirect) {
            if (hop == kMaxIndirect) return ArchiveError::corrupt("UDF indirect entry chain too long");
            // An indirect entry gives the next block at 40 and its partition reference at 44. Both
            // replace the current values, so short descriptors later resolve against the final
            // partition.
            block = v.u32(40);
            ref = v.u16(44);
            continue;
        }
        if (id != kTagFileEntry && id != kTagExtendedFileEntry) return ArchiveError::corrupt("bad UDF file entry");
        const bool extended = id == kTagExtendedFileEntry;
        const std::size_t header = extended ? kEfeHeader : kFeHeader;
        const std::uint64_t ea = v.u32(extended ? kEfeEaLength : kFeEaLength);
        const std::uint64_t ad = v.u32((extended ? kEfeEaLength : kFeEaLength) + 4);
        // The header, extended attributes and allocation area must all fit in the one 2048-byte
        // block.
        if (header + ea + ad > bytes.size()) return truncated();
        UdfFileEntry fe;
        fe.allocation.assign(bytes.begin() + static_cast<std::ptrdiff_t>(header + ea),
                             bytes.begin() + static_cast<std::ptrdiff_t>(header + ea + ad));
        fe.entry_offset = b.offset;
        // Where the allocation area lies in the image. Embedded data is read from here.
        fe.allocation_offset = b.offset + header + ea;
        fe.information_length = v.u64(kFeInformationLength);
        fe.modified = udf_time(bytes.subspan(extended ? kEfeModified : kFeModified, 12));
        fe.partition = ref;
        // The low three bits of the ICB flags select the allocation descriptor form: short, long,
        // extended or embedded.
        fe.ad_type = static_cast<std::uint8_t>(v.u16(kFeIcbFlags) & 0x7);
        fe.file_type = v.u8(kFeFileType);
        return fe;
    }
}

// Builds the file's extent list so that it covers exactly information_length bytes. Descriptors
// past that length are ignored, and any shortfall at the end becomes a hole.
Result<std::vector<DiscExtent>> allocation_extents(UdfVolume& vol, const UdfFileEntry& fe) {
    const std::uint64_t total = fe.information_length;
    std::vector<DiscExtent> out;
    if (fe.ad_type > kAdEmbedded) return ArchiveError::corrupt("unknown UDF allocation descriptor type");
    if (fe.ad_type == kAdEmbedded) {
        // Embedded data lives inside the entry itself, so it must fit in the allocation area that
        // was copied.
        if (total > fe.allocation.size()) return ArchiveError::corrupt("UDF embedded data overruns its entry");
        push_extent(out, static_cast<std::int64_t>(fe.allocation_offset), total);
        return out;
    }
    // 8, 16 or 20 bytes per descriptor. Short descriptors carry no partition reference and use the
    // entry's own partition.
    const std::size_t size = fe.ad_type == kAdShort ? 8 : fe.ad_type == kAdLong ? 16 : 20;
    // A copy, because a continuation replaces the area the loop reads from.
    std::vector<std::uint8_t> area = fe.allocation;
    std::uint64_t covered = 0;
    int hops = 0;
    std::size_t pos = 0;
    while (area.size() - pos >= size) {
        const ByteView d(std::span<const std::uint8_t>(area).subspan(pos, size));
        pos += size;
        const std::uint32_t raw = d.u32(0);
        const std::uint64_t length = raw & kExtentLengthMask;
        const std::uint32_t kind = raw >> 30;
        // A zero length ends the list, as does leftover space smaller than one descriptor.
        if (length == 0) break;
        const std::uint32_t block = fe.ad_type == kAdExtended ? d.u32(12) : d.u32(4);
        const std::uint16_t ref =
            fe.ad_type == kAdShort ? fe.partition : fe.ad_type == kAdLong ? d.u16(8) : d.u16(16);
        // Checked before a continuation is followed, so a file already fully covered reads no
        // further descriptor blocks.
        if (covered >= total) break;
        if (kind == kKindNextExtent) {
            if (hops == kMaxAedPerFile || vol.aed_reads >= kMaxAedPerImage)
                return ArchiveError::corrupt("UDF allocation extent chain too long");
            ++hops;
            ++vol.aed_reads;
            VARMO_TRY_ASSIGN(UdfBlock b, read_udf_block(vol, ref, block));
            const auto bytes = view(b.bytes);
            VARMO_TRY(check_udf_tag(bytes, kTagAllocationExtent, "allocation extent"));
            // The continuation block's area length is at 20, and its descriptors start at byte 24.
            const std::uint64_t ad = ByteView(bytes).u32(20);
            if (24 + ad > bytes.size()) return truncated();
            area.assign(bytes.begin() + 24, bytes.begin() + 24 + static_cast<std::ptrdiff_t>(ad));
            pos = 0;
            continue;
        }
        VARMO_TRY(count_extent(vol));
        // Clips the last extent to what the file still needs. Example: total 5000, covered 4096,
        // length 2048 gives k = 904.
        const std::uint64_t k = std::min(length, total - covered);
        if (kind == kKindRecorded) {
            VARMO_TRY(map_udf_extent(vol, ref, block, k, out));
        } else {
            push_extent(out, kHole, k);
        }
        covered += k;
    }
    if (covered < total) push_extent(out, kHole, total - covered);
    return out;
}

// A file may not claim more hole bytes than the image holds, or reading it
// would yield zeros almost without end; nor more recorded bytes, which in a
// sound image never share blocks within one file, while extents repeating
// one range would make a file of terabytes. Of an image cut short, the
// recorded bytes past its end are held to what the partitions lost.
bool larger_than_image(const std::vector<DiscExtent>& extents, std::uint64_t image_length, std::uint64_t data_end) {
    // Holes and recorded bytes are each summed separately against the image length. The recorded
    // bytes past the image's end are summed as lost, and may not exceed data_end minus
    // image_length.
    std::uint64_t holes = 0;
    std::uint64_t recorded = 0;
    std::uint64_t lost = 0;
    for (const DiscExtent& e : extents) {
        if (e.is_hole()) {
            holes = saturating_add(holes, e.length);
            continue;
        }
        // Extents were range-checked against data_end, so their ends fit.
        const auto start = static_cast<std::uint64_t>(e.start);
        const std::uint64_t end = start + e.length;
        // The part of the extent before the image's end. Example: image 1000, start 900, length
        // 300 gives inside 100 and lost 200.
        const std::uint64_t inside = end <= image_length ? e.length : start < image_length ? image_length - start : 0;
        recorded = saturating_add(recorded, inside);
        lost = saturating_add(lost, e.length - inside);
    }
    return holes > image_length || recorded > image_length || lost > data_end - std::min(data_end, image_length);
}

struct UdfDirTask {
    UdfFileEntry entry;
    std::string path;
    std::uint32_t depth = 0;
};

// Walks the directories depth first from the root entry and returns every listed entry. Folders
// come before their contents, and siblings appear in identifier order.
Result<std::vector<DiscEntry>> walk_udf_tree(UdfVolume& vol, std::uint16_t root_ref, std::uint32_t root_block) {
    VARMO_TRY_ASSIGN(UdfFileEntry root, read_file_entry(vol, root_ref, root_block));
    if (root.file_type != kTypeDirectory) return ArchiveError::corrupt("UDF root is not a directory");
    // Entry offsets of directories already queued. A folder that leads to one of them is listed
    // but not walked again, which stops loops.
    std::unordered_set<std::uint64_t> visited{root.entry_offset};
    std::vector<UdfDirTask> stack;
    stack.push_back({std::move(root), "", 0});
    std::uint64_t budget = kTreeBudget;
    // Each directory is read once, so a sound image never reads more
    // directory bytes than it holds; only extents repeating the same blocks
    // could, turning a small image into millions of identifiers to walk.
    std::uint64_t recorded_budget = vol.source.length();
    std::vector<DiscEntry> entries;
    std::uint64_t path_bytes = 0;

    while (!stack.empty()) {
        UdfDirTask task = std::move(stack.back());
        stack.pop_back();
        const std::uint64_t length = task.entry.information_length;
        // Each directory's information length is held to kMaxDirectory and to what remains of
        // kTreeBudget.
        if (length > kMaxDirectory || length > budget) return ArchiveError::corrupt("directory data too large");
        budget -= length;
        VARMO_TRY_ASSIGN(std::vector<DiscExtent> extents, allocation_extents(vol, task.entry));
        std::vector<std::uint8_t> data;
        for (const DiscExtent& e : extents) {
            // Holes in directory data add no bytes; only recorded pieces are read and joined.
            if (e.is_hole()) continue;
            if (e.length > recorded_budget) return ArchiveError::corrupt("directory data too large");
            recorded_budget -= e.length;
            VARMO_TRY_ASSIGN(std::vector<std::uint8_t> piece,
                             vol.source.read_exact_at(static_cast<std::uint64_t>(e.start), e.length));
            data.insert(data.end(), piece.begin(), piece.end());
        }
        const std::uint32_t depth = task.depth + 1;
        std::vector<UdfDirTask> children;

        std::size_t pos = 0;
        while (pos < data.size()) {
            const std::size_t r = data.size() - pos;
            const auto fid = std::span<const std::uint8_t>(data).subspan(pos);
            if (r < 16 || !udf_tag_ok(fid) || tag_id(fid) != kTagFid)
                return ArchiveError::corrupt("bad UDF file identifier descriptor");
            if (r < 20) return ArchiveError::corrupt("truncated UDF FID");
            const ByteView v(fid);
            const std::uint8_t characteristics = v.u8(18);
            const std::size_t name_length = v.u8(19);
            if (r < kFidFixed) return truncated();
            const std::size_t iu_length = v.u16(36);
            const std::size_t whole = kFidFixed + iu_length + name_length;
            if (whole > r) return truncated();
            // Advances to the next identifier, padded to 4 bytes. Example: 38 + 0 + 11 = 49 bytes
            // advance pos by 52.
            pos += (whole + 3) / 4 * 4;
            // Deleted and parent identifiers and empty names give no entry, though pos has already
            // moved past them.
            if ((characteristics & (kFidDeleted | kFidParent)) || name_length == 0) continue;
            bool lossy = false;
            std::optional<std::string> name =
                sanitize_disc_name(decode_cs0(fid.subspan(kFidFixed + iu_length, name_length), &lossy));
            if (!name) continue;
            // The identifier's ICB gives the entry's block at 24 and its partition reference at
            // 28.
            VARMO_TRY_ASSIGN(UdfFileEntry fe, read_file_entry(vol, v.u16(28), v.u32(24)));
            const bool folder = fe.file_type == kTypeDirectory;
            const platform::SpecialFile special = special_of_type(fe.file_type);
            // Entries of other file types are passed over without an entry.
            if (!folder && special == platform::SpecialFile::None && fe.file_type != kTypeUnspecified &&
                fe.file_type != kTypeFile && fe.file_type != kTypeRealTime)
                continue;
            std::string path = child_path(task.path, *name);
            if (special != platform::SpecialFile::None) {
                // A special file is listed with no extents and size 0.
                DiscEntry entry{fe.modified, std::move(path), {}, 0, false};
                entry.special = special;
                entry.name_undecodable = lossy;
                VARMO_TRY(push_disc_entry(entries, path_bytes, std::move(entry)));
                continue;
            }
            if (folder) {
                DiscEntry entry{fe.modified, path, {}, 0, true};
                entry.name_undecodable = lossy;
                VARMO_TRY(push_disc_entry(entries, path_bytes, std::move(entry)));
                // The folder is listed before the depth check, but a tree nested deeper than
                // kMaxDepth fails the whole walk.
                if (depth > kMaxDepth) return ArchiveError::corrupt("directory tree too deep");
                if (!visited.insert(fe.entry_offset).second) continue;
                children.push_back({std::move(fe), std::move(path), depth});
            } else {
                VARMO_TRY_ASSIGN(std::vector<DiscExtent> file_extents, allocation_extents(vol, fe));
                // Measured against the real source length, so a cut-short image may only lose as
                // many recorded bytes as its partitions extended past it.
                if (larger_than_image(file_extents, vol.source.length(), vol.data_end))
                    return ArchiveError::corrupt("UDF file " + path + " is larger than the image allows");
                DiscEntry entry{fe.modified, std::move(path), std::move(file_extents), fe.information_length, false};
                entry.name_undecodable = lossy;
                VARMO_TRY(push_disc_entry(entries, path_bytes, std::move(entry)));
            }
        }
        // Pushed in reverse so the first child is popped and walked first.
        for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(std::move(*it));
    }
    return entries;
}

// The logical volume identifier is used when it decodes to text. Otherwise the 32 bytes at 24 of
// the primary descriptor are used, which size > 55 ensures are present.
std::optional<std::string> udf_volume_label(std::optional<std::string> logical,
                                            const std::optional<std::vector<std::uint8_t>>& primary) {
    if (logical) return logical;
    if (primary && primary->size() > 55) return decode_dstring(std::span<const std::uint8_t>(*primary).subspan(24, 32));
    return std::nullopt;
}

// A sequence is usable only if it was read, holds a logical volume descriptor and describes at
// least one partition.
bool usable(const Result<VolumeDescriptorSet>& set) {
    return set && set->logical && !set->partitions.empty();
}

}  // namespace

// The checksum is the mod-256 sum of the 16 tag bytes other than byte 4, and it must equal byte 4.
// The rest of the descriptor is not checked here.
bool udf_tag_ok(std::span<const std::uint8_t> b) {
    if (b.size() < 16) return false;
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < 16; ++i)
        if (i != 4) sum = static_cast<std::uint8_t>(sum + b[i]);
    return sum == b[4];
}

std::string decode_cs0(std::span<const std::uint8_t> bytes, bool* lossy) {
    if (lossy) *lossy = false;
    if (bytes.empty()) return {};
    const std::uint8_t id = bytes[0];
    const auto rest = bytes.subspan(1);
    // Identifiers 8 and 254 store one byte per character as U+0000 to U+00FF, re-encoded as UTF-8.
    // Example: 0xE9 gives C3 A9. This path never sets lossy.
    if (id == 8 || id == 254) {
        std::string out;
        for (std::uint8_t c : rest) {
            if (c < 0x80) {
                out.push_back(static_cast<char>(c));
            } else {
                out.push_back(static_cast<char>(0xC0 | (c >> 6)));
                out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
            }
        }
        return out;
    }
    if (id == 16 || id == 255) return decode_utf16be_lossy(rest, lossy);
    // An unknown compression identifier gives an empty string.
    return {};
}

std::optional<std::string> decode_dstring(std::span<const std::uint8_t> field) {
    if (field.empty()) return std::nullopt;
    // The last byte of the field is the recorded length, counted from the field's first byte
    // including the compression identifier.
    const std::size_t length = field.back();
    if (length > field.size() - 1) return std::nullopt;
    std::string text = decode_cs0(field.first(length));
    while (!text.empty() && (text.back() == '\0' || text.back() == ' ')) text.pop_back();
    if (text.empty()) return std::nullopt;
    return text;
}

std::optional<std::int64_t> udf_time(std::span<const std::uint8_t> stamp) {
    if (stamp.size() < 12) return std::nullopt;
    const ByteView v(stamp);
    const std::uint16_t type_zone = v.u16(0);
    // Read as a signed 16-bit year. A year and month both zero mean no time.
    const auto year = static_cast<std::int16_t>(v.u16(2));
    const unsigned month = v.u8(4);
    if (year == 0 && month == 0) return std::nullopt;
    auto local = civil_seconds(year, month, v.u8(5), v.u8(6), v.u8(7), v.u8(8));
    if (!local) return std::nullopt;
    const unsigned type = type_zone >> 12;
    // The low 12 bits hold a signed offset in minutes: values from 0x800 up are negative. Only
    // type 1 with an offset within ±1440 minutes is applied.
    int zone = type_zone & 0x0FFF;
    if (zone >= 0x800) zone -= 0x1000;
    // Converts local time to UTC. Example: offset +60 and local 12:00 give 11:00 UTC. Any other
    // type is left as the local time.
    if (type == 1 && zone >= -1440 && zone <= 1440) *local -= std::int64_t{zone} * 60;
    return local;
}

namespace {

ArchiveError block_size_unsupported(std::uint64_t size) {
    return ArchiveError::unsupported_feature("UDF logical block size " + std::to_string(size));
}

// The sector size of a volume whose anchor lies at sector 256 of a size
// other than 2048 bytes, if any.
Result<std::optional<std::uint64_t>> other_sector_size(const SourceReader& source) {
    // Only the 16-byte tag at sector 256 is read, and its location field must say 256 for the size
    // to count.
    for (std::uint64_t size : kOtherSectorSizes) {
        const std::uint64_t at = kAnchorSector * size;
        if (at + kTagSize > source.length()) continue;
        VARMO_TRY_ASSIGN(std::vector<std::uint8_t> d, source.read_exact_at(at, kTagSize));
        if (udf_tag_ok(view(d)) && tag_id(view(d)) == kTagAnchor && ByteView(view(d)).u32(12) == kAnchorSector)
            return std::optional<std::uint64_t>(size);
    }
    return std::optional<std::uint64_t>();
}

}  // namespace

// Finds an anchor, takes the main descriptor sequence or else the reserve one, builds the map
// table, reads the file set descriptor and walks from its root.
Result<DiscImage> read_udf_image(const SourceReader& source) {
    const std::uint64_t sectors = source.length() / kSector;
    std::vector<std::uint64_t> candidates{kAnchorSector};
    if (sectors >= 1) candidates.push_back(sectors - 1);
    if (source.length() >= kMinImageForBackAnchor) candidates.push_back(sectors - 257);
    std::optional<std::vector<std::uint8_t>> anchor;
    for (std::uint64_t sector : candidates) {
        if (sector * kSector + kSector > source.length()) continue;
        VARMO_TRY_ASSIGN(std::vector<std::uint8_t> d, source.read_exact_at(sector * kSector, kSector));
        // The anchor's tag location (the u32 at 12) must match the sector it was read from.
        if (udf_tag_ok(view(d)) && tag_id(view(d)) == kTagAnchor && ByteView(view(d)).u32(12) == sector) {
            anchor = std::move(d);
            break;
        }
    }
    if (!anchor) {
        VARMO_TRY_ASSIGN(std::optional<std::uint64_t> other, other_sector_size(source));
        // A UDF anchor at another sector size is refused as an unsupported block size rather than
        // as no UDF at all.
        if (other) return block_size_unsupported(*other);
        return ArchiveError::unsupported_format();
    }
    const ByteView a(view(*anchor));

    // The anchor gives the main sequence's length and location at 16 and 20, and the reserve's at
    // 24 and 28.
    auto main = read_volume_descriptor_sequence(a.u32(16), a.u32(20), source);
    std::optional<VolumeDescriptorSet> chosen;
    if (usable(main)) {
        chosen = std::move(*main);
    } else {
        auto reserve = read_volume_descriptor_sequence(a.u32(24), a.u32(28), source);
        if (usable(reserve)) {
            chosen = std::move(*reserve);
        } else if (!main) {
            return std::move(main).error();
        } else {
            return ArchiveError::corrupt("UDF volume descriptor sequence incomplete");
        }
    }
    const std::vector<std::uint8_t>& lvd = *chosen->logical;
    const ByteView l(view(lvd));
    const std::uint32_t block_size = l.u32(kLvdBlockSize);
    if (block_size != kSector) return block_size_unsupported(block_size);

    // A partition past 2^63 bytes is no sound one: the source's end holds.
    std::uint64_t partitions_end = 0;
    // Bounding both values by 2^62 keeps their sum below 2^63, so the addition cannot wrap.
    for (const Partition& p : chosen->partitions)
        if (p.start <= (std::uint64_t{1} << 62) && p.length <= (std::uint64_t{1} << 62))
            partitions_end = std::max(partitions_end, p.start + p.length);
    // aed_reads and extents start at zero, and the maps are filled next.
    UdfVolume vol{source, std::max(source.length(), partitions_end), {}};
    VARMO_TRY(read_partition_maps(view(lvd), chosen->partitions, vol));
    // The file set descriptor's location comes from the logical volume descriptor: its block at
    // 252 and partition reference at 256.
    VARMO_TRY_ASSIGN(UdfBlock fsd, read_udf_block(vol, l.u16(kLvdFileSetPartition), l.u32(kLvdFileSetBlock)));
    VARMO_TRY(check_udf_tag(view(fsd.bytes), kTagFileSet, "file set"));
    const ByteView f(view(fsd.bytes));

    DiscImage image;
    image.label = udf_volume_label(
        decode_dstring(std::span<const std::uint8_t>(lvd).subspan(kLvdIdentifier, kLvdIdentifierLength)),
        chosen->primary);
    // The root directory's ICB is in the file set descriptor: its block at 404 and partition
    // reference at 408.
    VARMO_TRY_ASSIGN(image.entries, walk_udf_tree(vol, f.u16(408), f.u32(404)));
    image.method = "UDF";
    // Set when a described partition reaches past the source's end. Such files are still listed,
    // and reading them meets the early end.
    image.cut_short = partitions_end > source.length();
    return image;
}

}  // namespace varmo::disc
