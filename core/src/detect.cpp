// detect.cpp - archive detection and volume sets by file name.
//
// Volumes are found purely by name: each scheme builds candidate names from
// the stem the user typed and probes them in order, stopping at the first
// missing one. A gap in a numbered set (name.001 and name.003 present,
// name.002 gone) is a missing volume: read without it, the joined data
// would be cut short and only show as damage. The content test is
// sniff_format's. Probing goes through one FolderProbe per detection, which
// answers exact names with a metadata query and falls back to a single
// case-insensitive listing of the folder, read at most once: the naming
// rules come from a case-insensitive file system.
#include "varmo/detect.h"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <libdeflate.h>
#include <system_error>
#include <unordered_map>

#include "formats/byte_view.h"
#include "varmo/platform/file.h"
#include "varmo/platform/text.h"

namespace varmo {

namespace fs = std::filesystem;

namespace {

// Probe limits of the naming schemes.
constexpr int kMaxNumberedVolume = 9999;   // name.001 .. name.9999
constexpr int kNumberedWidth = 3;
constexpr std::size_t kNumberedMaxDigits = 4;
constexpr int kMaxSplitZipVolume = 999;    // name.z01 .. name.z999
constexpr int kSplitZipWidth = 2;
constexpr int kMaxRarPart = 9999;          // name.part1.rar ..
constexpr int kMaxOldRarVolume = 99;       // name.r00 .. name.r99
constexpr int kOldRarWidth = 2;
constexpr int kMaxAlzVolume = 99;          // name.a00 .. name.a99
constexpr int kAlzWidth = 2;
constexpr int kMaxEggVolume = 999;         // name.vol1.egg ..

constexpr std::string_view kRarExt = ".rar";
constexpr std::string_view kPartMark = ".part";
constexpr std::string_view kVolMark = ".vol";

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// "x" followed by exactly two digits ("z01", "r00", "a12").
bool letter_and_two_digits(std::string_view ext, char letter) {
    return ext.size() == 3 && ext[0] == letter && all_digits(ext.substr(1));
}

std::string padded(int n, std::size_t width) { return fmt::format("{:0{}}", n, width); }

// The file name's bytes, or empty for a path without one.
std::string raw_file_name(const fs::path& path) {
    std::string name = path.filename().native();
    if (name == "." || name == "..") return {};
    return name;
}

// The parts of a file name around its last dot, in the given letter case and
// lower-cased (ASCII lowering keeps byte positions).
struct NameParts {
    std::string raw;        // file name as given
    std::string lower;      // ASCII-lower-cased copy
    std::string given_stem; // before the last dot, as given
    std::string stem;       // before the last dot, lower-cased
    std::string ext;        // after the last dot, lower-cased
    bool has_dot = false;
};

NameParts split_name(const fs::path& path) {
    NameParts p;
    p.raw = raw_file_name(path);
    p.lower = ascii_lower(p.raw);
    auto dot = p.lower.rfind('.');
    if (dot != std::string::npos) {
        p.has_dot = true;
        p.given_stem = p.raw.substr(0, dot);
        p.stem = p.lower.substr(0, dot);
        p.ext = p.lower.substr(dot + 1);
    }
    return p;
}

// Candidate names of one folder.
class FolderProbe {
public:
    explicit FolderProbe(fs::path folder) : folder_(std::move(folder)) {}

    // The path of `name` when it exists, exactly or as the one entry of the
    // folder whose name matches up to ASCII letter case.
    std::optional<fs::path> find(const std::string& name) {
        fs::path exact = folder_ / name;
        if (exists(exact)) return exact;
        list_once();
        auto it = by_lower_.find(ascii_lower(name));
        if (it == by_lower_.end() || it->second.size() != 1) return std::nullopt;
        fs::path found = folder_ / it->second.front();
        if (exists(found)) return found;
        return std::nullopt;
    }

