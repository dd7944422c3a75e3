// iso_tree.cpp - reading the ISO 9660, Joliet and Rock Ridge trees.
//
// Every location, length and count comes from a possibly hostile image, so
// each is checked before it sizes a read, an allocation or a loop:
// directories are read in pieces of at most 64 KiB and against a per-tree
// budget, a folder that points back at a directory holding it is listed but
// not walked again, a directory that several folders lead to is walked under
// each of them only until 250,000 entries were listed again (every directory
// is listed whole once, and what was left out is said), nesting stops at 255
// levels, and Rock Ridge continuation areas stop at 16 per record.
#include "formats/disc/iso_tree.h"

#include <fmt/format.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "formats/byte_view.h"
#include "names/codepage.h"
#include "varmo/platform/text.h"

namespace varmo::disc {

namespace {

// ---------------------------------------------------------------------------
// Format constants
// ---------------------------------------------------------------------------

// Volume descriptor.
constexpr std::size_t kVolumeIdOffset = 40;
constexpr std::size_t kVolumeIdLength = 32;
constexpr std::size_t kVolumeSpaceSize = 80;  // u32 LE half: the volume's length in logical blocks
constexpr std::size_t kBlockSizeOffset = 128;
constexpr std::size_t kRootRecordOffset = 156;
constexpr std::size_t kMinDescriptor = 190;
constexpr std::size_t kPathTableSize = 132;      // u32 LE half
constexpr std::size_t kPathTableLocation = 140;  // the little-endian table
constexpr std::size_t kPathTableRoot = 10;       // the root's record: 8 bytes, its name and a pad byte

// Directory record.
constexpr std::size_t kRecLength = 0;
constexpr std::size_t kRecExtAttrLength = 1;
constexpr std::size_t kRecLocation = 2;
constexpr std::size_t kRecDataLength = 10;
constexpr std::size_t kRecTime = 18;
constexpr std::size_t kRecTimeLength = 7;
constexpr std::size_t kRecFlags = 25;
constexpr std::size_t kRecNameLength = 32;
constexpr std::size_t kRecName = 33;
constexpr std::size_t kMinRecord = 34;  // fixed part plus at least one name byte

constexpr std::uint8_t kFlagDirectory = 0x02;
constexpr std::uint8_t kFlagAssociated = 0x04;
constexpr std::uint8_t kFlagMultiExtent = 0x80;

// System Use Sharing Protocol / Rock Ridge.
constexpr std::size_t kSuspHeader = 4;
constexpr std::size_t kCeMinLength = 24;
constexpr std::size_t kClMinLength = 8;
constexpr std::uint8_t kNmContinue = 0x01;
constexpr std::uint8_t kNmCurrent = 0x02;
constexpr std::uint8_t kNmParent = 0x04;
// PX: the POSIX file mode (u32 LE at 4) and its file type bits.
constexpr std::size_t kPxMinLength = 8;
constexpr std::uint32_t kModeTypeMask = 0170000;
constexpr std::uint32_t kModeSymlink = 0120000;
constexpr std::uint32_t kModeFifo = 0010000;
constexpr std::uint32_t kModeCharacterDevice = 0020000;
constexpr std::uint32_t kModeBlockDevice = 0060000;
constexpr std::uint32_t kModeSocket = 0140000;

// What a PX file type says beyond folder, file and link.
platform::SpecialFile special_of_mode(std::uint32_t mode) {
    switch (mode & kModeTypeMask) {
        case kModeFifo: return platform::SpecialFile::Fifo;
        case kModeCharacterDevice: return platform::SpecialFile::CharacterDevice;
        case kModeBlockDevice: return platform::SpecialFile::BlockDevice;
        case kModeSocket: return platform::SpecialFile::Socket;
        default: return platform::SpecialFile::None;
    }
}
// What a Rock Ridge entry makes of a file that holds no data, for a message.
std::string_view special_words(bool symlink, platform::SpecialFile special) {
    if (symlink) return "a symbolic link";
    switch (special) {
        case platform::SpecialFile::Fifo: return "a named pipe";
        case platform::SpecialFile::Socket: return "a socket";
        default: return "a device";
    }
}
// ZF (zisofs): the uncompressed size (u32 LE at 8).
constexpr std::size_t kZfMinLength = 16;
constexpr std::size_t kZfSize = 8;
constexpr int kMaxSuspAreas = 16;

// Limits of one tree.
constexpr std::uint64_t kDirectoryPiece = 65536;
constexpr std::uint64_t kMaxDirectory = std::uint64_t{1} << 28;
constexpr std::uint64_t kTreeBudget = std::uint64_t{1} << 31;
constexpr std::uint32_t kMaxDepth = 255;
// Entries listed once more under a second folder record leading to their
// directory (nested, such records would multiply the list without end): the
// bound of the trees read on this thread.
thread_local std::uint64_t shown_again_bound = kMaxShownAgain;
// Folders not shown whole named in the words that say so.
constexpr std::size_t kNamedCutFolders = 3;

constexpr int kMinGmtOffset = -48;
constexpr int kMaxGmtOffset = 52;
constexpr std::int64_t kGmtOffsetUnit = 900;  // 15 minutes

ArchiveError truncated_descriptor() { return ArchiveError::corrupt("truncated disc descriptor"); }
ArchiveError name_overruns() { return ArchiveError::corrupt("ISO 9660 file name overruns its record"); }
ArchiveError damaged_continuation() {
    return ArchiveError::corrupt("a continuation area of system use entries is damaged");
}

std::span<const std::uint8_t> bytes_of(const std::vector<std::uint8_t>& v) { return {v.data(), v.size()}; }

// The parts of one directory record that the trees use.
struct DirRecord {
    std::uint8_t ext_attr = 0;
    std::uint32_t location = 0;
    std::uint32_t data_length = 0;
    std::uint8_t flags = 0;
    std::span<const std::uint8_t> name;
    std::span<const std::uint8_t> system_use;
    std::span<const std::uint8_t> time;
};

// `rec` holds exactly the record's length bytes.
Result<DirRecord> parse_iso_dir_record(std::span<const std::uint8_t> rec) {
    if (rec.size() < kMinRecord) return ArchiveError::corrupt("ISO 9660 directory record too short");
    const ByteView v(rec);
    const std::size_t name_length = v.u8(kRecNameLength);
    // Every record is named, "." and ".." by one byte: a record without a
    // name is no record, as a wrong length before it makes one of the bytes
    // of another.
    if (name_length == 0) return ArchiveError::corrupt("ISO 9660 directory record has no name");
    if (kRecName + name_length > rec.size()) return name_overruns();
    DirRecord r;
    r.ext_attr = v.u8(kRecExtAttrLength);
    r.location = v.u32(kRecLocation);
    r.data_length = v.u32(kRecDataLength);
    r.flags = v.u8(kRecFlags);
    r.name = rec.subspan(kRecName, name_length);
    r.time = rec.subspan(kRecTime, kRecTimeLength);
    const std::size_t su_start = kRecName + name_length + (name_length % 2 == 0 ? 1 : 0);
    if (su_start < rec.size()) r.system_use = rec.subspan(su_start);
    return r;
}

// The bytes a record needs: its fixed part, its name, the pad byte after a
// name of even length, and the system use entries after it that read as
// entries (a two-letter signature, a length that fits). Whatever follows
// is room the record does not use.
std::size_t record_need(std::span<const std::uint8_t> rec, std::size_t name_length, std::size_t skip) {
    std::size_t pos = kRecName + name_length + (name_length % 2 == 0 ? 1 : 0);
    if (pos >= rec.size()) return rec.size();
    if (skip <= rec.size() - pos) pos += skip;
    const auto letter = [](std::uint8_t c) { return c >= 'A' && c <= 'Z'; };
    while (rec.size() - pos >= kSuspHeader) {
        const std::size_t len = rec[pos + 2];
        if (!letter(rec[pos]) || !letter(rec[pos + 1]) || len < kSuspHeader || len > rec.size() - pos) break;
        const bool last = rec[pos] == 'S' && rec[pos + 1] == 'T';
        pos += len;
        if (last) break;
    }
    return pos;
}

// Whether `bytes` begin with what reads as a directory record: a length
// with a name inside it, and the location, size and volume sequence number
// each recorded the same in both byte orders. It may run on past `bytes`
// (a length grown into a part of the next record).
bool holds_record(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kMinRecord) return false;
    const std::size_t len = bytes[kRecLength];
    const std::size_t name_length = bytes[kRecNameLength];
    if (len < kMinRecord || name_length == 0 || kRecName + name_length > len) return false;
    const auto both_orders = [&](std::size_t at, std::size_t width) {
        for (std::size_t i = 0; i < width; ++i)
            if (bytes[at + i] != bytes[at + 2 * width - 1 - i]) return false;
        return true;
    };
    constexpr std::size_t kVolumeSequence = 28;
    return both_orders(kRecLocation, 4) && both_orders(kRecDataLength, 4) && both_orders(kVolumeSequence, 2);
}

// What the Rock Ridge entries of one record say.
struct RockRidgeInfo {
    std::string name;  // NM bytes, all areas
    bool name_continues = false;  // the last NM piece read says more follows
    std::optional<std::uint32_t> child;  // CL
    bool relocated = false;              // RE
    bool dot_name = false;               // an NM entry names the folder itself or its parent
    bool symlink = false;                // SL, or a PX mode of a symbolic link
    platform::SpecialFile special = platform::SpecialFile::None;  // a PX mode of a pipe, socket or device
    bool zisofs = false;                 // ZF: the data is stored compressed
    std::uint64_t zisofs_size = 0;       // the size ZF records, when it is whole
};

struct Continuation {
    std::uint32_t block = 0;
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
};

// Scans one system-use area; returns the area's last CE. A record's own
// area may end in padding; a continuation area is exactly as long as its
// CE entry says, so an entry that is no entry there (a zeroed area, say)
// is damage, not the end of the names, which would cut them silently.
Result<std::optional<Continuation>> scan_susp_area(std::span<const std::uint8_t> area, bool continuation,
                                                   RockRidgeInfo& info) {
    std::optional<Continuation> ce;
    std::size_t pos = 0;
    while (area.size() - pos >= kSuspHeader) {
        const std::uint8_t s0 = area[pos];
        const std::uint8_t s1 = area[pos + 1];
        const std::size_t len = area[pos + 2];
        if (len < kSuspHeader || len > area.size() - pos) {
            const auto rest = area.subspan(pos);
            const bool padding =
                pos > 0 && std::all_of(rest.begin(), rest.end(), [](std::uint8_t b) { return b == 0; });
            if (continuation && !padding) return damaged_continuation();
            break;
        }
        const ByteView entry(area.subspan(pos, len));
        if (s0 == 'S' && s1 == 'T') break;
        if (s0 == 'C' && s1 == 'E') {
            if (len < kCeMinLength) return truncated_descriptor();
            ce = Continuation{entry.u32(4), entry.u32(12), entry.u32(20)};
        } else if (s0 == 'C' && s1 == 'L') {
            if (len < kClMinLength) return truncated_descriptor();
            info.child = entry.u32(4);
        } else if (s0 == 'N' && s1 == 'M') {
            const std::uint8_t flags = entry.u8(4);
            if ((flags & (kNmCurrent | kNmParent)) != 0) info.dot_name = true;
            if ((flags & (kNmCurrent | kNmParent)) == 0 && len > 5) {
                const auto name = area.subspan(pos + 5, len - 5);
                info.name.append(reinterpret_cast<const char*>(name.data()), name.size());
                info.name_continues = (flags & kNmContinue) != 0;
            }
        } else if (s0 == 'R' && s1 == 'E') {
            info.relocated = true;
        } else if (s0 == 'S' && s1 == 'L') {
            info.symlink = true;
        } else if (s0 == 'P' && s1 == 'X') {
            if (len >= kPxMinLength && (entry.u32(4) & kModeTypeMask) == kModeSymlink) info.symlink = true;
            if (len >= kPxMinLength) info.special = special_of_mode(entry.u32(4));
        } else if (s0 == 'Z' && s1 == 'F') {
            info.zisofs = true;
            if (len >= kZfMinLength) info.zisofs_size = entry.u32(kZfSize);
        }
        pos += len;
    }
    return ce;
}

Result<RockRidgeInfo> read_rock_ridge(std::span<const std::uint8_t> system_use, std::uint8_t skip,
                                      std::uint32_t block_size, const SourceReader& source) {
    RockRidgeInfo info;
    std::span<const std::uint8_t> area = system_use.size() > skip ? system_use.subspan(skip) : std::span<const std::uint8_t>{};
    std::vector<std::uint8_t> held;
    for (int i = 0; i < kMaxSuspAreas; ++i) {
        VARMO_TRY_ASSIGN(std::optional<Continuation> ce, scan_susp_area(area, i > 0, info));
        if (!ce || i + 1 == kMaxSuspAreas) break;
        const std::uint64_t end = std::uint64_t{ce->offset} + ce->length;
        const std::uint64_t base = std::uint64_t{ce->block} * block_size;
        if (end > block_size || base > UINT64_MAX - ce->offset)
            return ArchiveError::corrupt("Rock Ridge continuation area out of range");
        VARMO_TRY_ASSIGN(held, source.read_exact_at(base + ce->offset, ce->length));
        area = bytes_of(held);
    }
    // The last name piece says more follows, and nothing did: the name was
    // cut where its continuation was lost.
    if (info.name_continues) return ArchiveError::corrupt("a name is cut short: its last piece says more follows");
    return info;
}

// EUC-KR as browsers read it (the whole of CP949), stopping at the first
// malformed sequence instead of replacing it.
std::optional<std::string> decode_euc_kr_strict(std::span<const std::uint8_t> bytes) {
    UErrorCode status = U_ZERO_ERROR;
    struct Closer {
        void operator()(UConverter* c) const noexcept { ucnv_close(c); }
    };
    std::unique_ptr<UConverter, Closer> conv(ucnv_open("windows-949", &status));
    if (U_FAILURE(status)) return std::nullopt;
    ucnv_setToUCallBack(conv.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    if (U_FAILURE(status)) return std::nullopt;
    // A name is at most 255 bytes, each giving at most one UTF-16 unit.
    std::u16string wide(bytes.size() + 1, u'\0');
    const std::int32_t n = ucnv_toUChars(conv.get(), reinterpret_cast<UChar*>(wide.data()),
                                         static_cast<std::int32_t>(wide.size()),
                                         reinterpret_cast<const char*>(bytes.data()),
                                         static_cast<std::int32_t>(bytes.size()), &status);
    if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING) return std::nullopt;
    std::string out(static_cast<std::size_t>(n) * 3 + 1, '\0');
    std::int32_t written = 0;
    u_strToUTF8(out.data(), static_cast<std::int32_t>(out.size()), &written, reinterpret_cast<const UChar*>(wide.data()),
                n, &status);
    if (U_FAILURE(status)) return std::nullopt;
    out.resize(static_cast<std::size_t>(written));
    return out;
}

// ---------------------------------------------------------------------------
// One tree
// ---------------------------------------------------------------------------

struct DirTask {
    std::string path;
    std::uint64_t location = 0;
    std::uint64_t size = 0;
    std::uint32_t depth = 0;
    // The block of the folder holding it, where its ".." record must lead.
    // Nothing for the root (which is its own parent) and for a Rock Ridge
    // relocated directory, whose ".." leads to the folder it was moved to.
    std::optional<std::uint64_t> parent;
    // Its place in the chain of directories walked down to it.
    std::size_t node = 0;
};

struct PendingFile {
    std::optional<std::int64_t> modified;
    std::string name;
    std::string path;
    std::vector<DiscExtent> extents;
    std::uint64_t size = 0;
    std::int64_t start = 0;  // where the first record points
    bool is_link = false;
    platform::SpecialFile special = platform::SpecialFile::None;
    bool zisofs = false;
    std::uint64_t unpacked_size = 0;
    bool name_undecodable = false;

