// sevenz_header.cpp - reading the 7z headers into an ArchiveRecord.
//
// The header is read into memory whole and walked with a cursor whose every
// read is bounds-checked. Counts that size a list are checked against the
// bytes left before anything is allocated (each listed item takes at least
// one byte, or one bit where the format stores bit vectors; a name two), and
// the files with data against the streams the header declares (and files
// without a name may not outnumber them by more than one), so a hostile
// header can never make the reader allocate more than a small multiple of
// its own size. An encoded header (packed, maybe encrypted) is decoded one
// level deep through the same folder decoder as the data, into a buffer that
// grows with what is decoded rather than with the size it declares.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <libdeflate.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "formats/byte_view.h"
#include "formats/sevenz/sevenz_archive.h"
#include "formats/sevenz/sevenz_folder.h"
#include "names/unicode_text.h"

namespace varmo::sevenz {

namespace {

// Offsets in the signature header.
constexpr std::size_t kVersionMajorOffset = 6;
constexpr std::size_t kVersionMinorOffset = 7;
constexpr std::size_t kStartHeaderCrcOffset = 8;
constexpr std::size_t kStartHeaderOffset = 12;
constexpr std::size_t kStartHeaderSize = 20;
constexpr std::size_t kNextHeaderOffsetField = 12;
constexpr std::size_t kNextHeaderSizeField = 20;
constexpr std::size_t kNextHeaderCrcField = 28;

// Coder flag byte.
constexpr std::uint8_t kCoderIdSizeMask = 0x0F;
constexpr std::uint8_t kCoderComplex = 0x10;
constexpr std::uint8_t kCoderHasProps = 0x20;
constexpr std::uint8_t kCoderAlternatives = 0x80;

// Windows file attribute of a folder.
constexpr std::uint32_t kAttributeDirectory = 0x10;
// Unix writers set this bit and keep the file's mode in the high 16 bits.
constexpr std::uint32_t kAttributeUnixExtension = 0x8000;
constexpr std::uint32_t kUnixTypeMask = 0xF000;
constexpr std::uint32_t kUnixSymlink = 0xA000;
constexpr std::size_t kFileTimeSize = 8;
constexpr std::size_t kAttributeSize = 4;
constexpr std::size_t kStartPosSize = 8;
constexpr std::size_t kCrcSize = 4;
// From format version 0.3 on, every file property is exactly as long as its
// values for the listed files; older headers were not held to that.
constexpr std::uint8_t kFirstMinorVersionOfExactProperties = 3;

SevenZError bad(std::string text) { return SevenZError::other(std::move(text)); }
SevenZError other_text(std::string_view text) { return bad(fmt::format("Other(\"{}\")", text)); }
SevenZError bad_terminated(std::string_view what, std::uint64_t id) {
    return bad(fmt::format("BadTerminated{}({})", what, id));
}

std::uint32_t crc32_of(std::span<const std::uint8_t> bytes) {
    return static_cast<std::uint32_t>(libdeflate_crc32(0, bytes.data(), bytes.size()));
}

// A bounds-checked walk of header bytes.
class Cursor {
public:
    explicit Cursor(std::span<const std::uint8_t> bytes) : view_(bytes) {}

    std::size_t left() const { return view_.size() - pos_; }
    std::size_t size() const { return view_.size(); }
    std::span<const std::uint8_t> rest() const { return view_.bytes().subspan(pos_); }

