// decoders.cpp - make_decoder: the one way to a decompressor, by codec.
#include "codecs/decoders.h"

#include <fmt/format.h>

#include <cstring>

#include "codecs/bcj_riscv.h"
#include "codecs/bzip2/bzip2.h"
#include "codecs/codec_parts.h"
#include "codecs/deflate64.h"
#include "codecs/ppmd8.h"

namespace varmo {

namespace codec_parts {

// Integrity failures are reported through this same kind; the text is what tells a checksum
// failure apart from other damage.
IoError invalid_data(std::string text) { return IoError::make(IoErrorKind::InvalidData, std::move(text)); }

// Tags the message with the kind a truncated compressed stream must carry, so early_end("xz")
// reads "xz ends early".
IoError early_end(std::string_view what) {
    return IoError::make(IoErrorKind::UnexpectedEof, fmt::format("{} ends early", what));
}

IoError out_of_memory(std::string_view what) {
    return IoError::make(IoErrorKind::OutOfMemory, fmt::format("out of memory in the {} decoder", what));
}

}  // namespace codec_parts

namespace {

// The bytes as they are, through the buffer (a TAR reader asks for 512
// bytes at a time).
class CopyDecoder final : public Reader {
public:
    // Takes over the buffer, and with it the underlying input, for the decoder's lifetime.
    explicit CopyDecoder(InputBuffer input) : in_(std::move(input)) {}

