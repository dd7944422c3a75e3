// engine.cpp - extract_archive, its guard, and the dispatch through the
// format table.
#include "varmo/extract/engine.h"

#include <exception>
#include <new>
#include <string>

#include "varmo/detect.h"
#include "extract/jobs.h"
#include "formats/format.h"

namespace varmo {

namespace {

Result<ExtractReport> dispatch(const DetectedArchive& archive, const ExtractOptions& options,
                               std::shared_ptr<ProgressContext> progress, const ExtractHooks& hooks) {
    const FormatHandler& handler = format_handler(archive.format);
    if (!handler.extract) return cannot_extract_yet(archive.format);
    VARMO_TRY(check_volume_set(archive));
    return handler.extract(archive, options, std::move(progress), hooks);
}

// Runs one extraction so that nothing thrown inside it (on this thread, or
// carried here from a pool or writer thread) leaves the library.
template <class F>
Result<ExtractReport> guarded(F&& run) {
    try {
        return run();
    } catch (const std::bad_alloc&) {
        return ArchiveError::out_of_memory();
    } catch (const std::exception& e) {
        return unexpected_data_error(e.what());
    } catch (...) {
        return unexpected_data_error({});
    }
}

}  // namespace

Result<ExtractReport> extract_opened_archive(const DetectedArchive& archive, const ExtractOptions& options,
                                             std::shared_ptr<ProgressContext> progress, const ExtractHooks& hooks) {
    return guarded([&] { return dispatch(archive, options, std::move(progress), hooks); });
}

Result<ExtractReport> extract_archive(const std::filesystem::path& path, const ExtractOptions& options,
                                      std::shared_ptr<ProgressContext> progress) {
    return guarded([&]() -> Result<ExtractReport> {
        VARMO_TRY_ASSIGN(DetectedArchive archive, detect_archive(path));
        return dispatch(archive, options, std::move(progress), ExtractHooks{});
    });
}

}  // namespace varmo
