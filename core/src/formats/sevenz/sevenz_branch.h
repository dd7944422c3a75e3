// sevenz_branch.h - the 7z catalog, extraction and test, as the format table
// calls them.
#pragma once

#include <memory>

#include "write/writer.h"
#include "varmo/archive_format.h"
#include "varmo/catalog.h"
#include "varmo/error.h"
#include "varmo/extract/engine.h"
#include "varmo/extract/records.h"
#include "varmo/extract/test_archive.h"
#include "varmo/progress.h"

namespace varmo {

// Entries of at most this size are decoded into memory and written by the
// writer pool; larger ones stream to disk on their block's thread.
inline constexpr std::uint64_t kSevenZInMemoryLimit = 1048576;

Result<void> build_sevenz_catalog(const DetectedArchive& archive, const OpenOptions& options, ArchiveCatalog& catalog);

Result<ExtractReport> extract_sevenz(const DetectedArchive& archive, const ExtractOptions& options,
                                     std::shared_ptr<ProgressContext> progress, const ExtractHooks& hooks);

Result<TestReport> test_sevenz(const DetectedArchive& archive, const OpenOptions& options, ProgressContext& progress);

// Writes a new 7z archive (the format table's `write`).
WriterResult create_7z(std::span<const InputItem> items, MultiVolumeWriter output, const CreateOptions& options,
                       ProgressContext& progress, CreateReport& report);

// Decoder threads of each block: the thread count divided among the blocks
// when there are fewer blocks than threads, else 1.
unsigned sevenz_threads_per_block(unsigned threads, std::size_t blocks);

}  // namespace varmo
