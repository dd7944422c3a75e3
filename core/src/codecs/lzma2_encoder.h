// lzma2_encoder.h - raw LZMA2 compression of a buffer into memory
// (liblzma), with an optional preset dictionary.
//
// An encoder given a preset dictionary starts as if those bytes had just
// been coded: its first chunk resets the state and sets new properties but
// keeps the dictionary, so its matches reach back into the preset bytes.
// That is what lets independently compressed pieces of one stream be joined:
// each output without its end byte, one after the other, then a single 00.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "varmo/io.h"
#include "varmo/progress.h"

namespace varmo {

struct Lzma2Options {
    enum class Mode : std::uint8_t { Fast, Normal };
    enum class MatchFinder : std::uint8_t { Hc4, Bt4 };

    std::uint32_t dictionary_size = std::uint32_t{8} << 20;
    std::uint32_t literal_context_bits = 3;
    std::uint32_t literal_position_bits = 0;
    std::uint32_t position_bits = 2;
    Mode mode = Mode::Normal;
    MatchFinder match_finder = MatchFinder::Bt4;
    std::uint32_t nice_length = 64;
    std::uint32_t depth = 0;  // 0: the encoder's own choice
};

// The options of the xz presets 0..9 (a larger number is taken as 9).
Lzma2Options lzma2_preset_options(unsigned preset);

// The LZMA2 property byte of a dictionary size: the smallest d in 0..40
// with (2 | (d & 1)) << (d / 2 + 11) >= size, 40 when there is none.
std::uint8_t lzma2_dictionary_byte(std::uint64_t dictionary_size);

// Called after each piece of input with its length; an error stops the
// encoder and is returned (how a cancellation gets in).
using Lzma2PieceHook = std::function<IoResult<void>(std::size_t fed)>;

// Encoder input is fed in pieces of this size.
inline constexpr std::size_t kLzma2FeedPiece = std::size_t{1} << 20;

// `data` as one LZMA2 stream, ending with its end byte 00. `preset` (may be
// empty) primes the dictionary. Errors: InvalidInput for options liblzma
// refuses, OutOfMemory, Other for any other encoder failure, and whatever
// `hook` returns.
IoResult<std::vector<std::uint8_t>> lzma2_compress(std::span<const std::uint8_t> data, const Lzma2Options& options,
                                                   std::span<const std::uint8_t> preset = {},
                                                   const Lzma2PieceHook& hook = {});

// ---------------------------------------------------------------------------
// Chunks compressed on threads that a cancellation can leave behind
// ---------------------------------------------------------------------------

// One chunk of a joined stream: bytes [start, end) of the data, primed with
// [dictionary_start, start).
struct Lzma2ChunkRange {
    std::size_t dictionary_start = 0, start = 0, end = 0;
};

// Compresses every chunk of `data` (lzma2_compress with the chunk's preset
// bytes) on up to `workers` threads of its own and returns the streams in
// chunk order, each with its end byte; the first failure in chunk order is
// the result. `progress` is called on the calling thread with the input
// bytes coded since its last call.
//
// A cancellation returns the cancellation marker within about 50 ms, not
// when the encoders stop: an encoder primes its dictionary with up to tens
// of MiB before its first look at the flag, which at the high presets takes
// seconds, and cannot be interrupted. Its thread is left to end on its own
// (it holds `data`, so nothing of the caller's is touched) and starts no
// further chunk. Errors also: Other when no thread can be started.
IoResult<std::vector<std::vector<std::uint8_t>>> lzma2_compress_chunks(
    std::shared_ptr<const std::vector<std::uint8_t>> data, std::vector<Lzma2ChunkRange> chunks,
    const Lzma2Options& options, unsigned workers, const CancelFlag& cancel,
    const std::function<void(std::uint64_t)>& progress = {});

// ---------------------------------------------------------------------------
// Streaming encoders over a Writer
// ---------------------------------------------------------------------------

// One LZMA2 stream written to `out` (borrowed) as data arrive; finish()
// ends it with its end byte and must be called once after the last write.
class Lzma2Writer final : public Writer {
public:
    static IoResult<std::unique_ptr<Lzma2Writer>> create(Writer& out, const Lzma2Options& options);
    ~Lzma2Writer() override;

    IoResult<std::size_t> write(std::span<const std::uint8_t> buf) override;
    IoResult<void> finish();

    struct Impl;

private:
    explicit Lzma2Writer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// One LZMA2 stream made of chunks of `chunk` bytes compressed `workers` at a
// time by lzma2_compress_chunks, each primed with the `lookback` bytes
// before it (see lzma2_compress). Input is held until a round of chunks is
// full, so memory is about lookback + workers x chunk plus the encoders.
// Once `cancel` is set, a write or finish() fails with the cancellation
// marker at once.
class ParallelLzma2Writer final : public Writer {
public:
    ParallelLzma2Writer(Writer& out, const Lzma2Options& options, std::size_t chunk, std::size_t lookback,
                        unsigned workers, CancelFlag cancel = {});

    IoResult<std::size_t> write(std::span<const std::uint8_t> buf) override;
    IoResult<void> finish();

private:
    IoResult<void> compress_held(bool last);

    Writer& out_;
    Lzma2Options options_;
    std::size_t chunk_;
    std::size_t lookback_;
    unsigned workers_;
    CancelFlag cancel_;
    // The carry (primes the next chunk), then new input; shared with the
    // encoder threads, which may outlive a cancelled writer.
    std::shared_ptr<std::vector<std::uint8_t>> held_;
    std::size_t carry_ = 0;
    bool finished_ = false;
};

// ---------------------------------------------------------------------------
// LZMA (the 7z method 03 01 01)
// ---------------------------------------------------------------------------

inline constexpr std::size_t kLzmaPropsSize = 5;

// The coder properties: the lc/lp/pb byte, then the dictionary size (LE).
std::array<std::uint8_t, kLzmaPropsSize> lzma_properties(const Lzma2Options& options);

// `data` as a raw LZMA stream without an end marker: its reader takes the
// size from elsewhere. Errors as lzma2_compress.
IoResult<std::vector<std::uint8_t>> lzma_compress_sized(std::span<const std::uint8_t> data,
                                                        const Lzma2Options& options);

}  // namespace varmo
