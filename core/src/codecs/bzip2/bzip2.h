// bzip2.h - bzip2 decoding, on every core for whole files.
//
// A bzip2 stream is a header ("BZh" and the level digit 1-9), blocks that
// each start with the 48-bit magic 0x314159265359 at any bit position, and an
// end-of-stream mark (magic 0x177245385090 and the combined CRC). Blocks are
// independent, so the parallel decoder finds the magics, turns each block
// into a one-block stream of its own and lets libbz2 decode those on the
// oneTBB pool, handing the output back in order. The serial decoder is
// libbz2 on the whole input; both give the same bytes and the same errors.
//
// Errors are I/O errors, as for the other stream decoders: InvalidData "not
// a bzip2 stream" for a bad stream header, InvalidData "corrupt bzip2 data (a
// block failed its CRC or structure check)" for damaged data or a CRC
// mismatch, UnexpectedEof "bzip2 stream ends early" when the input ends
// inside a stream, OutOfMemory when buffers cannot be had.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "varmo/io.h"

namespace varmo::bzip2 {

inline constexpr std::uint64_t kBlockMagic = 0x314159265359ULL;
inline constexpr std::uint64_t kEndMagic = 0x177245385090ULL;
inline constexpr unsigned kMagicBits = 48;

enum class Mode {
    Serial,    // libbz2 on the whole input, one thread
    OneStream, // libbz2, one stream only: what follows its end is never read as data
    Parallel,  // blocks on the pool (the default for every caller)
};

// A decoder of concatenated bzip2 streams over `input`, read in chunks of
// `chunk_size` bytes. The parallel decoder keeps at most four blocks per
// pool thread in flight (about 4 MB each at most) and reads ahead no further
// than those blocks can reach. A block whose compressed form is longer than
// any encoder writes (about 2.3 MB at level 9: 20-bit codes for every
// symbol, code-length tables written with monotone steps) is damaged for
// it, although libbz2 alone would take one padded out with redundant
// length steps.
std::unique_ptr<Reader> make_decoder(std::unique_ptr<Reader> input, std::size_t chunk_size,
                                     Mode mode = Mode::Parallel);

// Finds every bit position at which one of the two magics starts, over bytes
// given in pieces. Positions are reported once each, in increasing order,
// as soon as the bytes after them are known (at the latest by finish()).
class MagicScanner {
public:
    struct Hit {
        std::uint64_t bit;  // from the first byte ever fed
        bool end_of_stream;
    };
    using Sink = std::function<void(Hit)>;

    explicit MagicScanner(Sink sink) : sink_(std::move(sink)) {}

    // `bytes` follow the bytes fed before.
    void feed(std::span<const std::uint8_t> bytes);
    // The input has ended: reports what is left.
    void finish();

private:
    void scan(const std::uint8_t* data, std::size_t size, std::uint64_t base, bool final);
    void check_word(const std::uint8_t* data, std::size_t size, std::uint64_t base, std::uint64_t word_byte);

    Sink sink_;
    // The last bytes of the previous piece, so magics across pieces are seen.
    std::uint8_t carry_[32] = {};
    std::size_t carry_size_ = 0;
    std::uint64_t carry_base_ = 0;  // offset of carry_[0]
    std::uint64_t fed_ = 0;         // bytes fed so far
    std::uint64_t next_word_ = 0;   // next even byte whose 16-bit word is checked
    std::uint64_t last_hit_ = UINT64_MAX;
};

}  // namespace varmo::bzip2