    DiscEntry finish() && {
        DiscEntry e{modified, std::move(path), std::move(extents), size, false};
        e.name_undecodable = name_undecodable;
        e.is_link = is_link;
        e.special = special;
        e.zisofs = zisofs;
        e.unpacked_size = unpacked_size;
        return e;
    }
};

// How the Rock Ridge names of a tree that holds legacy ones are read: the
// code page chosen over them, and what the names tell of those valid as
// UTF-8 (encoding_of_name).
struct LegacyNames {
    NameEncoding page = NameEncoding::utf8();
    LegacyNameParts parts;
    Utf8Beside beside;
};

// The Rock Ridge names beyond ASCII of a tree, as far as the choice of a
// code page looks at them, and whether one is not valid UTF-8.
struct NameSample {
    std::vector<std::string> names;
    std::size_t bytes = 0;
    bool legacy = false;

    // The choice reads at most this many bytes of names (each counted with
    // one separator byte), as for TAR.
    static constexpr std::size_t kLimit = 0xFFFF;

    void add(std::string_view name) {
        if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
            return;
        if (!platform::is_valid_utf8(name)) legacy = true;
        if (bytes > kLimit) return;
        bytes += name.size() + 1;
        names.emplace_back(name);
    }
};

class TreeReader {
public:
    TreeReader(const IsoTree& tree, const SourceReader& source, std::uint32_t block_size,
               const LegacyNames* legacy = nullptr)
        : tree_(tree),
          source_(source),
          block_size_(block_size),
          data_end_(std::max(source.length(), iso_volume_end(bytes_of(tree.descriptor)))),
          legacy_(legacy) {}