    // Whether the folder holds a numbered volume of `stem` above `number`
    // ("stem.004" for 3), matching the stem up to ASCII letter case.
    bool has_numbered_after(const std::string& stem, int number) {
        list_once();
        const std::string prefix = ascii_lower(stem) + ".";
        for (const auto& [lower, names] : by_lower_) {
            if (lower.size() <= prefix.size() || lower.compare(0, prefix.size(), prefix) != 0) continue;
            const std::string digits = lower.substr(prefix.size());
            if (!all_digits(digits) || digits.size() > kNumberedMaxDigits) continue;
            const int n = std::stoi(digits);
            if (n > number && n <= kMaxNumberedVolume && padded(n, kNumberedWidth) == digits) return true;
        }
        return false;
    }

private:
    static bool exists(const fs::path& p) {
        std::error_code ec;
        return fs::exists(p, ec);  // any failure counts as not existing
    }

    void list_once() {
        if (listed_) return;
        listed_ = true;
        std::error_code ec;
        fs::directory_iterator it(folder_.empty() ? fs::path(".") : folder_, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            std::string name = it->path().filename().native();
            by_lower_[ascii_lower(name)].push_back(std::move(name));
        }
    }

    fs::path folder_;
    bool listed_ = false;
    std::unordered_map<std::string, std::vector<std::string>> by_lower_;
};

std::optional<RarVolumes> find_rar_in(const fs::path& path, const std::string& lower, FolderProbe& probe) {
    const std::string raw = raw_file_name(path);
    if (raw.empty() || raw.size() != lower.size()) return std::nullopt;

    if (ends_with(lower, kRarExt)) {
        const std::string lower_base = lower.substr(0, lower.size() - kRarExt.size());
        const std::string raw_base = raw.substr(0, raw.size() - kRarExt.size());
        auto part = lower_base.rfind(kPartMark);
        if (part != std::string::npos && all_digits(std::string_view(lower_base).substr(part + kPartMark.size()))) {
            // New style: name.part01.rar, keeping the width of the given part.
            const std::size_t width = lower_base.size() - part - kPartMark.size();
            const std::string base = raw.substr(0, part);
            RarVolumes set;
            for (int n = 1; n <= kMaxRarPart; ++n) {
                auto found = probe.find(base + std::string(kPartMark) + padded(n, width) + std::string(kRarExt));
                if (!found) break;
                set.volumes.push_back(std::move(*found));
            }
            if (set.volumes.empty()) return std::nullopt;
            set.path = set.volumes.front();
            return set;
        }
        // Old style: name.rar, name.r00, name.r01, ...
        RarVolumes set{path, {path}};
        for (int n = 0; n <= kMaxOldRarVolume; ++n) {
            auto found = probe.find(raw_base + ".r" + padded(n, kOldRarWidth));
            if (!found) break;
            set.volumes.push_back(std::move(*found));
        }
        return set;
    }

    auto dot = lower.rfind('.');
    if (dot != std::string::npos && letter_and_two_digits(std::string_view(lower).substr(dot + 1), 'r')) {
        auto rar = probe.find(raw.substr(0, dot) + std::string(kRarExt));
        if (!rar) return std::nullopt;
        return find_rar_in(*rar, ascii_lower(raw_file_name(*rar)), probe);
    }
    return std::nullopt;
}

Result<SourceReader> open_volumes(const std::vector<fs::path>& paths) {
    return wrap_io(VolumeSet::open(paths));
}

// ZIP's end record and the Zip64 locator before it, as read where a part
// may end a split ZIP: found in the last bytes of a file.
constexpr std::uint32_t kZipEndSignature = 0x06054B50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064B50;
constexpr std::size_t kZipEndSize = 22;
constexpr std::size_t kZipEndSearch = kZipEndSize + 0xFFFF;
constexpr std::size_t kZipEndThisDisk = 4;
constexpr std::size_t kZipEndCdDisk = 6;
constexpr std::size_t kZipEndDirSize = 12;
constexpr std::size_t kZipEndDirOffset = 16;
constexpr std::size_t kZipEndCommentLength = 20;
constexpr std::uint16_t kZipDiskUnknown = 0xFFFF;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kZip64LocatorEndOffset = 8;
constexpr std::size_t kZip64LocatorTotalDisks = 16;
constexpr std::size_t kZip64EndRecordSize = 56;
// How many last bytes of a file hold its end record and Zip64 locator.
constexpr std::size_t kZipTailSize = kZipEndSearch + kZip64LocatorSize;

// Where the end record lies in `tail`, the last bytes of a file: the last
// signature whose comment reaches exactly to the end.
std::optional<std::size_t> find_zip_end(const ByteView& tail) {
    if (tail.size() < kZipEndSize) return std::nullopt;
    for (std::size_t at = tail.size() - kZipEndSize + 1; at-- > 0;) {
        if (tail.u32(at) != kZipEndSignature) continue;
        if (at + kZipEndSize + tail.u16(at + kZipEndCommentLength) == tail.size()) return at;
    }
    return std::nullopt;
}

// What the ZIP end record at the end of `source` says, when there is one:
// whether it places the central directory (or the Zip64 end record) after
// where it lies, so that the bytes before it belong to parts not there.
struct ZipEnd {
    bool lost_its_start = false;
};

std::optional<ZipEnd> read_zip_end(const SourceReader& source) {
    const std::uint64_t length = source.length();
    if (length < kZipEndSize) return std::nullopt;
    const std::uint64_t tail = std::min<std::uint64_t>(length, kZipTailSize);
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(tail));
    if (!source.read_exact_into(length - tail, buf)) return std::nullopt;
    const ByteView v(buf);
    const std::optional<std::size_t> at = find_zip_end(v);
    if (!at) return std::nullopt;
    const std::uint64_t end_pos = length - tail + *at;
    if (*at >= kZip64LocatorSize && v.u32(*at - kZip64LocatorSize) == kZip64LocatorSignature) {
        const std::uint64_t zip64_end = v.u64(*at - kZip64LocatorSize + kZip64LocatorEndOffset);
        const std::uint64_t room = end_pos - kZip64LocatorSize;
        return ZipEnd{room < kZip64EndRecordSize || zip64_end > room - kZip64EndRecordSize};
    }
    const std::uint64_t dir_size = v.u32(*at + kZipEndDirSize);
    const std::uint64_t dir_offset = v.u32(*at + kZipEndDirOffset);
    return ZipEnd{dir_size > end_pos || dir_offset > end_pos - dir_size};
}

}  // namespace

