// alz_archive.cpp - opening ALZ volume sets and walking their records.
#include "formats/alz/alz_archive.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "formats/byte_view.h"
#include "names/codepage.h"
#include "names/unicode_text.h"
#include "varmo/fsutil.h"
#include "varmo/platform/text.h"

namespace varmo {

// ---- Errors ---------------------------------------------------------------

AlzError AlzError::io(Kind kind, IoError e) {
    // Fills only the I/O slot; message() for OpenArchive, OpenDestination and Io reads its text,
    // and alz_error_to_archive_error passes the whole IoError on.
    AlzError r(kind);
    r.io_ = std::move(e);
    return r;
}

AlzError AlzError::text(Kind kind, std::string t) {
    AlzError r(kind);
    r.text_ = std::move(t);
    return r;
}

AlzError AlzError::number(Kind kind, std::uint64_t n) {
    AlzError r(kind);
    r.a_ = n;
    return r;
}

// Both values are printed by message() as eight hex digits, expected first.
AlzError AlzError::crc_mismatch(std::uint32_t expected, std::uint32_t got) {
    AlzError r(Kind::CrcMismatch);
    r.a_ = expected;
    r.b_ = got;
    return r;
}

std::string AlzError::message() const {
    // Kinds with no payload give fixed text; the others append whatever their factory filled (io_,
    // text_ or a_), so pairing a kind with the wrong factory prints an empty or zero part.
    switch (kind_) {
    case Kind::NotAlz: return "not an ALZ file";
    case Kind::Corrupted: return "corrupted file";
    case Kind::OpenArchive: return "can't open archive file: " + io_.text;
    case Kind::OpenDestination: return "can't open dest file: " + io_.text;
    case Kind::InvalidFilenameLength: return "invalid filename length";
    case Kind::Inflate: return "inflate failed: " + text_;
    case Kind::Bzip2: return "bzip2 decompress failed: " + text_;
    case Kind::CrcMismatch: return fmt::format("invalid file CRC: expected {:08x}, got {:08x}", a_, b_);
    case Kind::InvalidSizeFieldWidth: return fmt::format("invalid size field width: 0x{:02x}", a_);
    case Kind::UnknownCompression: return fmt::format("unknown compression method: {}", a_);
    case Kind::OutputTooLarge: return fmt::format("decompressed output exceeds declared size ({} bytes)", a_);
    case Kind::TooManyEntries: return "too many file entries for archive size";
    case Kind::PasswordNotSet: return "password was not set";
    case Kind::InvalidPassword: return "invalid password";
    case Kind::PathTraversal: return "path traversal blocked: " + text_;
    case Kind::ShortData: return "the data ends before its declared size";
    case Kind::MissingVolume: return "a split volume is missing: " + text_;
    case Kind::Io: return io_.text;
    }
    // Reached only for a Kind value outside the enumerators; gives an empty string.
    return {};
}

ArchiveError alz_error_to_archive_error(AlzError e) {
    using K = AlzError::Kind;
    // Only the kinds with a core counterpart are mapped one by one; every other kind, including
    // ShortData and PathTraversal, falls to Corrupt with its message() text.
    switch (e.kind()) {
    case K::NotAlz: return ArchiveError::unsupported_format();
    case K::OpenArchive:
    case K::OpenDestination: return ArchiveError::io(e.io_error());
    case K::Io:
        // Data that ends early or cannot be read as it is written is damage.
        if (e.io_error().kind == IoErrorKind::UnexpectedEof || e.io_error().kind == IoErrorKind::InvalidData)
            return ArchiveError::from_io(e.io_error());
        // Other I/O failures, such as permission or device errors, stay plain I/O errors rather
        // than damage.
        return ArchiveError::io(e.io_error());
    case K::CrcMismatch: return ArchiveError::checksum({});
    case K::UnknownCompression: return ArchiveError::unsupported_method(fmt::format("ALZ method {}", e.value()));
    case K::PasswordNotSet: return ArchiveError::password_required();
    case K::InvalidPassword: return ArchiveError::wrong_password();
    case K::MissingVolume: return ArchiveError::missing_volume(e.text_value());
    default: return ArchiveError::corrupt(e.message());
    }
}

std::string alz_method_text(std::uint8_t method) {
    switch (method) {
    case 0: return "Store";
    case 1: return "Bzip2";
    case 2: return "Deflate";
    default: return fmt::format("Unknown({})", method);
    }
}

// ---- The joined stream ----------------------------------------------------

AlzVolumeReader::AlzVolumeReader(std::vector<AlzVolume> volumes) : volumes_(std::move(volumes)) {
    // Each volume's start is the sum of the data lengths before it. Example: a first volume of 100
    // bytes (tail 16) holds 84, a last one of 50 bytes (header 8) holds 42, so starts are 0 and 84
    // and total_ is 126.
    std::uint64_t start = 0;
    for (AlzVolume& v : volumes_) {
        v.start = start;
        start += v.data_length();
    }
    total_ = start;
}

IoResult<std::size_t> AlzVolumeReader::read(std::span<std::uint8_t> buf) {
    std::size_t done = 0;
    // Stops when the buffer is full or the stream's end is reached, so a read can return fewer
    // bytes than asked, and 0 at the end.
    while (done < buf.size() && position_ < total_) {
        // The volume that holds the position; a volume of no data is passed.
        auto it = std::upper_bound(volumes_.begin(), volumes_.end(), position_,
                                   [](std::uint64_t pos, const AlzVolume& v) { return pos < v.start; });
        // it is never begin(): the first volume starts at 0 and the position is never below it, so
        // it - 1 is the last volume whose start is at or before the position.
        const AlzVolume& v = *(it - 1);
        const std::uint64_t within = position_ - v.start;
        // A position at or past this volume's data end is moved to that end and the search
        // repeats; on the last volume the read stops instead.
        if (within >= v.data_length()) {
            position_ = v.start + v.data_length();
            if (it == volumes_.end()) break;
            continue;
        }
        // Never crosses a volume boundary in one call; the loop continues into the next volume.
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buf.size() - done, v.data_length() - within));
        // The file offset skips the volume's header, so the joined stream never shows header
        // bytes.
        auto n = v.file.read_at(v.header_skip + within, buf.subspan(done, want));
        if (!n) return std::move(n).error();
        if (*n == 0) break;  // the file shrank since opening
        done += *n;
        position_ += *n;
    }
    return done;
}

