// sevenz_create.h - writing a new 7z archive from gathered inputs.
//
// Without a password every compressible block is one LZMA2 stream made in
// parallel: its bytes are read in batches, cut into chunks, and each chunk
// is compressed by an encoder of its own primed with the bytes before it, so
// the outputs joined (without their end bytes) plus one end byte are one
// stream. Files that hardly compress are stored, each in a block of its own
// after the LZMA2 blocks.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codecs/lzma2_encoder.h"
#include "create/writer.h"
#include "formats/sevenz/sevenz_branch.h"
#include "formats/sevenz/sevenz_writer.h"

namespace varmo {

// ---------------------------------------------------------------------------
// Rules shared by both ways of writing 7z
// ---------------------------------------------------------------------------

// Store 0, Fast 1, Normal 6, Max 9, Custom(n) min(n, 9).
unsigned sevenz_preset(CompressionLevel level);

// Whether a file's data hardly compress: up to four 64 KiB samples deflated
// at level 1 shrink by less than 1.5 %. Files below 4096 bytes, and every
// file the probe cannot read, count as compressible.
bool is_incompressible(const InputItem& item);

// (extension of the last name component, full-Unicode lower case; the whole
// name): solid blocks group files of one kind.
std::pair<std::string, std::string> solid_sort_key(std::string_view archive_name);

// ---------------------------------------------------------------------------
// The parallel path, open for tests
// ---------------------------------------------------------------------------

struct SevenZSizing {
    std::uint64_t chunk = 0;
    std::uint64_t lookback = 0;
    std::uint32_t dictionary = 0;
    unsigned workers = 1;
    std::uint64_t budget = 0;  // input bytes per batch
};

// The sizes for `total` compressible bytes at `preset` on `threads` threads.
SevenZSizing sevenz_sizing(unsigned preset, unsigned threads, std::uint64_t total);

// Blocks of at most this much input when solid.
inline constexpr std::uint64_t kSevenZSolidBlockLimit = std::uint64_t{64} << 20;

// create_7z without a password and with at least one item, with the sizes
// given (the caller's are sevenz_sizing's; tests shrink them).
WriterResult create_7z_parallel(std::span<const InputItem> items, MultiVolumeWriter output,
                                const CreateOptions& options, ProgressContext& progress, CreateReport& report,
                                const SevenZSizing* sizing_override = nullptr);

}  // namespace varmo