    const NameSample& name_sample() const { return sample_; }

    Result<IsoTreeEntries> run(const DirRecord& root) {
        const std::uint64_t root_location = std::uint64_t{root.location} + root.ext_attr;
        check_path_table(root_location);
        visited_.insert(root_location);
        nodes_.push_back({root_location, 0});
        stack_.push_back({"", root_location, root.data_length, 0, std::nullopt, 0});
        while (!stack_.empty()) {
            DirTask task = std::move(stack_.back());
            stack_.pop_back();
            if (dropped_.contains(task.node)) continue;
            walked_.insert(task.node);
            VARMO_TRY(read_directory(task));
        }
        withdraw_linked_files();
        // A directory two folders lead to has the parent of one of them.
        for (const auto& [location, named, text] : parent_elsewhere_) {
            const auto holders = holders_.find(location);
            if (holders == holders_.end() || !holders->second.contains(named)) note_damage_text(text);
        }
        say_left_out();
        return std::move(out_);
    }

private:
    // The path table's first record is the root directory's: a root record
    // leading elsewhere (to another directory, which reads as a sound one)
    // is damage. A path table that cannot be read proves nothing.
    void check_path_table(std::uint64_t root_location) {
        const ByteView d(bytes_of(tree_.descriptor));
        const std::uint64_t table_size = d.u32(kPathTableSize);
        const std::uint64_t table = d.u32(kPathTableLocation);
        if (table_size < kPathTableRoot) return;
        auto first = source_.read_exact_at(table * block_size_, kPathTableRoot);
        if (!first) return;
        const ByteView r(bytes_of(*first));
        // Name length 1, the name one 0 byte, its own parent: the root.
        if (r.u8(0) != 1 || r.u8(8) != 0 || r.u16(6) != 1) return;
        if (std::uint64_t{r.u32(2)} + r.u8(1) != root_location)
            note_damage_text("the root directory is not where the path table puts it");
    }

