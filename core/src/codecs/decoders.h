// decoders.h - every decompressor of the library, by codec, as a pull stream.
//
// make_decoder puts the decoder of a codec on any Reader of compressed
// bytes, so a container hands it its packed data (behind a cipher where
// there is one) and a single-stream file its whole contents. A codec knows no
// container: the caller names the codec and gives what the container stores
// beside the data (properties, the decoded size, whether an end marker
// follows).
//
// Every decoder reads its input through one InputBuffer of
// `input_buffer_size` bytes and holds only the codec's own state besides, so
// memory does not grow with the data.
//
// Errors while reading are I/O errors of the codec: InvalidData for damaged
// data (with "CRC" or "checksum" in the text when an integrity check failed,
// so ArchiveError::from_io reports Checksum), UnexpectedEof when the input
// ends inside the compressed stream, OutOfMemory when the codec's memory
// cannot be had. Decoders whose format has a header read it on the first
// read, except the .lzma header (see Codec::LzmaAlone).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "varmo/error.h"
#include "varmo/io.h"

namespace varmo {

enum class Codec : std::uint8_t {
    Copy,       // the bytes as they are
    Deflate,    // one raw DEFLATE stream (ISA-L)
    Deflate64,  // one raw Deflate64 stream
    Gzip,       // gzip members one after another, CRC-32 and size checked per member (ISA-L)
    Bzip2,      // one bzip2 stream; bytes after its end are never read as data (libbz2)
    Bzip2File,  // bzip2 streams one after another, blocks decoded on every core
    Lzma,       // raw LZMA: `properties` = the lc/lp/pb byte and the dictionary size (5 bytes)
    LzmaAlone,  // a .lzma file: 13-byte header, then LZMA data
    Xz,         // .xz streams one after another; multi-block streams on every core
    Zstd,       // Zstandard frames one after another (skippable frames passed over)
    Lz4,        // LZ4 frames one after another (skippable frames passed over)
    Brotli,     // Brotli streams one after another, each may follow a skippable frame
    Ppmd8,      // PPMd variant I: `properties` = the 2-byte property word; `output_size` required
    Lzma2,      // raw LZMA2: `properties` = the dictionary byte (1 byte)
    Lzma2Parallel,  // raw LZMA2 as Lzma2, runs between dictionary resets decoded on every core
    // Branch-call-jump filters (`properties`: empty, or the start offset as
    // LE 32) and the delta filter (`properties`: distance - 1, 1 byte). Their
    // output is as long as their input.
    BcjX86,
    BcjPowerPc,
    BcjIa64,
    BcjArm,
    BcjArmThumb,
    BcjSparc,
    BcjArm64,
    BcjRiscv,  // in-house (codecs/bcj_riscv.h)
    Delta,
};

// The read buffer of a decoder over a whole file.
inline constexpr std::size_t kStreamInputBufferSize = 1048576;

struct DecoderParams {
    // Properties the container stores for the coder (Lzma, Ppmd8).
    std::span<const std::uint8_t> properties;
    // The decoded size where the container knows it (Lzma: the data ends
    // there unless `end_marker` says an end marker may end it first).
    std::optional<std::uint64_t> output_size;
    bool end_marker = false;
    // Zstd: the largest window a frame may ask for (rounded down to a power
    // of two); 0 keeps the library's default of 128 MiB.
    std::uint64_t window_limit = 0;
    std::size_t input_buffer_size = kStreamInputBufferSize;
};

// The decoder of `codec` over `input`; the returned reader owns the input.
// Set-up failures: OutOfMemory-kind Io errors when a library context cannot
// be made (zstd: Io with zstd's error name); LzmaAlone reads and checks its
// header here, and a short or bad one is Corrupt with the reason ("invalid
// props byte", "dict size too large", "range decoder first byte is not
// zero", "failed to fill whole buffer"). Ppmd8 checks its property word and
// reserves its model here: Corrupt "invalid PPMd properties", UnsupportedMethod
// "PPMd restoration method 2", and it reads the range coder's first bytes.
Result<std::unique_ptr<Reader>> make_decoder(Codec codec, std::unique_ptr<Reader> input,
                                             const DecoderParams& params = {});

// "copy", "deflate", "deflate64", "gzip", "bzip2", "bzip2", "lzma", "lzma",
// "xz", "zstd", "lz4", "brotli", "ppmd", "lzma2", "lzma2", "bcj-x86", "bcj-ppc", "bcj-ia64",
// "bcj-arm", "bcj-armt", "bcj-sparc", "bcj-arm64", "delta".
std::string_view codec_name(Codec codec) noexcept;

}  // namespace varmo
