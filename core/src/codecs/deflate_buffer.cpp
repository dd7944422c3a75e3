// deflate_buffer.cpp - libdeflate compression with a per-thread compressor.
#include "codecs/deflate_buffer.h"

#include <libdeflate.h>
#include <memory>

namespace varmo {
namespace {

// ZIP creation's top level 9 ("max") is taken as libdeflate's 10, the first of
// its near-optimal parsing levels.
constexpr unsigned kRequestedMaxLevel = 9;
constexpr unsigned kLibdeflateMaxLevel = 10;

struct CompressorDeleter {
    void operator()(libdeflate_compressor* c) const noexcept { libdeflate_free_compressor(c); }
};

struct CachedCompressor {
    std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor;
    unsigned level = 0;
};

// Each thread keeps one compressor between calls and replaces it only when a different libdeflate
// level is asked for; the unique_ptr frees it through CompressorDeleter.
thread_local CachedCompressor t_cached;

}  // namespace

std::optional<std::vector<std::uint8_t>> deflate_buffer(std::span<const std::uint8_t> data, unsigned level,
                                                        std::size_t spare) {
    if (level > kMaxDeflateBufferLevel) return std::nullopt;
    // Only 9 is remapped: level 6 stays 6, 9 becomes 10, and 10 to 12 pass through, so requests
    // for 9 and 10 share one cached compressor.
    const unsigned lib_level = level == kRequestedMaxLevel ? kLibdeflateMaxLevel : level;
    if (!t_cached.compressor || t_cached.level != lib_level) {
        // If allocation fails, the null pointer and new level stay cached, so the next call sees
        // no compressor and tries again.
        t_cached.compressor.reset(libdeflate_alloc_compressor(static_cast<int>(lib_level)));
        t_cached.level = lib_level;
        if (!t_cached.compressor) return std::nullopt;
    }
    const std::size_t bound = libdeflate_deflate_compress_bound(t_cached.compressor.get(), data.size());
    // The spare bytes lie past `bound` and are not offered to the compressor.
    std::vector<std::uint8_t> out(bound + spare);
    const std::size_t n =
        libdeflate_deflate_compress(t_cached.compressor.get(), data.data(), data.size(), out.data(), bound);
    // libdeflate returns 0 when the output does not fit in `bound` bytes.
    if (n == 0) return std::nullopt;
    out.resize(n);
    return out;
}

}  // namespace varmo
