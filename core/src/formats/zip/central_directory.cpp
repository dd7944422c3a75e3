// central_directory.cpp - reading a ZIP archive's catalog from its central
// directory.
//
// Steps, top to bottom: find the end record in one tail read, follow a Zip64
// locator (trusting its offset only when a record is really there), place the
// directory (behind a stub the recorded offsets are short by the stub's
// length; in a joined split set they count from their own volume), then walk
// the headers through a window that grows in 4 MiB steps and never past the
// declared size. A directory that cannot be read hands over to the recovery
// scan; one that merely ends early keeps what was read, with a warning.
#include <libdeflate.h>

#include <algorithm>
#include <fmt/format.h>

#include "formats/zip/zip_records.h"
#include "varmo/platform/text.h"
#include "formats/zip/zip_catalog.h"

namespace varmo {
namespace {

using zip::ByteView;

// The tail read: the end record, the longest comment, and a Zip64 locator
// and record in front of them (22 + 65535 + 76).
constexpr std::uint64_t kZip64RecordAndLocator = 76;  // 56-byte record + 20-byte locator
constexpr std::uint64_t kTailSize = zip::eocd::kSize + zip::eocd::kMaxComment + kZip64RecordAndLocator;  // 65633
// A directory larger than this is not believed, whatever the file's size.
constexpr std::uint64_t kMaxCentralDirectorySize = 0x400000000ULL;  // 16 GiB
// The directory window grows by at least this much per read.
constexpr std::uint64_t kWindowGrowth = 0x400000;  // 4 MiB
// At most this many entries are reserved up front, whatever the counts say.
constexpr std::uint64_t kMaxReservedEntries = 65536;
// Entry totals at or above this are not compared for the count warning.
constexpr std::uint64_t kMaxWarnedTotal = 65535;

// Hosts whose directory attribute marks a folder: MS-DOS (0), NTFS (10),
// VFAT (11, 14), as a bit mask over host numbers up to 14.
constexpr std::uint32_t kDosAttributeHosts = 0x4C01;
constexpr std::uint8_t kMaxDosAttributeHost = 14;
constexpr std::uint32_t kDosDirectoryAttribute = 0x10;
// Folders written by some tools carry up to 2 bytes of "compressed" data.
constexpr std::uint64_t kMaxFolderCompressedSize = 2;

// NTFS extra field: attribute 1 holds the three FILETIMEs.
constexpr std::size_t kNtfsMinData = 32;
constexpr std::size_t kNtfsAttributeTag = 4;
constexpr std::size_t kNtfsAttributeSize = 6;
constexpr std::size_t kNtfsModified = 8;
constexpr std::uint16_t kNtfsTimesAttribute = 1;
constexpr std::uint16_t kNtfsTimesMinSize = 24;
constexpr std::uint64_t kFiletimeTicksPerSecond = 10000000;
constexpr std::int64_t kSecondsFrom1601To1970 = 11644473600LL;

// Extended timestamp: flags, then the modification time when bit 0 is set.
constexpr std::size_t kExtendedTimestampMinData = 5;
constexpr std::uint8_t kExtendedTimestampHasModified = 0x01;

// Info-ZIP Unicode Path: version 1, CRC-32 of the header name, the name.
constexpr std::size_t kUnicodePathMinData = 5;
constexpr std::uint8_t kUnicodePathVersion = 1;

struct EndRecord {
    std::uint64_t total_entries = 0;
    std::uint64_t cd_size = 0;
    std::uint64_t cd_offset = 0;
    std::uint32_t cd_disk = 0;
    std::uint64_t position = 0;  // of the end record in the view
    // The offset field says "see the Zip64 record" (all ones) and no Zip64
    // record gives it: Info-ZIP writing to a pipe leaves it so. The
    // directory is then found only by where it ends.
    bool offset_unknown = false;
    std::vector<std::uint8_t> comment;
};

// The Zip64 values a central header's all-ones fields point to.
struct Zip64Values {
    std::uint64_t uncompressed_size;
    std::uint64_t compressed_size;
    std::uint64_t local_header_offset;
    std::uint32_t disk;
};

std::uint32_t crc32_of(std::string_view bytes) {
    return libdeflate_crc32(0, bytes.data(), bytes.size());
}

std::int64_t filetime_to_unix(std::uint64_t filetime) {
    return static_cast<std::int64_t>(filetime / kFiletimeTicksPerSecond) - kSecondsFrom1601To1970;
}

// Walks the extra block of a central header: keeps the fields the later
// steps need, takes times, the Unicode path and the WinZip AES method, and
// applies the Zip64 values.
void parse_central_extra(ByteView block, ZipEntry& entry, Zip64Values& z64, std::uint32_t header_usize,
                         std::uint32_t header_csize, std::uint32_t header_offset, std::uint16_t header_disk) {
    bool have_time = false;
    std::size_t at = 0;
    while (block.size() - at >= zip::kExtraHeaderSize) {
        const std::uint16_t tag = block.u16(at);
        const std::uint16_t size = block.u16(at + 2);
        const std::size_t data_start = at + zip::kExtraHeaderSize;
        const std::size_t data_end = std::min<std::size_t>(data_start + size, block.size());
        const bool whole = data_start + size <= block.size();
        const ByteView data = block.sub(data_start, data_end - data_start);
        const std::size_t d = data.size();

        if (tag != zip::kExtraZip64 && tag != zip::kExtraExtendedTimestamp && whole) {
            auto field = block.bytes().subspan(at, data_end - at);
            entry.extra.insert(entry.extra.end(), field.begin(), field.end());
        }

        switch (tag) {
            case zip::kExtraZip64: {
                std::size_t pos = 0;
                if (header_usize == zip::kAllOnes32 && d >= 8) {
                    z64.uncompressed_size = data.u64(0);
                    pos = 8;
                }
                if (header_csize == zip::kAllOnes32 && d >= pos + 8) {
                    z64.compressed_size = data.u64(pos);
                    pos += 8;
                }
                if (header_offset == zip::kAllOnes32 && d >= pos + 8) {
                    z64.local_header_offset = data.u64(pos);
                    pos += 8;
                }
                if (header_disk == zip::kAllOnes16 && d >= pos + 4) z64.disk = data.u32(pos);
                break;
            }
            case zip::kExtraExtendedTimestamp:
                if (d >= kExtendedTimestampMinData && (data.u8(0) & kExtendedTimestampHasModified) != 0) {
                    entry.modified = static_cast<std::int32_t>(data.u32(1));
                    have_time = true;
                }
                break;
            case zip::kExtraNtfs:
                if (d >= kNtfsMinData && data.u16(kNtfsAttributeTag) == kNtfsTimesAttribute &&
                    data.u16(kNtfsAttributeSize) >= kNtfsTimesMinSize && !have_time) {
                    const std::uint64_t filetime = data.u64(kNtfsModified);
                    if (filetime != 0) {
                        entry.modified = filetime_to_unix(filetime);
                        have_time = true;
                    }
                }
                break;
            case zip::kExtraUnicodePath:
                if (d >= kUnicodePathMinData && data.u8(0) == kUnicodePathVersion &&
                    data.u32(1) == crc32_of(entry.raw_name)) {
                    auto rest = data.bytes().subspan(kUnicodePathMinData);
                    std::string name(rest.begin(), rest.end());
                    if (platform::is_valid_utf8(name)) {
                        entry.unicode_name = std::move(name);
                    } else {
                        entry.unicode_name.reset();
                    }
                }
                break;
            case zip::kExtraWinZipAes:
                if (d >= zip::kWinZipAesMinData) {
                    entry.aes = true;
                    entry.aes_method = data.u16(zip::kWinZipAesMethodOffset);
                }
                break;
            default:
                break;
        }
        at = data_end;
    }
}

// Unix hosts keep the file mode in the high half of the external attributes.
constexpr std::uint8_t kUnixHost = 3;
constexpr unsigned kUnixModeShift = 16;
constexpr std::uint32_t kUnixFileTypeMask = 0170000;
constexpr std::uint32_t kUnixSymlinkType = 0120000;

bool is_folder(const ZipEntry& entry, std::uint8_t host) {
    if (zip_name_marks_folder(entry)) return true;
    const bool dos_host = host <= kMaxDosAttributeHost && ((kDosAttributeHosts >> host) & 1) != 0;
    return (entry.external_attributes & kDosDirectoryAttribute) != 0 && dos_host && entry.uncompressed_size == 0 &&
           entry.compressed_size <= kMaxFolderCompressedSize;
}

bool is_unix_link(const ZipEntry& entry, std::uint8_t host) {
    return host == kUnixHost && ((entry.external_attributes >> kUnixModeShift) & kUnixFileTypeMask) == kUnixSymlinkType;
}

// Finds the last acceptable end record in the tail; nothing sends the
// caller to recovery.
Result<std::optional<EndRecord>> find_end_record(const SourceReader& source) {
    const std::uint64_t len = source.length();
    if (len < zip::eocd::kSize) return std::optional<EndRecord>();
    const std::uint64_t tail = std::min(len, kTailSize);
    VARMO_TRY_ASSIGN(std::vector<std::uint8_t> buf, source.read_exact_at(len - tail, tail));
    const ByteView view(buf);

    for (std::size_t p = static_cast<std::size_t>(tail - zip::eocd::kSize) + 1; p-- > 0;) {
        if (view.u32(p) != zip::kEndRecordSignature) continue;
        const std::size_t comment_length = view.u16(p + zip::eocd::kCommentLength);
        if (p + zip::eocd::kSize + comment_length > tail) continue;

        EndRecord r;
        r.total_entries = view.u16(p + zip::eocd::kTotalEntries);
        r.cd_size = view.u32(p + zip::eocd::kCentralDirectorySize);
        r.cd_offset = view.u32(p + zip::eocd::kCentralDirectoryOffset);
        r.cd_disk = view.u16(p + zip::eocd::kCentralDirectoryDisk);
        r.position = len - tail + p;
        auto comment = view.bytes().subspan(p + zip::eocd::kSize, comment_length);
        r.comment.assign(comment.begin(), comment.end());

        // Zip64: the locator's offset first, then where a record directly in
        // front of the locator would begin (the locator's offset is wrong in
        // archives behind a stub).
        std::optional<std::uint64_t> zip64_at;
        if (p >= zip::zip64_locator::kSize && view.u32(p - zip::zip64_locator::kSize) == zip::kZip64LocatorSignature) {
            const std::uint64_t candidates[] = {
                view.u64(p - zip::zip64_locator::kSize + zip::zip64_locator::kRecordOffset),
                r.position >= kZip64RecordAndLocator ? r.position - kZip64RecordAndLocator : 0,
            };
            for (std::uint64_t at : candidates) {
                auto record = source.read_exact_at(at, zip::zip64_eocd::kReadSize);
                if (!record) continue;
                const ByteView z(*record);
                if (z.u32(0) != zip::kZip64EndRecordSignature) continue;
                r.total_entries = z.u64(zip::zip64_eocd::kTotalEntries);
                r.cd_size = z.u64(zip::zip64_eocd::kCentralDirectorySize);
                r.cd_offset = z.u64(zip::zip64_eocd::kCentralDirectoryOffset);
                r.cd_disk = z.u32(zip::zip64_eocd::kCentralDirectoryDisk);
                zip64_at = at;
                break;
            }
        }
        if (!zip64_at && r.cd_offset == zip::kAllOnes32) r.offset_unknown = true;
        // The directory ends where the Zip64 record (or the end record) begins.
        r.position = zip64_at.value_or(r.position);
        return std::optional<EndRecord>(std::move(r));
    }
    return std::optional<EndRecord>();
}

// The central directory bytes, read on demand through one growing window.
class DirectoryWindow {
public:
    DirectoryWindow(const SourceReader& source, std::uint64_t start, std::uint64_t size)
        : source_(source), start_(start), size_(size) {}

