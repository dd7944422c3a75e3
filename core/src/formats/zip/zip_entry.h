// entry.h - getting at a ZIP entry's data and turning it into verified bytes.
//
// The central directory is authoritative: of the local header only the
// signature and the two lengths are read, to find where the data begins.
// Two decoders serve unencrypted entries:
//   - decode_entry_in_memory: stored and deflated entries within fixed size
//     limits, read in one piece and inflated by libdeflate in one call;
//   - open_entry_reader: a stream for stored, Deflate, Deflate64, bzip2,
//     Zstandard and XZ entries of any size, wrapped in an EntryVerifier that
//     enforces the declared size and checks the CRC-32 as the bytes pass.
//
// The streaming path is built from parts so that a cipher can sit between
// the packed bytes and the decompressor: open_entry_packed_data gives the
// raw data section, make_entry_decoder puts a method's decoder on any reader
// of packed bytes, and EntryVerifier takes an extra end-of-data check (an
// authentication code) and can leave out the CRC-32 where a format drops it.
//
// Messages about an entry begin with its decoded name ("{}: bad local
// header"). Streaming errors are I/O errors; ArchiveError::from_io turns the
// size text into Corrupt and the CRC text into Checksum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "varmo/error.h"
#include "varmo/io.h"
#include "varmo/source.h"
#include "formats/zip/zip_catalog.h"

namespace varmo {

// Limits of the in-memory path: one entry's output and input.
inline constexpr std::uint64_t kInMemoryMaxUncompressed = 0x6000000;  // 96 MiB
inline constexpr std::uint64_t kInMemoryMaxCompressed = 0xC000000;    // 192 MiB

// The read buffer between the archive and a streamed entry's decoder.
inline constexpr std::size_t kEntrySectionBufferSize = 0x40000;  // 256 KiB

// ZIP compression methods this file knows by number.
inline constexpr std::uint16_t kZipMethodStored = 0;
inline constexpr std::uint16_t kZipMethodDeflate = 8;
inline constexpr std::uint16_t kZipMethodDeflate64 = 9;
inline constexpr std::uint16_t kZipMethodBzip2 = 12;
inline constexpr std::uint16_t kZipMethodLzma = 14;
inline constexpr std::uint16_t kZipMethodZstd = 93;
inline constexpr std::uint16_t kZipMethodXz = 95;
inline constexpr std::uint16_t kZipMethodPpmd = 98;

// Which decoder an entry gets, in the order the entry jobs decide it.
enum class ZipDecodePath {
    InMemory,   // not encrypted, stored or deflated, within both limits
    Streaming,  // not encrypted, method 0, 8, 9, 12, 93 or 95
    Container,  // everything else: encrypted entries and the other methods
};
ZipDecodePath choose_zip_decode_path(const ZipEntry& entry) noexcept;

// The absolute offset of the entry's data: local_header_offset + 30 + name
// length + extra length. A header that cannot be read: Corrupt "{}: local
// header missing"; a wrong signature: Corrupt "{}: bad local header".
Result<std::uint64_t> read_local_header(const SourceReader& source, const ZipEntry& entry);
// The same from the header's first 30 bytes, already read.
Result<std::uint64_t> parse_local_header(std::span<const std::uint8_t> head, const ZipEntry& entry);

// The entry's bytes, verified against its size and CRC-32. Meant for stored
// and deflated entries; every method other than 0 is inflated. Errors:
// "{}: data is cut off", "{}: entry too large for one-shot decode",
// "{}: size mismatch", "{}: BadData", "{}: more data than the declared size" (all Corrupt),
// Checksum carrying the name; those of read_local_header unchanged.
Result<std::vector<std::uint8_t>> decode_entry_in_memory(const SourceReader& source, const ZipEntry& entry);

// Checks a decoded stream against the entry's declared size and CRC-32.
// Never reads past the declared size: the stream is cut there and judged by
// its CRC. At the end of data it fails with InvalidData "{}: size mismatch
// ({} of {} bytes)" or "{}: CRC mismatch", else reports the end.
class EntryVerifier final : public Reader {
public:
    EntryVerifier(std::string name, std::unique_ptr<Reader> inner, std::uint64_t expected_size,
                  std::uint32_t expected_crc);

    IoResult<std::size_t> read(std::span<std::uint8_t> buf) override;

    // A check run once when the data ends, before size and CRC-32 are
    // judged (a cipher's authentication code); its error is the result.
    void set_end_check(std::function<IoResult<void>()> check) { end_check_ = std::move(check); }
    // Leaves the CRC-32 out of the judgement (data whose format replaces it).
    void skip_crc_check() noexcept { check_crc_ = false; }
    // Makes data beyond the declared size a failure: once the declared size
    // is read, the decoder must be at its end ("{}: more data than the
    // declared size"). For data without a CRC-32 to judge the bytes cut off.
    void require_exact_end() noexcept { exact_end_ = true; }

    // Whether the end check ran and passed (an authentication code that
    // matched proves the key, whatever is judged after it).
    bool end_check_passed() const noexcept { return end_check_passed_; }

    const std::string& name() const noexcept { return name_; }
    std::uint64_t got() const noexcept { return got_; }
    std::uint64_t remaining() const noexcept { return remaining_; }
    std::uint64_t expected_size() const noexcept { return expected_size_; }
    std::uint32_t expected_crc() const noexcept { return expected_crc_; }

private:
    IoResult<std::size_t> judge_end();

    std::string name_;
    std::uint32_t crc_ = 0;  // running CRC-32 of the bytes returned so far
    std::unique_ptr<Reader> inner_;
    std::uint64_t remaining_;
    std::uint64_t expected_size_;
    std::uint64_t got_ = 0;
    std::uint32_t expected_crc_;
    bool check_crc_ = true;
    bool exact_end_ = false;
    bool end_check_passed_ = false;
    std::function<IoResult<void>()> end_check_;
    std::optional<IoError> end_failure_;
};

// The entry's raw data section (after read_local_header, whose errors pass
// unchanged) behind a 256 KiB buffer. A source that ends inside the section
// fails while reading with UnexpectedEof "unexpected end of archive".
Result<std::unique_ptr<Reader>> open_entry_packed_data(const SourceReader& source, const ZipEntry& entry);

// The decoder of `method` over packed (already decrypted) bytes: 0 passes
// them through, 8 is raw DEFLATE (zlib), 9 Deflate64, 12 one bzip2 stream,
// 14 LZMA with the ZIP properties header (its end marker per flag bit 1),
// 93 Zstandard, 95 XZ. Any other method: UnsupportedMethod "ZIP method {}".
// A zstd context that cannot be prepared: Io with zstd's error name.
Result<std::unique_ptr<Reader>> make_entry_decoder(std::uint16_t method, const ZipEntry& entry,
                                                   std::unique_ptr<Reader> packed);

// The verified stream of an unencrypted entry with method 0, 8, 9, 12, 93 or
// 95: packed data, decoder and EntryVerifier. Other methods fail with
// UnsupportedMethod "ZIP method {}" (they go to the container reader).
Result<std::unique_ptr<EntryVerifier>> open_entry_reader(const SourceReader& source, const ZipEntry& entry);

}  // namespace varmo
