// format.cpp - the one table of format handlers (see format.h).
#include "formats/format.h"

#include <array>
#include <string>

#include "formats/tar/tar_writer.h"
#include "formats/cab/cab_branch.h"
#include "formats/disc/disc_branch.h"
#include "formats/egg/alz_egg_branch.h"
#include "formats/rar/rar_branch.h"
#include "formats/sevenz/sevenz_branch.h"
#include "formats/stream/stream_branch.h"
#include "formats/tar/tar_branch.h"
#include "formats/zip/zip_branch.h"

namespace varmo {

namespace {

// Each row fills only the slots its format has readers or writers for; a slot left out stays
// nullptr, and the callers answer it with the matching cannot_*_yet error.
constexpr FormatHandler kZip{
    .build_catalog = build_zip_catalog,
    .extract = extract_zip,
    .test = test_zip,
    .write = write_zip_archive,
};

constexpr FormatHandler kSevenZip{
    .build_catalog = build_sevenz_catalog,
    .extract = extract_sevenz,
    .test = test_sevenz,
    .write = create_7z,
};

constexpr FormatHandler kRar{
    .build_catalog = build_rar_catalog,
    .extract = extract_rar,
    .test = test_rar,
};

// The captureless lambda drops the unused ExtractHooks so extract_tar_family fits the Extract
// pointer type; a lambda without captures converts to a plain function pointer, which keeps the
// table constexpr.
constexpr FormatHandler kTarFamily{
    .build_catalog = build_tar_catalog,
    .extract = [](const DetectedArchive& archive, const ExtractOptions& options,
                  std::shared_ptr<ProgressContext> progress,
                  const ExtractHooks&) { return extract_tar_family(archive, options, std::move(progress)); },
    .test = test_tar_family,
    .write = write_tar_archive,
};

// Single-stream formats take no OpenOptions when listing or testing, so the adapters discard them;
// with no write slot, these formats cannot be created.
constexpr FormatHandler kSingleStream{
    .build_catalog = [](const DetectedArchive& archive, const OpenOptions&,
                        ArchiveCatalog& catalog) { return build_single_stream_catalog(archive, catalog); },
    .extract = [](const DetectedArchive& archive, const ExtractOptions& options,
                  std::shared_ptr<ProgressContext> progress,
                  const ExtractHooks&) { return extract_single_stream(archive, options, std::move(progress)); },
    .test = [](const DetectedArchive& archive, const OpenOptions&,
               ProgressContext& progress) { return test_single_stream(archive, progress); },
};

constexpr FormatHandler kCab{
    .build_catalog = build_cab_catalog,
    .extract = extract_cab,
    .test = test_cab,
};

// One row serves both the Egg and Alz formats below; the handler receives the whole
// DetectedArchive.
constexpr FormatHandler kAlzEgg{
    .build_catalog = build_alz_egg_catalog,
    .extract = extract_alz_egg_archive,
    .test = test_alz_egg,
};

// Disc images get the same kind of adapters as single streams: options and hooks are dropped
// before calling the disc functions.
constexpr FormatHandler kDiscImage{
    .build_catalog = [](const DetectedArchive& archive, const OpenOptions&,
                        ArchiveCatalog& catalog) { return build_disc_catalog(archive, catalog); },
    .extract = [](const DetectedArchive& archive, const ExtractOptions& options,
                  std::shared_ptr<ProgressContext> progress,
                  const ExtractHooks&) { return extract_disc_image(archive, options, std::move(progress)); },
    .test = [](const DetectedArchive& archive, const OpenOptions&,
               ProgressContext& progress) { return test_disc_image(archive, progress); },
};

// Indexed by ArchiveFormat; the static_assert keeps it complete.
constexpr std::array<FormatHandler, kArchiveFormatCount> kHandlers{
    kZip,           // Zip
    kSevenZip,      // SevenZip
    kRar,           // Rar
    kAlzEgg,        // Egg
    kAlzEgg,        // Alz
    kTarFamily,     // Tar
    kTarFamily,     // TarGz
    kTarFamily,     // TarBz2
    kTarFamily,     // TarXz
    kTarFamily,     // TarZst
    kTarFamily,     // TarLz4
    kSingleStream,  // Gz
    kSingleStream,  // Bz2
    kSingleStream,  // Xz
    kSingleStream,  // Zst
    kSingleStream,  // Lz4
    kSingleStream,  // Lzma
    kCab,           // Cab
    kDiscImage,     // Iso
};
// The array's length comes from kArchiveFormatCount, so a missing initializer would quietly become
// a row of nullptr slots; this check only ties that count to Iso being the last enumerator, and
// the row order must still follow the enum by hand.
static_assert(kHandlers.size() == static_cast<std::size_t>(ArchiveFormat::Iso) + 1);

// With what = "listed", this gives "{key} archives cannot be listed yet (no reader for this
// format)" as an UnsupportedMethod error.
ArchiveError not_yet(ArchiveFormat format, const char* what) {
    return ArchiveError::unsupported_method(std::string(format_key(format)) + " archives cannot be " + what +
                                            " yet (no reader for this format)");
}

}  // namespace

// The enumerator's value is the index, with no bounds check, so `format` must be a declared
// ArchiveFormat.
const FormatHandler& format_handler(ArchiveFormat format) noexcept {
    return kHandlers[static_cast<std::size_t>(format)];
}

// These three only differ in the verb passed to not_yet.
ArchiveError cannot_list_yet(ArchiveFormat format) { return not_yet(format, "listed"); }
ArchiveError cannot_extract_yet(ArchiveFormat format) { return not_yet(format, "extracted"); }
ArchiveError cannot_test_yet(ArchiveFormat format) { return not_yet(format, "tested"); }

}  // namespace varmo
