// zip_entry_writer.h - turning one input file into a ZIP entry's data.
//
// Files of up to 8 MiB are read whole and compressed (and encrypted) in
// memory by compress_zip_entry, many at once on a worker pool; the pipeline
// then writes them in input order with ZipWriterCore::write_entry. Larger
// files are streamed on the calling thread by write_streamed_zip_entry:
// local header with flag bit 3, data through the parallel block compressor
// and the entry's ZipAesWriter, then a data descriptor.
//
// Encryption is always WinZip AES-2 with AES-256: method 99, flag bit 0, CRC
// 0 (the authentication code protects the data) and the 0x9901 field naming
// the real method.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "formats/zip/zip_writer.h"
#include "varmo/error.h"
#include "varmo/io.h"
#include "varmo/name_keys.h"
#include "varmo/progress.h"

namespace varmo {

// Files up to this size are stored whatever the level.
inline constexpr std::uint64_t kZipStoreAlwaysSize = 64;

// Whether a name's extension (after its last '.', ASCII case folded) marks
// data that is already compressed, so it is stored rather than compressed
// again.
bool is_precompressed_name(std::string_view name);

struct CompressedZipEntry {
    ZipWriterEntry entry;            // everything but offset and compressed size
    std::vector<std::uint8_t> data;  // what follows the local header
    bool grew = false;               // the file was cut at its gathered size
    bool shrank = false;             // the file was shorter than gathered
};

// Reads the whole file (at most its gathered size, see whole_input.h;
// `grew` tells a cut copy, `shrank` a short one), takes its CRC-32 and
// stores or deflates it (kept only when strictly shorter); with a password,
// encrypts it. `level` 0 to 9
// (0 stores every file). Waits while paused; Cancelled before the file is
// opened and between the pieces of the read; the file's length is added to
// the done bytes before compressing and 1 to the done entries at the end. A
// file that cannot be read: Io.
Result<CompressedZipEntry> compress_zip_entry(const InputItem& item, unsigned level, bool store_precompressed,
                                              std::optional<std::span<const std::uint8_t>> password,
                                              ProgressContext& progress);

struct StreamedEntryOptions {
    unsigned level = 0;                  // 0 stores
    bool store_precompressed = true;
    std::optional<std::span<const std::uint8_t>> password;  // only when not empty
    std::uint64_t threads = 1;           // sets the pending-block limit
};

// Writes one entry whose size is known only at its end: the streamed local
// header, with a password the AES header, the data read from `input` (8 KiB
// reads into a DEFLATE ParallelCompressor, or 1 MiB stored pieces) through
// the entry's ZipAesWriter, the authentication code and the 24-byte data
// descriptor; adds 1 to the done entries. `header` comes from
// zip_entry_header. Any error leaves the entry half written: the caller
// stops and discards the output. The cancellation marker becomes Cancelled,
// other I/O errors Io.
Result<void> write_streamed_zip_entry(ZipWriterCore& writer, ZipWriterEntry header, Reader& input,
                                      const StreamedEntryOptions& options, ProgressContext& progress);

}  // namespace varmo