    Result<void> read_directory(const DirTask& task) {
        // A directory read before is read again under each further folder
        // leading to it, until the bound on entries shown again is reached;
        // past it the folder stays listed, empty.
        copy_ = !first_read_.try_emplace(task.location, task.path).second;
        if (copy_ && copied_ >= bound_) {
            note_cut(task.path, task.location);
            return {};
        }
        cut_ = false;
        if (task.location > UINT64_MAX / block_size_) return ArchiveError::corrupt("directory location overflow");
        const std::uint64_t offset = task.location * block_size_;
        VARMO_TRY(check_source_range(source_.length(), offset, task.size));
        if (task.size > kMaxDirectory || task.size > budget_) return ArchiveError::corrupt("directory data too large");
        budget_ -= task.size;
        depth_ = task.depth + 1;
        node_ = task.node;
        path_ = &task.path;
        parent_ = task.parent;
        location_ = task.location;
        size_ = task.size;
        children_.clear();
        awaiting_self_ = true;
        awaiting_parent_ = false;
        empty_block_ = false;
        room_ = 0;

        // The size may change once the directory's own record is read.
        std::vector<std::uint8_t> piece;
        for (std::uint64_t done = 0; done < size_;) {
            const std::uint64_t n = std::min(kDirectoryPiece, size_ - done);
            VARMO_TRY_ASSIGN(piece, source_.read_exact_at(offset + done, n));
            for (std::size_t block = 0; block < piece.size() && done + block < size_; block += block_size_) {
                const std::size_t end = static_cast<std::size_t>(
                    std::min<std::uint64_t>({piece.size(), block + block_size_, size_ - done}));
                VARMO_TRY(read_block(std::span<const std::uint8_t>(piece).subspan(block, end - block)));
            }
            done += n;
        }
        // Not even its own record: no directory lies there.
        if (awaiting_self_) return not_a_directory();
        if (awaiting_parent_) note_damage("has no record of its parent folder");
        // Writers size a directory to the blocks its records fill, so a last
        // block without records held records that were lost.
        if (empty_block_) note_damage("ends in a block without records");
        if (!copy_) out_.directories.emplace_back(offset, size_);
        VARMO_TRY(finish_pending());
        for (auto it = children_.rbegin(); it != children_.rend(); ++it) stack_.push_back(std::move(*it));
        children_.clear();
        return {};
    }

    // Writers fill a directory's blocks in order, each from its start, and
    // zero what follows the last record of a block. So a block without
    // records, bytes after the end of a block's records, or a first record
    // not followed by its parent's, is damage that would otherwise drop
    // entries in silence. The tree goes on with the records it can still
    // find, and the damage goes with it.
    // A writer begins a new block only for a record that does not fit the
    // rest of the one before (some also for one that would fill it
    // exactly): records that end while the next block's first one would
    // have fit with room to spare lost the records after them.
    Result<void> read_block(std::span<const std::uint8_t> block) {
        const std::size_t room = std::exchange(room_, 0);
        if (room != 0 && !block.empty() && block[kRecLength] != 0 && block[kRecLength] < room)
            note_damage("has a block whose records end where the record after them would still have fit");
        std::size_t pos = 0;
        while (pos < block.size()) {
            const std::size_t len = block[pos + kRecLength];
            if (len == 0 && awaiting_self_) return not_a_directory();
            if (len == 0) {
                const auto rest = block.subspan(pos);
                if (!std::all_of(rest.begin(), rest.end(), [](std::uint8_t b) { return b == 0; })) {
                    note_damage("has bytes after the end of the records of a block");
                } else if (pos == 0) {
                    empty_block_ = true;
                } else if (block.size() == block_size_) {
                    room_ = block.size() - pos;
                }
                break;
            }
            if (empty_block_) {
                note_damage("has a block without records before blocks that hold records");
                empty_block_ = false;
            }
            if (len > block.size() - pos) return ArchiveError::corrupt("ISO 9660 directory record crosses a block");
            VARMO_TRY_ASSIGN(DirRecord rec, parse_iso_dir_record(block.subspan(pos, len)));
            const bool self = rec.name.size() == 1 && rec.name[0] == 0;
            note_swallowed(block.subspan(pos, len), rec, self);
            const bool parent = rec.name.size() == 1 && rec.name[0] == 1;
            // Every directory begins with its own record, named by one 0
            // byte and pointing at the directory; anything else means the
            // directory is not where the image says (bytes inserted or lost
            // before it).
            if (awaiting_self_) {
                if (!self || std::uint64_t{rec.location} + rec.ext_attr != location_) return not_a_directory();
                settle_size(rec.data_length);
            } else if (awaiting_parent_) {
                if (!parent) {
                    // The first record's length is wrong: what follows it in
                    // this block cannot be told apart.
                    note_damage("has no record of its parent folder after its own record");
                    awaiting_parent_ = false;
                    break;
                }
                check_parent(rec);
            } else if (self || parent) {
                // A directory's own records among the entries: the block
                // belongs to another directory, reached by a size or a
                // location that is wrong.
                note_damage("holds the records of another directory");
                break;
            }
            awaiting_parent_ = awaiting_self_;
            awaiting_self_ = false;
            VARMO_TRY(handle_record(rec));
            pos += len;
        }
        return {};
    }

    // A record whose room past what it needs holds another record: said,
    // and its system use entries are read only as far as they are its own.
    void note_swallowed(std::span<const std::uint8_t> bytes, DirRecord& rec, bool self) {
        // Rock Ridge skips bytes before the entries of every record but the
        // root's own one, which carries the mark that says so.
        const bool skips = tree_.scheme == IsoScheme::RockRidge && !(self && path_->empty());
        const std::size_t need = record_need(bytes, rec.name.size(), skips ? tree_.skip : 0);
        // Zeros that round the record to an even length; no record begins
        // with one.
        std::size_t next = need;
        while (next < bytes.size() && bytes[next] == 0) ++next;
        if (next >= bytes.size() || !holds_record(bytes.subspan(next))) return;
        note_record_damage(directory_words() + " has a record that runs over the record after it");
        const std::size_t own = bytes.size() - rec.system_use.size();
        rec.system_use = rec.system_use.first(need > own ? need - own : 0);
    }

    // The size of a directory by its own record against the size the record
    // leading to it gave. They differ only by damage; the directory's own
    // record is read by, since it stands with the records it counts.
    void settle_size(std::uint64_t own) {
        if (own == size_) return;
        note_damage(fmt::format("is {} bytes long by the record that leads to it but {} by its own record", size_,
                                own));
        if (own < size_) {
            // Never less than the block being read: its records are there.
            size_ = std::max<std::uint64_t>(own, std::min<std::uint64_t>(size_, block_size_));
            return;
        }
        const std::uint64_t offset = location_ * block_size_;
        if (!check_source_range(source_.length(), offset, own) || own > kMaxDirectory || own - size_ > budget_) return;
        budget_ -= own - size_;
        size_ = own;
    }

