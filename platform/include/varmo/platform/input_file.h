// input_file.h - opening a file that is to be archived.
//
// Between the moment an input is gathered and the moment it is read, the
// name may come to stand for something else: a FIFO, whose open would wait
// for a writer that never comes, or a link to a device that never ends.
#pragma once

#include <filesystem>

#include "varmo/platform/file.h"

namespace varmo::platform {

// An existing regular file, read only. The open never waits, and what was
// opened must still be a regular file: anything else (FIFO, device,
// socket, folder) fails with InvalidInput and the text "not a regular file
// (a named pipe)" (or the kind it is).
IoResult<File> open_input_file(const std::filesystem::path& path);

}  // namespace varmo::platform
