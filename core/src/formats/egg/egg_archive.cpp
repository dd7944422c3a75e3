// egg_archive.cpp - opening EGG archives: sources, volume chains, the
// record walk and the names.
#include "formats/egg/egg_archive.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <map>
#include <new>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "formats/alz/alz_archive.h"
#include "formats/byte_view.h"
#include "names/codepage.h"
#include "names/unicode_text.h"
#include "varmo/platform/text.h"

namespace varmo {

namespace fs = std::filesystem;

// ---- Errors ---------------------------------------------------------------

EggError EggError::io(Kind kind, IoError e) {
    // Each factory builds an error of the given kind and fills the one payload slot that message()
    // reads for that kind: the I/O error, the text, or the number in a_.
    EggError r(kind);
    r.io_ = std::move(e);
    return r;
}

EggError EggError::text(Kind kind, std::string t) {
    EggError r(kind);
    r.text_ = std::move(t);
    return r;
}

EggError EggError::number(Kind kind, std::uint8_t n) {
    EggError r(kind);
    r.a_ = n;
    return r;
}

// The expected value goes in a_ and the computed one in b_, and message() prints both as eight hex
// digits.
EggError EggError::crc_mismatch(std::uint32_t expected, std::uint32_t got) {
    EggError r(Kind::CrcMismatch);
    r.a_ = expected;
    r.b_ = got;
    return r;
}

// The text is built from the payload that the factory for each kind filled, so a kind must be
// created by the factory whose slot its case reads.
std::string EggError::message() const {
    switch (kind_) {
    case Kind::NotEgg: return "not an EGG file";
    case Kind::Corrupted: return "corrupted file";
    case Kind::OpenArchive: return "can't open file: " + io_.text;
    case Kind::OpenDestination: return "can't open destination file: " + io_.text;
    case Kind::CrcMismatch: return fmt::format("CRC mismatch: expected {:08x}, got {:08x}", a_, b_);
    case Kind::UnknownCompression: return fmt::format("unknown compression method: {}", a_);
    case Kind::UnsupportedEncryption: return fmt::format("unsupported encryption method: {}", a_);
    case Kind::PasswordNotSet: return "password not set";
    case Kind::InvalidPassword: return "invalid password";
    case Kind::HmacMismatch: return "authentication failed (HMAC mismatch)";
    case Kind::PathTraversal: return "path traversal: " + text_;
    case Kind::Bzip2: return "bzip2 failed: " + text_;
    case Kind::Inflate: return "inflate failed: " + text_;
    case Kind::Lzma: return "LZMA failed: " + text_;
    case Kind::Azo: return "AZO failed: " + text_;
    case Kind::FileNotFound: return "file not found in archive: " + text_;
    case Kind::ShortData: return "the data ends before its declared size";
    case Kind::Io: return "I/O error: " + io_.text;
    case Kind::MissingVolume: return "a split volume is missing: " + text_;
    }
    // Reached only for a kind value outside the listed enumerators.
    return {};
}

ArchiveError egg_error_to_archive_error(EggError e) {
    using K = EggError::Kind;
    switch (e.kind()) {
    case K::NotEgg: return ArchiveError::unsupported_format();
    case K::OpenArchive:
    case K::OpenDestination: return ArchiveError::io(e.io_error());
    // Failures that came from reading the archive are split into damage and plain I/O by the kind
    // of the underlying I/O error.
    case K::Io:
        // Data that ends early or cannot be read as it is written is damage.
        if (e.io_error().kind == IoErrorKind::UnexpectedEof || e.io_error().kind == IoErrorKind::InvalidData)
            return ArchiveError::from_io(e.io_error());
        return ArchiveError::io(e.io_error());
    // The entry name is left empty here.
    case K::CrcMismatch: return ArchiveError::checksum({});
    case K::UnknownCompression: return ArchiveError::unsupported_method(fmt::format("EGG method {}", e.value()));
    case K::UnsupportedEncryption: return ArchiveError::unsupported_feature(fmt::format("EGG encryption {}", e.value()));
    case K::PasswordNotSet: return ArchiveError::password_required();
    case K::InvalidPassword:
    case K::HmacMismatch: return ArchiveError::wrong_password();
    // The prefix that message() puts before text_ is cut off again, so only the volume name is
    // passed on. These offsets depend on the exact wording in message(), so both places must
    // change together.
    case K::MissingVolume: return ArchiveError::missing_volume(e.message().substr(std::string_view("a split volume is missing: ").size()));
    case K::FileNotFound: return ArchiveError::not_found(e.message().substr(std::string_view("file not found in archive: ").size()));
    // Corrupted, PathTraversal, ShortData and the codec failures all become corruption that
    // carries the full message.
    default: return ArchiveError::corrupt(e.message());
    }
}

// Method numbers 0 to 4 have names here; any other number reads as "Unknown".
std::string egg_method_text(std::uint8_t method) {
    switch (method) {
    case 0: return "Store";
    case 1: return "Deflate";
    case 2: return "Bzip2";
    case 3: return "AZO";
    case 4: return "LZMA";
    default: return "Unknown";
    }
}

std::int64_t windows_time_to_unix(std::uint64_t file_time) noexcept {
    // Ticks are cut down to whole seconds, with the fraction dropped, and then moved to the Unix
    // epoch, so times earlier than that epoch come out negative.
    return static_cast<std::int64_t>(file_time / kWindowsTicksPerSecond) - static_cast<std::int64_t>(kWindowsToUnixSeconds);
}

// ---- Sources ----------------------------------------------------------------

EggVolumeReader::EggVolumeReader(std::vector<Volume> volumes) : volumes_(std::move(volumes)) {
    // The logical length ends where the last volume ends. This assumes the volumes are in order
    // with no gaps. An empty chain has length 0.
    total_ = volumes_.empty() ? 0 : volumes_.back().start + volumes_.back().length;
}

IoResult<std::size_t> EggVolumeReader::read(std::span<std::uint8_t> buf) {
    // A read never crosses a volume boundary: it returns at most the bytes left in the current
    // volume, and callers that need more read again.
    while (current_ < volumes_.size()) {
        const Volume& v = volumes_[current_];
        if (position_ < v.start + v.length) {
            // A position that falls in a gap before a volume's start jumps forward to that start.
            if (position_ < v.start) position_ = v.start;
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), v.start + v.length - position_));
            // The logical position maps into the volume's file at data_offset plus the distance
            // from the volume's logical start.
            auto n = v.file.read_at(v.data_offset + (position_ - v.start), buf.first(want));
            if (!n) return n;
            position_ += *n;
            return n;
        }
        // The position is past this volume, so the next one is tried. Once every volume is passed,
        // the read returns 0, which means the end.
        ++current_;
    }
    return std::size_t{0};
}

