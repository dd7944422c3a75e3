// cab_walker.cpp - reading and checking a cabinet's records (cab_walker.h).
//
// Every number read here is checked before it decides anything: counts are
// 16-bit and each record is bounded, so the records of the largest cabinet
// stay a few MiB; strings stop at the format's 255 bytes; reserve areas are
// passed over, never allocated.
#include "formats/cab/cab_walker.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>

#include "formats/byte_view.h"

namespace varmo {
namespace {

constexpr std::size_t kHeaderSize = 36;
constexpr std::size_t kFolderSize = 8;
constexpr std::size_t kFileSize = 16;
constexpr std::size_t kCursorBuffer = 65536;

constexpr std::uint16_t kFlagPrevious = 0x1;
constexpr std::uint16_t kFlagNext = 0x2;
constexpr std::uint16_t kFlagReserve = 0x4;

// The cabinet ends before its records do: damage, as any early end of data.
ArchiveError end_of_archive() {
    return ArchiveError::from_io(IoError::make(IoErrorKind::UnexpectedEof, "unexpected end of archive"));
}

// Sequential reads of the source through one buffer; the end of the source
// inside a requested range is "unexpected end of archive".
class Cursor {
public:
    explicit Cursor(const SourceReader& source) : source_(source), buffer_(kCursorBuffer) {}

    std::uint64_t position() const noexcept { return position_; }

    void seek(std::uint64_t position) {
        position_ = position;
        filled_ = 0;
        consumed_ = 0;
    }

    Result<void> read(std::span<std::uint8_t> out) {
        while (!out.empty()) {
            if (consumed_ == filled_) VARMO_TRY(refill());
            const std::size_t n = std::min(out.size(), filled_ - consumed_);
            std::copy_n(buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_), n, out.begin());
            consumed_ += n;
            position_ += n;
            out = out.subspan(n);
        }
        return {};
    }

    Result<std::uint8_t> byte() {
        std::uint8_t b = 0;
        VARMO_TRY(read(std::span(&b, 1)));
        return b;
    }

    Result<void> skip(std::uint64_t n) {
        const std::uint64_t buffered = filled_ - consumed_;
        if (n <= buffered) {
            consumed_ += static_cast<std::size_t>(n);
            position_ += n;
            return {};
        }
        const std::uint64_t target = saturating_add(position_, n);
        if (target > source_.length()) return end_of_archive();
        seek(target);
        return {};
    }

    // A NUL-ended string of at most kCabMaxString bytes.
    Result<std::string> string() {
        std::string s;
        for (;;) {
            VARMO_TRY_ASSIGN(std::uint8_t b, byte());
            if (b == 0) return s;
            if (s.size() == kCabMaxString)
                return cab_invalid_data(fmt::format("String longer than maximum of {} bytes", kCabMaxString));
            s.push_back(static_cast<char>(b));
        }
    }

private:
    Result<void> refill() {
        for (;;) {
            auto n = source_.read_at(position_, buffer_);
            if (!n) {
                if (n.error().kind == IoErrorKind::Interrupted) continue;
                return ArchiveError::io(std::move(n).error());
            }
            if (*n == 0) return end_of_archive();
            filled_ = *n;
            consumed_ = 0;
            return {};
        }
    }

    const SourceReader& source_;
    std::vector<std::uint8_t> buffer_;
    std::uint64_t position_ = 0;
    std::size_t filled_ = 0;
    std::size_t consumed_ = 0;
};

Result<void> check_folder_type(std::uint16_t type) {
    const CabFolderRecord f{0, 0, type};
    switch (f.compression()) {
        case kCabCompNone:
        case kCabCompMsZip:
            return {};
        case kCabCompQuantum:
            if (f.quantum_level() < 1 || f.quantum_level() > 7)
                return cab_invalid_data(fmt::format("Invalid Quantum level: 0x{:02x}", f.quantum_level()));
            if (f.window_bits() < 10 || f.window_bits() > 21)
                return cab_invalid_data(fmt::format("Invalid Quantum memory: 0x{:02x}", f.window_bits()));
            return {};
        case kCabCompLzx:
            if (f.window_bits() < 15 || f.window_bits() > 25)
                return cab_invalid_data(fmt::format("Invalid LZX window: 0x{:02x}", f.window_bits()));
            return {};
        default:
            return cab_invalid_data(fmt::format("Invalid compression type: 0x{:04x}", type));
    }
}

}  // namespace

ArchiveError cab_invalid_data(std::string text) {
    return ArchiveError::corrupt(std::move(text));
}