    // Returns no more than the buffer holds at the moment, so a call may return fewer bytes than
    // asked even before the end. Zero means an empty request or the input's end.
    IoResult<std::size_t> read(std::span<std::uint8_t> buf) override {
        if (buf.empty()) return std::size_t{0};
        VARMO_TRY_ASSIGN(bool more, in_.fill());
        if (!more) return std::size_t{0};
        const std::size_t n = std::min(buf.size(), in_.size());
        std::memcpy(buf.data(), in_.data(), n);
        // Consumed only after the copy, so the data pointer is read before the buffer moves past
        // those bytes.
        in_.consume(n);
        return n;
    }

private:
    InputBuffer in_;
};

}  // namespace

// Two passes by codec. The first switch serves the codecs that take the Reader itself and buffer
// it their own way. Its default falls through to the second switch, which wraps the input in one
// InputBuffer of params.input_buffer_size bytes for the remaining codecs. Between them the two
// switches name every Codec value, so the unsupported_method error is reached only for a value
// outside the enum.
Result<std::unique_ptr<Reader>> make_decoder(Codec codec, std::unique_ptr<Reader> input, const DecoderParams& params) {
    using namespace codec_parts;
    const std::size_t buffer = params.input_buffer_size;
    switch (codec) {
    case Codec::Bzip2:
        return bzip2::make_decoder(std::move(input), buffer, bzip2::Mode::OneStream);
    case Codec::Bzip2File:
        // Reads its input in chunks of its own, to decode blocks on every core.
        return bzip2::make_decoder(std::move(input), buffer, bzip2::Mode::Parallel);
    case Codec::Lzma2Parallel:
        // Reads its input chunk by chunk, to decode runs on every core.
        return make_lzma2_parallel_decoder(std::move(input), params);
    case Codec::Deflate64:
        return std::unique_ptr<Reader>(std::make_unique<codecs::Deflate64Reader>(
            std::move(input), codecs::InflateVariant::Deflate64, buffer));
    case Codec::Ppmd8: {
        // Reads symbol by symbol through a small buffer of its own.
        if (!params.output_size) return ArchiveError::other("PPMd needs the decoded size");
        VARMO_TRY_ASSIGN(codecs::Ppmd8Props props, codecs::parse_ppmd8_props(params.properties));
        VARMO_TRY_ASSIGN(auto reader, codecs::Ppmd8Reader::open(std::move(input), props, *params.output_size));
        return std::unique_ptr<Reader>(std::move(reader));
    }
    case Codec::BcjX86:
    case Codec::BcjPowerPc:
    case Codec::BcjIa64:
    case Codec::BcjArm:
    case Codec::BcjArmThumb:
    case Codec::BcjSparc:
    case Codec::BcjArm64:
    case Codec::Delta:
        return make_filter_decoder(codec, std::move(input), params);
    case Codec::BcjRiscv: {
        std::uint32_t start = 0;
        // Four bytes are read as a little-endian start offset: {0x00, 0x10, 0x00, 0x00} gives
        // 0x1000 = 4096. Empty properties keep 0, and any other length is corrupt.
        if (params.properties.size() == sizeof start) {
            for (std::size_t i = 0; i < sizeof start; ++i) start |= std::uint32_t{params.properties[i]} << (8 * i);
        } else if (!params.properties.empty()) {
            return ArchiveError::corrupt("bad filter properties");
        }
        return std::unique_ptr<Reader>(std::make_unique<codecs::RiscvDecoderReader>(std::move(input), start));
    }
    default:
        break;
    }
    // Built only here, so the codecs handled above never hold a second buffer over their input.
    InputBuffer in(std::move(input), buffer);
    switch (codec) {
    case Codec::Copy:
        return std::unique_ptr<Reader>(std::make_unique<CopyDecoder>(std::move(in)));
    case Codec::Deflate:
        return make_inflate_decoder(std::move(in));
    case Codec::Gzip:
        return make_gzip_decoder(std::move(in));
    case Codec::Lzma:
        return make_lzma_decoder(std::move(in), params);
    case Codec::LzmaAlone:
        return make_lzma_alone_decoder(std::move(in));
    case Codec::Lzma2:
        return make_lzma2_decoder(std::move(in), params);
    case Codec::Xz:
        return make_xz_decoder(std::move(in));
    case Codec::Zstd:
        return make_zstd_decoder(std::move(in), params.window_limit);
    case Codec::Lz4:
        return make_lz4_decoder(std::move(in));
    case Codec::Brotli:
        return make_brotli_decoder(std::move(in));
    default:
        // The codec's name goes into the error text; for a value outside the enum that name is
        // "unknown".
        return ArchiveError::unsupported_method(std::string(codec_name(codec)));
    }
}

// Codecs that differ only in framing or threading share one name: Bzip2 and Bzip2File give
// "bzip2", Lzma and LzmaAlone "lzma", Lzma2 and Lzma2Parallel "lzma2".
std::string_view codec_name(Codec codec) noexcept {
    switch (codec) {
    case Codec::Copy: return "copy";
    case Codec::Deflate: return "deflate";
    case Codec::Deflate64: return "deflate64";
    case Codec::Gzip: return "gzip";
    case Codec::Bzip2:
    case Codec::Bzip2File: return "bzip2";
    case Codec::Lzma:
    case Codec::LzmaAlone: return "lzma";
    case Codec::Xz: return "xz";
    case Codec::Zstd: return "zstd";
    case Codec::Lz4: return "lz4";
    case Codec::Brotli: return "brotli";
    case Codec::Ppmd8: return "ppmd";
    case Codec::Lzma2:
    case Codec::Lzma2Parallel: return "lzma2";
    case Codec::BcjX86: return "bcj-x86";
    case Codec::BcjPowerPc: return "bcj-ppc";
    case Codec::BcjIa64: return "bcj-ia64";
    case Codec::BcjArm: return "bcj-arm";
    case Codec::BcjArmThumb: return "bcj-armt";
    case Codec::BcjSparc: return "bcj-sparc";
    case Codec::BcjArm64: return "bcj-arm64";
    case Codec::BcjRiscv: return "bcj-riscv";
    case Codec::Delta: return "delta";
    }
    // The switch names every enumerator and returns from each, so only a value cast from outside
    // the enum gets here.
    return "unknown";
}

}  // namespace varmo