    // Makes [0, need) available; false when it lies past the declared size
    // or a read failed (then failed() is set). Views taken before a call
    // that grows the window no longer hold.
    bool ensure(std::uint64_t need) {
        if (need <= bytes_.size()) return true;
        if (need > size_) return false;
        const std::uint64_t have = bytes_.size();
        const std::uint64_t grow_to = std::min(size_, std::max(need, have + kWindowGrowth));
        if (start_ > UINT64_MAX - have) {
            failed_ = true;
            return false;
        }
        // Read straight into the window: no second buffer, no second copy.
        bytes_.resize(static_cast<std::size_t>(grow_to));
        if (!source_.read_exact_into(start_ + have, std::span(bytes_).subspan(static_cast<std::size_t>(have)))) {
            bytes_.resize(static_cast<std::size_t>(have));
            failed_ = true;
            return false;
        }
        return true;
    }

    ByteView view(std::uint64_t offset, std::uint64_t length) const {
        return ByteView(bytes_).sub(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
    }
    bool failed() const noexcept { return failed_; }

private:
    const SourceReader& source_;
    std::uint64_t start_;
    std::uint64_t size_;
    std::vector<std::uint8_t> bytes_;
    bool failed_ = false;
};

}  // namespace

Result<ZipCatalog> read_zip_central_directory(const SourceReader& source, const OpenOptions& options) {
    VARMO_TRY_ASSIGN(std::optional<EndRecord> found, find_end_record(source));
    if (!found) return scan_local_headers(source, options);
    const EndRecord& end = *found;
    const std::uint64_t len = source.length();

    // Volume starts relative to the view, for split sets joined by the source.
    std::vector<std::uint64_t> volume_starts;
    if (const auto& set = source.volume_set()) {
        for (const auto& v : set->volumes()) volume_starts.push_back(v.start > source.base() ? v.start - source.base() : 0);
    }
    auto volume_start = [&](std::uint64_t disk) -> std::uint64_t {
        return disk < volume_starts.size() ? volume_starts[disk] : 0;
    };
    const bool split = volume_starts.size() > 1 && end.cd_disk != 0;

    std::uint64_t cd_start = 0;
    // The prefix: how far the recorded offsets are short of the real ones
    // (positive behind a stub, negative for a damaged front), as sign and size.
    bool prefix_negative = false;
    std::uint64_t prefix = 0;
    if (split) {
        cd_start = saturating_add(volume_start(end.cd_disk), end.cd_offset);
    } else {
        cd_start = end.position > end.cd_size ? end.position - end.cd_size : 0;
        // An offset that was never stored tells nothing of a prefix: the
        // entries' offsets are taken as recorded.
        const std::uint64_t recorded = end.offset_unknown ? cd_start : end.cd_offset;
        prefix_negative = cd_start < recorded;
        prefix = prefix_negative ? recorded - cd_start : cd_start - recorded;
    }
    if (end.cd_size > len || end.cd_size > kMaxCentralDirectorySize) {
        return ArchiveError::corrupt("central directory size is impossible");
    }

    ZipCatalog catalog;
    catalog.entries.reserve(static_cast<std::size_t>(
        std::min({end.cd_size / zip::central::kSize, end.total_entries, kMaxReservedEntries})));

    DirectoryWindow window(source, cd_start, end.cd_size);
    std::uint64_t pos = 0;
    while (window.ensure(pos + zip::central::kSize)) {
        ByteView head = window.view(pos, zip::central::kSize);
        if (head.u32(0) != zip::kCentralHeaderSignature) break;
        const std::uint64_t n = head.u16(zip::central::kNameLength);
        const std::uint64_t e = head.u16(zip::central::kExtraLength);
        const std::uint64_t c = head.u16(zip::central::kCommentLength);
        const std::uint64_t record = zip::central::kSize + n + e + c;
        if (!window.ensure(pos + record)) break;
        // Growing the window may have moved its bytes.
        head = window.view(pos, zip::central::kSize);

        ZipEntry entry;
        entry.flags = head.u16(zip::central::kFlags);
        entry.version_made_by = head.u16(zip::central::kVersionMadeBy);
        entry.utf8 = (entry.flags & zip::kFlagUtf8) != 0;
        entry.method = head.u16(zip::central::kMethod);
        entry.dos_time = head.u16(zip::central::kDosTime);
        entry.dos_date = head.u16(zip::central::kDosDate);
        entry.crc32 = head.u32(zip::central::kCrc32);
        entry.external_attributes = head.u32(zip::central::kExternalAttributes);
        const std::uint8_t host = head.u8(zip::central::kHostSystem);
        const std::uint32_t csize = head.u32(zip::central::kCompressedSize);
        const std::uint32_t usize = head.u32(zip::central::kUncompressedSize);
        const std::uint32_t offset = head.u32(zip::central::kLocalHeaderOffset);
        const std::uint16_t disk = head.u16(zip::central::kDiskNumber);

        const ByteView name = window.view(pos + zip::central::kSize, n);
        entry.raw_name.assign(name.bytes().begin(), name.bytes().end());

        Zip64Values z64{usize, csize, offset, disk};
        parse_central_extra(window.view(pos + zip::central::kSize + n, e), entry, z64, usize, csize, offset, disk);
        entry.uncompressed_size = z64.uncompressed_size;
        entry.compressed_size = z64.compressed_size;

        if (split) {
            entry.local_header_offset = saturating_add(z64.local_header_offset, volume_start(z64.disk));
        } else {
            const std::uint64_t recorded = z64.local_header_offset;
            entry.local_header_offset = prefix_negative ? (recorded > prefix ? recorded - prefix : 0)
                                                        : saturating_add(recorded, prefix);
        }
        entry.is_dir = is_folder(entry, host);
        entry.is_link = !entry.is_dir && is_unix_link(entry, host);
        entry.central_header_offset = cd_start + pos;
        entry.central_header_size = static_cast<std::uint32_t>(record);
        catalog.entries.push_back(std::move(entry));
        pos += record;
    }

    if (window.failed()) return scan_local_headers(source, options);

    const std::uint64_t read = catalog.entries.size();
    // No directory at all, yet something lies in front of where it would
    // be: an end record with its counts and size wiped over an archive full
    // of entries reads as empty. A real empty archive is the end record
    // alone; a self-extractor's stub does not begin with a local header, so
    // the scan finds nothing there.
    // (An end record that counts entries it does not hold goes to the
    // short-directory check below.)
    if (read == 0 && end.total_entries == 0 && cd_start > 0) {
        auto recovered = scan_local_headers(source, options);
        if (recovered && !recovered->entries.empty()) {
            recovered->warnings.insert(recovered->warnings.begin(),
                                       "central directory lists no entries but the archive holds local headers");
            return recovered;
        }
    }
    // More entries than the end record counts (below the 16-bit wrap that
    // writers without Zip64 leave): the record is damaged, the directory read.
    if (end.total_entries != zip::kAllOnes16 && read > end.total_entries && read < kMaxWarnedTotal)
        catalog.warnings.push_back(
            fmt::format("central directory lists {} entries but holds {}", end.total_entries, read));
    if (end.total_entries != zip::kAllOnes16 && read < std::min(end.total_entries, kMaxWarnedTotal)) {
        std::string short_read =
            fmt::format("central directory lists {} entries but only {} could be read", end.total_entries, read);
        // A wrong directory size or offset in the end record: the local
        // headers may still hold every entry, as other readers find.
        auto recovered = scan_local_headers(source, options);
        if (recovered && recovered->entries.size() > read) {
            recovered->warnings.insert(recovered->warnings.begin(), std::move(short_read));
            return recovered;
        }
        catalog.warnings.push_back(std::move(short_read));
    }

    const std::string_view comment(reinterpret_cast<const char*>(end.comment.data()), end.comment.size());
    ZipNames names = decode_zip_entry_names(catalog.entries, comment, options);
    catalog.encoding = std::move(names.encoding);
    catalog.comment = std::move(names.comment);
    catalog.incomplete = false;
    catalog.overlapping = overlapping_zip_entries(catalog.entries);
    return catalog;
}

bool zip_name_marks_folder(const ZipEntry& entry) noexcept {
    if (entry.raw_name.empty()) return false;
    const char last = entry.raw_name.back();
    return last == '/' || (last == '\\' && entry.uncompressed_size == 0);
}

std::vector<std::size_t> overlapping_zip_entries(const std::vector<ZipEntry>& entries) {
    std::vector<std::size_t> order(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return entries[a].local_header_offset < entries[b].local_header_offset;
    });
    std::vector<std::size_t> refused;
    std::uint64_t reach = 0;  // the furthest end of any entry kept so far
    bool any_kept = false;
    for (std::size_t i : order) {
        const ZipEntry& e = entries[i];
        if (any_kept && e.local_header_offset < reach) {
            refused.push_back(i);
            continue;
        }
        const std::uint64_t header = zip::local::kSize + e.raw_name.size();
        reach = std::max(reach, saturating_add(saturating_add(e.local_header_offset, header), e.compressed_size));
        any_kept = true;
    }
    std::sort(refused.begin(), refused.end());
    return refused;
}

}  // namespace varmo
