// tar_output_stream.cpp - see tar_output_stream.h.
#include "formats/tar/tar_output_stream.h"

#include <algorithm>
#include <utility>

namespace varmo {
namespace {

constexpr unsigned kGzipFastLevel = 1;
constexpr unsigned kGzipNormalLevel = 6;
constexpr unsigned kGzipMaxLevel = 9;
constexpr unsigned kBzip2Level = 9;
constexpr std::uint32_t kXzFastPreset = 1;
constexpr std::uint32_t kXzNormalPreset = 6;
constexpr std::uint32_t kXzMaxPreset = 9;
constexpr int kZstdFastLevel = 1;
constexpr int kZstdNormalLevel = 6;
constexpr int kZstdMaxLevel = 19;
// Only Custom numbers reach this cap, so they can go past the Max preset's zstd 19.
constexpr int kZstdTopLevel = 22;

}  // namespace

// Store and Fast share the fast settings. For Custom, the number is clamped per codec: n=4 gives
// gzip 4 (normal xfl), bzip2 4, xz 4, zstd 4; n=0 gives gzip 0 (fast xfl), bzip2 1, xz 0, zstd 1;
// n=30 gives gzip 9 (max xfl), bzip2 9, xz 9, zstd 22.
TarStreamLevels tar_stream_levels(CompressionLevel level) noexcept {
    using Kind = CompressionLevel::Kind;
    TarStreamLevels l;
    switch (level.kind) {
    case Kind::Store:
    case Kind::Fast:
        l = {kGzipFastLevel, codecs::kGzipXflFast, kBzip2Level, kXzFastPreset, kZstdFastLevel};
        break;
    case Kind::Normal:
        l = {kGzipNormalLevel, codecs::kGzipXflNormal, kBzip2Level, kXzNormalPreset, kZstdNormalLevel};
        break;
    case Kind::Max:
        l = {kGzipMaxLevel, codecs::kGzipXflMax, kBzip2Level, kXzMaxPreset, kZstdMaxLevel};
        break;
    case Kind::Custom: {
        const std::uint32_t n = level.number;
        if (n >= kGzipMaxLevel) {
            l.gzip = kGzipMaxLevel;
            l.gzip_xfl = codecs::kGzipXflMax;
        } else {
            l.gzip = n;
            l.gzip_xfl = n <= kGzipFastLevel ? codecs::kGzipXflFast : codecs::kGzipXflNormal;
        }
        // bzip2 has no level 0, so 0 is raised to 1.
        l.bzip2 = n == 0 ? 1 : std::min<unsigned>(n, kBzip2Level);
        l.xz = std::min<std::uint32_t>(n, kXzMaxPreset);
        l.zstd = n == 0 ? kZstdFastLevel : static_cast<int>(std::min<std::uint32_t>(n, kZstdTopLevel));
        break;
    }
    }
    return l;
}

TarOutputStream::TarOutputStream(MultiVolumeWriter output)
    : output_(std::make_unique<MultiVolumeWriter>(std::move(output))),
      buffer_(std::make_unique<BufferedWriter>(*output_, kOutputBufferSize)) {}

TarOutputStream::~TarOutputStream() = default;

Result<std::unique_ptr<TarOutputStream>> TarOutputStream::create(ArchiveFormat format, CompressionLevel level,
                                                                 std::uint64_t threads, MultiVolumeWriter& output,
                                                                 const CancelFlag& cancel) {
    if (!is_tar_family(format)) return ArchiveError::read_only_format();
    // A thread count of 0 is raised to 1 before it reaches any encoder.
    threads = std::max<std::uint64_t>(threads, 1);
    const TarStreamLevels levels = tar_stream_levels(level);
    std::unique_ptr<TarOutputStream> stream(new TarOutputStream(std::move(output)));
    // Every encoder writes into the buffer, never straight into the volumes, so compressed output
    // is batched in kOutputBufferSize pieces.
    Writer& sink = *stream->buffer_;
    // Starts as a successful empty pointer, so the plain tar case passes the check below and
    // leaves encoder_ null.
    Result<std::unique_ptr<codecs::StreamEncoder>> encoder = std::unique_ptr<codecs::StreamEncoder>();
    switch (format) {
    case ArchiveFormat::TarGz: encoder = wrap_io(codecs::make_gzip_encoder(sink, levels.gzip, levels.gzip_xfl, threads)); break;
    case ArchiveFormat::TarBz2: encoder = codecs::make_bzip2_encoder(sink, levels.bzip2, threads); break;
    case ArchiveFormat::TarXz: encoder = codecs::make_xz_encoder(sink, levels.xz, threads, cancel); break;
    case ArchiveFormat::TarZst: encoder = codecs::make_zstd_encoder(sink, levels.zstd, threads, cancel); break;
    case ArchiveFormat::TarLz4: encoder = codecs::make_lz4_frame_encoder(sink); break;
    default: break;  // plain tar: straight into the buffer
    }
    if (!encoder) {
        // Nothing has been written: give the output back untouched.
        stream->buffer_.reset();
        // The buffer refers to *output_, so it is destroyed first; only then are the volumes moved
        // back into the caller's variable.
        output = std::move(*stream->output_);
        return std::move(encoder).error();
    }
    stream->encoder_ = std::move(*encoder);
    return stream;
}

IoResult<std::size_t> TarOutputStream::write(std::span<const std::uint8_t> buf) {
    // With no encoder (plain tar) the TAR bytes go into the buffer uncompressed.
    Writer& target = encoder_ ? static_cast<Writer&>(*encoder_) : static_cast<Writer&>(*buffer_);
    VARMO_TRY(target.write_all(buf));
    return buf.size();
}

TarOutputStream::Finished TarOutputStream::finish() {
    // Without an encoder the status is left as constructed and the flush result decides.
    IoResult<void> status;
    if (encoder_) status = encoder_->finish();
    // The encoder is dropped before the buffer it writes into; the flush is tried only after a
    // successful encoder finish, so status holds the first error.
    encoder_.reset();
    if (status) status = buffer_->flush();
    // After a failure the buffer's destructor tries once more and ignores
    // the result; the output is discarded anyway.
    buffer_.reset();
    // The volumes are moved out of their holder, leaving it empty; a second call would hand back
    // that empty writer.
    return Finished{std::move(status), std::move(*output_)};
}

// Rvalue-qualified: it is called on a stream the caller is giving up, and the compressed tail is
// never produced.
MultiVolumeWriter TarOutputStream::abandon() && {
    encoder_.reset();
    // What the buffer still holds goes to an output that is deleted next
    // (and refused at once when cancelled).
    buffer_.reset();
    return std::move(*output_);
}

}  // namespace varmo