IoResult<std::uint64_t> AlzVolumeReader::seek(SeekFrom pos) {
    // Current and End offsets are signed relative moves; Start uses the offset as an absolute
    // target.
    const std::uint64_t base = pos.origin == SeekOrigin::Start ? 0
                               : pos.origin == SeekOrigin::End ? total_
                                                               : position_;
    std::uint64_t target = 0;
    const bool ok = pos.origin == SeekOrigin::Start ? (target = static_cast<std::uint64_t>(pos.offset), true)
                    : pos.offset >= 0 ? !__builtin_add_overflow(base, static_cast<std::uint64_t>(pos.offset), &target)
                                    : !__builtin_sub_overflow(base, 0 - static_cast<std::uint64_t>(pos.offset), &target);
    if (!ok) return IoError::make(IoErrorKind::InvalidInput, "seek position out of range");
    position_ = target;
    return position_;
}

// ---- Names ----------------------------------------------------------------

namespace {

// Walks code point by code point; the walk only fails on a replacement character that did not come
// from its own three-byte encoding.
bool is_valid_utf8(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::size_t before = pos;
        const char32_t c = names_detail::next_code_point(bytes, pos);
        // U+FFFD from a single byte that was not EF BF BD is a bad sequence.
        if (c == 0xFFFD && pos - before != 3) return false;
    }
    return true;
}

std::string utf16_lossy(std::string_view bytes, bool big_endian, bool& lossy) {
    lossy = false;
    std::string out;
    const auto unit_at = [&](std::size_t i) -> char16_t {
        const auto a = static_cast<unsigned char>(bytes[i]);
        const auto b = static_cast<unsigned char>(bytes[i + 1]);
        return static_cast<char16_t>(big_endian ? (a << 8) | b : (b << 8) | a);
    };
    std::size_t i = 0;
    // Reads whole 16-bit units; an odd trailing byte is left for the check after the loop.
    while (i + 1 < bytes.size()) {
        const char16_t u = unit_at(i);
        i += 2;
        // A high surrogate takes the next unit only when it is a low surrogate; otherwise that
        // unit is decoded on its own in the next round.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < bytes.size()) {
            const char16_t low = unit_at(i);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                i += 2;
                // Example: D83D then DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
                names_detail::append_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(low) - 0xDC00));
                continue;
            }
        }
        const bool lone = u >= 0xD800 && u <= 0xDFFF;
        if (lone) lossy = true;
        names_detail::append_utf8(out, lone ? char32_t{0xFFFD} : char32_t{u});
    }
    if (i < bytes.size()) {
        names_detail::append_utf8(out, 0xFFFD);  // an odd last byte
        lossy = true;
    }
    return out;
}