// ---------------------------------------------------------------------------
// Public helpers
// ---------------------------------------------------------------------------

std::string lowercase_file_name(const fs::path& path) {
    return ascii_lower(platform::lossy_utf8(raw_file_name(path)));
}

std::optional<RarVolumes> find_rar_volumes(const fs::path& path, std::string_view lower_name) {
    FolderProbe probe(path.parent_path());
    const std::string raw = raw_file_name(path);
    // Positions in the name must match the bytes of the path; a name with
    // invalid UTF-8 is lowered from its own bytes instead.
    std::string lower = lower_name.size() == raw.size() ? std::string(lower_name) : ascii_lower(raw);
    return find_rar_in(path, lower, probe);
}

// ---------------------------------------------------------------------------
// detect_archive
// ---------------------------------------------------------------------------

Result<DetectedArchive> detect_archive(const fs::path& path) {
    {
        std::error_code ec;
        if (!fs::exists(path, ec))
            return ArchiveError::io(
                IoError::make(IoErrorKind::NotFound, fmt::format("{} not found", platform::display_path(path))));
    }
    const NameParts name = split_name(path);
    const std::string lower_name = lowercase_file_name(path);
    FolderProbe probe(path.parent_path());

    // Numbered volumes: name.001, name.002, ... (or name.000, name.002, ...).
    if (name.has_dot && name.ext.size() == kNumberedWidth && all_digits(name.ext) && !name.stem.empty()) {
        std::vector<fs::path> volumes;
        for (int n = 1; n <= kMaxNumberedVolume; ++n) {
            const std::string candidate = name.given_stem + "." + padded(n, kNumberedWidth);
            auto found = probe.find(candidate);
            if (!found && n == 1) found = probe.find(name.given_stem + "." + padded(0, kNumberedWidth));
            if (!found) {
                // A set that has begun and goes on after this number lacks
                // this volume.
                if (!volumes.empty() && probe.has_numbered_after(name.given_stem, n))
                    return ArchiveError::missing_volume(platform::display_path(path.parent_path() / candidate));
                break;
            }
            volumes.push_back(std::move(*found));
        }
        const bool alone = volumes.empty();
        if (alone) volumes.push_back(path);
        VARMO_TRY_ASSIGN(SourceReader source, open_volumes(volumes));
        // Judged by the name without the number: backup.tar.gz.001 is a tar.gz.
        std::string sniff_name = lower_name.substr(0, std::min(lower_name.size(), lower_name.rfind('.')));
        auto sniffed_or = sniff_format(source, sniff_name);
        // A later part named alone whose content is no archive of its own
        // (or the end of a split ZIP whose directory lies past its start):
        // the set has lost its beginning.
        const bool no_archive = !sniffed_or && sniffed_or.error().is(ArchiveError::Kind::UnsupportedFormat);
        const bool zip_end_alone = sniffed_or && sniffed_or->format == ArchiveFormat::Zip &&
                                   read_zip_end(source).value_or(ZipEnd{}).lost_its_start;
        if (alone && std::stoi(name.ext) > 1 && (no_archive || zip_end_alone))
            return ArchiveError::missing_volume(
                platform::display_path(path.parent_path() / (name.given_stem + "." + padded(1, kNumberedWidth))));
        VARMO_TRY_ASSIGN(SniffedFormat sniffed, std::move(sniffed_or));
        DetectedArchive a;
        a.path = volumes.front();
        a.volumes = std::move(volumes);
        a.joined = true;
        a.format = sniffed.format;
        a.data_offset = sniffed.data_offset;
        return a;
    }

    // Split ZIP: name.z01, name.z02, ..., name.zip.
    if (name.has_dot && (name.ext == "zip" || letter_and_two_digits(name.ext, 'z'))) {
        if (auto first = probe.find(name.given_stem + ".z" + padded(1, kSplitZipWidth))) {
            std::vector<fs::path> volumes{std::move(*first)};
            for (int n = 2; n <= kMaxSplitZipVolume; ++n) {
                auto found = probe.find(name.given_stem + ".z" + padded(n, kSplitZipWidth));
                if (!found) break;
                volumes.push_back(std::move(*found));
            }
            if (auto zip = probe.find(name.given_stem + ".zip")) volumes.push_back(std::move(*zip));
            DetectedArchive a;
            a.path = volumes.back();
            a.volumes = std::move(volumes);
            a.joined = true;
            a.format = ArchiveFormat::Zip;
            a.data_offset = 0;
            return a;
        }
    }

    // RAR sets: read through the set's path; the RAR reader finds the rest.
    if (auto set = find_rar_in(path, name.lower, probe)) {
        VARMO_TRY_ASSIGN(SourceReader source, open_volumes({set->path}));
        VARMO_TRY_ASSIGN(SniffedFormat sniffed, sniff_format(source, lowercase_file_name(set->path)));
        if (sniffed.format == ArchiveFormat::Rar) {
            DetectedArchive a;
            a.path = set->path;
            a.volumes = std::move(set->volumes);
            a.joined = false;
            a.format = ArchiveFormat::Rar;
            a.data_offset = sniffed.data_offset;
            return a;
        }
    }

    // ALZ sets: name.alz, name.a00, name.a01, ...
    if (name.has_dot && (name.ext == "alz" || letter_and_two_digits(name.ext, 'a'))) {
        if (auto alz = probe.find(name.given_stem + ".alz")) {
            std::vector<fs::path> volumes{std::move(*alz)};
            for (int n = 0; n <= kMaxAlzVolume; ++n) {
                const std::string candidate = name.given_stem + ".a" + padded(n, kAlzWidth);
                auto found = probe.find(candidate);
                if (!found) {
                    // A later part beside the gap: this one is missing.
                    for (int later = n + 1; later <= kMaxAlzVolume; ++later)
                        if (probe.find(name.given_stem + ".a" + padded(later, kAlzWidth)))
                            return ArchiveError::missing_volume(platform::display_path(path.parent_path() / candidate));
                    break;
                }
                volumes.push_back(std::move(*found));
            }
            // A lone .alz file is sniffed like any other.
            if (!(name.ext == "alz" && volumes.size() == 1)) {
                DetectedArchive a;
                a.path = volumes.front();
                a.volumes = std::move(volumes);
                a.joined = false;
                a.format = ArchiveFormat::Alz;
                a.data_offset = 0;
                return a;
            }
        }
    }

    // Any other name: the file's content decides.
    VARMO_TRY_ASSIGN(SourceReader source, open_volumes({path}));
    auto sniffed_or = sniff_format(source, lower_name);
    if (!sniffed_or && sniffed_or.error().is(ArchiveError::Kind::UnsupportedFormat) && name.has_dot) {
        // A later part of a split ZIP or ALZ set, named alone and no archive
        // of its own: the part that begins the set is missing.
        std::string first;
        if (letter_and_two_digits(name.ext, 'z')) first = name.given_stem + ".z" + padded(1, kSplitZipWidth);
        if (letter_and_two_digits(name.ext, 'a')) first = name.given_stem + ".alz";
        if (!first.empty()) return ArchiveError::missing_volume(platform::display_path(path.parent_path() / first));
    }
    VARMO_TRY_ASSIGN(SniffedFormat sniffed, std::move(sniffed_or));
    DetectedArchive a;
    a.path = path;
    a.volumes = {path};
    a.joined = false;
    a.format = sniffed.format;
    a.data_offset = sniffed.data_offset;
    if (sniffed.format == ArchiveFormat::Egg) {
        auto vol = name.lower.rfind(kVolMark);
        if (vol != std::string::npos) {
            // EGG sets: name.vol1.egg, name.vol2.egg, ...
            const std::string base = name.raw.substr(0, vol);
            std::vector<fs::path> volumes;
            for (int n = 1; n <= kMaxEggVolume; ++n) {
                auto found = probe.find(fmt::format("{}{}{}.egg", base, kVolMark, n));
                if (!found) break;
                volumes.push_back(std::move(*found));
            }
            if (!volumes.empty()) a.volumes = std::move(volumes);
        }
    }
    return a;
}