    // The ".." record leads to the folder that holds the directory (the root
    // is its own parent). Some writers let it lead to the directory itself
    // in the Joliet tree; that says nothing of damage either way. Only where
    // it leads counts: a writer may keep in it the size its parent had when
    // it was written, before the parent grew (pycdlib, for a folder made
    // after a deep one was relocated).
    void check_parent(const DirRecord& rec) {
        const std::optional<std::uint64_t> expected = path_->empty() ? std::optional(location_) : parent_;
        const std::uint64_t named = std::uint64_t{rec.location} + rec.ext_attr;
        if (!expected) {
            if (named <= static_cast<std::uint64_t>(INT64_MAX) / block_size_ &&
                out_.relocation_folders.size() < kMaxDiscEntries)
                out_.relocation_folders.push_back(static_cast<std::int64_t>(named * block_size_));
            return;
        }
        // Weighed once the walk is done, when every folder leading to the
        // directory is known.
        if (named != *expected && named != location_)
            parent_elsewhere_.push_back({location_, named,
                                         directory_words() + " has a parent record that does not lead to the folder "
                                                             "holding it"});
    }

    Result<void> handle_record(const DirRecord& rec) {
        if (rec.name.size() == 1 && rec.name[0] <= 1) return {};
        if (rec.flags & kFlagAssociated) return skip(rec);

        RockRidgeInfo rr;
        if (tree_.scheme == IsoScheme::RockRidge) {
            VARMO_TRY_ASSIGN(rr, read_rock_ridge(rec.system_use, tree_.skip, block_size_, source_));
            if (rr.relocated) return skip(rec, true);
            // A name entry of the folder itself or its parent on a record
            // of the directory's entries names none of them.
            if (rr.dot_name && rr.name.empty()) return skip(rec);
        }

        std::string name;
        bool lossy = false;
        if (!rr.name.empty() && legacy_) {
            name = read_legacy_name(rr.name, lossy);
        } else if (!rr.name.empty()) {
            const auto* p = reinterpret_cast<const std::uint8_t*>(rr.name.data());
            name = utf8_lossy({p, rr.name.size()}, &lossy);
            sample_.add(rr.name);
        } else if (tree_.scheme == IsoScheme::Joliet) {
            name = strip_iso_version(decode_utf16be_lossy(rec.name, &lossy));
        } else {
            name = strip_iso_version(decode_iso_name(rec.name, &lossy));
        }
        name_undecodable_ = lossy;
        std::optional<std::string> clean = sanitize_disc_name(name);
        if (!clean) return skip(rec);
        const std::optional<std::int64_t> time = iso_record_time(rec.time);

        if ((rec.flags & kFlagDirectory) || rr.child) return add_folder(rec, rr, std::move(*clean), time);
        return add_file(rec, rr, std::move(*clean), time);
    }

    // A Rock Ridge name of a tree that holds legacy ones: in the tree's code
    // page, or as UTF-8 where encoding_of_name keeps it so. A name that page
    // reads as characters no one typed is masked and said, as for TAR.
    std::string read_legacy_name(std::string_view bytes, bool& lossy) const {
        const NameEncoding own = encoding_of_name(bytes, legacy_->page, legacy_->parts, NameOrigin::Unix,
                                                  legacy_->beside);
        std::string text = decode_name_bytes(bytes, own.is_utf8(), own, &lossy);
        if (!lossy) lossy = mask_name_of_another_page(bytes, text, own, NameOrigin::Unix);
        return text;
    }

    // A record read past without an entry, kept for the comparison with
    // the image's other tree.
    Result<void> skip(const DirRecord& rec, bool relocated = false) {
        const std::uint64_t block = std::uint64_t{rec.location} + rec.ext_attr;
        if (block <= static_cast<std::uint64_t>(INT64_MAX) / block_size_ && out_.skipped.size() < kMaxDiscEntries)
            out_.skipped.push_back({static_cast<std::int64_t>(block * block_size_), rec.data_length,
                                    (rec.flags & kFlagDirectory) != 0, relocated});
        return {};
    }

    Result<void> push_entry(DiscEntry entry, std::int64_t start) {
        if (copy_ && !cut_ && copied_ >= bound_) {
            cut_ = true;
            note_cut(*path_, location_);
        }
        if (cut_) return {};
        if (copy_) ++copied_;
        VARMO_TRY(push_disc_entry(out_.entries, path_bytes_, std::move(entry)));
        out_.starts.push_back(start);
        return {};
    }

    Result<void> add_folder(const DirRecord& rec, const RockRidgeInfo& rr, std::string name,
                            std::optional<std::int64_t> time) {
        VARMO_TRY(finish_pending());
        // A Rock Ridge link to a directory ("CL") stands on the record of a
        // file in the plain tree: writers put it where a folder was moved
        // from, and no other record leads to that directory. One that leads
        // to a directory another record leads to is a file's record whose
        // entries were damaged: it is listed as the file its plain record
        // is, and said.
        const bool linked_file = rr.child && (rec.flags & kFlagDirectory) == 0;
        if (linked_file && visited_.contains(*rr.child)) {
            note_linked_file(child_path(*path_, name), *rr.child);
            return add_file(rec, rr, std::move(name), time);
        }
        std::string path = child_path(*path_, name);
        DiscEntry folder{time, path, {}, 0, true};
        folder.name_undecodable = name_undecodable_;
        std::uint64_t location = 0;
        std::uint64_t size = 0;
        if (rr.child) {
            location = *rr.child;
            VARMO_TRY_ASSIGN(size, read_dir_record_size(location));
        } else {
            location = std::uint64_t{rec.location} + rec.ext_attr;
            size = rec.data_length;
        }
        // Bounded as read_dir_record_size and read_directory bound it.
        const bool fits = location <= static_cast<std::uint64_t>(INT64_MAX) / block_size_;
        const std::int64_t start = fits ? static_cast<std::int64_t>(location * block_size_) : -1;
        VARMO_TRY(push_entry(std::move(folder), start));
        // Past the bound: not listed, so not walked either.
        if (cut_) return {};
        if (depth_ > kMaxDepth) return ArchiveError::corrupt("directory tree too deep");
        // A folder record leading to a directory that holds it makes a loop:
        // damage, and the directory is not read again. Two folder records
        // may lead to one directory elsewhere (a writer that followed a
        // link to a folder): its entries are listed under both paths.
        for (std::size_t n = node_;; n = nodes_[n].second) {
            if (nodes_[n].first == location) {
                note_damage_text(fmt::format("the folder \"{}\" leads back to a directory that holds it", path));
                return {};
            }
            if (n == 0) break;
        }
        const auto [first, added] = first_folder_.try_emplace(location, out_.entries.size() - 1);
        bool second = !added || !visited_.insert(location).second;
        // The record that led there first was such a file's: it becomes
        // that file, and this folder leads to the directory alone.
        if (const auto linked = linked_first_.find(location); second && linked != linked_first_.end()) {
            relist_linked_file(linked->second, path);
            linked_first_.erase(linked);
            first->second = out_.entries.size() - 1;
            second = false;
        }
        if (second && !copy_ && out_.second_folders.size() < kMaxDiscEntries) {
            out_.second_folders.push_back(path);
            out_.second_folders.push_back(!added && first->second < out_.entries.size()
                                              ? out_.entries[first->second].path
                                              : std::string());
        }
        if (!rr.child) holders_[location].insert(location_);
        std::optional<std::uint64_t> parent;
        if (!rr.child) parent = location_;
        nodes_.push_back({location, node_});
        if (linked_file && !second) {
            VARMO_TRY_ASSIGN(LinkedFile file, linked_file_of(rec, rr, out_.entries.back(), nodes_.size() - 1));
            linked_first_.emplace(location, std::move(file));
        }
        children_.push_back({std::move(path), location, size, depth_, parent, nodes_.size() - 1});
        return {};
    }