    SzResult<std::uint8_t> byte() {
        if (left() < 1) return truncated();
        return view_.u8(pos_++);
    }
    // The variable-length number: the leading one bits of the first byte
    // count the bytes that follow.
    SzResult<std::uint64_t> number() {
        VARMO_TRY_ASSIGN(const std::uint8_t first, byte());
        std::uint8_t mask = 0x80;
        std::uint64_t value = 0;
        for (int i = 0; i < 8; ++i) {
            if ((first & mask) == 0) {
                const std::uint64_t high = first & (mask - 1u);
                return value | (high << (8 * i));
            }
            VARMO_TRY_ASSIGN(const std::uint8_t b, byte());
            value |= static_cast<std::uint64_t>(b) << (8 * i);
            mask >>= 1;
        }
        return value;
    }
    // A count of items that take at least `bytes_each` / `per_byte` bytes
    // each in what is left.
    SzResult<std::size_t> count(std::size_t per_byte = 1) {
        VARMO_TRY_ASSIGN(const std::uint64_t n, number());
        if (n > static_cast<std::uint64_t>(left()) * per_byte + per_byte) return other_text("count too large");
        return static_cast<std::size_t>(n);
    }
    SzResult<std::uint32_t> u32() {
        if (left() < 4) return truncated();
        const std::uint32_t v = view_.u32(pos_);
        pos_ += 4;
        return v;
    }
    SzResult<std::uint64_t> u64() {
        if (left() < 8) return truncated();
        const std::uint64_t v = view_.u64(pos_);
        pos_ += 8;
        return v;
    }
    SzResult<std::span<const std::uint8_t>> take(std::uint64_t n) {
        if (n > left()) return truncated();
        auto s = view_.bytes().subspan(pos_, static_cast<std::size_t>(n));
        pos_ += static_cast<std::size_t>(n);
        return s;
    }
    SzResult<void> skip(std::uint64_t n) {
        VARMO_TRY(take(n));
        return {};
    }

private:
    static SevenZError truncated() { return other_text("header is cut off"); }
    ByteView view_;
    std::size_t pos_ = 0;
};

SzResult<std::vector<bool>> bit_vector(Cursor& c, std::size_t n) {
    // The bits must be there before they size the vector.
    if (n / 8 + (n % 8 != 0) > c.left()) return other_text("header is cut off");
    std::vector<bool> bits(n);
    std::uint8_t b = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (i % 8 == 0) {
            VARMO_TRY_ASSIGN(b, c.byte());
        }
        bits[i] = (b & (0x80 >> (i % 8))) != 0;
    }
    return bits;
}

// "all defined" byte, else a bit vector.
SzResult<std::vector<bool>> defined_vector(Cursor& c, std::size_t n) {
    VARMO_TRY_ASSIGN(const std::uint8_t all, c.byte());
    if (all != 0) return std::vector<bool>(n, true);
    return bit_vector(c, n);
}

SzResult<std::vector<std::optional<std::uint32_t>>> digests(Cursor& c, std::size_t n) {
    if (n > c.left()) return other_text("too many digests");
    VARMO_TRY_ASSIGN(std::vector<bool> defined, defined_vector(c, n));
    // Every defined digest takes its four bytes.
    const auto num_defined = static_cast<std::size_t>(std::count(defined.begin(), defined.end(), true));
    if (num_defined > c.left() / kCrcSize) return other_text("too many digests");
    std::vector<std::optional<std::uint32_t>> out(n);
    for (std::size_t i = 0; i < n; ++i)
        if (defined[i]) {
            VARMO_TRY_ASSIGN(out[i], c.u32());
        }
    return out;
}

// ---------------------------------------------------------------------------
// Streams info
// ---------------------------------------------------------------------------

struct StreamsInfo {
    std::vector<std::uint64_t> pack_offsets;
    std::vector<std::uint64_t> pack_sizes;
    std::vector<Folder> folders;
    // Substreams, in folder order.
    std::vector<std::uint64_t> sub_sizes;
    std::vector<std::optional<std::uint32_t>> sub_crcs;
    bool has_substreams_info = false;
};

SzResult<void> read_pack_info(Cursor& c, StreamsInfo& si, std::uint64_t view_length) {
    VARMO_TRY_ASSIGN(const std::uint64_t pack_pos, c.number());
    VARMO_TRY_ASSIGN(const std::size_t n, c.count());
    si.pack_sizes.assign(n, 0);
    for (;;) {
        VARMO_TRY_ASSIGN(const std::uint64_t prop, c.number());
        if (prop == id::kEnd) break;
        if (prop == id::kSize) {
            for (auto& s : si.pack_sizes) {
                VARMO_TRY_ASSIGN(s, c.number());
            }
        } else if (prop == id::kCrc) {
            VARMO_TRY(digests(c, n));
        } else {
            return bad_terminated("PackInfo", prop);
        }
    }
    // Every pack stream must lie inside the archive.
    std::uint64_t at = saturating_add(kSignatureHeaderSize, pack_pos);
    si.pack_offsets.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        si.pack_offsets[i] = at;
        at = saturating_add(at, si.pack_sizes[i]);
        if (at > view_length) return other_text("pack stream lies beyond the end of the archive");
    }
    return {};
}

SzResult<Folder> read_folder(Cursor& c) {
    Folder f;
    VARMO_TRY_ASSIGN(const std::uint64_t num_coders, c.number());
    if (num_coders == 0 || num_coders > kMaxCoders) return bad(fmt::format("Unsupported(\"{} coders\")", num_coders));
    std::uint64_t total_in = 0;
    std::uint64_t total_out = 0;
    for (std::uint64_t i = 0; i < num_coders; ++i) {
        Coder coder;
        VARMO_TRY_ASSIGN(const std::uint8_t flags, c.byte());
        if (flags & kCoderAlternatives) return bad("Unsupported(\"alternative methods\")");
        coder.id_size = flags & kCoderIdSizeMask;
        if (coder.id_size > kMaxMethodIdSize) return bad("Unsupported(\"method id too long\")");
        VARMO_TRY_ASSIGN(auto id_bytes, c.take(coder.id_size));
        for (std::uint8_t b : id_bytes) coder.method = (coder.method << 8) | b;
        if (flags & kCoderComplex) {
            VARMO_TRY_ASSIGN(const std::uint64_t in, c.number());
            VARMO_TRY_ASSIGN(const std::uint64_t out, c.number());
            if (in == 0 || out == 0 || in > kMaxCoderStreams || out > kMaxCoderStreams)
                return bad("Unsupported(\"coder stream count\")");
            coder.num_in = static_cast<std::uint32_t>(in);
            coder.num_out = static_cast<std::uint32_t>(out);
        }
        if (flags & kCoderHasProps) {
            VARMO_TRY_ASSIGN(const std::uint64_t size, c.number());
            VARMO_TRY_ASSIGN(auto props, c.take(size));
            coder.props.assign(props.begin(), props.end());
        }
        total_in += coder.num_in;
        total_out += coder.num_out;
        f.coders.push_back(std::move(coder));
    }
    // The coders form one tree: every output but one feeds exactly one
    // input, and the inputs left over are fed by pack streams.
    const std::uint64_t num_bind = total_out - 1;
    if (num_bind > total_in) return other_text("bind pairs do not form a tree");
    std::vector<bool> in_bound(total_in), out_bound(total_out);
    for (std::uint64_t i = 0; i < num_bind; ++i) {
        BindPair bp;
        VARMO_TRY_ASSIGN(bp.in_index, c.number());
        VARMO_TRY_ASSIGN(bp.out_index, c.number());
        if (bp.in_index >= total_in || bp.out_index >= total_out || in_bound[bp.in_index] ||
            out_bound[bp.out_index])
            return other_text("bind pairs do not form a tree");
        in_bound[bp.in_index] = true;
        out_bound[bp.out_index] = true;
        f.bind_pairs.push_back(bp);
    }
    for (std::uint64_t o = 0; o < total_out; ++o)
        if (!out_bound[o]) f.main_out = o;
    const std::uint64_t num_packed = total_in - num_bind;
    if (num_packed == 1) {
        for (std::uint64_t i = 0; i < total_in; ++i)
            if (!in_bound[i]) f.packed_inputs.push_back(i);
    } else {
        std::vector<bool> seen(total_in);
        for (std::uint64_t i = 0; i < num_packed; ++i) {
            VARMO_TRY_ASSIGN(const std::uint64_t in, c.number());
            if (in >= total_in || in_bound[in] || seen[in]) return other_text("bad packed stream index");
            seen[in] = true;
            f.packed_inputs.push_back(in);
        }
    }
    f.unpack_sizes.assign(total_out, 0);
    return f;
}

