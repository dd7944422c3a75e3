// zip_writer.h - writes a ZIP archive front to back in one pass.
//
// For each entry a local header and the entry's data (and, when its sizes are
// known only at its end, a data descriptor), then the central directory from
// the entries kept in memory, the Zip64 end records when a count, size or
// offset needs them, and the end record. Nothing is ever read back and the
// writer never seeks, so split volumes and a plain file are the same to it.
//
// The records are byte-exact and easy to simplify wrongly:
// - version needed is 45 for a header that carries a Zip64 field, else 10
//   (stored), 51 (WinZip AES) or 20; so a local header and its central header
//   can differ, because the local Zip64 field looks only at the sizes (and at
//   streaming), the central one at the sizes and the offset;
// - the local Zip64 field is always 20 bytes (zero sizes when streamed), the
//   central one holds only the values that overflow;
// - the data descriptor always has 64-bit sizes (24 bytes).
//
// ZipWriterCore holds everything but the sink and is not a template, so the
// records are built in one place; ZipWriter<Sink> owns the buffered sink and
// hands it back from finish().
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "codecs/zip_aes.h"
#include "write/buffered_sink.h"
#include "formats/zip/zip_records.h"
#include "formats/zip/zip_writer_entry.h"
#include "varmo/io.h"
#include "varmo/name_keys.h"

namespace varmo {

// The DOS date and time of a Unix time in the local time zone: 1980-01-01
// 00:00 (0x0021, 0) for no time, a time the platform cannot convert or a
// local date before 1980; a local year after 2107 becomes 2107.
std::pair<std::uint16_t, std::uint16_t> zip_dos_date_time(std::optional<std::int64_t> unix_seconds);

// The writer's record of a new entry: name (with '/' for a folder), UTF-8
// flag, DOS time, external attributes (host MS-DOS: 0x10 folder or 0x20 file
// with the item's read-only, hidden and system bits) and the time. Sizes,
// offset, CRC and method are 0, the extra field empty.
ZipWriterEntry zip_entry_header(const InputItem& item);

// The 11-byte WinZip AES field of an AE-2, AES-256 entry with its real method.
std::vector<std::uint8_t> zip_aes_extra_field(std::uint16_t actual_method);

// The record bytes, exposed for tests and for the edit command's raw copies.
// The central header of a kept entry that carries its copied record
// (ZipWriterEntry::central_record) is that record.
std::vector<std::uint8_t> zip_local_header(const ZipWriterEntry& entry, bool streamed);
std::vector<std::uint8_t> zip_central_header(const ZipWriterEntry& entry);
// Zip64 end record and locator when needed, then the end record and comment.
std::vector<std::uint8_t> zip_end_records(std::uint64_t count, std::uint64_t cd_offset, std::uint64_t cd_size,
                                          std::span<const std::uint8_t> comment);

class ZipWriterCore {
public:
    ZipWriterCore() = default;
    ZipWriterCore(ZipWriterCore&&) noexcept = default;
    ZipWriterCore& operator=(ZipWriterCore&&) noexcept = default;
    virtual ~ZipWriterCore() = default;

    // Bytes written so far: the offset of the next byte in the archive.
    std::uint64_t position() const noexcept { return position_; }
    const std::vector<ZipWriterEntry>& entries() const noexcept { return entries_; }

    // The archive comment, cut to 65535 bytes (the edit command keeps the
    // source archive's); set it before finishing.
    void set_comment(std::string_view comment);

    // An entry whose data is complete in memory (compressed and encrypted as
    // configured; nothing for a folder). Method, flags, CRC, uncompressed
    // size and extra must be set; the offset and compressed size are set here.
    IoResult<void> write_entry(ZipWriterEntry entry, std::span<const std::uint8_t> data);

    // One local header; the entry is not recorded. `streamed`: CRC and sizes
    // follow in a data descriptor.
    IoResult<void> write_local_header(const ZipWriterEntry& entry, bool streamed);

    // Entry data written as is (the WinZip AES header, raw copies).
    IoResult<void> write_raw(std::span<const std::uint8_t> bytes);

    IoResult<void> write_auth_code(std::span<const std::uint8_t, codecs::kZipAesMacSize> code);

    // Stores CRC and sizes in the entry, writes the 24-byte descriptor and
    // records the entry.
    IoResult<void> write_data_descriptor(ZipWriterEntry entry, std::uint32_t crc32, std::uint64_t compressed_size,
                                         std::uint64_t uncompressed_size);

    // Records an entry whose header and data the caller wrote (kept entries
    // of an edit).
    void record_entry(ZipWriterEntry entry) { entries_.push_back(std::move(entry)); }

protected:
    // The buffered output every record goes to.
    virtual Writer& output() noexcept = 0;

    // Central directory and end records, without the final flush.
    IoResult<void> write_directory();

private:
    std::vector<ZipWriterEntry> entries_;
    std::string comment_;
    std::uint64_t position_ = 0;
};

// The writer over one owned sink: a MultiVolumeWriter when creating, a plain
// file when the edit command rewrites an archive. After an error of the sink
// (the cancellation marker too) the writer is dropped, never finished; its
// buffer then writes out what it holds and ignores errors.
template <class Sink>
class ZipWriter final : public ZipWriterCore {
public:
    explicit ZipWriter(Sink sink) : out_(std::move(sink)) {}

    // Writes the central directory and the end records and flushes the
    // buffer into the sink; the caller takes the sink out with into_inner().
    IoResult<BufferedSink<Sink>> finish() && {
        VARMO_TRY(write_directory());
        VARMO_TRY(out_.flush());
        return std::move(out_);
    }

    // The same, but the sink stays in the writer whatever happens, so that
    // after a failure its owner can still take it out and delete the output.
    IoResult<void> finish_in_place() {
        VARMO_TRY(write_directory());
        return out_.flush();
    }

    // The sink back (after finish_in_place, or after an error without the
    // directory, for its owner to discard); what the buffer holds is
    // written out first, errors ignored.
    Sink abandon() && { return std::move(out_).abandon(); }

protected:
    Writer& output() noexcept override { return out_; }

private:
    BufferedSink<Sink> out_;
};

// The byte sink of one streamed entry's data: encrypts when it holds an
// encryptor (each byte once, through one reused scratch buffer), writes into
// the ZIP writer's buffered output and advances its position.
class ZipAesWriter final : public Writer {
public:
    ZipAesWriter(ZipWriterCore& writer, std::optional<codecs::ZipAesEncryptor> encryptor)
        : writer_(writer), encryptor_(std::move(encryptor)) {}

    IoResult<std::size_t> write(std::span<const std::uint8_t> buf) override;

    // Bytes passed through (encryption keeps the length).
    std::uint64_t written() const noexcept { return written_; }
    std::optional<codecs::ZipAesEncryptor>& encryptor() noexcept { return encryptor_; }

private:
    ZipWriterCore& writer_;
    std::optional<codecs::ZipAesEncryptor> encryptor_;
    std::vector<std::uint8_t> scratch_;
    std::uint64_t written_ = 0;
};

}  // namespace varmo
