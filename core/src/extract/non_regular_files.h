// non_regular_files.h - how named pipes, sockets and devices given as
// inputs to an archive are reported.
//
// Such a file is never opened (a pipe would block until a writer comes, a
// device may never end or act when opened): it is left out, with an Issue
// that says what it was. (Extraction never makes one either, but an entry of
// that kind holds no data, so leaving it out loses nothing and is no issue.)
#pragma once

#include <string_view>

#include "varmo/extract/records.h"
#include "varmo/platform/find_data.h"

namespace varmo {

// Issue {path, "io", "not a regular file or folder ({kind}); left out"},
// the kind in words ("a named pipe", "a character device", ...).
Issue special_file_issue(std::string_view path, platform::SpecialFile special);

}  // namespace varmo
