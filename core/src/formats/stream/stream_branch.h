// stream_branch.h - single streams (gz, bz2, xz, zst, lz4, lzma): catalog,
// extraction and test, as the format table calls them, and the decoded
// stream that the TAR family reads as well.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "varmo/archive_format.h"
#include "varmo/catalog.h"
#include "varmo/error.h"
#include "varmo/extract/records.h"
#include "varmo/extract/test_archive.h"
#include "varmo/io.h"
#include "varmo/progress.h"
#include "varmo/source.h"

namespace varmo {

Result<void> build_single_stream_catalog(const DetectedArchive& archive, ArchiveCatalog& catalog);

// Writes the one file on the calling thread.
Result<ExtractReport> extract_single_stream(const DetectedArchive& archive, const ExtractOptions& options,
                                            std::shared_ptr<ProgressContext> progress);

// One file, passed or failed as a whole.
Result<TestReport> test_single_stream(const DetectedArchive& archive, ProgressContext& progress);

// The modification time a single-stream output gets: the archive file's
// last write, in Unix seconds truncated toward zero; nothing when it cannot
// be read.
std::optional<std::int64_t> archive_file_time(const std::filesystem::path& path);

// The decoded bytes of `source` for a TAR-family or single-stream `format`
// (plain Tar passes the buffered source through), read through one 1 MiB
// buffer. The returned reader owns the source.
//   - any other format: Io "not a stream format" (kind Other);
//   - a zstd context that cannot be set up: Io with zstd's error name;
//   - Lzma: the 13-byte header and the range decoder's first 5 bytes are read
//     and checked at once; a short or bad header is Corrupt with the reason
//     ("invalid props byte", "dict size too large", "range decoder first byte
//     is not zero", "failed to fill whole buffer").
// The other decoders read their headers on the first read. Errors while
// reading are I/O errors of the codec (see codecs/decoders.h).
Result<std::unique_ptr<Reader>> open_stream_decoder(ArchiveFormat format, SourceReader source);

}  // namespace varmo