    // A record with a Rock Ridge link to a directory that stands on a plain
    // file record, the first to lead to that directory: the file it is
    // listed as should another record lead there too.
    struct LinkedFile {
        std::size_t entry = 0;  // its folder entry
        std::size_t node = 0;   // the directory walk it began
        DiscEntry file;         // the file its plain record is
        std::int64_t start = 0;
    };

    Result<LinkedFile> linked_file_of(const DirRecord& rec, const RockRidgeInfo& rr, const DiscEntry& folder,
                                      std::size_t node) {
        const std::uint64_t block = std::uint64_t{rec.location} + rec.ext_attr;
        LinkedFile linked{out_.entries.size() - 1, node, DiscEntry{folder.modified, folder.path, {}, 0, false}, 0};
        linked.file.name_undecodable = folder.name_undecodable;
        linked.file.is_link = rr.symlink;
        if (!rr.symlink) linked.file.special = rr.special;
        if (block > static_cast<std::uint64_t>(INT64_MAX) / block_size_) return linked;
        const std::uint64_t offset = block * block_size_;
        linked.start = static_cast<std::int64_t>(offset);
        if (rec.data_length != 0 && check_source_range(data_end_, offset, rec.data_length)) {
            push_extent(linked.file.extents, linked.start, rec.data_length);
            linked.file.size = rec.data_length;
        }
        return linked;
    }

    void note_linked_file(const std::string& file, std::uint64_t location) {
        const auto first = first_folder_.find(location);
        const std::string folder = first != first_folder_.end() && first->second < out_.entries.size()
                                       ? fmt::format("the folder \"{}\"", out_.entries[first->second].path)
                                       : std::string("the root folder");
        note_record_damage(fmt::format("the Rock Ridge entries of the file \"{}\" make it a link to the directory "
                                       "of {}",
                                       file, folder));
    }

    // The folder entry of a linked file becomes the file; the directory it
    // led to is not walked under its path, or what was listed there goes.
    void relist_linked_file(LinkedFile& linked, const std::string& folder) {
        if (linked.entry >= out_.entries.size()) return;
        const std::string path = out_.entries[linked.entry].path;
        note_record_damage(fmt::format("the Rock Ridge entries of the file \"{}\" make it a link to the directory "
                                       "of the folder \"{}\"",
                                       path, folder));
        out_.entries[linked.entry] = std::move(linked.file);
        out_.starts[linked.entry] = linked.start;
        if (walked_.contains(linked.node)) {
            withdrawn_.push_back(path + '/');
        } else {
            dropped_.insert(linked.node);
        }
    }

    // The entries listed below files whose record led to a directory.
    void withdraw_linked_files() {
        if (withdrawn_.empty()) return;
        const auto below = [&](const std::string& path) {
            return std::any_of(withdrawn_.begin(), withdrawn_.end(),
                               [&](const std::string& prefix) { return path.starts_with(prefix); });
        };
        std::size_t kept = 0;
        for (std::size_t i = 0; i < out_.entries.size(); ++i) {
            if (below(out_.entries[i].path)) continue;
            if (kept != i) {
                out_.entries[kept] = std::move(out_.entries[i]);
                out_.starts[kept] = out_.starts[i];
            }
            ++kept;
        }
        out_.entries.resize(kept);
        out_.starts.resize(kept);
        auto& pairs = out_.second_folders;
        std::size_t kept_pairs = 0;
        for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
            if (below(pairs[i]) || below(pairs[i + 1])) continue;
            pairs[kept_pairs++] = std::move(pairs[i]);
            pairs[kept_pairs++] = std::move(pairs[i + 1]);
        }
        pairs.resize(kept_pairs);
    }

    Result<void> add_file(const DirRecord& rec, const RockRidgeInfo& rr, std::string name,
                          std::optional<std::int64_t> time) {
        const std::uint64_t block = std::uint64_t{rec.location} + rec.ext_attr;
        if (block > UINT64_MAX / block_size_) return ArchiveError::corrupt("file location overflow");
        const std::uint64_t offset = block * block_size_;
        if (rec.data_length != 0) VARMO_TRY(check_source_range(data_end_, offset, rec.data_length));
        // The range check bounds the offset by the volume's length, so it fits.
        const auto start = static_cast<std::int64_t>(offset);
        const bool more = (rec.flags & kFlagMultiExtent) != 0;

        if (pending_ && pending_->name == name) {
            push_extent(pending_->extents, start, rec.data_length);
            pending_->size += rec.data_length;
            if (!pending_->modified) pending_->modified = time;
            if (!more) return finish_pending();
            return {};
        }
        VARMO_TRY(finish_pending());
        PendingFile file{time, std::move(name), {}, {}, rec.data_length};
        file.start = start;
        file.path = child_path(*path_, file.name);
        file.is_link = rr.symlink;
        if (!rr.symlink) file.special = rr.special;
        file.zisofs = rr.zisofs;
        file.unpacked_size = rr.zisofs_size;
        file.name_undecodable = name_undecodable_;
        // Links, pipes, sockets and devices hold no data, and writers give
        // their records none: one that claims data lost its file type or was
        // given another's extent, and either way a file would go unwritten
        // without a word.
        if ((rr.symlink || rr.special != platform::SpecialFile::None) && rec.data_length != 0)
            note_record_damage(fmt::format("the file \"{}\" holds {} bytes of data, but its Rock Ridge entries make "
                                           "it {}",
                                           file.path, rec.data_length, special_words(rr.symlink, rr.special)));
        push_extent(file.extents, start, rec.data_length);
        if (more) {
            pending_ = std::move(file);
            return {};
        }
        const std::int64_t first = file.start;
        return push_entry(std::move(file).finish(), first);
    }

