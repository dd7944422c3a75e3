// stream_encoders.h - whole-stream compressors for archive output: gzip,
// bzip2, xz, zstd and LZ4 frames.
//
// Each encoder is a Writer that compresses what it is given into a sink it
// borrows (the caller's buffered output); finish() writes the rest of the
// stream (the last block, trailers, end marks) into the sink without
// flushing it. An encoder is used by one thread; after an error it is only
// dropped. The thread-hungry encoders (xz, zstd) are given a worker count
// that is lowered, never below 1, until their own estimate of memory stays
// under a quarter of the physical memory: a high --threads at a high level
// must not ask for more memory than the machine has.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "varmo/error.h"
#include "varmo/io.h"
#include "varmo/progress.h"

namespace varmo::codecs {

class StreamEncoder : public Writer {
public:
    // Ends the stream. Call once.
    virtual IoResult<void> finish() = 0;
};

// gzip member header fields written by this encoder.
inline constexpr std::uint8_t kGzipXflNormal = 0;
inline constexpr std::uint8_t kGzipXflMax = 2;
inline constexpr std::uint8_t kGzipXflFast = 4;

// One gzip member: the 10-byte header (no flags, MTIME 0, the given XFL, OS
// 11) at once, the parallel block compressor's raw DEFLATE at `level` (0 to
// 9), then the CRC-32 and the length modulo 2^32.
IoResult<std::unique_ptr<StreamEncoder>> make_gzip_encoder(Writer& sink, unsigned level, std::uint8_t xfl,
                                                           std::uint64_t threads);

// bzip2 streams, one per block of the parallel block compressor, at `level`.
std::unique_ptr<StreamEncoder> make_bzip2_encoder(Writer& sink, unsigned level, std::uint64_t threads);

// At most this many xz workers.
inline constexpr std::uint64_t kMaxXzWorkers = 256;

// xz stream, LZMA2 at `preset` (0 to 9), CRC64, blocks of max(dictionary,
// 1 MiB) compressed by liblzma's workers. A refused set-up is Other with
// liblzma's reason. While every worker is busy a write waits for one; it
// looks at `cancel` as it waits and fails with the cancellation marker once
// it is set, so a Ctrl-C does not wait for a large block to be compressed.
Result<std::unique_ptr<StreamEncoder>> make_xz_encoder(Writer& sink, std::uint32_t preset, std::uint64_t threads,
                                                       CancelFlag cancel = {});

// One zstd frame with a content checksum at `level` (1 to 22) on zstd's own
// workers. A refused set-up is Io with zstd's error name. Writes and
// finish() look at `cancel` between calls into libzstd and fail with the
// cancellation marker once it is set. An encoder dropped before its frame
// is complete does not wait for the jobs its workers still hold.
Result<std::unique_ptr<StreamEncoder>> make_zstd_encoder(Writer& sink, int level, std::uint64_t threads,
                                                         CancelFlag cancel = {});

// One LZ4 frame: 64 KiB independent blocks, no checksums, no content size.
Result<std::unique_ptr<StreamEncoder>> make_lz4_frame_encoder(Writer& sink);

// The worker counts the encoders above settle on, for a memory budget in
// bytes (the encoders pass a quarter of the physical memory).
std::uint64_t xz_worker_count(std::uint32_t preset, std::uint64_t requested, std::uint64_t budget);
std::uint64_t zstd_worker_count(int level, std::uint64_t requested, std::uint64_t budget);

// The budget the encoders use: a quarter of the physical memory.
std::uint64_t encoder_memory_budget();

}  // namespace varmo::codecs
