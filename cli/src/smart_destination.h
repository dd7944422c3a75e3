// smart_destination.h - where `x --smart` puts an archive's entries.
//
// Into the archive's folder when its entries have one top-level item that
// does not exist there yet (or none at all); otherwise into a new folder
// named after the archive, numbered when that exists, and then without the
// archive's own top-level folder when all entries lie in a folder of that
// very name, so "photos.zip" holding "photos/..." never yields
// "photos (2)/photos/...".
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "varmo/catalog.h"

namespace varmo::cli {

struct SmartDestination {
    std::filesystem::path destination;
    std::optional<std::string> strip_prefix;
};

// `archive` as typed; `output` the --output folder, if any.
SmartDestination choose_smart_destination(const std::filesystem::path& archive,
                                          const std::optional<std::filesystem::path>& output,
                                          const ArchiveCatalog& catalog);

}  // namespace varmo::cli