    Result<void> finish_pending() {
        if (!pending_) return {};
        PendingFile file = std::move(*pending_);
        pending_.reset();
        const std::int64_t first = file.start;
        return push_entry(std::move(file).finish(), first);
    }

    // "the root directory", "the directory "a/b"".
    std::string directory_words() const {
        if (path_->empty()) return "the root directory";
        return fmt::format("the directory \"{}\"", *path_);
    }

    ArchiveError not_a_directory() const {
        return ArchiveError::corrupt(directory_words() + " does not begin with its own record");
    }

    // A folder whose directory, read before, is not shown whole again.
    void note_cut(const std::string& path, std::uint64_t location) {
        ++cut_count_;
        if (cut_named_.size() < kNamedCutFolders) {
            const auto first = first_read_.find(location);
            cut_named_.emplace_back(path, first == first_read_.end() ? std::string() : first->second);
        }
        if (out_.cut_folders.size() < kMaxCutFolders) {
            out_.cut_folders.push_back(path);
        } else {
            out_.many_cut_folders = true;
        }
    }

    // Says which folders the bound left not shown whole, and where what they
    // hold is shown.
    void say_left_out() {
        if (cut_count_ == 0) return;
        std::string folders;
        std::vector<std::string> whole;
        for (std::size_t i = 0; i < cut_named_.size(); ++i) {
            const bool last = i + 1 == cut_named_.size() && cut_count_ == cut_named_.size();
            folders += i == 0 ? "" : last ? " and " : ", ";
            folders += fmt::format("\"{}\"", cut_named_[i].first);
            const std::string& as = cut_named_[i].second;
            if (!as.empty() && std::find(whole.begin(), whole.end(), as) == whole.end()) whole.push_back(as);
        }
        if (cut_count_ > cut_named_.size())
            folders += fmt::format(" and {} more folder{}", cut_count_ - cut_named_.size(),
                                   cut_count_ - cut_named_.size() == 1 ? "" : "s");
        std::string under;
        for (std::size_t i = 0; i < whole.size(); ++i)
            under += fmt::format("{}\"{}\"", i == 0 ? "" : i + 1 == whole.size() ? " and " : ", ", whole[i]);
        const bool one = cut_count_ == 1;
        out_.left_out = ArchiveError::unsupported_feature(fmt::format(
            "more than {} entries shown again under disc image folders that lead to one directory: {} {} not shown "
            "whole{}",
            bound_, folders, one ? "is" : "are",
            under.empty() ? std::string() : fmt::format("; what {} shown under {}", one ? "it holds is" : "they hold is",
                                                        under)));
    }

    // Damage read past: the first is kept.
    void note_damage(std::string_view what) { note_damage_text(fmt::format("{} {}", directory_words(), what)); }
    void note_damage_text(std::string text) {
        if (!out_.damage) out_.damage = ArchiveError::corrupt(std::move(text));
    }
    void note_record_damage(std::string text) {
        if (!out_.record_damage) out_.record_damage = ArchiveError::corrupt(std::move(text));
    }

    // The data length of the first record at a relocated directory's block.
    Result<std::uint64_t> read_dir_record_size(std::uint64_t block) {
        if (block > UINT64_MAX / block_size_) return ArchiveError::corrupt("directory location overflow");
        VARMO_TRY_ASSIGN(std::vector<std::uint8_t> rec, source_.read_exact_at(block * block_size_, kMinRecord));
        const ByteView v(bytes_of(rec));
        if (v.u8(kRecNameLength) > 1) return name_overruns();
        return std::uint64_t{v.u32(kRecDataLength)};
    }

    const IsoTree& tree_;
    const SourceReader& source_;
    const std::uint32_t block_size_;
    // Where file data may end: the source's end, or the end of the volume
    // the descriptor describes when the image was cut short before it. A
    // file whose data runs past the source is listed whole; reading it
    // meets the early end and says so.
    const std::uint64_t data_end_;
    // Set when the tree holds legacy Rock Ridge names: how they are read.
    const LegacyNames* legacy_;
    NameSample sample_;
    IsoTreeEntries out_;
    std::uint64_t path_bytes_ = 0;  // the paths' bytes in out_, for the total limit
    std::vector<DirTask> stack_;
    std::vector<DirTask> children_;
    std::unordered_set<std::uint64_t> visited_;
    // The entry of the folder that first led to a directory.
    std::unordered_map<std::uint64_t, std::size_t> first_folder_;
    // Directories a linked file led to first, by location.
    std::unordered_map<std::uint64_t, LinkedFile> linked_first_;
    std::unordered_set<std::size_t> walked_;   // the nodes of the directory walks begun
    std::unordered_set<std::size_t> dropped_;  // and of those not to begin
    std::vector<std::string> withdrawn_;       // paths whose entries below go, each ending in '/'

    // Every directory a folder record leads to, with the directories holding
    // the folders that lead to it.
    std::unordered_map<std::uint64_t, std::unordered_set<std::uint64_t>> holders_;
    struct ParentElsewhere {
        std::uint64_t location;  // the directory
        std::uint64_t named;     // where its ".." record leads
        std::string words;
    };
    // Directories whose ".." record leads elsewhere than the folder holding
    // them, with the words that say so.
    std::vector<ParentElsewhere> parent_elsewhere_;
    // Every directory walked: its location and the node of the one holding
    // it (the root's is its own).
    std::vector<std::pair<std::uint64_t, std::size_t>> nodes_;
    std::size_t node_ = 0;       // the node of the directory being read
    bool copy_ = false;          // it was read before under another path
    std::uint64_t copied_ = 0;   // entries listed again under another path
    const std::uint64_t bound_ = shown_again_bound;  // the most of them
    bool cut_ = false;           // the bound was reached while reading the directory
    // Every directory read, with the path it was first read under.
    std::unordered_map<std::uint64_t, std::string> first_read_;
    // Folders not shown whole: how many, and the first few with the path
    // their directory was first led to by.
    std::uint64_t cut_count_ = 0;
    std::vector<std::pair<std::string, std::string>> cut_named_;
    std::uint64_t budget_ = kTreeBudget;
    std::uint32_t depth_ = 0;
    const std::string* path_ = nullptr;
    std::optional<PendingFile> pending_;
    bool name_undecodable_ = false;  // the name of the record being handled was not read whole
    std::uint64_t location_ = 0;   // the block of the directory being read
    std::uint64_t size_ = 0;       // and its size
    std::optional<std::uint64_t> parent_;  // where its ".." must lead
    bool awaiting_self_ = false;    // no record of the directory read yet
    bool awaiting_parent_ = false;  // its own record read, its parent's not yet
    bool empty_block_ = false;      // a block of the directory held no records
    std::size_t room_ = 0;          // the bytes left after the records of the block before
};

