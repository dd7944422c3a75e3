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

#include "output_volumes.h"
#include "varmo/io.h"

namespace varmo {

enum class SevenZCoder : std::uint8_t { Copy, Lzma2 };

struct SevenZSubstream {
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
};

struct SevenZBlockRecord {
    std::vector<SevenZSubstream> substreams;  // one per entry, in entry order; never empty
    SevenZCoder coder = SevenZCoder::Copy;
    std::uint32_t dictionary_size = 0;  // LZMA2 only
    std::uint64_t packed_size = 0;      // an LZMA2 stream's end byte included
};

struct SevenZEntryRecord {
    std::string name;                       // UTF-8, '/' separators
    std::optional<std::uint64_t> modified;  // Windows file time
    std::uint32_t attributes = 0;           // read-only, hidden, system bits
    bool is_dir = false;
    bool has_stream = false;
};

struct SevenZWriter {
    MultiVolumeWriter output;
    std::vector<SevenZBlockRecord> blocks;
    std::vector<SevenZEntryRecord> data_entries;   // in substream order
    std::vector<SevenZEntryRecord> empty_entries;  // folders and empty files, in input order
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
std::vector<std::uint8_t> pack_bits(const std::vector<bool>& flags);
// The raw (unpacked) header of a writer's blocks and entries.
std::vector<std::uint8_t> build_7z_header(const SevenZWriter& writer);

}  // namespace varmo
