// whole_input.h - reading a small input file whole, as the writers do with
// the files they compress in memory.
//
// The read is bounded by the size the file had when it was gathered: a
// file that grew since (or something that never ends) cannot make it run
// on, and the copy is cut there with a "changed" issue, as for a streamed
// file that grew. A file that shrank is archived shorter, also with a
// "changed" issue: what was archived is not the file that was named. The
// operation's
// cancel flag is looked at between the pieces of the read, so cancelling
// never waits for a whole file.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "varmo/io_error.h"
#include "varmo/extract/records.h"
#include "varmo/name_keys.h"
#include "varmo/progress.h"

namespace varmo {

// The issue code of an input whose size changed while it was archived. The
// pipeline counts such a file as archived, unlike other issues of a writer.
inline constexpr std::string_view kChangedCode = "changed";

// Pieces of a whole-file read, with a look at the cancel flag between them.
inline constexpr std::size_t kWholeInputPiece = std::size_t{1} << 20;

struct WholeInput {
    std::vector<std::uint8_t> data;  // at most the gathered size
    bool grew = false;               // bytes were found past the gathered size
    bool shrank = false;             // the file ended before the gathered size
};

// Opens the input (long-path form) and reads at most `item.size` bytes of
// it; fails with the cancellation marker once the operation is cancelled.
IoResult<WholeInput> read_whole_input(const InputItem& item, const ProgressContext& progress);

// The "changed" issue of a file archived cut at `size` bytes because it grew
// while it was being read.
Issue grew_while_read_issue(const InputItem& item, std::uint64_t size);

// The "changed" issue of a file archived with the `size` bytes it still had
// because it shrank while it was being read.
Issue shrank_while_read_issue(const InputItem& item, std::uint64_t size);

// The "changed" issue of a streamed file whose data came up short and was
// padded with zeros to the size already recorded for it.
Issue shrank_padded_issue(const InputItem& item);

}  // namespace varmo