std::string decode_alz_name(std::string_view bytes, bool& lossy) {
    lossy = false;
    // A name that is already valid UTF-8 is kept as it is, so a leading UTF-8 mark stays in it;
    // only invalid bytes reach the mark check and then the EUC-KR code page.
    if (is_valid_utf8(bytes)) return std::string(bytes);
    if (auto bom = decode_bom_name(bytes, &lossy)) return std::move(*bom);
    return decode_name_bytes(bytes, false, NameEncoding::euc_kr(), &lossy);
}

}  // namespace

std::optional<std::string> decode_bom_name(std::string_view bytes, bool* lossy) {
    bool replaced = false;
    std::optional<std::string> text;
    // The UTF-8 mark is tried first, then UTF-16 little-endian, then big-endian; for UTF-8 lossy
    // reports whether the rest held invalid bytes.
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
        replaced = !platform::is_valid_utf8(bytes.substr(3));
        text = platform::lossy_utf8(bytes.substr(3));
    } else if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFF\xFE") {
        text = utf16_lossy(bytes.substr(2), false, replaced);
    } else if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFE\xFF") {
        text = utf16_lossy(bytes.substr(2), true, replaced);
    }
    if (lossy != nullptr) *lossy = replaced;
    return text;
}

// ---- Opening ---------------------------------------------------------------

std::optional<std::filesystem::path> alz_volume_path(const std::filesystem::path& first, int k) {
    const std::string& text = first.native();
    // The suffix replaced must start a character (not cut a UTF-8 sequence).
    if (text.size() < 4 || (static_cast<unsigned char>(text[text.size() - 3]) & 0xC0) == 0x80) return std::nullopt;
    if (k < 1 || k > kAlzMaxVolume) return std::nullopt;
    const int n = k - 1;
    // The hundreds of k - 1 pick the letter and the rest two digits. Example: k = 1 gives a00, k =
    // 101 gives b00, k = 999 gives j98.
    return std::filesystem::path(text.substr(0, text.size() - 3) + static_cast<char>('a' + n / 100) +
                                 fmt::format("{:02d}", n % 100));
}

std::optional<std::int64_t> alz_dos_time_to_system_time(std::uint32_t dos) noexcept {
    constexpr std::uint32_t kMaxTwoSeconds = 29;  // 58 seconds
    // The low five bits count two-second steps; 30 and 31 would mean 60 and 62 seconds and are
    // rejected.
    if ((dos & 0x1F) > kMaxTwoSeconds) return std::nullopt;
    auto t = dos_time_to_unix(static_cast<std::uint16_t>(dos >> 16), static_cast<std::uint16_t>(dos & 0xFFFF));
    if (!t || *t < 0) return std::nullopt;
    return t;
}

