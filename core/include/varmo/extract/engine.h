// engine.h - extracting an archive into a folder.
//
// extract_archive is the one entry point: it detects the archive's volumes
// and format and runs the branch of that format through
// extract_opened_archive. Every branch plans outputs with
// ExtractContext::plan_output and writes them through the output operations
// of output.h, so the rules on unsafe names, existing files and part files
// hold for every format alike.
//
// Threads: the ZIP branch plans on the calling thread and writes on a oneTBB
// arena sized by the thread option; the TAR family reads on the calling
// thread and hands small files to 1 to 16 writer threads (writer_pool.h); a
// single stream is written on the calling thread. Whatever fails
// unexpectedly on any of those threads (an exception out of a library or a
// broken invariant) ends the extraction with Corrupt "unexpected data ({})",
// never the process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "varmo/archive_format.h"
#include "varmo/error.h"
#include "varmo/extract/records.h"
#include "varmo/progress.h"

namespace varmo {

// What the engine asks of its surroundings, replaceable for tests.
struct ExtractHooks {
    // Free bytes for the destination (nothing: unknown, no check). Empty:
    // free_disk_space.
    std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space;
};

// Detects the archive at `path` and extracts it. Returns when all work of
// the extraction has ended.
Result<ExtractReport> extract_archive(const std::filesystem::path& path, const ExtractOptions& options,
                                      std::shared_ptr<ProgressContext> progress);

// Extracts a detected archive by its format.
Result<ExtractReport> extract_opened_archive(const DetectedArchive& archive, const ExtractOptions& options,
                                             std::shared_ptr<ProgressContext> progress,
                                             const ExtractHooks& hooks = {});

}  // namespace varmo