SzResult<void> read_unpack_info(Cursor& c, StreamsInfo& si) {
    VARMO_TRY_ASSIGN(const std::uint64_t folder_id, c.number());
    if (folder_id != id::kFolder) return bad_terminated("UnpackInfo", folder_id);
    VARMO_TRY_ASSIGN(const std::size_t n, c.count());
    VARMO_TRY_ASSIGN(const std::uint8_t external, c.byte());
    if (external != 0) return bad("ExternalUnsupported");
    // No reserve: the count is only bounded by the bytes left, and each
    // folder takes several of them. Every folder draws on pack streams of
    // its own, and on at least one packed byte (no writer makes a folder of
    // nothing), so the folders are checked against the pack streams and
    // the pack data as they come, before they are stored: a small packed
    // header cannot declare millions of them.
    std::size_t next_pack = 0;
    std::uint64_t packed_left = 0;
    for (std::uint64_t s : si.pack_sizes) packed_left = saturating_add(packed_left, s);
    for (std::size_t i = 0; i < n; ++i) {
        VARMO_TRY_ASSIGN(Folder f, read_folder(c));
        f.first_pack_stream = next_pack;
        next_pack += f.packed_inputs.size();
        if (next_pack > si.pack_sizes.size()) return other_text("folders use more pack streams than there are");
        std::uint64_t packed = 0;
        for (std::size_t k = f.first_pack_stream; k < next_pack; ++k) packed = saturating_add(packed, si.pack_sizes[k]);
        if (packed == 0 || packed > packed_left) return other_text("a folder without packed data");
        packed_left -= packed;
        si.folders.push_back(std::move(f));
    }
    VARMO_TRY_ASSIGN(const std::uint64_t sizes_id, c.number());
    if (sizes_id != id::kCodersUnpackSize) return bad_terminated("UnpackInfo", sizes_id);
    for (Folder& f : si.folders) {
        for (auto& s : f.unpack_sizes) {
            VARMO_TRY_ASSIGN(s, c.number());
        }
    }
    for (;;) {
        VARMO_TRY_ASSIGN(const std::uint64_t prop, c.number());
        if (prop == id::kEnd) break;
        if (prop != id::kCrc) return bad_terminated("UnpackInfo", prop);
        VARMO_TRY_ASSIGN(auto crcs, digests(c, n));
        for (std::size_t i = 0; i < n; ++i) si.folders[i].crc = crcs[i];
    }
    return {};
}

SzResult<void> read_substreams_info(Cursor& c, StreamsInfo& si) {
    si.has_substreams_info = true;
    VARMO_TRY_ASSIGN(std::uint64_t prop, c.number());
    if (prop == id::kNumUnpackStream) {
        std::uint64_t total = 0;
        for (Folder& f : si.folders) {
            VARMO_TRY_ASSIGN(f.num_substreams, c.number());
            total = saturating_add(total, f.num_substreams);
            // Every substream but one per folder needs a size, and every
            // file that takes one needs a name: bounded by the header.
            if (total > c.left() + si.folders.size() * 2) return other_text("too many substreams");
        }
        VARMO_TRY_ASSIGN(prop, c.number());
    }
    // Sizes: all but the last of each folder are stored; the last is the rest.
    for (Folder& f : si.folders) {
        if (f.num_substreams == 0) continue;
        std::uint64_t sum = 0;
        if (prop == id::kSize) {
            for (std::uint64_t k = 1; k < f.num_substreams; ++k) {
                VARMO_TRY_ASSIGN(const std::uint64_t s, c.number());
                sum = saturating_add(sum, s);
                si.sub_sizes.push_back(s);
            }
        } else if (f.num_substreams > 1) {
            return bad_terminated("SubStreamsInfo", prop);
        }
        if (sum > f.unpack_size()) return other_text("substreams exceed their folder");
        si.sub_sizes.push_back(f.unpack_size() - sum);
    }
    if (prop == id::kSize) {
        VARMO_TRY_ASSIGN(prop, c.number());
    }

    // CRCs: a folder of one substream with a folder CRC has it already.
    std::size_t unknown = 0;
    for (const Folder& f : si.folders)
        if (!(f.num_substreams == 1 && f.crc)) unknown += static_cast<std::size_t>(f.num_substreams);
    std::vector<std::optional<std::uint32_t>> stored(unknown);
    for (;;) {
        if (prop == id::kEnd) break;
        if (prop == id::kCrc) {
            VARMO_TRY_ASSIGN(stored, digests(c, unknown));
        } else {
            return bad_terminated("SubStreamsInfo", prop);
        }
        VARMO_TRY_ASSIGN(prop, c.number());
    }
    std::size_t k = 0;
    for (const Folder& f : si.folders) {
        if (f.num_substreams == 1 && f.crc) {
            si.sub_crcs.push_back(f.crc);
            continue;
        }
        for (std::uint64_t s = 0; s < f.num_substreams; ++s) si.sub_crcs.push_back(stored[k++]);
    }
    return {};
}