namespace {

// How a read of a record's part ended.
enum class ReadEnd { Full, Cut };

// Reads exactly buf.size() bytes; Cut when the stream ends first.
IoResult<ReadEnd> read_part(AlzVolumeReader& r, std::span<std::uint8_t> buf, std::size_t* got = nullptr) {
    std::size_t done = 0;
    while (done < buf.size()) {
        // Retries on Interrupted and stops on a read of 0 bytes; got reports how many bytes did
        // arrive.
        auto n = r.read(buf.subspan(done));
        if (!n) {
            if (n.error().kind == IoErrorKind::Interrupted) continue;
            return std::move(n).error();
        }
        if (*n == 0) break;
        done += *n;
    }
    if (got) *got = done;
    return done == buf.size() ? ReadEnd::Full : ReadEnd::Cut;
}

IoError early_end() { return IoError::make(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"); }

AlzResult<std::vector<AlzVolume>> open_volumes(const std::filesystem::path& path, bool alone) {
    std::vector<AlzVolume> volumes;
    // Index 0 is the path itself; later indexes use the numbered names. With alone set only the
    // path itself is opened.
    for (int k = 0; k <= (alone ? 0 : kAlzMaxVolume); ++k) {
        std::filesystem::path p = path;
        if (k > 0) {
            auto named = alz_volume_path(path, k);
            if (!named) break;
            p = std::move(*named);
        }
        auto file = platform::File::open_read(p);
        // The first volume that cannot be opened ends the set, so a gap makes every later part
        // unreachable.
        if (!file) break;
        auto size = file->size();
        if (!size) return AlzError::io(AlzError::Kind::Io, std::move(size).error());
        AlzVolume v;
        v.file = std::move(file).value();
        v.size = *size;
        // Only later volumes skip a header; every volume skips a tail until the last is known.
        v.header_skip = k == 0 ? 0 : kAlzLaterVolumeHeader;
        v.tail_skip = kAlzVolumeTail;
        volumes.push_back(std::move(v));
    }
    if (volumes.empty())
        return AlzError::io(AlzError::Kind::OpenArchive,
                            IoError::make(IoErrorKind::NotFound, "can't open: " + platform::lossy_utf8(path.native())));
    // The last volume found keeps its tail, which is where the ELZ trailer is read from.
    volumes.back().tail_skip = 0;
    for (const AlzVolume& v : volumes)
        if (v.size < v.header_skip + v.tail_skip) return AlzError::make(AlzError::Kind::Corrupted);
    return volumes;
}

class RecordWalk {
public:
    RecordWalk(AlzArchive& a, std::uint32_t elz_length) : a_(a), elz_length_(elz_length) {
        // Each file record needs at least 14 bytes, so a stream can hold at most its length / 14
        // entries, plus a margin of 16. Example: 1400 bytes allow 116 entries; no stream allows
        // more than a million.
        const std::uint64_t cap = a.reader.stream_len() / kAlzBytesPerEntry + 16;
        cap_ = std::min(cap, kAlzMaxEntries);
    }

    AlzResult<void> run() {
        for (;;) {
            std::array<std::uint8_t, 4> sig{};
            std::size_t got = 0;
            auto r = read_part(a_.reader, sig, &got);
            if (!r) return AlzError::io(AlzError::Kind::Io, std::move(r).error());
            if (*r == ReadEnd::Cut) {
                // Records end with the end-of-entries mark: data that stops
                // before it, between records or inside a signature, was cut.
                if (got != 0 || (!end_mark_seen_ && a_.reader.stream_position() > 0)) a_.truncated = true;
                return {};
            }
            // Signatures are read as 32-bit values from the four bytes, matching the constants in
            // the header.
            const std::uint32_t s = ByteView(sig).u32(0);
            switch (s) {
            case kAlzArchiveHeader:
                if (auto ok = skip_body(kAlzArchiveHeaderBody); !ok) return ok;
                header_seen_ = true;
                break;
            case kAlzFileRecord: {
                if (a_.entries.size() >= cap_) return AlzError::make(AlzError::Kind::TooManyEntries);
                auto more = read_file_record();
                if (!more) return std::move(more).error();
                if (!*more) return {};
                break;
            }
            case kAlzEndOfEntries:
                if (auto ok = skip_body(kAlzEndOfEntriesBody); !ok) return ok;
                end_mark_seen_ = true;
                break;
            case kAlzEndOfArchive: return {};
            case kAlzEmptyRecord: break;
            case kAlzElzRecord:
                // The skip counts from after the four signature bytes already read; a length under
                // 5 leaves the position unchanged.
                if (elz_length_ >= 5) (void)a_.reader.seek(SeekFrom::current(elz_length_ - 4));
                break;
            default:
                // Unknown data after the end-of-entries mark ends the walk without error.
                if (end_mark_seen_) return {};
                // A later part's tail where records should go on: the set
                // continues in a part that is not there.
                if (a_.reader.volume_count() > 1 &&
                    a_.reader.stream_len() - (a_.reader.stream_position() - sig.size()) <= kAlzVolumeTail) {
                    a_.truncated = true;
                    return {};
                }
                // Before any archive header an unknown signature means the file is not ALZ; after
                // one it is damage.
                return AlzError::make(header_seen_ ? AlzError::Kind::Corrupted : AlzError::Kind::NotAlz);
            }
        }
    }

    bool end_mark_seen() const noexcept { return end_mark_seen_; }

private:
    // The bodies of the archive header and the end-of-entries mark must be
    // whole: an early end there is an I/O error.
    AlzResult<void> skip_body(std::size_t n) {
        // Sized for the larger of the two bodies (12 bytes) and used for the 4-byte header body as
        // well.
        std::array<std::uint8_t, kAlzEndOfEntriesBody> body{};
        auto r = read_part(a_.reader, std::span<std::uint8_t>(body).first(n));
        if (!r) return AlzError::io(AlzError::Kind::Io, std::move(r).error());
        if (*r == ReadEnd::Cut) return AlzError::io(AlzError::Kind::Io, early_end());
        return {};
    }

    // False: the data ended inside the record (the archive is truncated).
    AlzResult<bool> read_file_record() {
        auto cut = [this]() -> AlzResult<bool> {
            a_.truncated = true;
            return false;
        };
        std::array<std::uint8_t, kAlzFileRecordFixed> fixed{};
        auto r = read_part(a_.reader, fixed);
        if (!r) return AlzError::io(AlzError::Kind::Io, std::move(r).error());
        if (*r == ReadEnd::Cut) return cut();
        const ByteView f(fixed);
        AlzEntry e;
        // Fixed part: name length at 0, attributes at 2, DOS time at 3, flags at 7; byte 8 is not
        // read.
        const std::uint16_t name_length = f.u16(0);
        e.attributes = f.u8(2);
        e.dos_time = f.u32(3);
        e.flags = f.u8(7);
        if (e.encrypted()) a_.has_encrypted_entries = true;

        // The high nibble of the flags gives the width of both size fields. Example: flags 0x21
        // mean two-byte sizes and an encrypted entry.
        const std::uint8_t w = e.flags & 0xF0;
        std::size_t width = 0;
        switch (w) {
        case 0x00: width = 0; break;
        case 0x10: width = 1; break;
        case 0x20: width = 2; break;
        case 0x40: width = 4; break;
        case 0x80: width = 8; break;
        default: return AlzError::number(AlzError::Kind::InvalidSizeFieldWidth, w);
        }
        if (width != 0) {
            std::array<std::uint8_t, 6 + 2 * 8> sized{};
            // Method byte at 0, CRC at 2, then the two sizes; byte 1 is not read. Example: width 2
            // reads 10 bytes, sizes at 6 and 8.
            const std::size_t n = 6 + 2 * width;
            auto rs = read_part(a_.reader, std::span<std::uint8_t>(sized).first(n));
            if (!rs) return AlzError::io(AlzError::Kind::Io, std::move(rs).error());
            if (*rs == ReadEnd::Cut) return cut();
            const ByteView v(std::span<std::uint8_t>(sized).first(n));
            e.method = v.u8(0);
            e.crc32 = v.u32(2);
            const auto field = [&](std::size_t at) {
                std::uint64_t x = 0;
                // Sizes are little-endian of the given width; with width 0 both sizes, the method
                // and the CRC stay 0.
                for (std::size_t i = 0; i < width; ++i) x |= static_cast<std::uint64_t>(v.u8(at + i)) << (8 * i);
                return x;
            };
            e.compressed_size = field(6);
            e.uncompressed_size = field(6 + width);
        }
        // Checked only after the size fields are read, so a bad width is reported before a bad
        // name length.
        if (name_length < 1 || name_length > kAlzMaxNameLength)
            return AlzError::make(AlzError::Kind::InvalidFilenameLength);
        std::string name(name_length, '\0');
        auto rn = read_part(a_.reader, std::span(reinterpret_cast<std::uint8_t*>(name.data()), name.size()));
        if (!rn) return AlzError::io(AlzError::Kind::Io, std::move(rn).error());
        if (*rn == ReadEnd::Cut) return cut();
        // Tries UTF-8, then a byte-order mark, then EUC-KR; name_undecodable records whether
        // characters were replaced.
        e.name = decode_alz_name(name, e.name_undecodable);
        if (e.encrypted()) {
            std::array<std::uint8_t, kAlzEncryptionHeaderSize> header{};
            auto rh = read_part(a_.reader, header);
            if (!rh) return AlzError::io(AlzError::Kind::Io, std::move(rh).error());
            if (*rh == ReadEnd::Cut) return cut();
            e.encryption_header = header;
        }
        // Taken after the name and any encryption header, so it points at the stored data itself.
        e.data_offset = a_.reader.stream_position();
        // Keeps the size within the signed range the seek below casts it to.
        if (e.compressed_size >= (std::uint64_t{1} << 63)) return AlzError::make(AlzError::Kind::Corrupted);
        // Stored data running past the end of the data is a cut archive,
        // not an entry that would fail later.
        if (e.compressed_size > a_.reader.stream_len() - e.data_offset) return cut();
        (void)a_.reader.seek(SeekFrom::current(static_cast<std::int64_t>(e.compressed_size)));
        a_.entries.push_back(std::move(e));
        return true;
    }

    AlzArchive& a_;
    std::uint32_t elz_length_;
    std::uint64_t cap_ = 0;
    bool header_seen_ = false;
    bool end_mark_seen_ = false;
};

// The name of the volume that starts the set when `path` is named as a later
// one (name.a00 .. name.j98): name.alz, in the letter case of the ending.
std::optional<std::filesystem::path> first_volume_of_later(const std::filesystem::path& path) {
    // Needs at least one byte before the four-byte ending such as .a00.
    const std::string& text = path.native();
    if (text.size() < 5) return std::nullopt;
    const std::string_view end = std::string_view(text).substr(text.size() - 4);
    // Setting bit 0x20 lowers an ASCII letter, so A..J and a..j both pass.
    const char letter = static_cast<char>(end[1] | 0x20);
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (end[0] != '.' || letter < 'a' || letter > 'j' || !digit(end[2]) || !digit(end[3])) return std::nullopt;
    const bool upper = end[1] >= 'A' && end[1] <= 'Z';
    // Only the last three bytes change, so the dot and stem stay; the case of the volume letter
    // picks ALZ or alz.
    return std::filesystem::path(text.substr(0, text.size() - 3) + (upper ? "ALZ" : "alz"));
}

// What a lone later volume meets where the parts before it should come.
bool reads_as_cut(const AlzError& e) {
    using K = AlzError::Kind;
    // These are errors a later volume read from its own start can produce, because its data begins
    // mid-record or mid-data.
    switch (e.kind()) {
    case K::NotAlz:
    case K::Corrupted:
    case K::InvalidFilenameLength:
    case K::InvalidSizeFieldWidth:
    case K::TooManyEntries: return true;
    case K::Io: return e.io_error().kind == IoErrorKind::UnexpectedEof;
    default: return false;
    }
}

AlzResult<AlzArchive> open_set(const std::filesystem::path& path, bool alone) {
    auto volumes = open_volumes(path, alone);
    if (!volumes) return std::move(volumes).error();
    // The ELZ record's length lives at offset 4 of the last 16 bytes.
    std::array<std::uint8_t, kAlzVolumeTail> trailer{};
    const AlzVolume& last = volumes->back();
    // A last volume under 16 bytes leaves the trailer zero, so ELZ records then skip nothing.
    if (last.size >= kAlzVolumeTail) {
        auto n = last.file.read_at(last.size - kAlzVolumeTail, trailer);
        if (!n) return AlzError::io(AlzError::Kind::Io, std::move(n).error());
        if (*n != trailer.size()) return AlzError::io(AlzError::Kind::Io, early_end());
    }
    AlzArchive archive;
    archive.reader = AlzVolumeReader(std::move(volumes).value());
    RecordWalk walk(archive, ByteView(trailer).u32(4));
    if (auto ok = walk.run(); !ok) return std::move(ok).error();
    // Records cut off at the end of a split set's last present part: the
    // next part is missing, which says more than "truncated".
    const std::size_t parts = archive.reader.volume_count();
    // Example: name.alz and name.a00 are present (2 parts), records stop early with no end mark,
    // so the error names name.a01, the path of volume 2.
    if (archive.truncated && parts > 1 && !walk.end_mark_seen())
        if (auto next = alz_volume_path(path, static_cast<int>(parts)))
            return AlzError::text(AlzError::Kind::MissingVolume, platform::lossy_utf8(next->native()));
    return archive;
}

}  // namespace

AlzResult<AlzArchive> open_alz(const std::filesystem::path& path) {
    // A later volume named by itself: the set is read from its .alz file,
    // and without one the set has lost its start, unless the file holds a
    // whole archive of its own.
    if (auto first = first_volume_of_later(path)) {
        std::error_code ec;
        // When the .alz file exists the whole set is opened from it, whatever volume was named.
        if (std::filesystem::is_regular_file(*first, ec)) return open_set(*first, false);
        // Opened alone the file is read without its header skip or numbered successors.
        auto opened = open_set(path, true);
        // Failing or cutting in a way a mid-set part would is reported as the missing .alz start,
        // not as damage.
        if ((!opened && reads_as_cut(opened.error())) || (opened && opened->truncated))
            return AlzError::text(AlzError::Kind::MissingVolume, platform::lossy_utf8(first->native()));
        return opened;
    }
    return open_set(path, false);
}

}  // namespace varmo