namespace {

IoResult<std::uint64_t> seek_target(SeekFrom pos, std::uint64_t current, std::uint64_t length) {
    // From Start, the offset is taken as it is.
    if (pos.origin == SeekOrigin::Start) return static_cast<std::uint64_t>(pos.offset);
    const std::uint64_t base = pos.origin == SeekOrigin::End ? length : current;
    // The offset's magnitude is taken by unsigned wraparound, which avoids negating INT64_MIN. For
    // example, base 10 with offset -4 gives 6, while offset -11 is refused.
    if (pos.offset < 0 && static_cast<std::uint64_t>(0 - static_cast<std::uint64_t>(pos.offset)) > base)
        return IoError::make(IoErrorKind::InvalidInput, "seek before start");
    return base + static_cast<std::uint64_t>(pos.offset);
}

}  // namespace

IoResult<std::uint64_t> EggVolumeReader::seek(SeekFrom pos) {
    auto target = seek_target(pos, position_, total_);
    if (!target) return target;
    position_ = *target;
    // A target at or past the end leaves the last volume current, so the next read finds the
    // position beyond it and reports the end.
    current_ = volumes_.empty() ? 0 : volumes_.size() - 1;
    // The current volume becomes the first one whose end lies beyond the new position.
    for (std::size_t i = 0; i < volumes_.size(); ++i) {
        if (position_ < volumes_[i].start + volumes_[i].length) {
            current_ = i;
            break;
        }
    }
    return position_;
}

IoResult<std::size_t> EggFileReader::read(std::span<std::uint8_t> buf) {
    // An empty buffer, or a position at or past size_, ends the read without touching the file.
    if (buf.empty() || position_ >= size_) return std::size_t{0};
    // The buffer is refilled only when the position falls outside the span it holds.
    if (position_ < buffer_start_ || position_ >= buffer_start_ + filled_) {
        // Large reads go straight to the file; small ones fill the buffer.
        if (buf.size() >= kBufferSize) {
            auto n = file_.read_at(position_, buf);
            if (n) position_ += *n;
            return n;
        }
        // A miss exactly at the end of the buffered span counts as sequential reading. Then the
        // fill size doubles, from kFirstFill to twice and four times that, up to kBufferSize. A
        // jump anywhere else starts again at kFirstFill.
        const bool goes_on = filled_ > 0 && position_ == buffer_start_ + filled_;
        next_fill_ = goes_on ? std::min(next_fill_ * 2, kBufferSize) : kFirstFill;
        // The fill is never smaller than the request, so a single fill can serve it.
        const std::size_t fill = std::max(next_fill_, buf.size());
        // The buffer is reallocated only to grow. Its old contents are dropped, so filled_ is
        // cleared, and a failed allocation leaves a capacity of 0.
        if (fill > capacity_) {
            buffer_.reset(new (std::nothrow) std::uint8_t[fill]);
            capacity_ = buffer_ ? fill : 0;
            filled_ = 0;
            if (!buffer_) return IoError::make(IoErrorKind::OutOfMemory, "out of memory");
        }
        auto n = file_.read_at(position_, std::span(buffer_.get(), fill));
        if (!n) {
            // On error, nothing counts as buffered, so the next read refills.
            filled_ = 0;
            return n;
        }
        // A short read leaves filled_ below the fill size, and later copies are bounded by
        // filled_.
        filled_ = *n;
        buffer_start_ = position_;
        // A fill of 0 bytes means the file ends here.
        if (*n == 0) return std::size_t{0};
    }
    // At this point the position lies inside the buffered span, either by the check above or
    // because the buffer was just filled from it.
    const std::size_t at = static_cast<std::size_t>(position_ - buffer_start_);
    const std::size_t n = std::min(buf.size(), filled_ - at);
    std::copy_n(buffer_.get() + at, n, buf.begin());
    position_ += n;
    return n;
}

