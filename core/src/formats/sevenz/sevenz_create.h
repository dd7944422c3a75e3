// sevenz_create.h - writing a new 7z archive from gathered inputs.
//
// Without a password every compressible block is one LZMA2 stream made in
// parallel: its bytes are read in batches, cut into chunks, and each chunk
// is compressed by an encoder of its own primed with the bytes before it, so
// the outputs joined (without their end bytes) plus one end byte are one
// stream. Files that hardly compress are stored, each in a block of its own
// after the LZMA2 blocks.
//
// With a password (and for an archive without entries) the container writer
// does the work: whole blocks are prepared in memory in parallel, each
// compressed and encrypted on its own, and added in order; files over
// 64 MiB and files that hardly compress are streamed one at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codecs/lzma2_encoder.h"
#include "write/writer.h"
#include "formats/sevenz/sevenz_container_writer.h"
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

// How many LZMA2 encoders of `dictionary` bytes at `preset` may run at once
// within the encoders' memory budget: at most `threads`, at least 1.
unsigned sevenz_encoder_workers(unsigned preset, unsigned threads, std::uint64_t dictionary);

// The thread count of a creation: the option, or the current pool's size.
unsigned sevenz_thread_count(const CreateOptions& options);

// An input that could not be read, as the skipped list records it.
Issue sevenz_input_issue(const InputItem& item, const IoError& error);
// A source path as issues show it.
std::string sevenz_display_path(const std::filesystem::path& path);

// ---------------------------------------------------------------------------
// The container-writer way, open for tests
// ---------------------------------------------------------------------------

enum class SevenZChainKind : std::uint8_t { Copy, Single, Multi };

// The method chain of `kind`: with a non-empty password, AES-256 with a
// fresh 16-byte salt and its derived key first; then Copy (level Store or
// kind Copy) or LZMA2 at `preset` (kind Multi: in chunks of the preset's
// dictionary, as many at once as `threads` and the memory budget allow).
// Errors: Other kRandomSourceFailed without random bytes, Other when key
// derivation fails. The password is not kept. `cancel` is the chain's
// (see SevenZMethodChain).
Result<SevenZMethods> build_7z_methods(const std::optional<std::string>& password, CompressionLevel level,
                                       unsigned preset, unsigned threads, SevenZChainKind kind,
                                       SevenZRandomSource random = {}, CancelFlag cancel = {});

// The entry record of an input: its times below 2^63, its attribute bits
// with the folder (0x10) or archive (0x20) bit.
SevenZEntryRecord entry_from_item(const InputItem& item);

// Files over this size are streamed in a folder of their own.
inline constexpr std::uint64_t kSevenZLargeFile = std::uint64_t{64} << 20;

struct SevenZBlockPlan {
    std::vector<const InputItem*> files;
    std::uint64_t size = 0;  // recorded sizes added up
    bool multi = false;      // coded with the chunked chain
};

struct SevenZContainerPlan {
    std::uint64_t limit = 0;  // block size limit
    std::vector<SevenZBlockPlan> blocks;
    std::vector<const InputItem*> large;
};

// Sorts the compressible files when solid (solid_sort_key) and cuts them
// into block plans of at most `limit` = total / threads in 2 .. 64 MiB.
SevenZContainerPlan plan_7z_container(std::vector<const InputItem*> compressible, bool solid, unsigned threads);

// create_7z through the container writer; `random` replaces the system's
// random source (tests).
WriterResult create_7z_container(std::span<const InputItem> items, MultiVolumeWriter output,
                                 const CreateOptions& options, ProgressContext& progress, CreateReport& report,
                                 const SevenZRandomSource* random = nullptr);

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
// given (the caller's are sevenz_sizing's; tests shrink them). `after_batch`
// runs on the calling thread after each batch is written (tests change the
// inputs there).
WriterResult create_7z_parallel(std::span<const InputItem> items, MultiVolumeWriter output,
                                const CreateOptions& options, ProgressContext& progress, CreateReport& report,
                                const SevenZSizing* sizing_override = nullptr,
                                const std::function<void()>& after_batch = {});

}  // namespace varmo
