// self_extractor.h - a self-extracting program: a stub program followed by
// a 7z payload.
//
// The payload is made by create_archive itself in a ".varmo-sfx-" folder
// beside the output, then the stub and the payload are joined into a
// temporary sibling that is moved into place. The folder and the sibling
// never outlive the call, whatever its outcome.
#pragma once

#include <filesystem>
#include <span>

#include "varmo/create.h"

namespace varmo {

// create_archive when `options.sfx_module` is set. Errors: Other "self-
// extractor module not found: ..." when the stub cannot be read, Other "the
// self-extractor module is not a Windows program" when it does not begin
// with "MZ" (both before anything is written), the payload's own errors,
// Io for the folder, the copy and the move.
Result<CreateReport> create_self_extractor(std::span<const std::filesystem::path> inputs,
                                           const std::filesystem::path& destination, const CreateOptions& options,
                                           ProgressContext& progress);

// The self-extractor's final name before a free one is looked for:
// "setup.zip" becomes "setup.zip.exe", "Tool.EXE" stays.
std::filesystem::path with_exe_extension(const std::filesystem::path& destination);

}  // namespace varmo