IoResult<std::uint64_t> EggFileReader::seek(SeekFrom pos) {
    // No upper bound is applied. A position past size_ makes the next read return 0, and the
    // buffer is kept so that a seek back into its span costs no file read.
    auto target = seek_target(pos, position_, size_);
    if (!target) return target;
    position_ = *target;
    return position_;
}

// ---- Names ------------------------------------------------------------------

std::string decode_egg_name(bool legacy, std::uint16_t locale, std::string_view bytes, bool* lossy) {
    // Names that are not legacy are UTF-8. The lossy flag is set when invalid sequences had to be
    // replaced.
    if (!legacy) {
        if (lossy != nullptr) *lossy = !platform::is_valid_utf8(bytes);
        return platform::lossy_utf8(bytes);
    }
    // A legacy name that starts with a byte-order mark is decoded by that mark first.
    if (auto bom = decode_bom_name(bytes, lossy)) return std::move(*bom);
    // Otherwise the locale picks the code page: the Japanese locale selects Shift_JIS, and every
    // other value selects EUC-KR.
    const NameEncoding encoding = locale == kEggLocaleJapanese ? *encoding_for_label("shift_jis") : NameEncoding::euc_kr();
    return decode_name_bytes(bytes, false, encoding, lossy);
}

// For example, "\dir\a<TAB>b" becomes "/dir/ab" in the loop and "dir/ab" after the leading slashes
// are stripped.
std::string clean_egg_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    std::size_t pos = 0;
    while (pos < name.size()) {
        const std::size_t before = pos;
        const char32_t c = names_detail::next_code_point(name, pos);
        // C0 and C1 control code points and DEL are dropped.
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
        if (c == '\\') {
            out.push_back('/');
            continue;
        }
        // Kept code points are copied as their original bytes, so the name's encoding is not
        // changed.
        out.append(name.substr(before, pos - before));
    }
    const std::size_t first = out.find_first_not_of('/');
    // A name made only of slashes, or made only of dropped characters, becomes empty.
    return first == std::string::npos ? std::string() : out.substr(first);
}

void resolve_parent_names(std::vector<EggEntry>& entries) {
    std::unordered_map<std::uint32_t, std::size_t> by_id;
    // If two entries share a file_id, the later one wins.
    for (std::size_t i = 0; i < entries.size(); ++i) by_id[entries[i].file_id] = i;
    // New names are collected first and applied only after the loop, so each join uses the
    // parent's name as it was read, not as it is renamed in this same pass.
    std::vector<std::optional<std::string>> renamed(entries.size());
    std::vector<bool> parent_undecodable(entries.size(), false);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!entries[i].parent_id) continue;
        auto it = by_id.find(*entries[i].parent_id);
        // An entry whose parent id matches no entry, or matches the entry itself, keeps its name.
        if (it == by_id.end() || it->second == i) continue;
        std::string parent = entries[it->second].name;
        while (!parent.empty() && parent.back() == '/') parent.pop_back();
        renamed[i] = parent + "/" + entries[i].name;
        // A name built on an undecodable parent name is marked undecodable as well.
        parent_undecodable[i] = entries[it->second].name_undecodable;
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (renamed[i]) entries[i].name = std::move(*renamed[i]);
        if (parent_undecodable[i]) entries[i].name_undecodable = true;
    }
}

// ---- The record walk ----------------------------------------------------------

namespace {

// Every read or seek failure of the record walk is reported as Kind::Io, and
// egg_error_to_archive_error later sorts it by its I/O error kind.
EggError io_failure(IoError e) { return EggError::io(EggError::Kind::Io, std::move(e)); }

// A POSIX time as a Windows file time, each step held at the largest value.
std::uint64_t saturating_mul_ticks(std::uint64_t seconds) {
    // The epoch offset is added with saturation, and the product is clamped to UINT64_MAX instead
    // of wrapping.
    const std::uint64_t s = saturating_add(seconds, kWindowsToUnixSeconds);
    return s > UINT64_MAX / kWindowsTicksPerSecond ? UINT64_MAX : s * kWindowsTicksPerSecond;
}

// The record walk reads fixed-size fields from the archive source and turns every I/O failure into
// an EggError, so the walk functions can chain their steps with EGG_TRY.
class Walk {
public:
    explicit Walk(SeekableReader& in) : in_(in) {}

