// zip_writer.cpp - the ZIP writer's records: local and central headers,
// extra fields, data descriptors and the end records.
#include "formats/zip/zip_writer.h"

#include <algorithm>
#include <limits>
#include <tuple>

#include "varmo/platform/local_time.h"

namespace varmo {
namespace {

using namespace zip;

// ---------------------------------------------------------------------------
// Little-endian appends
// ---------------------------------------------------------------------------

using Bytes = std::vector<std::uint8_t>;

void put8(Bytes& out, std::uint8_t v) { out.push_back(v); }

// Little-endian, low byte first: 0x1234 is appended as 34 12; put32 and put64 build on this the
// same way, low half first.
void put16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put32(Bytes& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v));
    put16(out, static_cast<std::uint16_t>(v >> 16));
}

void put64(Bytes& out, std::uint64_t v) {
    put32(out, static_cast<std::uint32_t>(v));
    put32(out, static_cast<std::uint32_t>(v >> 32));
}

void put_bytes(Bytes& out, std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }

void put_text(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

// A 32-bit size or offset field: the value, or all ones when Zip64 holds it.
std::uint32_t field32(std::uint64_t v) {
    // At or above kZip64Threshold the field is all ones and the real value must go into a Zip64
    // extra field. The end records treat 0xFFFFFFFF itself as such a value, since all ones is the
    // marker.
    return v >= kZip64Threshold ? kAllOnes32 : static_cast<std::uint32_t>(v);
}

// ---------------------------------------------------------------------------
// Fields shared by both headers
// ---------------------------------------------------------------------------

constexpr int kDosEpochYear = 1980;
// The DOS date keeps the year in 7 bits counted from 1980, so 1980 + 127 = 2107 is the last one it
// can hold.
constexpr int kDosLastYear = 2107;
// Year 0, month 1 (1 << 5 = 0x20), day 1, packed as in zip_dos_date_time.
constexpr std::uint16_t kDosFirstDate = 0x0021;  // 1980-01-01

// Every method other than stored and WinZip AES gets the Deflate version, unknown ones included.
std::uint16_t version_by_method(std::uint16_t method) {
    if (method == kMethodStore) return kVersionStored;
    if (method == kMethodWinZipAes) return kVersionWinZipAes;
    return kVersionDeflate;
}

// The extended timestamp (modification time only) when the time fits i32.
void put_extended_timestamp(Bytes& out, const ZipWriterEntry& entry) {
    if (!entry.modified) return;
    const std::int64_t t = *entry.modified;
    // Without a time, or with one outside i32, the field is left out and only the DOS time
    // remains.
    if (t < std::numeric_limits<std::int32_t>::min() || t > std::numeric_limits<std::int32_t>::max()) return;
    put16(out, kExtraExtendedTimestamp);
    put16(out, static_cast<std::uint16_t>(kExtendedTimestampDataSize));
    put8(out, kExtendedTimestampMtime);
    // A negative time keeps its two's-complement bits.
    put32(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(t)));
}

// Name, then extra fields: Zip64 (already built), timestamp, the entry's own.
Bytes extra_fields(const ZipWriterEntry& entry, const Bytes& zip64) {
    // Order matters: the Zip64 field first, then the timestamp, then the entry's own extra bytes
    // (such as the AES field) appended unchanged.
    Bytes extra = zip64;
    put_extended_timestamp(extra, entry);
    put_bytes(extra, entry.extra);
    return extra;
}

}  // namespace

// ---------------------------------------------------------------------------
// Entry headers from input items
// ---------------------------------------------------------------------------

