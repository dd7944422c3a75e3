// catalog_formats.h - the per-format halves of build_catalog.
//
// build_catalog fills the fields every format shares (path, volumes, sizes,
// format) and hands the catalog to the builder of the archive's format, which
// adds the entries and the archive-wide flags, warnings, encoding and comment.
// A builder returns the reader's first error unchanged; damage it survives
// goes into `truncated` and `warnings` instead.
#pragma once

#include "varmo/catalog.h"

namespace varmo::catalog_detail {

// a + b, staying at the maximum instead of wrapping (sizes come from hostile
// headers).
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept;

// The sum of the sizes of the volume files that the file system reports; a
// volume whose size cannot be read adds nothing.
std::uint64_t volume_files_size(const std::vector<std::filesystem::path>& volumes);

Result<void> build_zip_catalog(const DetectedArchive& archive, const OpenOptions& options, ArchiveCatalog& catalog);
Result<void> build_tar_catalog(const DetectedArchive& archive, const OpenOptions& options, ArchiveCatalog& catalog);
Result<void> build_single_stream_catalog(const DetectedArchive& archive, ArchiveCatalog& catalog);

}  // namespace varmo::catalog_detail
