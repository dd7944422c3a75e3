// tar_writer.h - the writer of the TAR-family formats (tar, tar.gz,
// tar.bz2, tar.xz, tar.zst, tar.lz4) in the creation pipeline.
//
// Small files are read whole, many at once on the pool, and written in input
// order; a large file is streamed at the size it has when it is opened, so
// its header never lies about the data that follows: a file that shrinks
// while it is read is padded with zeros, one that grows is cut, and either
// is reported as "changed".
#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "write/progress_reader.h"
#include "write/whole_input.h"
#include "write/writer.h"
#include "varmo/io.h"

namespace varmo {

// Files up to this size are read whole in batches.
inline constexpr std::uint64_t kTarSmallFileLimit = std::uint64_t{8} << 20;
inline constexpr std::size_t kTarBatchMaxFiles = 4096;
inline constexpr std::uint64_t kTarBatchMaxBytes = std::uint64_t{128} << 20;

// The writer contract of write/writer.h, for the six TAR formats; any
// other format fails with ReadOnlyFormat before anything is written.
WriterResult write_tar_archive(std::span<const InputItem> inputs, MultiVolumeWriter output,
                               const CreateOptions& options, ProgressContext& progress, CreateReport& report);

// Reads each input whole (at most its gathered size) on the current task
// arena; a result per input in input order. The bytes of each file read
// are added to the done bytes; once cancelled, the rest fail with the
// cancellation marker.
using SmallFileResult = IoResult<WholeInput>;
std::vector<SmallFileResult> read_small_files(std::span<const InputItem> inputs, ProgressContext& progress);

// Delivers exactly `size` bytes of `inner`: zeros for what it lacks (and
// then shrank() is true); nothing beyond.
class FixedSizeReader final : public Reader {
public:
    FixedSizeReader(Reader& inner, std::uint64_t size) : inner_(inner), remaining_(size) {}

    IoResult<std::size_t> read(std::span<std::uint8_t> buf) override;
    bool shrank() const noexcept { return shrank_; }

private:
    Reader& inner_;
    std::uint64_t remaining_;
    bool shrank_ = false;
};

// Copies exactly `size` bytes of `source` into `out` in pieces of 8 KiB,
// through a FixedSizeReader; when the source did not run short, reads one
// byte more to tell whether it had grown. Errors of either side are returned.
IoResult<SizeChange> copy_fixed_size(Reader& source, std::uint64_t size, Writer& out);

}  // namespace varmo
