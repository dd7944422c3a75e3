// stream_decoder.cpp - the decoded stream of a single-stream or TAR-family
// archive: the codec of its compression over its volumes.
#include <utility>

#include "codecs/decoders.h"
#include "formats/stream/stream_branch.h"

namespace varmo {

namespace {

// The codec of each compression; a compressed TAR kind uses the codec of
// its single-stream kind, plain TAR none.
struct StreamCodec {
    ArchiveFormat format;
    Codec codec;
};
constexpr StreamCodec kStreamCodecs[] = {
    {ArchiveFormat::Gz, Codec::Gzip},  {ArchiveFormat::Bz2, Codec::Bzip2File},
    {ArchiveFormat::Xz, Codec::Xz},    {ArchiveFormat::Zst, Codec::Zstd},
    {ArchiveFormat::Lz4, Codec::Lz4},  {ArchiveFormat::Lzma, Codec::LzmaAlone},
};

std::optional<Codec> stream_codec(ArchiveFormat format) {
    if (format == ArchiveFormat::Tar) return Codec::Copy;
    const ArchiveFormat stream = stream_of_tar(format).value_or(format);
    for (const StreamCodec& row : kStreamCodecs)
        if (row.format == stream) return row.codec;
    return std::nullopt;
}

}  // namespace

Result<std::unique_ptr<Reader>> open_stream_decoder(ArchiveFormat format, SourceReader source) {
    // Check the kind before reserving the buffer.
    const std::optional<Codec> codec = stream_codec(format);
    if (!codec) return ArchiveError::io(IoError::make(IoErrorKind::Other, "not a stream format"));
    return make_decoder(*codec, std::make_unique<SourceReader>(std::move(source)));
}

}  // namespace varmo