SzResult<StreamsInfo> read_streams_info(Cursor& c, std::uint64_t view_length) {
    StreamsInfo si;
    for (;;) {
        VARMO_TRY_ASSIGN(const std::uint64_t prop, c.number());
        if (prop == id::kEnd) break;
        if (prop == id::kPackInfo) {
            VARMO_TRY(read_pack_info(c, si, view_length));
        } else if (prop == id::kUnpackInfo) {
            VARMO_TRY(read_unpack_info(c, si));
        } else if (prop == id::kSubStreamsInfo) {
            VARMO_TRY(read_substreams_info(c, si));
        } else {
            return bad_terminated("StreamsInfo", prop);
        }
    }
    if (!si.has_substreams_info) {
        for (const Folder& f : si.folders) {
            si.sub_sizes.push_back(f.unpack_size());
            si.sub_crcs.push_back(f.crc);
        }
    }
    return si;
}

// ---------------------------------------------------------------------------
// Files info
// ---------------------------------------------------------------------------

// The zero-terminated UTF-16LE names, one per file, read one at a time;
// lone surrogates become U+FFFD, and the name is then marked as undecodable.
class NameReader {
public:
    explicit NameReader(std::span<const std::uint8_t> data) : v_(data) {}

    // The next name, as UTF-8, in place of what `out` held; `lossy` says
    // whether a lone surrogate was replaced.
    SzResult<void> next(std::string& out, bool& lossy) {
        out.clear();
        lossy = false;
        for (;;) {
            if (!v_.fits(pos_, 2)) return other_text("file names are cut off");
            char32_t u = v_.u16(pos_);
            pos_ += 2;
            if (u == 0) return {};
            if (u >= 0xD800 && u < 0xDC00 && v_.fits(pos_, 2) && v_.u16(pos_) >= 0xDC00 && v_.u16(pos_) < 0xE000) {
                u = 0x10000 + ((u - 0xD800) << 10) + (v_.u16(pos_) - 0xDC00);
                pos_ += 2;
            } else if (u >= 0xD800 && u < 0xE000) {
                u = 0xFFFD;
                lossy = true;
            }
            names_detail::append_utf8(out, u);
        }
    }

private:
    ByteView v_;
    std::size_t pos_ = 0;
};

// The bytes the first `count` names take as UTF-8, without terminators.
SzResult<std::size_t> name_text_size(std::span<const std::uint8_t> names, std::size_t count) {
    NameReader reader(names);
    std::string name;
    bool lossy = false;
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) {
        VARMO_TRY(reader.next(name, lossy));
        total += name.size();
    }
    return total;
}

// Ties the files with data to the substreams, in order, as they come.
class StreamAssigner {
public:
    StreamAssigner(ArchiveRecord& rec, const StreamsInfo& si) : rec_(rec), si_(si) {
        rec.folder_first_entry.assign(rec.folders.size(), 0);
        rec.folder_entry_count.assign(rec.folders.size(), 0);
    }

    SzResult<void> next(std::size_t i, Entry& e) {
        if (!e.has_stream) return {};
        while (folder_ < rec_.folders.size() && in_folder_ >= rec_.folders[folder_].num_substreams) {
            ++folder_;
            in_folder_ = 0;
        }
        if (folder_ >= rec_.folders.size() || sub_ >= si_.sub_sizes.size())
            return other_text("more files with data than streams");
        if (in_folder_ == 0) rec_.folder_first_entry[folder_] = i;
        e.folder_index = static_cast<std::uint32_t>(folder_);
        e.size = si_.sub_sizes[sub_];
        if (const auto crc = si_.sub_crcs[sub_]) {
            e.crc_value = *crc;
            e.has_crc = true;
        }
        ++rec_.folder_entry_count[folder_];
        ++in_folder_;
        ++sub_;
        return {};
    }

private:
    ArchiveRecord& rec_;
    const StreamsInfo& si_;
    std::size_t folder_ = 0;
    std::uint64_t in_folder_ = 0;  // substreams of `folder_` used so far
    std::size_t sub_ = 0;
};

// The file properties the reader uses, each kept as its bytes until every
// count in them has been checked.
struct FileProperties {
    std::optional<std::span<const std::uint8_t>> empty_stream, empty_file, anti, names, mtime, attributes;
    std::optional<std::span<const std::uint8_t>> ctime, atime, start_pos;
};

