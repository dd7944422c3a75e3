// destination.h - preparing an extraction's destination, and the mark of the
// web.
//
// The ":Zone.Identifier" stream that browsers attach to downloads is, on
// Linux, the extended attribute "user.DosStream.Zone.Identifier:$DATA" (the
// name Samba gives alternate data streams). When the archive's stream says
// Internet (3) or restricted (4), every extracted file gets a byte-exact
// copy, so the files carry the same warning as the archive. A file system
// without user attributes means no mark, silently.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "varmo/error.h"
#include "extract/context.h"
#include "varmo/extract/records.h"
#include "varmo/progress.h"

namespace varmo {

inline constexpr std::string_view kZoneIdentifierAttribute = "user.DosStream.Zone.Identifier:$DATA";

// Zones from this number up (Internet, restricted sites) are carried over.
inline constexpr std::uint32_t kFirstMarkedZone = 3;

// Refuses an empty destination ("no destination folder"), notes whether it
// was missing or empty, creates it, reads the archive's mark of the web when
// asked to, and builds the context with its selection and prefix in normal
// form. `options` must outlive the context.
Result<std::unique_ptr<ExtractContext>> prepare_destination(const ExtractOptions& options,
                                                            std::shared_ptr<ProgressContext> progress,
                                                            const std::filesystem::path& archive);

// Whether outputs may go straight to their final names, from the result of
// listing the destination before it is created: only a destination that does
// not exist or lists no entry. Any other listing failure (not a folder, no
// access) may hide files, which must then be replaced through part files.
bool destination_allows_direct_write(const IoResult<bool>& has_entry) noexcept;

// Whether a Zone.Identifier stream marks zone 3 or higher: its first line
// starting with "ZoneId=" (after trimming white space) holds an unsigned
// decimal number, with an optional '+', of at least 3.
bool zone_identifier_is_kept(std::span<const std::uint8_t> stream);

// Writes the stream onto a file as its mark of the web; every failure is
// ignored (the file stays as it is, unmarked or partly marked).
void write_zone_identifier(const std::filesystem::path& file, std::span<const std::uint8_t> stream);

}  // namespace varmo
