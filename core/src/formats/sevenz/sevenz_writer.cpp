// sevenz_writer.cpp - the 7z header of an archive whose packed streams are
// written. The ids are the reader's (sevenz_records.h); the layout is the
// plain one every 7z reader takes: one pack stream and one coder per block.
#include "formats/sevenz/sevenz_writer.h"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <bit>

#include "codecs/lzma2_encoder.h"
#include "codecs/seven_zip_aes.h"
#include "formats/sevenz/sevenz_records.h"

namespace varmo {

namespace {

using namespace sevenz;

// Written into the signature header right after the six signature bytes; the major version matches
// the reader's kMajorVersion of 0.
constexpr std::uint8_t kVersionMajor = 0;
constexpr std::uint8_t kVersionMinor = 4;
// A number takes at most this many bytes after its first byte.
constexpr std::size_t kNumberMaxBytes = 8;
// A leading byte that says every item has a value, so no bit vector follows it.
constexpr std::uint8_t kAllDefined = 1;
constexpr std::uint8_t kNotExternal = 0;
constexpr std::uint8_t kOneCoder = 1;
constexpr std::uint8_t kTwoCoders = 2;
constexpr std::uint8_t kCoderHasProps = 0x20;  // beside the id size in the low bits
constexpr std::size_t kLzma2PropsSize = 1;
constexpr std::uint8_t kCopyId[] = {0x00};
constexpr std::uint8_t kLzma2Id[] = {0x21};
constexpr std::uint8_t kLzmaId[] = {0x03, 0x01, 0x01};
constexpr std::uint8_t kAesId[] = {0x06, 0xF1, 0x07, 0x01};
// Added to an entry's attributes unless they are marked as stored.
constexpr std::uint32_t kAttributeDirectory = 0x10;
constexpr std::uint32_t kAttributeArchive = 0x20;
// The header's own LZMA2 dictionary: its length rounded up to a power of
// two, within these bounds.
constexpr std::uint64_t kHeaderDictionaryMin = 65536;
// Dictionary bounds of 64 KiB and 16 MiB.
constexpr std::uint64_t kHeaderDictionaryMax = 16777216;
constexpr std::uint32_t kHeaderNiceLength = 32;
// Offsets in the signature header.
constexpr std::size_t kStartHeaderCrcAt = 8;
// The start header CRC at offset 8 covers the 20 bytes from here: next-header offset, size and
// CRC.
constexpr std::size_t kStartHeaderAt = 12;

// Keeps only the low byte of `v`.
void put_u8(std::vector<std::uint8_t>& out, std::uint64_t v) { out.push_back(static_cast<std::uint8_t>(v)); }

// Appends the low `bytes` bytes of `v`, least significant first.
void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Seeded with 0, libdeflate returns the standard CRC-32 that 7z stores.
std::uint32_t crc32_of(std::span<const std::uint8_t> bytes) {
    return static_cast<std::uint32_t>(libdeflate_crc32(0, bytes.data(), bytes.size()));
}

// A file time is stored when it lies after 1601-01-01 00:00:00 UTC.
using TimeField = std::optional<std::uint64_t> SevenZEntryRecord::*;
// An absent time and a zero time are both treated as not stored, so neither is written.
bool time_defined(const SevenZEntryRecord& e, TimeField field) { return (e.*field) && *(e.*field) > 0; }

// Example: three files whose second lacks the time give the flags {1,0,1}, so the data is a 0
// byte, the bit byte 0xA0, kNotExternal, then two 8-byte times. When no file has the time, nothing
// is written; when all have it, kAllDefined replaces the bits.
void write_times(std::vector<std::uint8_t>& h, std::uint8_t property, const std::vector<const SevenZEntryRecord*>& files,
                 TimeField field) {
    std::vector<bool> defined;
    for (const auto* e : files) defined.push_back(time_defined(*e, field));
    const auto n_defined = std::count(defined.begin(), defined.end(), true);
    if (n_defined == 0) return;
    std::vector<std::uint8_t> times;
    if (static_cast<std::size_t>(n_defined) == files.size()) {
        times.push_back(kAllDefined);
    } else {
        times.push_back(0);
        const auto bits = pack_bits(defined);
        times.insert(times.end(), bits.begin(), bits.end());
    }
    times.push_back(kNotExternal);
    for (const auto* e : files)
        if (time_defined(*e, field)) put_le(times, *(e->*field), 8);
    write_7z_property(h, property, times);
}

// Folders without data, then the entries with data, then empty files (or
// the empty files ahead of the entries with data).
std::vector<const SevenZEntryRecord*> file_order(const SevenZWriter& w) {
    std::vector<const SevenZEntryRecord*> files;
    files.reserve(w.empty_entries.size() + w.data_entries.size());
    for (const auto& e : w.empty_entries)
        if (e.is_dir) files.push_back(&e);
    const auto empty_files = [&] {
        for (const auto& e : w.empty_entries)
            if (!e.is_dir) files.push_back(&e);
    };
    // Entries with data stay in their own order between the two groups; their streams are listed
    // in block order, so that order has to match the blocks' substreams.
    if (w.empty_files_first) empty_files();
    for (const auto& e : w.data_entries) files.push_back(&e);
    if (!w.empty_files_first) empty_files();
    return files;
}

// The folder's main output size, which is the sum of its substreams' sizes.
std::uint64_t unpacked_size(const SevenZBlockRecord& b) {
    std::uint64_t sum = 0;
    for (const auto& s : b.substreams) sum += s.size;
    return sum;
}

// The folder's output sizes, one per coder in coder order.
void write_unpack_sizes(std::vector<std::uint8_t>& h, const SevenZBlockRecord& b) {
    // With AES the coder order is AES then compressor, so the AES output (coded_size, the
    // compressor's input) comes before the unpacked size.
    if (b.aes) write_7z_number(h, b.aes->coded_size);
    write_7z_number(h, unpacked_size(b));
}

void write_streams_info(std::vector<std::uint8_t>& h, const std::vector<SevenZBlockRecord>& blocks) {
    put_u8(h, id::kMainStreamsInfo);
    put_u8(h, id::kPackInfo);
    // One pack stream per block from offset 0, so the blocks' packed streams must lie back to back
    // in block order.
    write_7z_number(h, 0);  // the packed streams start right after the signature header
    write_7z_number(h, blocks.size());
    put_u8(h, id::kSize);
    for (const auto& b : blocks) write_7z_number(h, b.packed_size);
    put_u8(h, id::kEnd);

    put_u8(h, id::kUnpackInfo);
    put_u8(h, id::kFolder);
    write_7z_number(h, blocks.size());
    put_u8(h, kNotExternal);
    for (const auto& b : blocks) write_7z_folder(h, b);
    put_u8(h, id::kCodersUnpackSize);
    for (const auto& b : blocks) write_unpack_sizes(h, b);
    put_u8(h, id::kEnd);

    put_u8(h, id::kSubStreamsInfo);
    // The per-block counts are written only when some block does not hold exactly one substream;
    // without them each folder counts as holding one.
    const bool counts = std::any_of(blocks.begin(), blocks.end(), [](const auto& b) { return b.substreams.size() != 1; });
    if (counts) {
        put_u8(h, id::kNumUnpackStream);
        for (const auto& b : blocks) write_7z_number(h, b.substreams.size());
        put_u8(h, id::kSize);
        // Each block's last substream size is left out because the reader derives it from the
        // folder size: substreams of 10, 20 and 5 bytes write 10 and 20, and 5 comes from 35.
        for (const auto& b : blocks)
            for (std::size_t i = 0; i + 1 < b.substreams.size(); ++i) write_7z_number(h, b.substreams[i].size);
    }
    put_u8(h, id::kCrc);
    put_u8(h, kAllDefined);
    for (const auto& b : blocks)
        for (const auto& s : b.substreams) put_le(h, s.crc, 4);
    // The first kEnd closes SubStreamsInfo and the second closes MainStreamsInfo.
    put_u8(h, id::kEnd);
    put_u8(h, id::kEnd);
}

void write_files_info(std::vector<std::uint8_t>& h, const std::vector<const SevenZEntryRecord*>& files) {
    put_u8(h, id::kFilesInfo);
    write_7z_number(h, files.size());

    std::vector<bool> empty_stream;
    std::vector<bool> empty_file;
    for (const auto* e : files) {
        empty_stream.push_back(!e->has_stream);
        // empty_file gets one flag per stream-less entry, not one per entry, because kEmptyFile
        // indexes only the entries that kEmptyStream marks.
        if (!e->has_stream) empty_file.push_back(!e->is_dir);
    }
    // Both properties are skipped when every entry has a stream, and kEmptyFile is skipped when
    // every stream-less entry is a directory.
    if (!empty_file.empty()) {
        write_7z_property(h, id::kEmptyStream, pack_bits(empty_stream));
        if (std::find(empty_file.begin(), empty_file.end(), true) != empty_file.end())
            write_7z_property(h, id::kEmptyFile, pack_bits(empty_file));
    }

    // Each name is stored as UTF-16LE, converted the same way as a password, and ends in a
    // two-byte zero terminator.
    std::vector<std::uint8_t> names{kNotExternal};
    for (const auto* e : files) {
        const auto utf16 = codecs::seven_zip_password(e->name);
        names.insert(names.end(), utf16.begin(), utf16.end());
        names.push_back(0);
        names.push_back(0);
    }
    write_7z_property(h, id::kName, names);

    write_times(h, id::kCTime, files, &SevenZEntryRecord::created);
    write_times(h, id::kATime, files, &SevenZEntryRecord::accessed);
    write_times(h, id::kMTime, files, &SevenZEntryRecord::modified);

    // Every entry gets attributes; unless they are marked as stored, the directory or archive bit
    // is ORed in.
    std::vector<std::uint8_t> attributes{kAllDefined, kNotExternal};
    for (const auto* e : files)
        put_le(attributes,
               e->attributes_as_stored ? e->attributes
                                       : e->attributes | (e->is_dir ? kAttributeDirectory : kAttributeArchive),
               4);
    write_7z_property(h, id::kWinAttributes, attributes);
    put_u8(h, id::kEnd);
}

// The header is compressed with preset 6 and a dictionary fitted to its size. For example, 100000
// bytes rounds up to 131072, which is kept; 1000 bytes rounds to 1024 and is raised to 65536; 20
// MB rounds to 33554432 and is lowered to 16777216.
Lzma2Options header_options(std::size_t raw_size) {
    Lzma2Options o = lzma2_preset_options(6);
    o.dictionary_size = static_cast<std::uint32_t>(
        std::clamp<std::uint64_t>(std::bit_ceil(std::uint64_t{raw_size}), kHeaderDictionaryMin, kHeaderDictionaryMax));
    o.mode = Lzma2Options::Mode::Normal;
    o.match_finder = Lzma2Options::MatchFinder::Bt4;
    o.nice_length = kHeaderNiceLength;
    o.depth = 0;
    return o;
}

}  // namespace

void write_7z_number(std::vector<std::uint8_t>& out, std::uint64_t value) {
    // The first byte's leading one bits count the low bytes that follow; its
    // remaining bits hold the value's high part.
    for (std::size_t extra = 0; extra < kNumberMaxBytes; ++extra) {
        // Example: for 300 (0x12C), extra reaches 1, the mask byte is 0x80 and the high part is 1,
        // so the first byte is 0x81 and 0x2C follows. For 127 the first byte is just 0x7F.
        if (value < (std::uint64_t{1} << (7 * (extra + 1)))) {
            const auto mask = static_cast<std::uint8_t>(0xFF00u >> extra);
            out.push_back(static_cast<std::uint8_t>(mask | (value >> (8 * extra))));
            put_le(out, value, extra);
            return;
        }
    }
    // Values of 2^56 and above take 0xFF followed by all eight bytes.
    out.push_back(0xFF);
    put_le(out, value, kNumberMaxBytes);
}

// Writes the id, the data's length as a 7z number, and then the data.
void write_7z_property(std::vector<std::uint8_t>& out, std::uint8_t id, std::span<const std::uint8_t> data) {
    out.push_back(id);
    write_7z_number(out, data.size());
    out.insert(out.end(), data.begin(), data.end());
}

namespace {

// One coder with one input and one output: flags, id, properties.
void write_simple_coder(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> id,
                        std::span<const std::uint8_t> props) {
    // The low bits hold the id length, and 0x20 marks that a property size and properties follow
    // the id.
    std::uint8_t flags = static_cast<std::uint8_t>(id.size());
    if (!props.empty()) flags |= kCoderHasProps;
    out.push_back(flags);
    out.insert(out.end(), id.begin(), id.end());
    if (!props.empty()) {
        write_7z_number(out, props.size());
        out.insert(out.end(), props.begin(), props.end());
    }
}

// LZMA2 stores one dictionary-size byte. LZMA stores the properties of default options with only
// the dictionary size changed. Copy has no properties.
void write_compressor(std::vector<std::uint8_t>& out, SevenZCoder coder, std::uint32_t dictionary_size) {
    switch (coder) {
    case SevenZCoder::Lzma2: {
        const std::uint8_t props[kLzma2PropsSize] = {lzma2_dictionary_byte(dictionary_size)};
        write_simple_coder(out, kLzma2Id, props);
        return;
    }
    case SevenZCoder::Lzma: {
        Lzma2Options o;
        o.dictionary_size = dictionary_size;
        write_simple_coder(out, kLzmaId, lzma_properties(o));
        return;
    }
    case SevenZCoder::Copy: write_simple_coder(out, kCopyId, {}); return;
    }
}

}  // namespace

// Writes a coder count of 1; with a single one-in, one-out coder, no bind pairs or pack-stream
// indices are written.
void write_7z_coder(std::vector<std::uint8_t>& out, SevenZCoder coder, std::uint32_t dictionary_size) {
    out.push_back(kOneCoder);
    write_compressor(out, coder, dictionary_size);
}

void write_7z_folder(std::vector<std::uint8_t>& out, const SevenZBlockRecord& block) {
    if (!block.aes) {
        write_7z_coder(out, block.coder, block.dictionary_size);
        return;
    }
    // AES first, fed by the pack stream; its output (out 0) feeds the
    // compressor's input (in 1), whose output is the folder's.
    out.push_back(kTwoCoders);
    write_simple_coder(out, kAesId, block.aes->props);
    write_compressor(out, block.coder, block.dictionary_size);
    // This pair (in_index 1, out_index 0) is the one bind pair; the single input it leaves unbound
    // is the packed input, so no pack-stream index is written.
    write_7z_number(out, 1);
    write_7z_number(out, 0);
}

// The first flag goes in each byte's high bit: {1,0,1} becomes 0xA0, and nine flags take two
// bytes.
std::vector<std::uint8_t> pack_bits(const std::vector<bool>& flags) {
    std::vector<std::uint8_t> out((flags.size() + 7) / 8, 0);
    for (std::size_t i = 0; i < flags.size(); ++i)
        if (flags[i]) out[i / 8] |= static_cast<std::uint8_t>(0x80u >> (i % 8));
    return out;
}

// Streams info and files info are each left out when they would be empty, so an archive with
// nothing in it becomes kHeader followed by kEnd.
std::vector<std::uint8_t> build_7z_header(const SevenZWriter& w) {
    std::vector<std::uint8_t> h;
    put_u8(h, id::kHeader);
    if (!w.blocks.empty()) write_streams_info(h, w.blocks);
    const auto files = file_order(w);
    if (!files.empty()) write_files_info(h, files);
    put_u8(h, id::kEnd);
    return h;
}

Lzma2Options sevenz_header_options(std::size_t raw_size) { return header_options(raw_size); }

// `pack_pos` counts from the end of the signature header. The one folder's CRC is written in
// UnpackInfo, so no SubStreamsInfo is needed.
std::vector<std::uint8_t> build_7z_encoded_header(std::uint64_t pack_pos, const SevenZBlockRecord& folder,
                                                  std::uint32_t raw_crc) {
    std::vector<std::uint8_t> h;
    put_u8(h, id::kEncodedHeader);
    put_u8(h, id::kPackInfo);
    write_7z_number(h, pack_pos);
    write_7z_number(h, 1);
    put_u8(h, id::kSize);
    write_7z_number(h, folder.packed_size);
    put_u8(h, id::kEnd);
    put_u8(h, id::kUnpackInfo);
    put_u8(h, id::kFolder);
    write_7z_number(h, 1);
    put_u8(h, kNotExternal);
    write_7z_folder(h, folder);
    put_u8(h, id::kCodersUnpackSize);
    write_unpack_sizes(h, folder);
    put_u8(h, id::kCrc);
    put_u8(h, kAllDefined);
    put_le(h, raw_crc, 4);
    // The first kEnd closes UnpackInfo and the second closes the encoded header's streams info.
    put_u8(h, id::kEnd);
    put_u8(h, id::kEnd);
    return h;
}

// The caller must have reserved the archive's first 32 bytes, because they are overwritten here.
// The signature header is 6 + 2 + 4 + 8 + 8 + 4 = 32 bytes.
IoResult<void> write_7z_next_header(MultiVolumeWriter& output, std::span<const std::uint8_t> next) {
    const std::uint64_t next_at = output.position();
    VARMO_TRY(output.write_all(next));
    const std::uint64_t end = output.position();

    std::vector<std::uint8_t> sig(kSignature, kSignature + sizeof kSignature);
    sig.push_back(kVersionMajor);
    sig.push_back(kVersionMinor);
    put_le(sig, 0, 4);  // the start header's CRC, below
    // No header at all: offset and size 0, as for the archive without entries.
    put_le(sig, next.empty() ? 0 : next_at - kSignatureHeaderSize, 8);
    put_le(sig, next.size(), 8);
    put_le(sig, next.empty() ? 0 : crc32_of(next), 4);
    const std::uint32_t start_crc = crc32_of(std::span(sig).subspan(kStartHeaderAt));
    for (std::size_t i = 0; i < 4; ++i) sig[kStartHeaderCrcAt + i] = static_cast<std::uint8_t>(start_crc >> (8 * i));

    // The signature header is filled in last, and the position is put back at the end so that
    // later writes append.
    output.seek(0);
    VARMO_TRY(output.write_all(sig));
    output.seek(end);
    return {};
}

IoResult<void> write_7z_archive(SevenZWriter& w) {
    const std::vector<std::uint8_t> raw = build_7z_header(w);
    const std::uint64_t end_of_packed = w.output.position();
    const std::uint32_t raw_crc = crc32_of(raw);

    const Lzma2Options options = header_options(raw.size());
    VARMO_TRY_ASSIGN(std::vector<std::uint8_t> packed, lzma2_compress(raw, options));
    // The compressed header is used only when it plus 32 bytes is smaller than the raw one: 10000
    // raw bytes packing to 2000 gives 2032 < 10000. The compressed bytes go right after the packed
    // streams, and the small encoded header that describes them follows.
    if (packed.size() + kSignatureHeaderSize < raw.size()) {
        VARMO_TRY(w.output.write_all(packed));
        // One substream of the raw size with its CRC, an LZMA2 coder with the dictionary used
        // above, the packed length, and no AES.
        SevenZBlockRecord folder{{{raw.size(), raw_crc}}, SevenZCoder::Lzma2, options.dictionary_size, packed.size(), {}};
        return write_7z_next_header(w.output, build_7z_encoded_header(end_of_packed - kSignatureHeaderSize, folder, raw_crc));
    }
    return write_7z_next_header(w.output, raw);
}

}  // namespace varmo