// A property that holds values for more or fewer files than it describes:
// the file list and its properties no longer agree (a name split in two
// moves every later name onto the wrong file), so none of it can be
// trusted.
SevenZError property_mismatch(std::string_view what) {
    return other_text(fmt::format("the {} property does not match the file count", what));
}

// A bit vector property of `n` bits, exactly as long as they are when
// `exact`.
SzResult<std::vector<bool>> property_bits(std::span<const std::uint8_t> data, std::size_t n, std::string_view what,
                                          bool exact) {
    Cursor p(data);
    VARMO_TRY_ASSIGN(std::vector<bool> bits, bit_vector(p, n));
    if (exact && p.left() != 0) return property_mismatch(what);
    return bits;
}

// A property of `n` optional values of `width` bytes each: the defined ones
// must all be in `p` before any is read, and when `exact` nothing else.
SzResult<std::vector<bool>> defined_values(Cursor& p, std::size_t n, std::size_t width, std::string_view what,
                                           bool exact) {
    VARMO_TRY_ASSIGN(std::vector<bool> defined, defined_vector(p, n));
    VARMO_TRY_ASSIGN(const std::uint8_t external, p.byte());
    if (external != 0) return bad("ExternalUnsupported");
    const auto num_defined = static_cast<std::size_t>(std::count(defined.begin(), defined.end(), true));
    if (num_defined > p.left() / width) return other_text("header is cut off");
    if (exact && p.left() != num_defined * width) return property_mismatch(what);
    return defined;
}

// The times of a time property, one per file (0 where a file has none);
// empty when the property is absent. Its length was checked with the other
// properties.
SzResult<std::vector<std::uint64_t>> optional_times(const std::optional<std::span<const std::uint8_t>>& property,
                                                    std::size_t n, std::string_view what, bool exact) {
    if (!property) return std::vector<std::uint64_t>{};
    Cursor p(*property);
    VARMO_TRY_ASSIGN(const std::vector<bool> defined, defined_values(p, n, kFileTimeSize, what, exact));
    std::vector<std::uint64_t> times(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        if (!defined[i]) continue;
        VARMO_TRY_ASSIGN(times[i], p.u64());
    }
    return times;
}

// The names property holds exactly `n` zero-terminated names: fewer is a
// list cut off, more (a name whose character became a terminator) would
// give every later file its neighbour's name. Bytes after the last
// terminator that make no name are refused only when `exact`.
SzResult<void> check_name_count(std::span<const std::uint8_t> names, std::size_t n, bool exact) {
    const ByteView v(names);
    std::size_t terminators = 0;
    for (std::size_t at = 0; at + 2 <= names.size(); at += 2)
        if (v.u16(at) == 0) ++terminators;
    if (terminators < n) return other_text("file names are cut off");
    if (terminators > n) return property_mismatch("names");
    const bool ends_on_terminator = names.size() % 2 == 0 && (names.empty() || v.u16(names.size() - 2) == 0);
    if (exact && !ends_on_terminator) return property_mismatch("names");
    return {};
}

