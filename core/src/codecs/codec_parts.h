// codec_parts.h - the decoders behind make_decoder, one maker per codec file
// (private to codecs/).
#pragma once

#include <cstdint>
#include <memory>

#include "codecs/decoders.h"
#include "codecs/input_buffer.h"
#include "varmo/error.h"
#include "varmo/io.h"

namespace varmo::codec_parts {

// inflate.cpp (ISA-L)
std::unique_ptr<Reader> make_inflate_decoder(InputBuffer input);
std::unique_ptr<Reader> make_gzip_decoder(InputBuffer input);

// lzma.cpp (liblzma)
Result<std::unique_ptr<Reader>> make_xz_decoder(InputBuffer input);
Result<std::unique_ptr<Reader>> make_lzma_alone_decoder(InputBuffer input);
std::unique_ptr<Reader> make_lzma_decoder(InputBuffer input, const DecoderParams& params);
std::unique_ptr<Reader> make_lzma2_decoder(InputBuffer input, const DecoderParams& params);
// The LZMA2 dictionary byte: 0..39 name 2 or 3 times a power of two, 40 the
// largest dictionary.
inline constexpr std::uint8_t kLzma2MaxDictByte = 40;
std::uint32_t lzma2_dict_size(std::uint8_t b);

// lzma2_parallel.cpp: raw LZMA2, runs between dictionary resets decoded on
// the oneTBB pool (Codec::Lzma2Parallel).
std::unique_ptr<Reader> make_lzma2_parallel_decoder(std::unique_ptr<Reader> input, const DecoderParams& params);
// The branch-call-jump and delta filters (Codec::BcjX86 .. Codec::Delta).
std::unique_ptr<Reader> make_filter_decoder(Codec codec, std::unique_ptr<Reader> input, const DecoderParams& params);

// zstd.cpp, lz4.cpp, brotli.cpp. `window_limit`: see DecoderParams.
Result<std::unique_ptr<Reader>> make_zstd_decoder(InputBuffer input, std::uint64_t window_limit = 0);
Result<std::unique_ptr<Reader>> make_lz4_decoder(InputBuffer input);
std::unique_ptr<Reader> make_brotli_decoder(InputBuffer input);

// Failure texts every codec file shares.
IoError invalid_data(std::string text);
IoError early_end(std::string_view what);  // "{what} ends early"
IoError out_of_memory(std::string_view what);  // "out of memory in the {what} decoder"

}  // namespace varmo::codec_parts
