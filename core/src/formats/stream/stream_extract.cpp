// stream_extract.cpp - extraction and test of single streams (gz, bz2, xz,
// zst, lz4, lzma): one file, written on the calling thread, and tested as a
// whole.
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "extract/destination.h"
#include "extract/jobs.h"
#include "extract/output.h"
#include "extract/selection.h"
#include "formats/stream/stream_branch.h"
#include "varmo/catalog.h"

namespace varmo {

std::optional<std::int64_t> archive_file_time(const std::filesystem::path& path) {
    std::error_code ec;
    const auto written = std::filesystem::last_write_time(path, ec);
    if (ec) return std::nullopt;
    const auto since_epoch = std::chrono::file_clock::to_sys(written).time_since_epoch();
    // Integer division truncates toward zero, as the Windows file-time
    // conversion does for instants before 1970.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() / 1'000'000'000;
}

Result<ExtractReport> extract_single_stream(const DetectedArchive& archive, const ExtractOptions& options,
                                            std::shared_ptr<ProgressContext> progress) {
    VARMO_TRY_ASSIGN(std::unique_ptr<ExtractContext> ctx, prepare_destination(options, progress, archive.path));
    const std::string name = single_stream_entry_name(archive);
    const std::optional<std::int64_t> modified = archive_file_time(archive.path);
    progress->total_bytes.store(archive.gzip_size_hint(), std::memory_order_relaxed);
    progress->total_entries.store(1, std::memory_order_relaxed);

    if (entry_passes_selection(*ctx, name)) {
        VARMO_TRY_ASSIGN(SourceReader source, open_source(archive));
        VARMO_TRY_ASSIGN(std::unique_ptr<Reader> decoder, open_stream_decoder(archive.format, std::move(source)));
        // The stored name is read as UTF-8 only when valid, else as ISO
        // 8859-1, which has a character for every byte: nothing is lost.
        VARMO_TRY(extract_entry_from_reader(*ctx, name, 0, modified, *decoder, false));
    }
    return apply_directory_times(std::move(ctx));
}

// ---------------------------------------------------------------------------
// Single streams: one file, passed or failed as a whole.
// ---------------------------------------------------------------------------

Result<TestReport> test_single_stream(const DetectedArchive& archive, ProgressContext& progress) {
    VARMO_TRY_ASSIGN(SourceReader source, open_source(archive));
    VARMO_TRY_ASSIGN(std::unique_ptr<Reader> decoder, open_stream_decoder(archive.format, std::move(source)));
    TestReport report;
    SinkWriter sink;
    auto copied = copy_with_progress(*decoder, sink, progress);
    if (copied) {
        report.files = 1;
        report.bytes = *copied;
    } else if (copied.error().is_fatal()) {
        return std::move(copied).error();
    } else {
        push_issue("", copied.error(), report.issues);
    }
    return report;
}

}  // namespace varmo
