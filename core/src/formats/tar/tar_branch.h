// tar_branch.h - the TAR family (tar, tar.gz, tar.bz2, tar.xz, tar.zst,
// tar.lz4): catalog, extraction and test, as the format table calls them.
#pragma once

#include <cstdint>
#include <memory>

#include "formats/tar/tar_reader.h"
#include "varmo/archive_format.h"
#include "varmo/catalog.h"
#include "varmo/error.h"
#include "varmo/extract/records.h"
#include "varmo/extract/test_archive.h"
#include "varmo/progress.h"

namespace varmo {

// TAR entries up to this size are read into memory and written by a writer
// thread; larger ones are streamed to disk by the reading thread.
inline constexpr std::uint64_t kTarInMemoryLimit = 4194304;

Result<void> build_tar_catalog(const DetectedArchive& archive, const OpenOptions& options, ArchiveCatalog& catalog);

// Reads the stream on the calling thread and hands small files to 1 to 16
// writer threads (writer_pool.h).
Result<ExtractReport> extract_tar_family(const DetectedArchive& archive, const ExtractOptions& options,
                                         std::shared_ptr<ProgressContext> progress);

// Stops at the first entry that fails, since nothing after a broken TAR
// stream can be trusted.
Result<TestReport> test_tar_family(const DetectedArchive& archive, const OpenOptions& options,
                                   ProgressContext& progress);

// The TAR reader over the decoded stream of a TAR-family archive: the
// archive's source (open_source), its decoder (open_stream_decoder), and a
// TarReader that skips zero blocks, so concatenated TAR streams and zero
// padding between them are read to the end. Errors of either step are
// returned unchanged.
Result<TarReader> open_stream_reader(const DetectedArchive& archive);

}  // namespace varmo
