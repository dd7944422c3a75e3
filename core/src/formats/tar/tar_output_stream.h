// tar_output_stream.h - the byte sink of the TAR-family writer: the TAR
// stream, compressed as the output format asks, into a 4 MiB buffer in front
// of the output volumes.
//
// One stream is made per archive and either finished or, after the writer
// failed, abandoned; both hand the output volumes back (with the error when
// the finish failed), so the pipeline can delete every volume the stream
// opened.
#pragma once

#include <cstdint>
#include <memory>

#include "codecs/stream_encoders.h"
#include "output_volumes.h"
#include "varmo/archive_format.h"
#include "varmo/buffered_writer.h"
#include "varmo/create.h"
#include "varmo/error.h"

namespace varmo {

// What each encoder makes of a CompressionLevel.
struct TarStreamLevels {
    unsigned gzip = 6;
    std::uint8_t gzip_xfl = codecs::kGzipXflNormal;
    unsigned bzip2 = 9;
    std::uint32_t xz = 6;
    int zstd = 6;
};
TarStreamLevels tar_stream_levels(CompressionLevel level) noexcept;

class TarOutputStream final : public Writer {
public:
    TarOutputStream(TarOutputStream&&) = delete;
    TarOutputStream& operator=(TarOutputStream&&) = delete;
    ~TarOutputStream() override;

    // The stream of one of the six TAR formats with `threads` (>= 1) for the
    // compressors. ReadOnlyFormat for any other format; a refused encoder
    // set-up is its error (xz: Other, zstd: Io). On failure nothing has been
    // written and `output` is left as it was.
    // `cancel` stops an encoder that waits for its workers.
    static Result<std::unique_ptr<TarOutputStream>> create(ArchiveFormat format, CompressionLevel level,
                                                           std::uint64_t threads, MultiVolumeWriter& output,
                                                           const CancelFlag& cancel = {});

    // Takes all of buf (interrupted writes of the layers below are retried).
    IoResult<std::size_t> write(std::span<const std::uint8_t> buf) override;

    struct Finished {
        IoResult<void> status;  // the first error of ending the stream
        MultiVolumeWriter output;
    };
    // Ends the compressed stream and writes out the buffer. Call once.
    Finished finish();

    // Instead of finish(), for an output that is discarded: drops the
    // encoder unfinished (its workers stop, what it holds is never
    // compressed) and hands the output volumes back.
    MultiVolumeWriter abandon() &&;

private:
    explicit TarOutputStream(MultiVolumeWriter output);

    // Declared in this order so the encoder goes before the buffer it writes
    // into, and the buffer before the output.
    std::unique_ptr<MultiVolumeWriter> output_;
    std::unique_ptr<BufferedWriter> buffer_;
    std::unique_ptr<codecs::StreamEncoder> encoder_;  // none for plain tar
};

}  // namespace varmo
