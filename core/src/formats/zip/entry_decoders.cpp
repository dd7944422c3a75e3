// entry_decoders.cpp - the decompressors of the ZIP methods, from the codec
// layer, over a reader of packed bytes.
//
// Each decoder takes its packed bytes from any Reader, so a cipher can be put
// in front of it; it reads through one input buffer as large as the entry
// section's buffer, which lets the buffered section hand its reads straight
// through. A decoder ends with its stream (one DEFLATE stream, one bzip2
// stream, the LZMA end marker or size, the PPMd size) and never interprets
// bytes after it. What is ZIP's own here is the framing of LZMA and PPMd: a
// small header in front of the data that names the coder's properties.
#include <fmt/format.h>

#include <array>

#include "codecs/decoders.h"
#include "codecs/ppmd8.h"
#include "formats/zip/zip_entry.h"

namespace varmo {
namespace {

constexpr std::size_t kDecoderInputSize = kEntrySectionBufferSize;
// Deflate64 reads in small steps of its own.
constexpr std::size_t kDeflate64InputSize = 8192;

// ---------------------------------------------------------------------------
// Method 14: LZMA behind the ZIP LZMA header
// ---------------------------------------------------------------------------

// The header: encoder version (2 bytes), properties size (2 bytes,
// little-endian, always 5), then the properties: the lc/lp/pb byte and the
// dictionary size (4 bytes, little-endian). Flag bit 1 says the data ends
// with an end marker; otherwise its end is the uncompressed size.
constexpr std::size_t kLzmaVersionSize = 2;
constexpr std::size_t kLzmaPropsSizeOffset = kLzmaVersionSize;
constexpr std::size_t kLzmaPropsOffset = 4;
constexpr std::size_t kLzmaPropsSize = 5;
constexpr std::size_t kLzmaHeaderSize = kLzmaPropsOffset + kLzmaPropsSize;
constexpr std::uint16_t kLzmaFlagEndMarker = 0x0002;

// Reads the header on the first read (through the cipher, where there is
// one), then hands the rest of the data to the LZMA codec.
class ZipLzmaDecoder final : public Reader {
public:
    ZipLzmaDecoder(std::unique_ptr<Reader> packed, std::uint64_t uncompressed_size, bool end_marker)
        : packed_(std::move(packed)), size_(uncompressed_size), end_marker_(end_marker) {}

    IoResult<std::size_t> read(std::span<std::uint8_t> buf) override {
        if (buf.empty()) return std::size_t{0};
        if (!decoder_) VARMO_TRY(start());
        return decoder_->read(buf);
    }

private:
    IoResult<void> start() {
        std::array<std::uint8_t, kLzmaHeaderSize> head{};
        if (auto r = packed_->read_exact(head); !r) {
            if (r.error().kind == IoErrorKind::UnexpectedEof)
                return IoError::make(IoErrorKind::UnexpectedEof, "LZMA header is cut off");
            return std::move(r).error();
        }
        const unsigned props_size = head[kLzmaPropsSizeOffset] | (head[kLzmaPropsSizeOffset + 1] << 8);
        if (props_size != kLzmaPropsSize)
            return IoError::make(IoErrorKind::InvalidData, fmt::format("bad LZMA properties size {}", props_size));
        DecoderParams params;
        params.properties = std::span<const std::uint8_t>(head).subspan(kLzmaPropsOffset, kLzmaPropsSize);
        params.output_size = size_;
        params.end_marker = end_marker_;
        params.input_buffer_size = kDecoderInputSize;
        auto made = make_decoder(Codec::Lzma, std::move(packed_), params);
        if (!made) return IoError::make(IoErrorKind::Other, made.error().message());
        decoder_ = std::move(made).value();
        return {};
    }

    std::unique_ptr<Reader> packed_;
    std::unique_ptr<Reader> decoder_;
    std::uint64_t size_;
    bool end_marker_;
};

// ---------------------------------------------------------------------------
// Method 98: PPMd variant I behind its property word
// ---------------------------------------------------------------------------

// The word (order, memory size, restoration method) is read when the decoder
// is made, not on the first read: a restoration method the codec refuses is
// then an unsupported method rather than damaged data, and the model's memory
// is reserved only once its size has been read and checked.
Result<std::unique_ptr<Reader>> zip_ppmd_decoder(std::unique_ptr<Reader> packed, std::uint64_t uncompressed_size) {
    std::array<std::uint8_t, codecs::kPpmd8PropsSize> word{};
    if (auto r = packed->read_exact(word); !r) {
        if (r.error().kind == IoErrorKind::UnexpectedEof) return ArchiveError::corrupt("PPMd data is cut off");
        return ArchiveError::io(std::move(r).error());
    }
    DecoderParams params;
    params.properties = word;
    params.output_size = uncompressed_size;
    return make_decoder(Codec::Ppmd8, std::move(packed), params);
}

Result<std::unique_ptr<Reader>> codec_decoder(Codec codec, std::unique_ptr<Reader> packed,
                                              std::size_t input_size = kDecoderInputSize) {
    DecoderParams params;
    params.input_buffer_size = input_size;
    return make_decoder(codec, std::move(packed), params);
}

}  // namespace

Result<std::unique_ptr<Reader>> make_entry_decoder(std::uint16_t method, const ZipEntry& entry,
                                                   std::unique_ptr<Reader> packed) {
    switch (method) {
    case kZipMethodStored:
        return packed;
    case kZipMethodDeflate:
        return codec_decoder(Codec::Deflate, std::move(packed));
    case kZipMethodDeflate64:
        return codec_decoder(Codec::Deflate64, std::move(packed), kDeflate64InputSize);
    case kZipMethodBzip2:
        return codec_decoder(Codec::Bzip2, std::move(packed));
    case kZipMethodLzma:
        return std::unique_ptr<Reader>(std::make_unique<ZipLzmaDecoder>(
            std::move(packed), entry.uncompressed_size, (entry.flags & kLzmaFlagEndMarker) != 0));
    case kZipMethodZstd:
        return codec_decoder(Codec::Zstd, std::move(packed));
    case kZipMethodXz:
        return codec_decoder(Codec::Xz, std::move(packed));
    case kZipMethodPpmd:
        return zip_ppmd_decoder(std::move(packed), entry.uncompressed_size);
    default:
        return ArchiveError::unsupported_method(fmt::format("ZIP method {}", method));
    }
}

}  // namespace varmo
