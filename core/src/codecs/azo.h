// azo.h - decoder of AZO, the in-house compression method of EGG archives.
//
// An AZO stream is a version byte '1', a flags byte (bit 0: the x86 filter
// was applied) and a list of blocks, each with a 12-byte big-endian header
// {U unpacked size, C data size, K = U ^ C} and C data bytes; U = C = 0 ends
// the stream. A block with U = C is stored; any other is one coded block: an
// LZ77 parse (literals, matches with a new or recent distance, repeats of
// earlier matches) whose every decision is coded bit by bit with an adaptive
// binary arithmetic coder. Blocks share no state, so a stream of several
// blocks decodes them in parallel on the current oneTBB arena, as many at
// once as the caller's thread count and memory bound allow.
//
// Nothing here knows the EGG container: the functions take bytes (or a
// Reader) and give bytes, a CRC-32 or an AzoError. The container wraps the
// error's text() into its own error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "varmo/expected.h"
#include "varmo/io.h"

namespace varmo::codecs {

inline constexpr std::uint8_t kAzoVersion = '1';
inline constexpr std::uint8_t kAzoFlagX86 = 0x01;
inline constexpr std::size_t kAzoStreamHeaderSize = 2;
inline constexpr std::size_t kAzoBlockHeaderSize = 12;
// Largest unpacked size of one block; sizes one output buffer.
inline constexpr std::uint32_t kAzoMaxBlockSize = 0x10000000;
// Longest match a coded block can hold.
inline constexpr std::uint32_t kAzoMaxMatch = 32793;

// The error of the AZO functions: an I/O error of the reader or writer
// ("I/O error: {}"), or damaged data ("AZO error: {}").
class AzoError {
public:
    enum class Kind : std::uint8_t { Io, Message };

    static AzoError io(IoError e);
    static AzoError message(std::string text);

    Kind kind() const noexcept { return kind_; }
    // The I/O error of an Io error.
    const IoError& io_error() const noexcept { return io_; }
    // The bare message of a Message error ("trailing bytes in compressed block").
    const std::string& message_text() const noexcept { return text_; }
    // The display text: "I/O error: {}" or "AZO error: {}".
    std::string text() const;

private:
    Kind kind_ = Kind::Message;
    IoError io_;
    std::string text_;
};

template <class T>
using AzoResult = Expected<T, AzoError>;

// Decodes one coded block into exactly `unpacked_size` bytes (1 to
// kAzoMaxBlockSize). Input that ends early reads as zero bits, up to 64 KiB
// of them ("compressed block ends early" past that, so a few bytes cannot
// keep the decoder busy for a whole large block); input left over when the
// output is full is an error. Errors are Message errors,
// except Io OutOfMemory when the output cannot be allocated.
AzoResult<std::vector<std::uint8_t>> azo_decode_block(std::span<const std::uint8_t> coded,
                                                      std::uint32_t unpacked_size);

// Undoes the encoder's x86 call/jump transform in place; offsets count from
// the start of `block`, one output block of a stream.
void azo_x86_filter(std::span<std::uint8_t> block);

// Decodes a whole AZO stream held in memory, writing each output block to
// `out` in order, and returns the CRC-32 of everything written. The sum of
// the blocks' unpacked sizes may not exceed `max_output`. Blocks are decoded
// on the current oneTBB arena, at most `max_parallel` at a time (0: the
// arena's concurrency) and no more than the outputs of the largest block
// that `max_in_flight` bytes can hold (always at least one); the output and
// the error reported are those of a decode one block after the other:
// every block before the first failure is written.
AzoResult<std::uint32_t> decode_azo_stream(std::span<const std::uint8_t> stream, Writer& out,
                                           std::uint64_t max_output, unsigned max_parallel = 0,
                                           std::uint64_t max_in_flight = UINT64_MAX);

// How many blocks decode_azo_stream decodes at once: at most `max_parallel`
// (0: the current arena's concurrency) and at most as many outputs of
// `largest_block` bytes as `max_in_flight` holds, never fewer than one.
unsigned azo_blocks_in_flight(unsigned max_parallel, std::uint64_t max_in_flight, std::uint32_t largest_block);

// Reads `packed_size` bytes from `in` (fewer: "truncated AZO stream") and
// decodes them as above.
AzoResult<std::uint32_t> decode_azo_stream(Reader& in, Writer& out, std::uint64_t packed_size,
                                           std::uint64_t max_output, unsigned max_parallel = 0,
                                           std::uint64_t max_in_flight = UINT64_MAX);

}  // namespace varmo::codecs