    EggResult<void> read(std::span<std::uint8_t> buf) {
        // An exact read fails when the data ends early, so a truncated record surfaces as an Io
        // error.
        if (auto r = in_.read_exact(buf); !r) return io_failure(std::move(r).error());
        return {};
    }
    template <std::size_t N>
    EggResult<std::array<std::uint8_t, N>> bytes() {
        std::array<std::uint8_t, N> b{};
        if (auto r = read(b); !r) return std::move(r).error();
        return b;
    }
    EggResult<std::uint8_t> u8() {
        auto b = bytes<1>();
        if (!b) return std::move(b).error();
        return (*b)[0];
    }
    EggResult<std::uint16_t> u16() {
        auto b = bytes<2>();
        if (!b) return std::move(b).error();
        return ByteView(*b).u16(0);
    }
    EggResult<std::uint32_t> u32() {
        auto b = bytes<4>();
        if (!b) return std::move(b).error();
        return ByteView(*b).u32(0);
    }
    EggResult<std::uint64_t> u64() {
        auto b = bytes<8>();
        if (!b) return std::move(b).error();
        return ByteView(*b).u64(0);
    }
    EggResult<void> skip(std::uint64_t n) {
        // The underlying seek takes a signed offset, so skips above INT64_MAX are refused instead
        // of turning negative.
        if (n > static_cast<std::uint64_t>(INT64_MAX)) return io_failure(IoError::make(IoErrorKind::InvalidInput, "seek position out of range"));
        if (auto r = in_.seek(SeekFrom::current(static_cast<std::int64_t>(n))); !r) return io_failure(std::move(r).error());
        return {};
    }
    EggResult<void> seek_to(std::uint64_t pos) {
        if (auto r = in_.seek(SeekFrom::start(pos)); !r) return io_failure(std::move(r).error());
        return {};
    }
    std::uint64_t position() const { return in_.stream_position(); }
    std::uint64_t left() const {
        // When the position is at or past the stream's end, 0 is left.
        return in_.stream_len() > in_.stream_position() ? in_.stream_len() - in_.stream_position() : 0;
    }
    // Flag and size of an extra field (2 or 4 size bytes by flag bit 0).
    EggResult<std::pair<std::uint8_t, std::uint32_t>> field_head() {
        auto flag = u8();
        if (!flag) return std::move(flag).error();
        // Flag bit 0 selects a 4-byte size; otherwise the size is 2 bytes, widened to 32 bits.
        if (*flag & 0x01) {
            auto size = u32();
            if (!size) return std::move(size).error();
            return std::pair{*flag, *size};
        }
        auto size = u16();
        if (!size) return std::move(size).error();
        return std::pair{*flag, std::uint32_t{*size}};
    }
    // The bytes of a field, which must be there before they are allocated.
    EggResult<std::string> take(std::uint64_t n) {
        // A declared size larger than the rest of the stream fails as Corrupted before any memory
        // is allocated for it.
        if (n > left()) return EggError::make(EggError::Kind::Corrupted);
        std::string s(static_cast<std::size_t>(n), '\0');
        if (auto r = read(std::span(reinterpret_cast<std::uint8_t*>(s.data()), s.size())); !r) return std::move(r).error();
        return s;
    }
    // Whether the 4 bytes at `at` are the end marker; the position returns.
    bool end_marker_at(std::uint64_t at) {
        // The position is saved and restored, so probing does not disturb the walk. A failed seek
        // or read counts as no marker.
        const std::uint64_t back = position();
        bool found = false;
        if (in_.seek(SeekFrom::start(at))) {
            std::array<std::uint8_t, 4> b{};
            if (in_.read_exact(b)) found = ByteView(b).u32(0) == kEggEndMarker;
        }
        (void)in_.seek(SeekFrom::start(back));
        return found;
    }

private:
    SeekableReader& in_;
};

// The expression is evaluated once, and its error is returned from the enclosing function.
#define EGG_TRY(expr)                                         \
    do {                                                      \
        if (auto egg_try_ = (expr); !egg_try_) return std::move(egg_try_).error(); \
    } while (0)
// This declares both var##_result_ and var in the enclosing scope, so each name can be used only
// once per scope.
#define EGG_TRY_ASSIGN(var, expr)                             \
    auto var##_result_ = (expr);                              \
    if (!var##_result_) return std::move(var##_result_).error(); \
    auto var = std::move(var##_result_).value()

// The encryption data's length: the declared one when the end marker
// follows it, else the first candidate the end marker follows, else the
// declared one.
EggResult<std::vector<std::uint8_t>> read_encryption_data(Walk& w, std::uint8_t method, std::uint32_t size) {
    // The field's size includes the method byte already read. The caller rejects a size of 0, so
    // this never wraps.
    const std::uint64_t declared = size - 1;
    std::vector<std::uint64_t> candidates;
    switch (method) {
    // These are the lengths known for each accepted method. Methods 2 and 6 fall to the default
    // pair.
    case 0: candidates = {16}; break;
    case 1:
    case 5: candidates = {20, 10}; break;
    default: candidates = {28, 18}; break;
    }
    // q is the position right after the method byte, where the encryption data begins.
    const std::uint64_t q = w.position();
    std::uint64_t length = declared;
    // For example, with method 1 and size 21, declared is 20. That is accepted if the end marker
    // sits at q+20. With size 15, declared is 14, which is not a candidate, so q+20 and then q+10
    // are probed.
    bool settled = std::find(candidates.begin(), candidates.end(), declared) != candidates.end() &&
                   w.end_marker_at(q + declared);
    if (!settled) {
        for (std::uint64_t c : candidates) {
            if (w.end_marker_at(q + c)) {
                length = c;
                settled = true;
                break;
            }
        }
    }
    // When no candidate is settled, the declared length is used, and take() fails if it runs past
    // the data.
    EGG_TRY_ASSIGN(data, w.take(length));
    return std::vector<std::uint8_t>(data.begin(), data.end());
}

// Called after a file header signature. It reads the entry's id and size, then its fields up to
// the end marker, then its block headers, and appends the entry.
EggResult<void> read_entry(Walk& w, EggArchive& archive) {
    EggEntry e;
    EGG_TRY_ASSIGN(file_id, w.u32());
    EGG_TRY_ASSIGN(length, w.u64());
    e.file_id = file_id;
    e.size = length;
    for (;;) {
        EGG_TRY_ASSIGN(sig, w.u32());
        if (sig == kEggEndMarker) break;
        EGG_TRY_ASSIGN(head, w.field_head());
        const auto [flag, size32] = head;
        std::uint64_t size = size32;
        switch (sig) {
        case kEggNameRecord: {
            std::uint16_t locale = 0;
            // The legacy flag puts a 2-byte locale ahead of the name. That locale is counted in
            // the field size, so the size is checked and reduced after it is read.
            if (flag & kEggNameFlagLegacy) {
                EGG_TRY_ASSIGN(l, w.u16());
                locale = l;
                if (size < 2) return EggError::make(EggError::Kind::Corrupted);
                size -= 2;
            }
            // The parent flag adds a 4-byte parent id, handled the same way. resolve_parent_names
            // later joins the names through it.
            if (flag & kEggNameFlagParent) {
                EGG_TRY_ASSIGN(parent, w.u32());
                if (size < 4) return EggError::make(EggError::Kind::Corrupted);
                size -= 4;
                e.parent_id = parent;
            }
            // Whatever the flags left of the size is the name itself.
            EGG_TRY_ASSIGN(bytes, w.take(size));
            e.name = clean_egg_name(
                decode_egg_name((flag & kEggNameFlagLegacy) != 0, locale, bytes, &e.name_undecodable));
            break;
        }
        case kEggWindowsInfo: {
            // The field holds an 8-byte time and one attribute byte, and any bytes past those 9
            // are skipped.
            if (size < 9) return EggError::make(EggError::Kind::Corrupted);
            EGG_TRY_ASSIGN(time, w.u64());
            EGG_TRY_ASSIGN(attributes, w.u8());
            EGG_TRY(w.skip(size - 9));
            // A Windows time always replaces the time, while a POSIX time fills it in only when
            // none is set yet.
            e.modified = time;
            e.attributes |= attributes;
            break;
        }
        case kEggPosixInfo: {
            // The field holds a 4-byte mode, 8 bytes of ids and an 8-byte time in seconds, which
            // makes the 20-byte minimum.
            if (size < 20) return EggError::make(EggError::Kind::Corrupted);
            EGG_TRY_ASSIGN(mode, w.u32());
            EGG_TRY(w.skip(8));  // user and group ids
            EGG_TRY_ASSIGN(seconds, w.u64());
            EGG_TRY(w.skip(size - 20));
            constexpr std::uint32_t kTypeMask = 0xF000;
            constexpr std::uint32_t kTypeDirectory = 0x4000;
            // The POSIX file-type bits for a directory mark the entry as a folder.
            if ((mode & kTypeMask) == kTypeDirectory) e.attributes |= kEggAttrFolder;
            if (!e.modified) e.modified = saturating_mul_ticks(seconds);
            break;
        }
        case kEggEncryptionRecord: {
            // A size of 0 would leave no room for the method byte and would wrap the length in
            // read_encryption_data.
            if (size == 0) return EggError::make(EggError::Kind::Corrupted);
            EGG_TRY_ASSIGN(method, w.u8());
            if (method != 0 && method != 1 && method != 2 && method != 5 && method != 6)
                return EggError::number(EggError::Kind::UnsupportedEncryption, method);
            EGG_TRY_ASSIGN(data, read_encryption_data(w, method, size32));
            e.encryption = EggEncryption{std::move(data), method};
            // One encrypted entry marks the whole archive as encrypted.
            archive.encrypted = true;
            break;
        }
        case kEggSkipped1: EGG_TRY(w.skip(size)); break;
        // Any other signature inside an entry's fields is damage.
        default: return EggError::make(EggError::Kind::Corrupted);
        }
    }
    for (;;) {
        EGG_TRY_ASSIGN(sig, w.u32());
        if (sig != kEggBlockHeader) {
            // The start of another record ends this entry's blocks. The position steps back 4
            // bytes so the caller reads that signature again.
            if (sig == kEggEndMarker || sig == kEggFileHeader || sig == kEggSkipped1 || sig == kEggSkipped2) {
                EGG_TRY(w.seek_to(w.position() - 4));
                break;
            }
            return EggError::make(EggError::Kind::Corrupted);
        }
        EggBlock b;
        EGG_TRY_ASSIGN(method, w.u8());
        // The byte after the method is skipped.
        EGG_TRY(w.skip(1));
        EGG_TRY_ASSIGN(unpacked, w.u32());
        EGG_TRY_ASSIGN(packed, w.u32());
        EGG_TRY_ASSIGN(crc, w.u32());
        EGG_TRY_ASSIGN(end, w.u32());
        // Each block header must close with the end marker.
        if (end != kEggEndMarker) return EggError::make(EggError::Kind::Corrupted);
        b.method = method;
        b.unpacked_size = unpacked;
        b.packed_size = packed;
        b.crc32 = crc;
        // The data offset is a position in the archive source. For a split archive it is logical
        // and can run across volumes.
        b.data_offset = w.position();
        // Only the header is kept: the packed data is skipped and read later from data_offset.
        EGG_TRY(w.skip(packed));
        e.blocks.push_back(b);
    }
    // An entry with no blocks is still listed.
    archive.entries.push_back(std::move(e));
    return {};
}

EggResult<void> walk_records(Walk& w, EggArchive& archive) {
    EGG_TRY_ASSIGN(magic, w.u32());
    if (magic != kEggVolumeSignature) return EggError::make(EggError::Kind::NotEgg);
    // The rest of the fixed volume header is skipped, and the global records follow it.
    EGG_TRY(w.skip(kEggVolumeHeaderSize - 4));
    for (;;) {
        EGG_TRY_ASSIGN(sig, w.u32());
        if (sig == kEggEndMarker) break;
        // Only the split record, the solid record and the two skipped kinds may appear before the
        // entries.
        if (sig != kEggSplitRecord && sig != kEggSolidRecord && sig != kEggGlobalSkipped1 && sig != kEggGlobalSkipped2)
            return EggError::make(EggError::Kind::Corrupted);
        EGG_TRY_ASSIGN(head, w.field_head());
        if (sig == kEggSplitRecord) {
            // The split record's first 8 bytes are skipped, along with any bytes it declares
            // beyond those 8.
            EGG_TRY(w.skip(8));
            EGG_TRY(w.skip(head.second > 8 ? head.second - 8 : 0));
        } else {
            EGG_TRY(w.skip(head.second));
            if (sig == kEggSolidRecord) archive.solid = true;
        }
    }
    for (;;) {
        EGG_TRY_ASSIGN(sig, w.u32());
        switch (sig) {
        case kEggFileHeader: EGG_TRY(read_entry(w, archive)); break;
        case kEggSkipped1:
        case kEggSkipped2: {
            EGG_TRY_ASSIGN(head, w.field_head());
            EGG_TRY(w.skip(head.second));
            break;
        }
        // An end marker either ends the archive or separates groups of records. The next 4 bytes
        // are peeked: if a file header or a skipped record follows, the walk goes on; otherwise it
        // stops.
        case kEggEndMarker: {
            std::array<std::uint8_t, 4> next{};
            // If no 4 bytes follow, the marker was the last thing in the data and the walk ends
            // without error.
            if (!w.read(next)) return {};
            const std::uint32_t n = ByteView(next).u32(0);
            // The position steps back so that the peeked signature is read again at the top of the
            // loop.
            EGG_TRY(w.seek_to(w.position() - 4));
            if (n == kEggFileHeader || n == kEggSkipped1 || n == kEggSkipped2) break;
            return {};
        }
        default: return EggError::make(EggError::Kind::Corrupted);
        }
    }
}

// ---- Volumes ------------------------------------------------------------------

// The volume `step` places after `path` by the set's naming (name.vol2.egg
// one after name.vol1.egg), or nothing for a name that does not follow it or
// a number below 1.
std::optional<fs::path> egg_volume_name(const fs::path& path, int step) {
    // For example, "Set.VOL2.egg" with step -1 gives "Set.VOL1.egg". The match ignores case, while
    // the result keeps the original spelling.
    const std::string name = path.filename().string();
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    constexpr std::string_view kVol = ".vol";
    constexpr std::string_view kEgg = ".egg";
    const std::size_t vol = lower.rfind(kVol);
    if (vol == std::string::npos || !lower.ends_with(kEgg)) return std::nullopt;
    const std::size_t digits = vol + kVol.size();
    // The digits are what lies between the last ".vol" and the ".egg" ending.
    const std::string number = lower.substr(digits, lower.size() - kEgg.size() - digits);
    // Only one to three decimal digits are accepted.
    if (number.empty() || number.size() > 3 ||
        !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const int wanted = std::stoi(number) + step;
    // Below 1 gives nothing, so a vol1 name has no predecessor name.
    if (wanted < 1) return std::nullopt;
    return path.parent_path() / (name.substr(0, digits) + std::to_string(wanted) + name.substr(name.size() - kEgg.size()));
}

// The previous and next volume ids from a split record. A value of 0 means there is none.
struct SplitIds {
    std::uint32_t previous = 0;
    std::uint32_t next = 0;
};

// The split record of a volume file's header block, if it has one.
EggResult<std::optional<SplitIds>> read_split_record(const platform::File& file, std::uint64_t size) {
    // The reader works through a duplicated descriptor, so the caller's File stays open for its
    // own use.
    EggFileReader in(platform::File(::dup(file.fd())), size);
    Walk w(in);
    std::array<std::uint8_t, 4> magic{};
    // A file that is too short or has no volume signature has no split record, which is not an
    // error. Other read failures are returned.
    if (auto r = in.read_exact(magic); !r || ByteView(magic).u32(0) != kEggVolumeSignature) {
        if (!r && r.error().kind != IoErrorKind::UnexpectedEof) return io_failure(std::move(r).error());
        return std::optional<SplitIds>();
    }
    EGG_TRY(w.seek_to(kEggVolumeHeaderSize));
    for (;;) {
        EGG_TRY_ASSIGN(sig, w.u32());
        if (sig == kEggEndMarker) return std::optional<SplitIds>();
        EGG_TRY_ASSIGN(head, w.field_head());
        // The first split record met is used, read as the previous id followed by the next id.
        if (sig == kEggSplitRecord) {
            EGG_TRY_ASSIGN(previous, w.u32());
            EGG_TRY_ASSIGN(next, w.u32());
            return std::optional<SplitIds>(SplitIds{previous, next});
        }
        EGG_TRY(w.skip(head.second));
    }
}

// A volume's id is the 32-bit value 6 bytes into its header. Any failure to open or read the file
// gives no id.
std::optional<std::uint32_t> read_volume_id(const fs::path& path) {
    auto file = platform::File::open_read(path);
    if (!file) return std::nullopt;
    std::array<std::uint8_t, 10> head{};
    auto n = file->read_at(0, head);
    if (!n || *n != head.size() || ByteView(head).u32(0) != kEggVolumeSignature) return std::nullopt;
    return ByteView(head).u32(6);
}

// Every regular file of the folder by volume id, listed once; the first
// file listed with an id wins.
EggResult<std::unordered_map<std::uint32_t, fs::path>> volume_ids(const fs::path& folder) {
    std::unordered_map<std::uint32_t, fs::path> ids;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return io_failure(IoError::from_errno(ec.value()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return io_failure(IoError::from_errno(ec.value()));
        std::error_code sec;
        // Because links are followed, a link to a volume is listed too. An error while checking
        // the entry simply skips it.
        if (!fs::is_regular_file(it->path(), sec)) continue;  // links followed
        if (auto id = read_volume_id(it->path())) ids.emplace(*id, it->path());
    }
    return ids;
}

// Builds the volume list for the logical source. The first volume is taken whole at logical 0,
// header included, because walk_records reads that header. Each later volume contributes only the
// data after its own header block.
EggResult<std::vector<EggVolumeReader::Volume>> build_chain(const fs::path& path, platform::File first,
                                                             std::uint64_t first_size, std::uint32_t next) {
    std::vector<EggVolumeReader::Volume> volumes;
    volumes.push_back({std::move(first), 0, 0, first_size});
    fs::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    std::unordered_set<std::uint32_t> visited;
    // The first volume's own id counts as visited, so a chain that loops back to it fails.
    if (auto own = read_volume_id(path)) visited.insert(*own);
    std::optional<std::unordered_map<std::uint32_t, fs::path>> ids;
    fs::path current = path;
    while (next != 0) {
        // Meeting an id a second time means the chain loops, which is damage.
        if (!visited.insert(next).second) return EggError::make(EggError::Kind::Corrupted);
        if (volumes.size() >= kEggMaxVolumes) return EggError::make(EggError::Kind::Corrupted);
        // The folder is listed only when a next volume is needed, and only once per chain.
        if (!ids) {
            EGG_TRY_ASSIGN(listed, volume_ids(folder));
            ids = std::move(listed);
        }
        auto found = ids->find(next);
        if (found == ids->end()) {
            // Named by the set's naming where the names follow it.
            if (auto named = egg_volume_name(current, 1))
                return EggError::text(EggError::Kind::MissingVolume, platform::display_path(*named));
            return EggError::io(EggError::Kind::OpenArchive,
                                IoError::make(IoErrorKind::NotFound, fmt::format("split volume with ID {:#010x} not found", next)));
        }
        current = found->second;
        auto file = platform::File::open_read(found->second);
        if (!file) return EggError::io(EggError::Kind::OpenArchive, std::move(file).error());
        auto size = file->size();
        if (!size) return io_failure(std::move(size).error());
        // Skip the volume's own header block: its data starts after it.
        EggFileReader in(platform::File(::dup(file->fd())), *size);
        Walk w(in);
        EGG_TRY_ASSIGN(magic, w.u32());
        if (magic != kEggVolumeSignature) return EggError::make(EggError::Kind::NotEgg);
        EGG_TRY(w.skip(kEggVolumeHeaderSize - 4));
        for (;;) {
            EGG_TRY_ASSIGN(sig, w.u32());
            if (sig == kEggEndMarker) break;
            EGG_TRY_ASSIGN(head, w.field_head());
            EGG_TRY(w.skip(head.second));
        }
        const std::uint64_t data_offset = w.position();
        if (data_offset > *size) return EggError::make(EggError::Kind::Corrupted);
        // The header is read a second time to find the volume's split record and its next id.
        EGG_TRY_ASSIGN(split, read_split_record(*file, *size));
        next = split ? split->next : 0;
        const EggVolumeReader::Volume& previous = volumes.back();
        // Each volume starts logically where the one before it ends. For example, after a first
        // volume of 1000 bytes, a 600-byte volume whose header ends at 40 covers logical positions
        // 1000 to 1559, which map to file offsets 40 to 599.
        volumes.push_back({std::move(file).value(), data_offset, previous.start + previous.length, *size - data_offset});
    }
    return volumes;
}

// How the chain from a later volume back to its set's first volume ended.
struct ChainStart {
    // Set when the chain reached a volume with no previous id.
    std::optional<fs::path> first;  // found: the set is read from here
    // Meaningful only when first is empty.
    EggError missing;               // otherwise the volume that is not there
    // When set, the error names a file by the set's numbering; otherwise it names the volume only
    // relative to the last one found.
    bool named = false;             // ... named by the set's naming
};

// Follows the previous-volume ids from `path` back to the volume that starts
// the set (one without a previous volume), by the same ids as the forward
// chain, so the file names need not follow any pattern.
EggResult<ChainStart> find_chain_start(const fs::path& path, std::uint32_t previous) {
    fs::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    // The folder is listed up front, since going back always needs at least one lookup.
    EGG_TRY_ASSIGN(ids, volume_ids(folder));
    std::unordered_set<std::uint32_t> visited;
    if (auto own = read_volume_id(path)) visited.insert(*own);
    fs::path current = path;
    while (previous != 0) {
        // A repeated id, or more steps than kEggMaxVolumes, means the chain is damaged.
        if (!visited.insert(previous).second || visited.size() > kEggMaxVolumes)
            return EggError::make(EggError::Kind::Corrupted);
        auto found = ids.find(previous);
        if (found == ids.end()) {
            ChainStart broken;
            // The missing volume's name is computed by counting one back from the last volume that
            // was found.
            if (auto named = egg_volume_name(current, -1)) {
                broken.missing = EggError::text(EggError::Kind::MissingVolume, platform::display_path(*named));
                broken.named = true;
            } else {
                broken.missing = EggError::text(EggError::Kind::MissingVolume,
                                                "the volume before " + platform::display_path(current));
            }
            return broken;
        }
        current = found->second;
        auto file = platform::File::open_read(current);
        if (!file) return EggError::io(EggError::Kind::OpenArchive, std::move(file).error());
        auto size = file->size();
        if (!size) return io_failure(std::move(size).error());
        EGG_TRY_ASSIGN(split, read_split_record(*file, *size));
        // The walk goes on through each found volume's own previous id until it meets a volume
        // without one.
        previous = split ? split->previous : 0;
    }
    // current is the first volume of the set.
    return ChainStart{current, {}, false};
}

// Damage that reading a later volume alone meets where its set's earlier
// volumes should come first.
bool reads_as_cut(const EggError& e) {
    using K = EggError::Kind;
    // These are the kinds of damage that a later volume's data shows when it is read without the
    // volumes before it.
    if (e.kind() == K::Corrupted || e.kind() == K::NotEgg) return true;
    return e.kind() == K::Io &&
           (e.io_error().kind == IoErrorKind::UnexpectedEof || e.io_error().kind == IoErrorKind::InvalidData);
}

// Opens the archive `path` starts; a later volume of a set (one that names
// a previous volume) is read as its set, from the first volume. When the
// volumes before it are gone, the missing one is named: always when the
// set's naming names it, otherwise when the volume does not read alone.
EggResult<EggArchive> open_egg_inner(const fs::path& path, bool from_later = true) {
    auto file = platform::File::open_read(path);
    if (!file) return EggError::io(EggError::Kind::OpenArchive, std::move(file).error());
    auto size = file->size();
    if (!size) return io_failure(std::move(size).error());
    EGG_TRY_ASSIGN(split, read_split_record(*file, *size));
    // Only the outer call follows the chain back. The recursive calls pass false, so they open the
    // given file as a set's start.
    if (from_later && split && split->previous != 0) {
        EGG_TRY_ASSIGN(start, find_chain_start(path, split->previous));
        // The set is reopened from its first volume and read as a whole from there.
        if (start.first) return open_egg_inner(*start.first, false);
        // When the pattern named the missing volume, that error is returned without trying the
        // file alone.
        if (start.named) return std::move(start.missing);
        // Otherwise the file is tried alone. Only damage-like failures are replaced by the
        // missing-volume error; success and other errors are returned as they are.
        auto alone = open_egg_inner(path, false);
        if (!alone && reads_as_cut(alone.error())) return std::move(start.missing);
        return alone;
    }

    EggArchive archive;
    // A next id means the data goes on in later volumes, so the source is the chained volume
    // reader.
    if (split && split->next != 0) {
        EGG_TRY_ASSIGN(volumes, build_chain(path, std::move(file).value(), *size, split->next));
        archive.source = std::make_unique<EggVolumeReader>(std::move(volumes));
        archive.split = true;
    } else {
        archive.source = std::make_unique<EggFileReader>(std::move(file).value(), *size);
    }
    // The archive owns its source, and the blocks' data offsets are positions in that same source.
    Walk w(*archive.source);
    EGG_TRY(walk_records(w, archive));
    // Parent names are resolved after all entries are read, so a parent listed after its child
    // still resolves.
    resolve_parent_names(archive.entries);
    return archive;
}

}  // namespace

Result<EggArchive> open_egg(const fs::path& path) {
    // The open failure is converted into the library-wide error type by
    // egg_error_to_archive_error.
    auto opened = open_egg_inner(path);
    if (!opened) return egg_error_to_archive_error(std::move(opened).error());
    return std::move(opened).value();
}

}  // namespace varmo
