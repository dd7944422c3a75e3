// whole_input.cpp - see whole_input.h.
#include "write/whole_input.h"

#include <algorithm>
#include <fmt/format.h>

#include "varmo/error.h"
#include "varmo/fsutil.h"
#include "varmo/platform/file.h"
#include "varmo/platform/input_file.h"
#include "varmo/platform/text.h"

namespace varmo {

// The vector is sized to the gathered size up front and filled piece by piece at the matching file
// offset; the cancel flag is checked before each piece, and the first zero read ends the loop
// early.
IoResult<WholeInput> read_whole_input(const InputItem& item, const ProgressContext& progress) {
    if (progress.is_cancelled()) return cancelled_io_error();
    VARMO_TRY_ASSIGN(platform::File file, platform::open_input_file(to_long_path(item.source_path)));
    WholeInput input;
    input.data.resize(static_cast<std::size_t>(item.size));
    std::size_t got = 0;
    while (got < input.data.size()) {
        if (progress.is_cancelled()) return cancelled_io_error();
        const std::size_t want = std::min(kWholeInputPiece, input.data.size() - got);
        VARMO_TRY_ASSIGN(const std::size_t n, file.read_at(got, std::span(input.data).subspan(got, want)));
        if (n == 0) break;
        got += n;
    }
    // Trims to what was read: a file gathered at 3 MiB that now holds 2.5 MiB reads 1 MiB, 1 MiB,
    // 0.5 MiB, then a zero read, leaving 2.5 MiB and shrank set.
    input.data.resize(got);
    input.shrank = got < item.size;
    // Only a full read probes past the end, so grew and shrank are never both set; a gathered size
    // of 0 probes at offset 0.
    if (got == item.size) {
        // One byte past the gathered size tells a file that grew.
        std::uint8_t probe = 0;
        VARMO_TRY_ASSIGN(const std::size_t more, file.read_at(got, std::span(&probe, 1)));
        input.grew = more != 0;
    }
    return input;
}

// The three issue builders share the path form: the verbatim prefix stripped and the text turned
// lossily into UTF-8, under the changed code.
Issue grew_while_read_issue(const InputItem& item, std::uint64_t size) {
    return Issue{platform::lossy_utf8(strip_verbatim_prefix(item.source_path).native()), std::string(kChangedCode),
                 fmt::format("the file grew while it was being read; only its first {} bytes are archived", size)};
}

Issue shrank_while_read_issue(const InputItem& item, std::uint64_t size) {
    return Issue{platform::lossy_utf8(strip_verbatim_prefix(item.source_path).native()), std::string(kChangedCode),
                 fmt::format("the file shrank while it was being read; only the {} bytes it still had are archived",
                             size)};
}

Issue shrank_padded_issue(const InputItem& item) {
    return Issue{platform::lossy_utf8(strip_verbatim_prefix(item.source_path).native()), std::string(kChangedCode),
                 "the file shrank while it was being read; its archived copy is incomplete"};
}

}  // namespace varmo