// ---------------------------------------------------------------------------
// check_volume_set
// ---------------------------------------------------------------------------

namespace {

// The number of the disk that holds the end record (0 for a whole archive),
// or nothing when no plausible end record is found.
std::optional<std::uint32_t> zip_end_disk(const fs::path& path) {
    auto file = platform::File::open_read(path);
    if (!file) return std::nullopt;
    auto size = file->size();
    if (!size || *size < kZipEndSize) return std::nullopt;
    const std::uint64_t tail = std::min<std::uint64_t>(*size, kZipTailSize);
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(tail));
    std::size_t got = 0;
    while (got < buf.size()) {
        auto n = file->read_at(*size - tail + got, std::span(buf).subspan(got));
        if (!n || *n == 0) return std::nullopt;
        got += *n;
    }
    const ByteView v(buf);
    const std::optional<std::size_t> at = find_zip_end(v);
    if (!at) return std::nullopt;
    const std::uint16_t disk = v.u16(*at + kZipEndThisDisk);
    if (disk != kZipDiskUnknown) {
        if (v.u16(*at + kZipEndCdDisk) > disk) return std::nullopt;
        return disk;
    }
    if (*at < kZip64LocatorSize || v.u32(*at - kZip64LocatorSize) != kZip64LocatorSignature) return std::nullopt;
    const std::uint32_t total = v.u32(*at - kZip64LocatorSize + kZip64LocatorTotalDisks);
    if (total == 0) return std::nullopt;
    return total - 1;
}