// The file list. The declared count sizes nothing until it is checked
// against the header: the empty-stream bits, the names (two bytes each at
// least) and the defined times and attributes must be there, and the files
// with data may not outnumber the unpacked streams (`num_streams`), nor may
// the files of a header without names, but for one. Every property must
// describe exactly the listed files (kFirstMinorVersionOfExactProperties),
// and the names property hold exactly one name each. Each file is finished
// (its stream assigned) as it is read, and goes to `sink` when there is one,
// else into the record.
SzResult<void> read_files_info(Cursor& c, const StreamsInfo& si, ArchiveRecord& rec, EntrySink* sink,
                               bool exact) {
    const std::size_t num_streams = si.sub_sizes.size();
    // Every file has at least a name terminator.
    VARMO_TRY_ASSIGN(const std::size_t n, c.count());
    FileProperties props;
    for (;;) {
        VARMO_TRY_ASSIGN(const std::uint64_t prop, c.number());
        if (prop == id::kEnd) break;
        VARMO_TRY_ASSIGN(const std::uint64_t size, c.number());
        VARMO_TRY_ASSIGN(auto data, c.take(size));
        switch (prop) {
        case id::kEmptyStream: props.empty_stream = data; break;
        case id::kEmptyFile: props.empty_file = data; break;
        case id::kAnti: props.anti = data; break;
        case id::kName: props.names = data; break;
        case id::kMTime: props.mtime = data; break;
        case id::kCTime: props.ctime = data; break;
        case id::kATime: props.atime = data; break;
        case id::kWinAttributes: props.attributes = data; break;
        case id::kStartPos: props.start_pos = data; break;
        default: break;  // other properties (padding and the like) are skipped by size
        }
    }

    std::vector<bool> empty_stream;
    std::size_t num_empty = 0;
    if (props.empty_stream) {
        VARMO_TRY_ASSIGN(empty_stream, property_bits(*props.empty_stream, n, "empty-stream", exact));
        num_empty = static_cast<std::size_t>(std::count(empty_stream.begin(), empty_stream.end(), true));
    }
    if (n - num_empty > num_streams) return other_text("more files with data than streams");
    if (!props.empty_stream) empty_stream.assign(n, false);
    std::vector<bool> empty_file(num_empty, false);
    std::vector<bool> anti(num_empty, false);
    if (props.empty_file) {
        VARMO_TRY_ASSIGN(empty_file, property_bits(*props.empty_file, num_empty, "empty-file", exact));
    }
    if (props.anti) {
        VARMO_TRY_ASSIGN(anti, property_bits(*props.anti, num_empty, "anti-item", exact));
    }
    std::span<const std::uint8_t> names;
    if (props.names) {
        Cursor p(*props.names);
        VARMO_TRY_ASSIGN(const std::uint8_t external, p.byte());
        if (external != 0) return bad("ExternalUnsupported");
        names = props.names->subspan(1);
        if (n > names.size() / 2) return other_text("file names are cut off");
        VARMO_TRY(check_name_count(names, n, exact));
    }
    std::optional<Cursor> mtimes, attributes;
    std::vector<bool> mtime_defined, attribute_defined;
    if (props.mtime) {
        mtimes.emplace(*props.mtime);
        VARMO_TRY_ASSIGN(mtime_defined, defined_values(*mtimes, n, kFileTimeSize, "modification time", exact));
    }
    if (props.attributes) {
        attributes.emplace(*props.attributes);
        VARMO_TRY_ASSIGN(attribute_defined, defined_values(*attributes, n, kAttributeSize, "attribute", exact));
    }
    // Start positions are not used, and creation and access times are only
    // carried over by an edit (never through a sink); all are held to the
    // file count like the other properties.
    const std::pair<const std::optional<std::span<const std::uint8_t>>*, std::string_view> unused[] = {
        {&props.start_pos, "start position"}, {&props.ctime, "creation time"}, {&props.atime, "access time"}};
    for (const auto& [property, what] : unused) {
        if (!*property) continue;
        Cursor p(**property);
        static_assert(kStartPosSize == kFileTimeSize);
        VARMO_TRY(defined_values(p, n, kFileTimeSize, what, exact));
    }
    if (!sink) {
        VARMO_TRY_ASSIGN(rec.ctimes, optional_times(props.ctime, n, "creation time", exact));
        VARMO_TRY_ASSIGN(rec.atimes, optional_times(props.atime, n, "access time", exact));
    }

    // Without names a file costs one bit of the empty-stream vector, far
    // less than its record: writers leave names out only for the one file
    // of a stream they had no name for, so more than that is refused.
    if (!props.names && n > num_streams + 1) return other_text("files without names");

    // Stored entries point into one name text that is never moved while
    // it fills: it is given the room the names take, counted first.
    if (sink) {
        sink->expect(n);
    } else {
        rec.entries.reserve(n);
        if (props.names) {
            VARMO_TRY_ASSIGN(const std::size_t text_size, name_text_size(names, n));
            rec.names.reserve(text_size);
        }
    }
    StreamAssigner streams(rec, si);
    NameReader name_reader(names);
    std::string name;
    std::size_t empty_index = 0;
    for (std::size_t i = 0; i < n; ++i) {
        Entry e;
        if (props.names) {
            bool lossy = false;
            VARMO_TRY(name_reader.next(name, lossy));
            e.name_undecodable = lossy;
            if (sink) {
                e.name = name;
            } else {
                // Counted above; never grown, which would move the names
                // stored before.
                if (rec.names.size() + name.size() > rec.names.capacity()) return other_text("file names are cut off");
                const std::size_t at = rec.names.size();
                rec.names.insert(rec.names.end(), name.begin(), name.end());
                e.name = std::string_view(rec.names.data() + at, name.size());
            }
        }
        if (mtimes && mtime_defined[i]) {
            VARMO_TRY_ASSIGN(e.mtime, mtimes->u64());
        }
        if (attributes && attribute_defined[i]) {
            VARMO_TRY_ASSIGN(e.attribute_bits, attributes->u32());
            e.has_attributes = true;
        }
        e.has_stream = !empty_stream[i];
        if (!e.has_stream) {
            e.is_anti = anti[empty_index];
            e.is_dir = !empty_file[empty_index];
            ++empty_index;
        }
        if (e.has_attributes && (e.attribute_bits & kAttributeDirectory) && !e.has_stream) e.is_dir = true;
        if (e.has_attributes && (e.attribute_bits & kAttributeUnixExtension) && !e.is_dir)
            e.is_link = ((e.attribute_bits >> 16) & kUnixTypeMask) == kUnixSymlink;
        VARMO_TRY(streams.next(i, e));
        if (sink) {
            sink->add(rec, i, e);
        } else {
            rec.entries.push_back(e);
        }
    }
    return {};
}

// After the end mark of a header only zero padding may follow; anything else
// is the part of the header that an early end mark cut off.
void note_unread_bytes(const Cursor& c, std::vector<std::string>& damage) {
    const auto rest = c.rest();
    if (std::all_of(rest.begin(), rest.end(), [](std::uint8_t b) { return b == 0; })) return;
    damage.push_back(
        fmt::format("the 7z header ends early: {} of its {} bytes are left unread", rest.size(), c.size()));
}

