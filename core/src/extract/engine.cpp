// engine.cpp - extract_archive, its guard, and the dispatch by format.
#include "varmo/extract/engine.h"

#include <exception>
#include <string>

#include "varmo/detect.h"
#include "varmo/extract/jobs.h"
#include "zip_branch.h"

namespace varmo {

namespace {

// ---------------------------------------------------------------------------
// Formats without a reader in varmo_core yet. Each reader, when it lands,
// takes its format out of this one place with its own branch.
// ---------------------------------------------------------------------------
ArchiveError extraction_not_available(ArchiveFormat format) {
    return ArchiveError::unsupported_method(std::string(format_key(format)) +
                                            " archives cannot be extracted yet (no reader for this format)");
}

Result<ExtractReport> dispatch(const DetectedArchive& archive, const ExtractOptions& options,
                               std::shared_ptr<ProgressContext> progress, const ExtractHooks& hooks) {
    switch (archive.format) {
        case ArchiveFormat::Zip:
            return detail::extract_zip(archive, options, std::move(progress), hooks);
        case ArchiveFormat::Tar:
        case ArchiveFormat::TarGz:
        case ArchiveFormat::TarBz2:
        case ArchiveFormat::TarXz:
        case ArchiveFormat::TarZst:
        case ArchiveFormat::TarLz4:
            return extract_tar_family(archive, options, std::move(progress));
        case ArchiveFormat::Gz:
        case ArchiveFormat::Bz2:
        case ArchiveFormat::Xz:
        case ArchiveFormat::Zst:
        case ArchiveFormat::Lz4:
        case ArchiveFormat::Lzma:
            return extract_single_stream(archive, options, std::move(progress));
        // No reader yet: see extraction_not_available.
        case ArchiveFormat::SevenZip:
        case ArchiveFormat::Rar:
        case ArchiveFormat::Egg:
        case ArchiveFormat::Alz:
        case ArchiveFormat::Cab:
        case ArchiveFormat::Iso:
            return extraction_not_available(archive.format);
    }
    return ArchiveError::unsupported_format();
}

// Runs one extraction so that nothing thrown inside it (on this thread, or
// carried here from a pool or writer thread) leaves the library.
template <class F>
Result<ExtractReport> guarded(F&& run) {
    try {
        return run();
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