// The 7z start header: where the header that lists the entries lies.
constexpr std::uint8_t kSevenZipSignature[] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
constexpr std::size_t kSevenZipStartSize = 32;
constexpr std::size_t kSevenZipStartCrc = 8;
constexpr std::size_t kSevenZipStartFields = 12;
constexpr std::size_t kSevenZipNextOffset = 12;
constexpr std::size_t kSevenZipNextSize = 20;

// Whether a 7z archive's intact start header points past the end of `source`.
bool sevenzip_header_beyond(const SourceReader& source) {
    std::uint8_t head[kSevenZipStartSize];
    if (!source.read_exact_into(0, head)) return false;
    if (std::memcmp(head, kSevenZipSignature, sizeof kSevenZipSignature) != 0) return false;
    const ByteView v(head);
    const auto crc = static_cast<std::uint32_t>(
        libdeflate_crc32(0, head + kSevenZipStartFields, kSevenZipStartSize - kSevenZipStartFields));
    if (crc != v.u32(kSevenZipStartCrc)) return false;
    const std::uint64_t offset = v.u64(kSevenZipNextOffset);
    const std::uint64_t size = v.u64(kSevenZipNextSize);
    const std::uint64_t room = source.length() < kSevenZipStartSize ? 0 : source.length() - kSevenZipStartSize;
    return size > 0 && (offset > room || size > room - offset);
}

