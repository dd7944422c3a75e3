// stream_decoders.h - the decompressed stream of a TAR-family or single-stream
// archive.
//
// gz, bz2, xz, zst, lz4 and lzma files, and the compressed TAR kinds, are one
// compressed byte stream over the archive's data. open_stream_decoder turns
// that data into a Reader of the decoded bytes; open_stream_reader puts our
// TAR reader on top of it. Every decoder is a true stream: it holds one 1 MiB
// input buffer and the codec's own state, whatever the archive's size.
//
// Errors while reading come back as I/O errors of the codec (InvalidData for
// damaged data, with "CRC" or "checksum" in the text when an integrity check
// failed; UnexpectedEof when the compressed stream ends early). Callers turn
// them into archive errors with ArchiveError::from_io.
#pragma once

#include <cstddef>
#include <memory>

#include "varmo/archive_format.h"
#include "varmo/error.h"
#include "varmo/io.h"
#include "varmo/source.h"
#include "varmo/tar_reader.h"

namespace varmo {

// The read buffer between an archive's volumes and every decoder.
inline constexpr std::size_t kStreamInputBufferSize = 1048576;

// The decoded bytes of `source` for a TAR-family or single-stream `format`
// (plain Tar passes the buffered source through). The returned reader owns
// the source.
//   - any other format: Io "not a stream format" (kind Other);
//   - a zstd context that cannot be set up: Io with zstd's error name;
//   - Lzma: the 13-byte header and the range decoder's first 5 bytes are read
//     and checked at once; a short or bad header is Corrupt with the reason
//     ("invalid props byte", "dict size too large", "range decoder first byte
//     is not zero", "failed to fill whole buffer").
// The other decoders read their headers on the first read.
Result<std::unique_ptr<Reader>> open_stream_decoder(ArchiveFormat format, SourceReader source);

// The same decoders over any byte stream (the ZIP and 7z readers hand their
// packed data here). `input` is read through a buffer of `buffer_size` bytes.
Result<std::unique_ptr<Reader>> make_stream_decoder(ArchiveFormat format, std::unique_ptr<Reader> input,
                                                    std::size_t buffer_size = kStreamInputBufferSize);

// The TAR reader over the decoded stream of a TAR-family archive: the
// archive's source (open_source), its decoder (open_stream_decoder), and a
// TarReader that skips zero blocks, so concatenated TAR streams and zero
// padding between them are read to the end. Errors of either step are
// returned unchanged.
Result<TarReader> open_stream_reader(const DetectedArchive& archive);

}  // namespace varmo
