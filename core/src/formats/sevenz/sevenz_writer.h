// sevenz_writer.h - finishing a 7z archive whose packed streams are written:
// the header (LZMA2-packed when that pays), then the signature header.
//
// The creation path writes 32 zero bytes and then every block's packed
// stream; it records each block (one coder: Copy or LZMA2) and each entry
// here. Only when everything else is on disk does the signature header go
// over those zeros, so an archive cut off before the end has none and no
// reader takes it for whole.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codecs/lzma2_encoder.h"
#include "output_volumes.h"
#include "varmo/io.h"

namespace varmo {

// Lzma is the coder of packed headers only.
enum class SevenZCoder : std::uint8_t { Copy, Lzma2, Lzma };

// An AES-256 coder ahead of a block's compressor: it is fed by the pack
// stream and feeds the compressor.
struct SevenZAesCoder {
    std::vector<std::uint8_t> props;  // cycles, salt and IV as 7z stores them
    std::uint64_t coded_size = 0;     // the compressor's input: the packed size before padding
};

struct SevenZSubstream {
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
};

struct SevenZBlockRecord {
    std::vector<SevenZSubstream> substreams;  // one per entry, in entry order; never empty
    SevenZCoder coder = SevenZCoder::Copy;
    std::uint32_t dictionary_size = 0;  // LZMA2 only
    std::uint64_t packed_size = 0;      // an LZMA2 stream's end byte included; AES: padded
    std::optional<SevenZAesCoder> aes;
};

struct SevenZEntryRecord {
    std::string name;                       // UTF-8, '/' separators
    std::optional<std::uint64_t> modified;  // Windows file time
    std::uint32_t attributes = 0;           // read-only, hidden, system bits
    bool is_dir = false;
    bool has_stream = false;
    std::optional<std::uint64_t> created;   // Windows file times, written when present
    std::optional<std::uint64_t> accessed;
    bool attributes_as_stored = false;      // all 32 bits of `attributes`, written unchanged
};

struct SevenZWriter {
    MultiVolumeWriter output;
    std::vector<SevenZBlockRecord> blocks;
    std::vector<SevenZEntryRecord> data_entries;   // in substream order
    std::vector<SevenZEntryRecord> empty_entries;  // folders and empty files, in input order
    bool empty_files_first = false;  // empty files ahead of the entries with data
};

// Writes the header at the output's position (the end of the packed
// streams) and the signature header at offset 0, leaving the position at the
// end of the archive. The output stays in `writer` whatever happens, for the
// caller to commit or discard.
IoResult<void> write_7z_archive(SevenZWriter& writer);

// The pieces of the header, for tests and the container writer.
void write_7z_number(std::vector<std::uint8_t>& out, std::uint64_t value);
void write_7z_property(std::vector<std::uint8_t>& out, std::uint8_t id, std::span<const std::uint8_t> data);
void write_7z_coder(std::vector<std::uint8_t>& out, SevenZCoder coder, std::uint32_t dictionary_size);
// One folder's coders (and bind pair when AES leads), without its sizes.
void write_7z_folder(std::vector<std::uint8_t>& out, const SevenZBlockRecord& block);
std::vector<std::uint8_t> pack_bits(const std::vector<bool>& flags);
// The coder options of a packed header of `raw_size` bytes: preset 6 with a
// dictionary of the size rounded up to a power of two (64 KiB .. 16 MiB).
Lzma2Options sevenz_header_options(std::size_t raw_size);
// The raw (unpacked) header of a writer's blocks and entries.
std::vector<std::uint8_t> build_7z_header(const SevenZWriter& writer);
// The next header that points at a packed header: its pack stream starts
// `pack_pos` bytes after the signature header and `folder` decodes it into
// `raw_size` bytes whose CRC-32 is `raw_crc`.
std::vector<std::uint8_t> build_7z_encoded_header(std::uint64_t pack_pos, const SevenZBlockRecord& folder,
                                                  std::uint32_t raw_crc);
// Writes `next_header` at the output's position and then the signature
// header at offset 0; the position ends at the end of the archive. An empty
// `next_header` makes the archive without entries (next header size 0).
IoResult<void> write_7z_next_header(MultiVolumeWriter& output, std::span<const std::uint8_t> next_header);

}  // namespace varmo