std::pair<std::uint16_t, std::uint16_t> zip_dos_date_time(std::optional<std::int64_t> unix_seconds) {
    const std::pair<std::uint16_t, std::uint16_t> first{kDosFirstDate, 0};
    if (!unix_seconds) return first;
    const auto local = platform::unix_to_local_time(*unix_seconds);
    // A failed conversion and a local year before 1980 both fall back to 1980-01-01 00:00.
    if (!local || local->year < kDosEpochYear) return first;
    // Only the year is clamped: a local 2200-05-06 becomes 2107-05-06.
    const int year = std::min(local->year, kDosLastYear);
    // For 2024-03-15 14:30:45 the date is (44 << 9) | (3 << 5) | 15 = 0x586F. The time is (14 <<
    // 11) | (30 << 5) | 22 = 0x73D6. Seconds are halved, so odd seconds round down.
    const auto date = static_cast<std::uint16_t>(((year - kDosEpochYear) << 9) | (local->month << 5) | local->day);
    const auto time = static_cast<std::uint16_t>((local->hour << 11) | (local->minute << 5) | (local->second / 2));
    return {date, time};
}

ZipWriterEntry zip_entry_header(const InputItem& item) {
    ZipWriterEntry e;
    e.name = item.archive_name;
    // Folders are told apart by the trailing '/', as well as by the directory attribute.
    if (item.is_dir) e.name += '/';
    // The UTF-8 flag is set only when a byte is 0x80 or above; a pure ASCII name leaves it clear.
    e.utf8 = std::any_of(e.name.begin(), e.name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    e.flags = e.utf8 ? kFlagUtf8 : 0;
    // Only the item's bits under kDosAttributeLowBits are kept, on top of the directory or archive
    // bit.
    e.external_attributes =
        (item.is_dir ? kDosAttributeDirectory : kDosAttributeArchive) | (item.attributes & kDosAttributeLowBits);
    e.modified = item.mtime;
    std::tie(e.dos_date, e.dos_time) = zip_dos_date_time(item.mtime);
    return e;
}

// The header's method is WinZip AES; the compression method really used is kept in the field's
// last two bytes. With 4 bytes of ID and size plus 7 of data, the field is 11 bytes.
std::vector<std::uint8_t> zip_aes_extra_field(std::uint16_t actual_method) {
    Bytes f;
    put16(f, kExtraWinZipAes);
    put16(f, static_cast<std::uint16_t>(kWinZipAesMinData));
    put16(f, kWinZipAesVendorVersion2);
    put16(f, kWinZipAesVendorId);
    put8(f, static_cast<std::uint8_t>(codecs::AesStrength::Aes256));
    put16(f, actual_method);
    return f;
}

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

std::vector<std::uint8_t> zip_local_header(const ZipWriterEntry& e, bool streamed) {
    // The local header looks only at the sizes and at streaming, never at the offset. An entry
    // placed past 4 GiB with small sizes therefore gets no local Zip64 field.
    const bool zip64 = streamed || e.compressed_size >= kZip64Threshold || e.uncompressed_size >= kZip64Threshold;
    Bytes zip64_field;
    if (zip64) {
        put16(zip64_field, kExtraZip64);
        put16(zip64_field, static_cast<std::uint16_t>(kLocalZip64DataSize));
        // When streamed, both Zip64 sizes are zero and the real ones come in the data descriptor.
        put64(zip64_field, streamed ? 0 : e.uncompressed_size);
        put64(zip64_field, streamed ? 0 : e.compressed_size);
    }
    const Bytes extra = extra_fields(e, zip64_field);

    Bytes h;
    h.reserve(local::kSize + e.name.size() + extra.size());
    put32(h, kLocalHeaderSignature);
    put16(h, zip64 ? kVersionZip64 : version_by_method(e.method));
    put16(h, e.flags);
    put16(h, e.method);
    put16(h, e.dos_time);
    put16(h, e.dos_date);
    // When streamed, the CRC is 0 and both sizes are all ones, pointing readers to the Zip64 field
    // and then to the descriptor.
    put32(h, streamed ? 0 : e.crc32);
    put32(h, streamed ? kAllOnes32 : field32(e.compressed_size));
    put32(h, streamed ? kAllOnes32 : field32(e.uncompressed_size));
    put16(h, static_cast<std::uint16_t>(e.name.size()));
    put16(h, static_cast<std::uint16_t>(extra.size()));
    put_text(h, e.name);
    put_bytes(h, extra);
    return h;
}

std::vector<std::uint8_t> zip_central_header(const ZipWriterEntry& e) {
    // A kept entry's copied record is returned unchanged; its offset was already rewritten by
    // zip_central_record_at.
    if (!e.central_record.empty()) return e.central_record;
    Bytes values;
    // Only the overflowing values are held, always in this order. With just a 5 GiB offset the
    // data is 8 bytes and the field 12.
    if (e.uncompressed_size >= kZip64Threshold) put64(values, e.uncompressed_size);
    if (e.compressed_size >= kZip64Threshold) put64(values, e.compressed_size);
    if (e.local_header_offset >= kZip64Threshold) put64(values, e.local_header_offset);
    Bytes zip64_field;
    if (!values.empty()) {
        put16(zip64_field, kExtraZip64);
        put16(zip64_field, static_cast<std::uint16_t>(values.size()));
        put_bytes(zip64_field, values);
    }
    const Bytes extra = extra_fields(e, zip64_field);

    Bytes h;
    h.reserve(central::kSize + e.name.size() + extra.size());
    put32(h, kCentralHeaderSignature);
    put16(h, e.version_made_by);
    // Version 45 only when a Zip64 field exists here, so the local and central versions of one
    // entry can differ.
    put16(h, zip64_field.empty() ? version_by_method(e.method) : kVersionZip64);
    put16(h, e.flags);
    put16(h, e.method);
    put16(h, e.dos_time);
    put16(h, e.dos_date);
    put32(h, e.crc32);
    put32(h, field32(e.compressed_size));
    put32(h, field32(e.uncompressed_size));
    put16(h, static_cast<std::uint16_t>(e.name.size()));
    put16(h, static_cast<std::uint16_t>(extra.size()));
    // New entries carry no per-entry comment, and everything is on disk 0.
    put16(h, 0);  // comment length
    put16(h, 0);  // disk number start
    put16(h, 0);  // internal attributes
    put32(h, e.external_attributes);
    put32(h, field32(e.local_header_offset));
    put_text(h, e.name);
    put_bytes(h, extra);
    return h;
}

std::vector<std::uint8_t> zip_end_records(std::uint64_t count, std::uint64_t cd_offset, std::uint64_t cd_size,
                                          std::span<const std::uint8_t> comment) {
    Bytes r;
    // Offsets and sizes from 0xFFFFFFFF up are all ones in the end record,
    // so the Zip64 records start one below that.
    if (count > kMaxEntriesWithoutZip64 || cd_offset >= kZip64Threshold || cd_size >= kZip64Threshold) {
        // The Zip64 end record is written right after the central directory (write_directory emits
        // these records there), so its offset is cd_offset + cd_size.
        const std::uint64_t z = cd_offset + cd_size;
        put32(r, kZip64EndRecordSignature);
        // kRestSize is the length of the record after this size field itself.
        put64(r, zip64_eocd::kRestSize);
        put16(r, kVersionMadeBy);
        put16(r, kVersionZip64);
        put32(r, 0);  // this disk
        put32(r, 0);  // disk of the central directory
        put64(r, count);
        put64(r, count);
        put64(r, cd_size);
        put64(r, cd_offset);
        put32(r, kZip64LocatorSignature);
        put32(r, 0);  // disk of the Zip64 end record
        put64(r, z);
        put32(r, 1);  // total disks
    }
    // The 16-bit counts are clamped to all ones; a larger count is then held in full only by the
    // Zip64 record.
    const auto count16 = static_cast<std::uint16_t>(std::min<std::uint64_t>(count, kAllOnes16));
    put32(r, kEndRecordSignature);
    put16(r, 0);
    put16(r, 0);
    put16(r, count16);
    put16(r, count16);
    put32(r, field32(cd_size));
    put32(r, field32(cd_offset));
    // set_comment has already capped the comment, so its length fits the 16-bit field.
    put16(r, static_cast<std::uint16_t>(comment.size()));
    put_bytes(r, comment);
    return r;
}

// ---------------------------------------------------------------------------
// ZipWriterCore
// ---------------------------------------------------------------------------

void ZipWriterCore::set_comment(std::string_view comment) {
    // The cut is by bytes, to eocd::kMaxComment.
    comment_.assign(comment.substr(0, std::min(comment.size(), eocd::kMaxComment)));
}

IoResult<void> ZipWriterCore::write_raw(std::span<const std::uint8_t> bytes) {
    VARMO_TRY(output().write_all(bytes));
    // The position advances only after write_all succeeds. Every offset and the directory's
    // position are taken from it, so every byte of the archive must pass through here.
    position_ += bytes.size();
    return {};
}

IoResult<void> ZipWriterCore::write_local_header(const ZipWriterEntry& entry, bool streamed) {
    return write_raw(zip_local_header(entry, streamed));
}

IoResult<void> ZipWriterCore::write_entry(ZipWriterEntry entry, std::span<const std::uint8_t> data) {
    // The offset is taken before the header is written, so it points at the header's signature.
    entry.local_header_offset = position_;
    // The compressed size is the data's length; the caller supplies everything else the header
    // needs.
    entry.compressed_size = data.size();
    VARMO_TRY(write_local_header(entry, false));
    VARMO_TRY(write_raw(data));
    // The entry is recorded only after its header and data were both written.
    entries_.push_back(std::move(entry));
    return {};
}

IoResult<void> ZipWriterCore::write_auth_code(std::span<const std::uint8_t, codecs::kZipAesMacSize> code) {
    return write_raw(code);
}

IoResult<void> ZipWriterCore::write_data_descriptor(ZipWriterEntry entry, std::uint32_t crc32,
                                                    std::uint64_t compressed_size, std::uint64_t uncompressed_size) {
    // The entry arrives by value and is completed here, so its central header gets the real CRC
    // and sizes the streamed local header lacked.
    entry.crc32 = crc32;
    entry.compressed_size = compressed_size;
    entry.uncompressed_size = uncompressed_size;
    Bytes d;
    d.reserve(kDataDescriptorSize);
    put32(d, kDataDescriptorSignature);
    put32(d, crc32);
    // The sizes are always 64-bit, matching the Zip64 field that every streamed local header
    // carries.
    put64(d, compressed_size);
    put64(d, uncompressed_size);
    VARMO_TRY(write_raw(d));
    entries_.push_back(std::move(entry));
    return {};
}

IoResult<void> ZipWriterCore::write_directory() {
    const std::uint64_t cd_offset = position_;
    // Central headers follow in the order the entries were recorded.
    for (const ZipWriterEntry& e : entries_) VARMO_TRY(write_raw(zip_central_header(e)));
    const std::uint64_t cd_size = position_ - cd_offset;
    const auto* comment = reinterpret_cast<const std::uint8_t*>(comment_.data());
    return write_raw(zip_end_records(entries_.size(), cd_offset, cd_size, {comment, comment_.size()}));
}

// ---------------------------------------------------------------------------
// ZipAesWriter
// ---------------------------------------------------------------------------

IoResult<std::size_t> ZipAesWriter::write(std::span<const std::uint8_t> buf) {
    // An empty buffer writes nothing and leaves the count unchanged.
    if (buf.empty()) return std::size_t{0};
    if (!encryptor_) {
        VARMO_TRY(writer_.write_raw(buf));
    } else {
        // The copy is needed because encryption works on the bytes in place and `buf` is const;
        // the scratch buffer is reused across calls.
        scratch_.assign(buf.begin(), buf.end());
        VARMO_TRY(encryptor_->encrypt(scratch_));
        VARMO_TRY(writer_.write_raw(scratch_));
    }
    // The count is of bytes passed in; encryption keeps the length, so it also equals the bytes
    // written.
    written_ += buf.size();
    return buf.size();
}

}  // namespace varmo