ArchiveError missing(const fs::path& folder, const std::string& name) {
    return ArchiveError::missing_volume(platform::display_path(folder / name));
}

}  // namespace

Result<void> check_volume_set(const DetectedArchive& archive) {
    const fs::path& last = archive.volumes.empty() ? archive.path : archive.volumes.back();
    const NameParts name = split_name(last);
    if (!name.has_dot) return {};
    const fs::path folder = last.parent_path();

    if (archive.format == ArchiveFormat::Zip && archive.data_offset == 0) {
        // A split ZIP set ends with its .zip part, which holds the end record.
        if (archive.joined && letter_and_two_digits(name.ext, 'z')) return missing(folder, name.given_stem + ".zip");
        // So does the last of a ZIP cut into numbered parts.
        if (archive.joined && name.ext.size() >= kNumberedWidth && name.ext.size() <= kNumberedMaxDigits &&
            all_digits(name.ext)) {
            const int number = std::stoi(name.ext);
            if (number >= kMaxNumberedVolume) return {};
            auto source = open_source(archive);
            if (source && !read_zip_end(*source))
                return missing(folder, name.given_stem + "." + padded(number + 1, kNumberedWidth));
            return {};
        }
        if (name.ext != "zip") return {};
        // The end record numbers the disk it is on: every .zNN below it
        // belongs to the set.
        const auto disk = zip_end_disk(last);
        if (!disk || *disk == 0 || *disk > kMaxSplitZipVolume) return {};
        FolderProbe probe(folder);
        for (std::uint32_t n = 1; n <= *disk; ++n) {
            const std::string part = name.given_stem + ".z" + padded(static_cast<int>(n), kSplitZipWidth);
            if (!probe.find(part)) return missing(folder, part);
        }
        return {};
    }

    if (archive.format == ArchiveFormat::SevenZip && archive.joined && name.ext.size() >= kNumberedWidth &&
        name.ext.size() <= kNumberedMaxDigits && all_digits(name.ext)) {
        // The numbered set ends before the header its first part points to.
        const int number = std::stoi(name.ext);
        if (number >= kMaxNumberedVolume) return {};
        auto source = open_source(archive);
        if (source && sevenzip_header_beyond(*source))
            return missing(folder, name.given_stem + "." + padded(number + 1, kNumberedWidth));
    }
    return {};
}

}  // namespace varmo