// Packed streams that no block draws on, and blocks whose data no file takes
// (a block may be cut into more files than the file list gives it), hold
// data that the header lost the files of.
void note_unused_data(ArchiveRecord& rec) {
    std::size_t used_streams = 0;
    std::size_t idle_blocks = 0;
    for (std::size_t f = 0; f < rec.folders.size(); ++f) {
        const Folder& folder = rec.folders[f];
        used_streams = std::max(used_streams, folder.first_pack_stream + folder.packed_inputs.size());
        if (folder.num_substreams == 0 || rec.folder_entry_count[f] < folder.num_substreams) ++idle_blocks;
    }
    if (const std::size_t unused = rec.pack_sizes.size() - std::min(used_streams, rec.pack_sizes.size()))
        rec.damage.push_back(fmt::format("the 7z header lists {} packed stream{} that no block uses", unused,
                                         unused == 1 ? "" : "s"));
    if (idle_blocks > 0)
        rec.damage.push_back(fmt::format("the 7z header lists {} block{} whose data no file takes", idle_blocks,
                                         idle_blocks == 1 ? "" : "s"));
}

// A header of kHeader form, after its id byte.
SzResult<ArchiveRecord> read_plain_header(Cursor& c, std::uint64_t view_length, EntrySink* sink,
                                          bool exact_properties) {
    ArchiveRecord rec;
    VARMO_TRY_ASSIGN(std::uint64_t prop, c.number());
    if (prop == id::kArchiveProperties) {
        for (;;) {
            VARMO_TRY_ASSIGN(const std::uint64_t type, c.number());
            if (type == id::kEnd) break;
            VARMO_TRY_ASSIGN(const std::uint64_t size, c.number());
            VARMO_TRY(c.skip(size));
        }
        VARMO_TRY_ASSIGN(prop, c.number());
    }
    if (prop == id::kAdditionalStreamsInfo) {
        VARMO_TRY(read_streams_info(c, view_length));
        VARMO_TRY_ASSIGN(prop, c.number());
    }
    StreamsInfo si;
    if (prop == id::kMainStreamsInfo) {
        VARMO_TRY_ASSIGN(si, read_streams_info(c, view_length));
        VARMO_TRY_ASSIGN(prop, c.number());
    }
    rec.pack_offsets = std::move(si.pack_offsets);
    rec.pack_sizes = std::move(si.pack_sizes);
    rec.folders = std::move(si.folders);
    if (prop == id::kFilesInfo) {
        VARMO_TRY(read_files_info(c, si, rec, sink, exact_properties));
        VARMO_TRY_ASSIGN(prop, c.number());
    } else {
        StreamAssigner none(rec, si);  // the per-folder counts, all zero
    }
    if (prop != id::kEnd) return bad_terminated("Header", prop);
    note_unread_bytes(c, rec.damage);
    note_unused_data(rec);
    return rec;
}

SzResult<std::vector<std::uint8_t>> read_at(const SourceReader& source, std::uint64_t offset, std::uint64_t size) {
    auto bytes = source.read_exact_at(offset, size);
    if (!bytes) {
        const ArchiveError& e = bytes.error();
        if (e.is(ArchiveError::Kind::Io)) return SevenZError::io_error(e.io_error());
        return other_text(e.text());
    }
    return std::move(bytes).value();
}

// The bytes of a decoded header. The buffer grows with the bytes the
// decoder actually gives, never to a declared size in one step; realloc
// lets the C library move a large buffer's pages instead of holding the old
// and the new copy at once.
class HeaderBuffer {
public:
    std::span<const std::uint8_t> bytes() const noexcept { return {data_.get(), size_}; }

    // Room for `more` bytes after the filled ones; the new room, or an empty
    // span when memory runs out.
    std::span<std::uint8_t> extend(std::size_t more, std::size_t limit) {
        if (size_ + more > capacity_) {
            const std::size_t want = std::min(limit, std::max(size_ + more, capacity_ * 2));
            void* grown = std::realloc(data_.get(), want);
            if (grown == nullptr) return {};
            (void)data_.release();
            data_.reset(static_cast<std::uint8_t*>(grown));
            capacity_ = want;
        }
        std::span<std::uint8_t> room(data_.get() + size_, more);
        size_ += more;
        return room;
    }

private:
    struct Free {
        void operator()(std::uint8_t* p) const noexcept { std::free(p); }
    };
    std::unique_ptr<std::uint8_t, Free> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// Bytes decoded per read of an encoded header.
constexpr std::size_t kHeaderDecodeChunk = std::size_t{1} << 20;

// Decodes the folder of an encoded header into the real header's bytes.
SzResult<HeaderBuffer> decode_encoded_header(Cursor& c, const SourceReader& source, const Password& password) {
    VARMO_TRY_ASSIGN(StreamsInfo si, read_streams_info(c, source.length()));
    if (si.folders.empty()) return other_text("encoded header without a folder");
    ArchiveRecord rec;
    rec.pack_offsets = std::move(si.pack_offsets);
    rec.pack_sizes = std::move(si.pack_sizes);
    rec.folders = std::move(si.folders);
    const Folder& f = rec.folders.front();
    if (f.unpack_size() > kMaxHeaderSize) return other_text("header too large");
    VARMO_TRY_ASSIGN(std::unique_ptr<Reader> stream, open_folder_stream(source, rec, 0, password, 1, nullptr));
    // The declared size is only an upper bound: a few packed bytes that
    // claim a large header fail when their data ends, not after the whole
    // declared size has been allocated.
    const auto total = static_cast<std::size_t>(f.unpack_size());
    HeaderBuffer out;
    for (std::size_t done = 0; done < total;) {
        const std::size_t chunk = std::min(kHeaderDecodeChunk, total - done);
        std::span<std::uint8_t> room = out.extend(chunk, total);
        if (room.empty()) return SevenZError::io_error(IoError::make(IoErrorKind::OutOfMemory, "out of memory"));
        if (auto r = stream->read_exact(room); !r) {
            if (is_cancelled_error(r.error())) return SevenZError::io_error(std::move(r).error());
            // A wrong key and damaged packed bytes look the same here.
            return SevenZError{f.has_aes() ? SevenZError::Kind::WrongPassword : SevenZError::Kind::Other,
                               fmt::format("Other(\"{}\")", r.error().text), {}};
        }
        done += chunk;
    }
    if (f.crc && crc32_of(out.bytes()) != *f.crc) {
        // Likewise: no check before this one could have told a wrong key.
        if (f.has_aes()) return SevenZError{SevenZError::Kind::WrongPassword, {}, {}};
        return SevenZError{SevenZError::Kind::Crc, {}, {}};
    }
    return out;
}

}  // namespace

