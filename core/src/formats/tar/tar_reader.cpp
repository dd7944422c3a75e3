// tar_reader.cpp - the TAR stream reader: headers, GNU and PAX records, data.
//
// A TAR stream is a run of 512-byte blocks: a header, then the entry's data
// padded to a whole block. The reader keeps one header block and, for the
// metadata records it consumes ('L', 'K', 'x', 'X'), one record of bounded
// size in memory; entry data is never buffered here. Every number taken from
// a header is checked before it drives a read, a skip or an allocation, and a
// damaged header ends the iteration with an InvalidData error naming its
// offset.
#include "formats/tar/tar_reader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fmt/format.h>
#include <limits>
#include <string_view>

#include "varmo/platform/text.h"

namespace varmo {

namespace {

// ---------------------------------------------------------------------------
// Header layout (ustar with the GNU fields that share its tail)
// ---------------------------------------------------------------------------

constexpr std::size_t kBlockSize = 512;

struct Field {
    std::size_t offset;
    std::size_t length;
};

constexpr Field kName{0, 100};
constexpr Field kMode{100, 8};
constexpr Field kSize{124, 12};
constexpr Field kMtime{136, 12};
constexpr Field kChecksum{148, 8};
constexpr std::size_t kTypeOffset = 156;
constexpr Field kLinkName{157, 100};
constexpr Field kMagic{257, 6};
constexpr Field kPrefix{345, 155};
// GNU multi-volume: where in the whole file a continued part starts.
constexpr Field kGnuVolumeOffset{369, 12};
// GNU sparse map in the header: four (offset, length) pairs, then the
// continuation flag and the real size.
constexpr std::size_t kGnuSparseMapOffset = 386;
constexpr std::size_t kGnuSparseHeaderEntries = 4;
constexpr std::size_t kGnuIsExtendedOffset = 482;
constexpr Field kGnuRealSize{483, 12};
// A GNU sparse continuation block: 21 pairs, then the continuation flag.
constexpr std::size_t kGnuSparseExtEntries = 21;
constexpr std::size_t kGnuSparseExtFlagOffset = 504;
constexpr std::size_t kSparseNumberLength = 12;
constexpr std::size_t kSparsePairLength = 2 * kSparseNumberLength;

constexpr std::string_view kPosixMagic{"ustar\0", 6};
constexpr std::uint8_t kBase256Positive = 0x80;
constexpr std::uint8_t kBase256Negative = 0xFF;

using Block = std::array<std::uint8_t, kBlockSize>;

std::string_view field_bytes(const std::uint8_t* block, Field f) {
    return {reinterpret_cast<const char*>(block + f.offset), f.length};
}

// Bytes of a text field up to its first NUL.
std::string c_string(const std::uint8_t* block, Field f) {
    std::string_view s = field_bytes(block, f);
    return std::string(s.substr(0, s.find('\0')));
}

std::uint64_t padding_of(std::uint64_t size) {
    return (kBlockSize - size % kBlockSize) % kBlockSize;
}

bool all_zero(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// A numeric header field: octal digits (leading spaces allowed, ended by the
// first space or NUL, what follows ignored; a field of only spaces and NULs
// is 0, as old writers left unused fields) or GNU base-256 (first byte 0x80
// positive, 0xFF negative). Nothing when the field holds anything else or a
// number that does not fit.
std::optional<std::int64_t> parse_signed_number(std::string_view field) {
    if (field.empty()) return std::nullopt;
    auto first = static_cast<std::uint8_t>(field[0]);
    if (first == kBase256Positive || first == kBase256Negative) {
        const bool negative = first == kBase256Negative;
        // Two's complement over the field; the leading bytes beyond the 8
        // that fit an i64 must be pure sign extension.
        std::uint64_t value = negative ? ~std::uint64_t{0} : 0;
        for (std::size_t i = 1; i < field.size(); ++i) {
            auto b = static_cast<std::uint8_t>(field[i]);
            if (field.size() - i > sizeof(std::uint64_t) && b != (negative ? 0xFF : 0x00)) return std::nullopt;
            value = (value << 8) | b;
        }
        auto result = static_cast<std::int64_t>(value);
        if ((result < 0) != negative) return std::nullopt;
        return result;
    }
    std::size_t i = 0;
    while (i < field.size() && field[i] == ' ') ++i;
    std::uint64_t value = 0;
    std::size_t digits = 0;
    for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i, ++digits) {
        if (value > (static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) >> 3)) return std::nullopt;
        value = value * 8 + static_cast<std::uint64_t>(field[i] - '0');
    }
    if (i < field.size() && field[i] != ' ' && field[i] != '\0') return std::nullopt;
    if (digits == 0 && !std::all_of(field.begin(), field.end(), [](char c) { return c == ' ' || c == '\0'; }))
        return std::nullopt;
    return static_cast<std::int64_t>(value);
}

std::optional<std::uint64_t> parse_unsigned_number(std::string_view field) {
    auto v = parse_signed_number(field);
    if (!v || *v < 0) return std::nullopt;
    return static_cast<std::uint64_t>(*v);
}

// Whether the stored checksum matches the block. Some old writers summed
// signed bytes, so both sums are accepted.
bool checksum_matches(const Block& block) {
    auto stored = parse_unsigned_number(field_bytes(block.data(), kChecksum));
    if (!stored) return false;
    // The whole block, then the checksum field counted as spaces instead:
    // straight loops the compiler can vectorise (every entry pays this).
    std::uint64_t unsigned_sum = 0;
    std::int64_t signed_sum = 0;
    for (std::size_t i = 0; i < kBlockSize; ++i) {
        unsigned_sum += block[i];
        signed_sum += static_cast<std::int8_t>(block[i]);
    }
    for (std::size_t i = kChecksum.offset; i < kChecksum.offset + kChecksum.length; ++i) {
        unsigned_sum -= block[i];
        signed_sum -= static_cast<std::int8_t>(block[i]);
    }
    unsigned_sum += kChecksum.length * std::uint64_t{' '};
    signed_sum += static_cast<std::int64_t>(kChecksum.length) * ' ';
    return *stored == unsigned_sum || static_cast<std::int64_t>(*stored) == signed_sum;
}

IoError damaged(std::string_view what, std::uint64_t offset) {
    return IoError::make(IoErrorKind::InvalidData, fmt::format("damaged {} at offset {}", what, offset));
}

IoError cut_off() {
    return IoError::make(IoErrorKind::UnexpectedEof, "unexpected end of archive");
}

// Decimal digits of a PAX value ("123"); nothing for anything else.
std::optional<std::uint64_t> parse_decimal(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        auto d = static_cast<std::uint64_t>(c - '0');
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// A PAX time: optional sign, seconds, optional fraction; whole seconds
// rounded towards negative infinity.
std::optional<std::int64_t> parse_pax_time(std::string_view s) {
    bool negative = !s.empty() && s[0] == '-';
    if (negative) s.remove_prefix(1);
    std::string_view fraction;
    if (auto dot = s.find('.'); dot != std::string_view::npos) {
        fraction = s.substr(dot + 1);
        s = s.substr(0, dot);
        if (!std::all_of(fraction.begin(), fraction.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
    }
    auto secs = parse_decimal(s);
    if (!secs || *secs > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - 1)) return std::nullopt;
    auto v = static_cast<std::int64_t>(*secs);
    if (!negative) return v;
    bool has_fraction = std::any_of(fraction.begin(), fraction.end(), [](char c) { return c != '0'; });
    return -v - (has_fraction ? 1 : 0);
}

// Records of the metadata entries that apply to the next entry.
struct Pending {
    std::optional<std::string> long_name;
    std::optional<std::string> long_link;
    std::optional<std::string> pax_path;
    std::optional<std::string> pax_linkpath;
    bool pax_binary_names = false;  // hdrcharset=BINARY: path bytes in no known set
    std::optional<std::uint64_t> pax_size;
    std::optional<std::int64_t> pax_mtime;
    // PAX sparse records (GNU.sparse.*).
    std::optional<std::string> sparse_name;
    std::optional<std::uint64_t> sparse_real_size;
    std::optional<std::uint64_t> sparse_major;
    std::optional<std::uint64_t> sparse_minor;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> sparse_map;  // 0.0 and 0.1
    std::optional<std::uint64_t> sparse_pending_offset;                // 0.0: offset awaiting its size
    bool sparse_map_given = false;
    std::string pax_records;  // as stored, every 'x' header's

    bool sparse_in_data() const { return sparse_major == 1u && sparse_minor == 0u; }
    bool sparse_in_header() const { return sparse_map_given; }
};

constexpr std::size_t kMaxPaxSparsePairs = TarReader::kMaxSparseSegments;

// GNU.sparse.map (0.1): "offset,size,offset,size,...".
bool parse_sparse_map_text(std::string_view text, Pending& pending) {
    pending.sparse_map.clear();
    if (text.empty()) return true;
    std::vector<std::uint64_t> numbers;
    while (true) {
        auto comma = text.find(',');
        auto n = parse_decimal(text.substr(0, comma));
        if (!n || numbers.size() >= 2 * kMaxPaxSparsePairs) return false;
        numbers.push_back(*n);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    if (numbers.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < numbers.size(); i += 2) pending.sparse_map.emplace_back(numbers[i], numbers[i + 1]);
    return true;
}

// Parses "<length> <key>=<value>\n" records into `pending`.
IoResult<void> apply_pax_records(std::string_view data, std::uint64_t offset, Pending& pending) {
    while (!data.empty()) {
        // Writers may pad the record area with NULs.
        if (std::all_of(data.begin(), data.end(), [](char c) { return c == '\0'; })) break;
        auto space = data.find(' ');
        if (space == std::string_view::npos) return damaged("PAX extended header", offset);
        auto length = parse_decimal(data.substr(0, space));
        // The length counts itself, the space, "k=v" and the newline.
        if (!length || *length <= space + 1 || *length > data.size() || data[*length - 1] != '\n')
            return damaged("PAX extended header", offset);
        std::string_view record = data.substr(space + 1, *length - space - 2);
        data.remove_prefix(*length);
        auto eq = record.find('=');
        if (eq == std::string_view::npos || eq == 0) return damaged("PAX extended header", offset);
        std::string_view key = record.substr(0, eq);
        std::string_view value = record.substr(eq + 1);
        if (key == "path") {
            pending.pax_path = std::string(value);
        } else if (key == "linkpath") {
            pending.pax_linkpath = std::string(value);
        } else if (key == "hdrcharset") {
            pending.pax_binary_names = value == "BINARY";
        } else if (key == "size") {
            auto size = parse_decimal(value);
            if (!size) return damaged("PAX extended header", offset);
            pending.pax_size = *size;
        } else if (key == "mtime") {
            // An unreadable time keeps the header's own.
            if (auto t = parse_pax_time(value)) pending.pax_mtime = *t;
        } else if (key.starts_with("GNU.sparse.")) {
            std::string_view sub = key.substr(11);
            bool ok = true;
            if (sub == "name") {
                pending.sparse_name = std::string(value);
            } else if (sub == "realsize" || sub == "size") {
                auto v = parse_decimal(value);
                ok = v.has_value();
                if (ok) pending.sparse_real_size = *v;
            } else if (sub == "major" || sub == "minor") {
                auto v = parse_decimal(value);
                ok = v.has_value();
                if (ok) (sub == "major" ? pending.sparse_major : pending.sparse_minor) = *v;
            } else if (sub == "map") {
                ok = parse_sparse_map_text(value, pending);
                pending.sparse_map_given = true;
            } else if (sub == "offset") {
                auto v = parse_decimal(value);
                ok = v.has_value() && !pending.sparse_pending_offset;
                if (ok) pending.sparse_pending_offset = *v;
            } else if (sub == "numbytes") {
                auto v = parse_decimal(value);
                ok = v.has_value() && pending.sparse_pending_offset &&
                     pending.sparse_map.size() < kMaxPaxSparsePairs;
                if (ok) {
                    pending.sparse_map.emplace_back(*pending.sparse_pending_offset, *v);
                    pending.sparse_pending_offset.reset();
                    pending.sparse_map_given = true;
                }
            }
            if (!ok) return damaged("PAX sparse record", offset);
        }
    }
    return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

TarReader::TarReader(std::unique_ptr<Reader> stream, TarReaderOptions options)
    : stream_(std::move(stream)), options_(options) {}

TarReader::TarReader(std::unique_ptr<SeekableReader> stream, TarReaderOptions options)
    : options_(options) {
    seekable_ = stream.get();
    stream_ = std::move(stream);
}

TarReader::TarReader(TarReader&& other) noexcept { *this = std::move(other); }

TarReader& TarReader::operator=(TarReader&& other) noexcept {
    if (this == &other) return *this;
    stream_ = std::move(other.stream_);
    seekable_ = std::exchange(other.seekable_, nullptr);
    options_ = other.options_;
    offset_ = other.offset_;
    tap_ = std::exchange(other.tap_, nullptr);
    stored_left_ = other.stored_left_;
    padding_ = other.padding_;
    finished_ = other.finished_;
    sparse_ = std::move(other.sparse_);
    sparse_index_ = other.sparse_index_;
    sparse_pos_ = other.sparse_pos_;
    sparse_size_ = other.sparse_size_;
    sparse_active_ = other.sparse_active_;
    data_reader_.owner_ = this;  // the adapter always points at its owner
    other.finished_ = true;
    return *this;
}

TarReader::~TarReader() = default;

// ---------------------------------------------------------------------------
// Raw stream access
// ---------------------------------------------------------------------------

IoResult<std::size_t> TarReader::read_raw(std::span<std::uint8_t> buf) {
    for (;;) {
        auto n = stream_->read(buf);
        if (!n && n.error().kind == IoErrorKind::Interrupted) continue;
        if (n) offset_ += *n;
        if (n && *n != 0 && tap_ != nullptr) VARMO_TRY(tap_->write_all(buf.first(*n)));
        return n;
    }
}

// Reads one block. Returns false for a clean end of the stream before its
// first byte when that is allowed; a partial block is a cut-off archive.
IoResult<bool> TarReader::read_block(std::span<std::uint8_t> block, bool allow_clean_end) {
    std::size_t got = 0;
    while (got < block.size()) {
        auto n = read_raw(block.subspan(got));
        if (!n) return std::move(n).error();
        if (*n == 0) {
            if (got == 0 && allow_clean_end) return false;
            return cut_off();
        }
        got += *n;
    }
    return true;
}

// Reads one block, or what the stream holds of it when it ends first: the
// count of bytes read.
IoResult<std::size_t> TarReader::read_up_to_block(std::span<std::uint8_t> block) {
    std::size_t got = 0;
    while (got < block.size()) {
        auto n = read_raw(block.subspan(got));
        if (!n) return std::move(n).error();
        if (*n == 0) break;
        got += *n;
    }
    return got;
}

IoResult<void> TarReader::skip_raw(std::uint64_t count) {
    if (count == 0) return {};
    if (seekable_ && tap_ == nullptr) {
        // A seek past the end would succeed and hide the cut; check first.
        std::uint64_t pos = seekable_->stream_position();
        std::uint64_t len = seekable_->stream_len();
        if (pos > len || count > len - pos) return cut_off();
        auto r = seekable_->seek(SeekFrom::current(static_cast<std::int64_t>(count)));
        if (!r) return std::move(r).error();
        offset_ += count;
        return {};
    }
    constexpr std::size_t kSkipChunk = 64 * 1024;
    std::array<std::uint8_t, kSkipChunk> scratch;
    while (count > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(count, scratch.size()));
        auto n = read_raw(std::span<std::uint8_t>(scratch.data(), want));
        if (!n) return std::move(n).error();
        if (*n == 0) return cut_off();
        count -= *n;
    }
    return {};
}

IoResult<void> TarReader::finish_current() {
    std::uint64_t left = stored_left_;
    std::uint64_t pad = padding_;
    stored_left_ = 0;
    padding_ = 0;
    sparse_active_ = false;
    sparse_.clear();
    if (left > std::numeric_limits<std::uint64_t>::max() - pad) return cut_off();
    return skip_raw(left + pad);
}

// The whole data of a metadata record (with its padding consumed), refused
// when it claims more than `limit` bytes.
IoResult<std::string> TarReader::read_record(std::uint64_t size, std::uint64_t limit, const char* what) {
    std::uint64_t at = offset_ - kBlockSize;
    if (size > limit) {
        return IoError::make(IoErrorKind::InvalidData,
                             fmt::format("damaged {} at offset {}: {} bytes is more than the {} allowed", what, at,
                                         size, limit));
    }
    std::string data(static_cast<std::size_t>(size), '\0');
    std::size_t got = 0;
    while (got < data.size()) {
        auto n = read_raw(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(data.data()) + got,
                                                  data.size() - got));
        if (!n) return std::move(n).error();
        if (*n == 0) return cut_off();
        got += *n;
    }
    VARMO_TRY(skip_raw(padding_of(size)));
    return data;
}

// ---------------------------------------------------------------------------
// GNU sparse files
// ---------------------------------------------------------------------------

IoResult<void> TarReader::read_sparse_map(const std::uint8_t* header, std::uint64_t stored_size, TarEntry& entry) {
    const std::uint64_t at = entry.header_offset;
    auto real_size = parse_unsigned_number(field_bytes(header, kGnuRealSize));
    if (!real_size) return damaged("GNU sparse header", at);

    std::vector<SparseSegment> segments;
    bool ended = false;  // an empty pair ends the map
    auto take_pairs = [&](const std::uint8_t* base, std::size_t count) -> IoResult<void> {
        for (std::size_t i = 0; i < count && !ended; ++i) {
            std::string_view off_field{reinterpret_cast<const char*>(base + i * kSparsePairLength),
                                       kSparseNumberLength};
            std::string_view len_field{
                reinterpret_cast<const char*>(base + i * kSparsePairLength + kSparseNumberLength),
                kSparseNumberLength};
            if (all_zero({reinterpret_cast<const std::uint8_t*>(off_field.data()), kSparsePairLength})) {
                ended = true;
                break;
            }
            auto off = parse_unsigned_number(off_field);
            auto len = parse_unsigned_number(len_field);
            if (!off || !len || segments.size() >= kMaxSparseSegments) return damaged("GNU sparse map", at);
            segments.push_back({*off, *len});
        }
        return {};
    };
    VARMO_TRY(take_pairs(header + kGnuSparseMapOffset, kGnuSparseHeaderEntries));
    bool extended = header[kGnuIsExtendedOffset] != 0;
    Block ext;
    while (extended) {
        auto ok = read_block(ext, false);
        if (!ok) return std::move(ok).error();
        VARMO_TRY(take_pairs(ext.data(), kGnuSparseExtEntries));
        extended = ext[kGnuSparseExtFlagOffset] != 0;
    }

    return start_sparse(std::move(segments), *real_size, stored_size, entry);
}

// The map of a PAX 1.0 sparse member: decimal numbers, one per line (the
// count, then offset and size pairs), at the start of the member's data and
// padded to whole blocks. `stored_size` shrinks by the blocks it used.
IoResult<std::vector<TarReader::SparseSegment>> TarReader::read_pax_sparse_map(std::uint64_t& stored_size,
                                                                                 std::uint64_t at) {
    constexpr std::size_t kMaxDigits = 20;  // a u64 in decimal
    std::string pending;                   // unparsed text
    std::uint64_t used = 0;
    Block block;
    auto next_number = [&]() -> IoResult<std::uint64_t> {
        for (;;) {
            auto nl = pending.find('\n');
            if (nl != std::string::npos) {
                auto v = parse_decimal(std::string_view(pending).substr(0, nl));
                if (!v) return damaged("PAX sparse map", at);
                pending.erase(0, nl + 1);
                return *v;
            }
            if (pending.size() > kMaxDigits || used + kBlockSize > stored_size) return damaged("PAX sparse map", at);
            auto ok = read_block(block, false);
            if (!ok) return std::move(ok).error();
            used += kBlockSize;
            pending.append(reinterpret_cast<const char*>(block.data()), block.size());
        }
    };
    VARMO_TRY_ASSIGN(std::uint64_t count, next_number());
    if (count > kMaxSparseSegments) return damaged("PAX sparse map", at);
    std::vector<SparseSegment> segments;
    segments.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
        VARMO_TRY_ASSIGN(std::uint64_t off, next_number());
        VARMO_TRY_ASSIGN(std::uint64_t len, next_number());
        segments.push_back({off, len});
    }
    stored_size -= used;
    return segments;
}

IoResult<void> TarReader::start_sparse(std::vector<SparseSegment> segments, std::uint64_t real_size,
                                       std::uint64_t stored_size, TarEntry& entry) {
    // Segments must be in order, inside the real size, and account for
    // exactly the stored bytes.
    const std::uint64_t at = entry.header_offset;
    std::uint64_t end = 0;
    std::uint64_t stored = 0;
    for (const auto& seg : segments) {
        if (seg.offset < end || seg.length > real_size || seg.offset > real_size - seg.length)
            return damaged("sparse map", at);
        end = seg.offset + seg.length;
        stored += seg.length;
    }
    if (stored != stored_size) return damaged("sparse map", at);

    sparse_ = std::move(segments);
    sparse_index_ = 0;
    sparse_pos_ = 0;
    sparse_size_ = real_size;
    sparse_active_ = true;
    entry.size = real_size;
    entry.sparse = true;
    entry.stored_size = stored_size;
    return {};
}

// ---------------------------------------------------------------------------
// Entries
// ---------------------------------------------------------------------------

IoResult<std::optional<TarEntry>> TarReader::next_entry() {
    if (finished_) return std::optional<TarEntry>{};
    auto r = next_entry_inner();
    if (!r || !r->has_value()) finished_ = true;
    return r;
}

IoResult<std::optional<TarEntry>> TarReader::next_entry_inner() {
    VARMO_TRY(finish_current());
    Pending pending;
    Block block;
    // The last long name or extended header read: it belongs to an entry
    // that must follow, so the archive cannot end before that entry.
    std::optional<std::uint64_t> extension_at;
    // Zero blocks read in a row just before this block. Two of them end an
    // archive; what follows them is another archive only when it starts with
    // a sound header. Anything else (the rest of a larger archive this one
    // was written over, padding of a tape image, random bytes) is not part of
    // the archive, and the peers read such files cleanly too.
    std::uint64_t zero_run = 0;
    for (;;) {
        const std::uint64_t header_offset = offset_;
        const bool past_end = zero_run >= 2 && !extension_at;
        auto got = read_up_to_block(block);
        if (!got) return std::move(got).error();
        if (*got < block.size()) {
            if (*got == 0 && extension_at) return cut_off();
            if (*got == 0 || past_end) return std::optional<TarEntry>{};
            return cut_off();
        }
        if (all_zero(block)) {
            if (options_.skip_zero_blocks) {
                ++zero_run;
                continue;
            }
            if (extension_at)
                return IoError::make(IoErrorKind::InvalidData,
                                     fmt::format("the archive ends after the extended header at offset {}, "
                                                 "before the entry it belongs to",
                                                 *extension_at));
            return std::optional<TarEntry>{};
        }
        const std::uint8_t type = block[kTypeOffset];
        auto size = parse_unsigned_number(field_bytes(block.data(), kSize));
        if (!checksum_matches(block) || !size) {
            if (past_end) return std::optional<TarEntry>{};
            return damaged("TAR header", header_offset);
        }
        zero_run = 0;

        switch (type) {
        case tar_type::kGnuLongName:
        case tar_type::kGnuLongLink: {
            VARMO_TRY_ASSIGN(std::string name, read_record(*size, kMaxLongNameSize, "GNU long name record"));
            name.resize(std::min(name.size(), name.find('\0')));
            (type == tar_type::kGnuLongName ? pending.long_name : pending.long_link) = std::move(name);
            extension_at = header_offset;
            continue;
        }
        case tar_type::kPaxHeader:
        case tar_type::kSolarisExtended: {
            VARMO_TRY_ASSIGN(std::string records, read_record(*size, kMaxPaxHeaderSize, "PAX extended header"));
            VARMO_TRY(apply_pax_records(records, header_offset, pending));
            pending.pax_records += records;
            extension_at = header_offset;
            continue;
        }
        default:
            break;
        }

        TarEntry entry;
        entry.type = type;
        entry.header_offset = header_offset;
        entry.mode = static_cast<std::uint32_t>(parse_unsigned_number(field_bytes(block.data(), kMode)).value_or(0));
        entry.mtime = parse_signed_number(field_bytes(block.data(), kMtime));
        if (type == tar_type::kPaxGlobal) {
            // A global header is an entry of its own; the records gathered
            // so far wait for the entry after it.
            entry.path = c_string(block.data(), kName);
            entry.size = *size;
            stored_left_ = *size;
            padding_ = padding_of(*size);
            return std::optional<TarEntry>(std::move(entry));
        }

        if (pending.long_name) {
            entry.path = std::move(*pending.long_name);
        } else if (pending.sparse_name) {
            entry.path = std::move(*pending.sparse_name);
        } else if (pending.pax_path) {
            // A PAX path is UTF-8 by the standard, unless hdrcharset says
            // the bytes are in no known character set. A writer that put
            // legacy bytes there without saying so (old tarfile modules did)
            // gets them read as the archive's other legacy names are.
            entry.path_is_utf8 = !pending.pax_binary_names && platform::is_valid_utf8(*pending.pax_path);
            entry.path = std::move(*pending.pax_path);
        } else {
            std::string name = c_string(block.data(), kName);
            std::string prefix =
                field_bytes(block.data(), kMagic) == kPosixMagic ? c_string(block.data(), kPrefix) : std::string();
            entry.path = prefix.empty() ? std::move(name) : prefix + "/" + name;
        }
        if (pending.long_link) {
            entry.link_target = std::move(*pending.long_link);
        } else if (pending.pax_linkpath) {
            entry.link_target = std::move(*pending.pax_linkpath);
        } else {
            entry.link_target = c_string(block.data(), kLinkName);
        }
        if (pending.pax_mtime) entry.mtime = pending.pax_mtime;
        entry.pax_records = std::move(pending.pax_records);
        if (type == tar_type::kGnuMultiVolume) {
            entry.continued = true;
            entry.continued_at = parse_unsigned_number(field_bytes(block.data(), kGnuVolumeOffset));
        }

        std::uint64_t stored = pending.pax_size.value_or(*size);
        if (tar_type::has_no_data(type)) stored = 0;
        entry.size = stored;
        stored_left_ = stored;
        padding_ = padding_of(stored);
        if (type == tar_type::kGnuSparse) {
            VARMO_TRY(read_sparse_map(block.data(), stored, entry));
        } else if (!tar_type::has_no_data(type) && (pending.sparse_in_data() || pending.sparse_in_header())) {
            if (!pending.sparse_real_size) return damaged("PAX sparse record", header_offset);
            std::vector<SparseSegment> segments;
            if (pending.sparse_in_data()) {
                // The map is part of the stored data; what follows it is the file's.
                std::uint64_t left = stored;
                VARMO_TRY_ASSIGN(segments, read_pax_sparse_map(left, header_offset));
                stored_left_ = left;
            } else {
                for (const auto& [off, len] : pending.sparse_map) segments.push_back({off, len});
            }
            VARMO_TRY(start_sparse(std::move(segments), *pending.sparse_real_size, stored_left_, entry));
        }
        return std::optional<TarEntry>(std::move(entry));
    }
}

bool tar_checksum_matches(std::span<const std::uint8_t, 512> block) noexcept {
    Block copy;
    std::copy(block.begin(), block.end(), copy.begin());
    return checksum_matches(copy);
}

// ---------------------------------------------------------------------------
// Entry data
// ---------------------------------------------------------------------------

std::uint64_t TarReader::remaining() const noexcept {
    return sparse_active_ ? sparse_size_ - sparse_pos_ : stored_left_;
}

std::uint64_t TarReader::skip_hole() noexcept {
    if (!sparse_active_) return 0;
    while (sparse_index_ < sparse_.size() &&
           sparse_pos_ >= sparse_[sparse_index_].offset + sparse_[sparse_index_].length)
        ++sparse_index_;
    if (sparse_pos_ >= sparse_size_) return 0;
    const std::uint64_t hole_end = sparse_index_ == sparse_.size() ? sparse_size_ : sparse_[sparse_index_].offset;
    if (sparse_pos_ >= hole_end) return 0;
    const std::uint64_t hole = hole_end - sparse_pos_;
    sparse_pos_ = hole_end;
    return hole;
}

IoResult<std::size_t> TarReader::read_data(std::span<std::uint8_t> buf) {
    if (buf.empty()) return std::size_t{0};
    if (!sparse_active_) {
        if (stored_left_ == 0) return std::size_t{0};
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), stored_left_));
        auto n = read_raw(buf.first(want));
        if (n) stored_left_ -= *n;
        return n;
    }

    // Expanded sparse data: zeros in the holes, stored bytes in the segments.
    while (sparse_index_ < sparse_.size() &&
           sparse_pos_ >= sparse_[sparse_index_].offset + sparse_[sparse_index_].length)
        ++sparse_index_;
    if (sparse_pos_ >= sparse_size_) return std::size_t{0};
    std::uint64_t limit;
    bool hole;
    if (sparse_index_ == sparse_.size()) {
        hole = true;
        limit = sparse_size_ - sparse_pos_;
    } else if (sparse_pos_ < sparse_[sparse_index_].offset) {
        hole = true;
        limit = sparse_[sparse_index_].offset - sparse_pos_;
    } else {
        hole = false;
        limit = sparse_[sparse_index_].offset + sparse_[sparse_index_].length - sparse_pos_;
    }
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), limit));
    if (hole) {
        std::memset(buf.data(), 0, want);
        sparse_pos_ += want;
        return want;
    }
    auto n = read_raw(buf.first(want));
    if (n) {
        stored_left_ -= *n;
        sparse_pos_ += *n;
    }
    return n;
}

}  // namespace varmo
