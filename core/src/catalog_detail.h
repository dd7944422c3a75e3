// catalog_detail.h - helpers of the per-format catalog builders.
//
// build_catalog fills the fields every format shares (path, volumes, sizes,
// format) and hands the catalog to the builder in the archive's row of the
// format table (formats/format.h), which adds the entries and the
// archive-wide flags, warnings, encoding and comment. A builder returns the
// reader's first error unchanged; damage it survives goes into `truncated`
// and `warnings` instead.
#pragma once

#include "formats/byte_view.h"
#include "varmo/catalog.h"

namespace varmo::catalog_detail {

using varmo::saturating_add;

// The sum of the sizes of the volume files that the file system reports; a
// volume whose size cannot be read adds nothing.
std::uint64_t volume_files_size(const std::vector<std::filesystem::path>& volumes);

}  // namespace varmo::catalog_detail