std::uint64_t ArchiveRecord::folder_packed_size(std::size_t f) const {
    std::uint64_t sum = 0;
    const Folder& folder = folders[f];
    for (std::size_t k = 0; k < folder.packed_inputs.size(); ++k) {
        const std::size_t p = folder.first_pack_stream + k;
        if (p < pack_sizes.size()) sum = saturating_add(sum, pack_sizes[p]);
    }
    return sum;
}

SzResult<ArchiveRecord> read_archive(const SourceReader& source, const Password& password, EntrySink* sink) {
    VARMO_TRY_ASSIGN(std::vector<std::uint8_t> sig, read_at(source, 0, kSignatureHeaderSize));
    ByteView v(sig);
    if (std::memcmp(sig.data(), kSignature, sizeof kSignature) != 0)
        return bad(fmt::format("BadSignature([{}])", fmt::join(sig.begin(), sig.begin() + 6, ", ")));
    if (sig[kVersionMajorOffset] != kMajorVersion)
        return bad(fmt::format("UnsupportedVersion {{ major: {}, minor: {} }}", sig[kVersionMajorOffset],
                               sig[kVersionMinorOffset]));
    if (crc32_of(std::span(sig).subspan(kStartHeaderOffset, kStartHeaderSize)) != v.u32(kStartHeaderCrcOffset))
        return bad("StartHeaderCrcMismatch");
    const std::uint64_t next_offset = v.u64(kNextHeaderOffsetField);
    const std::uint64_t next_size = v.u64(kNextHeaderSizeField);
    const std::uint32_t next_crc = v.u32(kNextHeaderCrcField);
    if (next_size == 0) {
        // Only the empty archive says that no header follows: its start
        // header is all zeros and it ends there. A start header that points
        // elsewhere, or one with data after it, lost its header.
        if (next_offset != 0 || next_crc != 0)
            return other_text("the 7z start header says that no header follows, but points to one");
        if (source.length() > kSignatureHeaderSize)
            return other_text("the 7z start header says that no header follows, but data follows it");
        return ArchiveRecord{};
    }
    const std::uint64_t at = saturating_add(kSignatureHeaderSize, next_offset);
    if (next_size > kMaxHeaderSize || saturating_add(at, next_size) > source.length())
        return other_text("next header lies beyond the end of the archive");
    VARMO_TRY_ASSIGN(const std::vector<std::uint8_t> header, read_at(source, at, next_size));
    if (crc32_of(header) != next_crc) return bad("NextHeaderCrcMismatch");

    bool encrypted = false;
    bool header_crc = false;
    std::vector<std::string> outer_damage;
    HeaderBuffer decoded;
    Cursor c(header);
    VARMO_TRY_ASSIGN(std::uint64_t first, c.number());
    if (first == id::kEncodedHeader) {
        // Whether its folder is encrypted decides PasswordRequired.
        Cursor peek(std::span<const std::uint8_t>(header).subspan(1));
        if (auto si = read_streams_info(peek, source.length()); si && !si->folders.empty()) {
            encrypted = si->folders.front().has_aes();
            header_crc = si->folders.front().crc.has_value();
        }
        VARMO_TRY_ASSIGN(decoded, decode_encoded_header(c, source, password));
        note_unread_bytes(c, outer_damage);
        c = Cursor(decoded.bytes());
        VARMO_TRY_ASSIGN(first, c.number());
        if (first == id::kEncodedHeader) return bad("Unsupported(\"nested encoded header\")");
    }
    const bool exact_properties = sig[kVersionMinorOffset] >= kFirstMinorVersionOfExactProperties;
    auto rec = first == id::kHeader ? read_plain_header(c, source.length(), sink, exact_properties)
                                    : SzResult<ArchiveRecord>(bad_terminated("Header", first));
    // A decrypted header that makes no sense was decrypted with a wrong key,
    // or is damaged; only a CRC that matched rules out the key.
    if (!rec && encrypted && !header_crc && rec.error().kind == SevenZError::Kind::Other)
        return SevenZError{SevenZError::Kind::WrongPassword, {}, {}};
    if (rec) {
        rec->damage.insert(rec->damage.begin(), outer_damage.begin(), outer_damage.end());
        rec->header_encrypted = encrypted;
        // decode_encoded_header has checked the CRC when there is one.
        rec->password_proven = encrypted && header_crc;
    }
    return rec;
}

}  // namespace varmo::sevenz