// The root record of a descriptor, checked.
Result<DirRecord> root_record(std::span<const std::uint8_t> descriptor) {
    if (descriptor.size() < kMinDescriptor) return truncated_descriptor();
    const ByteView v(descriptor);
    if (v.u8(kRootRecordOffset + kRecNameLength) > 1) return name_overruns();
    DirRecord r;
    r.ext_attr = v.u8(kRootRecordOffset + kRecExtAttrLength);
    r.location = v.u32(kRootRecordOffset + kRecLocation);
    r.data_length = v.u32(kRootRecordOffset + kRecDataLength);
    return r;
}

}  // namespace

ScopedShownAgainBound::ScopedShownAgainBound(std::uint64_t bound) : previous_(shown_again_bound) {
    shown_again_bound = bound;
}

ScopedShownAgainBound::~ScopedShownAgainBound() { shown_again_bound = previous_; }

std::string_view iso_scheme_text(IsoScheme scheme) noexcept {
    switch (scheme) {
        case IsoScheme::RockRidge: return "RockRidge";
        case IsoScheme::Joliet: return "Joliet";
        case IsoScheme::Iso9660: break;
    }
    return "ISO9660";
}

Result<std::uint32_t> iso_block_size(std::span<const std::uint8_t> descriptor) {
    const std::uint16_t size = ByteView(descriptor).u16(kBlockSizeOffset);
    switch (size) {
        case 0: return std::uint32_t{2048};
        case 512:
        case 1024:
        case 2048: return std::uint32_t{size};
        default: return ArchiveError::corrupt("unsupported ISO 9660 block size " + std::to_string(size));
    }
}

std::uint64_t iso_volume_end(std::span<const std::uint8_t> descriptor) {
    const auto block_size = iso_block_size(descriptor);
    if (!block_size || descriptor.size() < kVolumeSpaceSize + 4) return 0;
    return std::uint64_t{ByteView(descriptor).u32(kVolumeSpaceSize)} * *block_size;
}

std::optional<std::uint8_t> probe_rock_ridge(std::span<const std::uint8_t> primary, const SourceReader& source) {
    auto bs = iso_block_size(primary);
    if (!bs) return std::nullopt;
    auto root = root_record(primary);
    if (!root) return std::nullopt;
    auto block = source.read_exact_at(std::uint64_t{root->location} * *bs, *bs);
    if (!block) return std::nullopt;
    const std::size_t len = block->empty() ? 0 : (*block)[0];
    if (len > block->size()) return std::nullopt;
    auto first = parse_iso_dir_record(std::span<const std::uint8_t>(*block).first(len));
    if (!first) return std::nullopt;
    const auto su = first->system_use;
    if (su.size() >= 7 && su[0] == 'S' && su[1] == 'P' && su[4] == 0xBE && su[5] == 0xEF) return su[6];
    return std::nullopt;
}

Result<IsoTreeEntries> read_iso_tree(const IsoTree& tree, const SourceReader& source) {
    VARMO_TRY_ASSIGN(std::uint32_t block_size, iso_block_size(bytes_of(tree.descriptor)));
    VARMO_TRY_ASSIGN(DirRecord root, root_record(bytes_of(tree.descriptor)));
    TreeReader reader(tree, source, block_size);
    VARMO_TRY_ASSIGN(IsoTreeEntries out, reader.run(root));
    if (reader.name_sample().legacy) {
        // Names older systems wrote in their code page: the tree is read
        // again with the page its names read best in.
        const NameSample& sample = reader.name_sample();
        const std::vector<std::string_view> names(sample.names.begin(), sample.names.end());
        LegacyNames legacy;
        legacy.page = detect_name_encoding(names, NameOrigin::Unix);
        for (const std::string_view name : names) legacy.parts.add(name);
        legacy.beside = utf8_beside_of(names);
        VARMO_TRY_ASSIGN(out, TreeReader(tree, source, block_size, &legacy).run(root));
    }
    out.block_size = block_size;
    return out;
}

bool reads_as_own_directory(const SourceReader& source, std::uint64_t offset, std::uint32_t block_size) {
    if (block_size == 0 || offset % block_size != 0) return false;
    auto rec = source.read_exact_at(offset, kMinRecord);
    if (!rec || !holds_record(bytes_of(*rec))) return false;
    const ByteView v(bytes_of(*rec));
    return v.u8(kRecNameLength) == 1 && v.u8(kRecName) == 0 && (v.u8(kRecFlags) & kFlagDirectory) != 0 &&
           std::uint64_t{v.u32(kRecLocation)} + v.u8(kRecExtAttrLength) == offset / block_size;
}

std::optional<std::string> iso_label(std::span<const std::uint8_t> descriptor, IsoScheme scheme) {
    if (descriptor.size() < kVolumeIdOffset + kVolumeIdLength) return std::nullopt;
    const auto id = descriptor.subspan(kVolumeIdOffset, kVolumeIdLength);
    std::string label = scheme == IsoScheme::Joliet ? decode_utf16be_lossy(id) : utf8_lossy(id);
    while (!label.empty() && (label.back() == ' ' || label.back() == '\0')) label.pop_back();
    if (label.empty()) return std::nullopt;
    return label;
}

std::string decode_iso_name(std::span<const std::uint8_t> bytes, bool* undecodable) {
    if (undecodable) *undecodable = false;
    bool lossy = false;
    std::string utf8 = utf8_lossy(bytes, &lossy);
    if (!lossy) return utf8;
    if (auto korean = decode_euc_kr_strict(bytes)) return std::move(*korean);
    const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return decode_name_bytes(raw, false, NameEncoding::windows_1252(), undecodable);
}

std::string strip_iso_version(std::string name) {
    const std::size_t semi = name.rfind(';');
    if (semi != std::string::npos &&
        std::all_of(name.begin() + static_cast<std::ptrdiff_t>(semi) + 1, name.end(),
                    [](char c) { return c >= '0' && c <= '9'; }))
        name.resize(semi);
    if (name.size() >= 2 && name.back() == '.') name.pop_back();
    return name;
}

std::optional<std::int64_t> iso_record_time(std::span<const std::uint8_t> t) {
    if (t.size() < kRecTimeLength) return std::nullopt;
    if (std::all_of(t.begin(), t.begin() + 6, [](std::uint8_t b) { return b == 0; })) return std::nullopt;
    const std::optional<std::int64_t> local = civil_seconds(1900 + t[0], t[1], t[2], t[3], t[4], t[5]);
    if (!local) return std::nullopt;
    const int gmt = static_cast<std::int8_t>(t[6]);
    const std::int64_t offset = gmt >= kMinGmtOffset && gmt <= kMaxGmtOffset ? gmt : 0;
    return *local - offset * kGmtOffsetUnit;
}

}  // namespace varmo::disc