Result<CabDirectory> walk_cabinet(const SourceReader& source) {
    Cursor cursor(source);
    std::array<std::uint8_t, kHeaderSize> head{};
    VARMO_TRY(cursor.read(head));
    const ByteView h(head);
    if (h.u32(0) != 0x4643534Du) return ArchiveError::unsupported_format();  // "MSCF"

    const std::uint32_t total_size = h.u32(8);
    if (total_size > kCabMaxTotalSize)
        return cab_invalid_data(fmt::format("Cabinet total size field is too large ({} bytes; max is {} bytes)",
                                            total_size, kCabMaxTotalSize));
    const unsigned minor = h.u8(24);
    const unsigned major = h.u8(25);
    if (major > 1 || (major == 1 && minor > 3))
        return cab_invalid_data(fmt::format("Version {}.{} cabinet files are not supported", major, minor));

    const std::uint32_t files_offset = h.u32(16);
    const std::uint16_t folder_count = h.u16(26);
    const std::uint16_t file_count = h.u16(28);
    const std::uint16_t flags = h.u16(30);

    CabDirectory dir;
    dir.set_id = h.u16(32);
    dir.cabinet_index = h.u16(34);

    std::size_t folder_reserve = 0;
    if (flags & kFlagReserve) {
        std::array<std::uint8_t, 4> sizes{};
        VARMO_TRY(cursor.read(sizes));
        const ByteView s(sizes);
        folder_reserve = s.u8(2);
        VARMO_TRY(cursor.skip(s.u16(0)));
    }
    // Names of the neighbouring cabinets: checked, never followed.
    for (const std::uint16_t flag : {kFlagPrevious, kFlagNext}) {
        if ((flags & flag) == 0) continue;
        VARMO_TRY(cursor.string());  // cabinet name
        VARMO_TRY(cursor.string());  // disk name
    }

    dir.folders.reserve(folder_count);
    for (std::uint16_t i = 0; i < folder_count; ++i) {
        std::array<std::uint8_t, kFolderSize> raw{};
        VARMO_TRY(cursor.read(raw));
        const ByteView f(raw);
        CabFolderRecord folder{f.u32(0), f.u16(4), f.u16(6)};
        VARMO_TRY(check_folder_type(folder.type));
        VARMO_TRY(cursor.skip(folder_reserve));
        dir.folders.push_back(folder);
    }

    if (file_count == 0) return dir;
    // libmspack reads the file records right after the folder records
    // whatever the header says; pairing its files with ours by position
    // needs both to read the same bytes.
    if (files_offset != cursor.position())
        return cab_invalid_data(fmt::format("File records start at {} instead of after the folder records at {}",
                                            files_offset, cursor.position()));

    dir.files.reserve(file_count);
    for (std::uint16_t i = 0; i < file_count; ++i) {
        std::array<std::uint8_t, kFileSize> raw{};
        VARMO_TRY(cursor.read(raw));
        const ByteView f(raw);
        CabFileRecord file;
        file.size = f.u32(0);
        file.offset = f.u32(4);
        file.folder = f.u16(8);
        file.dos_date = f.u16(10);
        file.dos_time = f.u16(12);
        file.attributes = f.u16(14);
        VARMO_TRY_ASSIGN(file.name, cursor.string());
        // A file continued from or into another cabinet is not damage, but
        // the sets are not joined: the whole cabinet is refused.
        if (file.folder >= kCabContinuedFolder)
            return ArchiveError::unsupported_feature("a file continued from or into another cabinet of its set");
        if (file.folder >= dir.folders.size()) return cab_invalid_data("File entry folder index out of bounds");
        dir.files.push_back(std::move(file));
    }
    return dir;
}

std::string cab_method_text(const CabFolderRecord& folder) {
    static constexpr std::array<const char*, 11> kWindows{"KB32", "KB64", "KB128", "KB256", "KB512", "MB1",
                                                          "MB2",  "MB4",  "MB8",   "MB16",  "MB32"};
    switch (folder.compression()) {
        case kCabCompNone: return "None";
        case kCabCompMsZip: return "MsZip";
        case kCabCompQuantum: return fmt::format("Quantum({}, {})", folder.quantum_level(), folder.window_bits());
        case kCabCompLzx: {
            const unsigned bits = folder.window_bits();
            if (bits >= 15 && bits <= 25) return fmt::format("Lzx({})", kWindows[bits - 15]);
            return "Lzx";
        }
        default: return "Unknown";
    }
}

}  // namespace varmo
