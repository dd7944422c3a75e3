// tar_writer.cpp - write_tar_archive (see tar_writer.h).
//
// Everything that touches the stream runs on the calling thread; only the
// reading of a batch of small files is spread over the pool. After a
// failure or a cancellation the stream is abandoned, not finished: the
// output is going to be deleted, so nothing more is compressed for it, and
// the output volumes come back to the pipeline with the first error.
#include "formats/tar/tar_writer.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "write/progress_reader.h"
#include "write/whole_input.h"
#include "formats/tar/tar_edit.h"
#include "formats/tar/tar_output_stream.h"
#include "formats/tar/tar_header_writer.h"
#include "varmo/fsutil.h"
#include "varmo/platform/file.h"
#include "varmo/platform/input_file.h"
#include "varmo/platform/text.h"

namespace varmo {
namespace {

// Large files are copied into the stream in pieces of this size.
constexpr std::size_t kCopyPiece = 8192;
constexpr std::uint8_t kFileType = '0';
constexpr std::uint8_t kFolderType = '5';

std::string display(const std::filesystem::path& p) { return platform::lossy_utf8(strip_verbatim_prefix(p).native()); }

// An input left out: the code is the one of the error's kind alone, so an
// operating-system number never turns it into another code.
Issue left_out(const InputItem& item, const IoError& e) {
    const ArchiveError as_kind = ArchiveError::io(IoError::make(e.kind, e.text));
    return Issue{display(item.source_path), std::string(as_kind.code()), e.text};
}

std::int64_t tar_mtime(const InputItem& item) { return item.mtime && *item.mtime > 0 ? *item.mtime : 0; }

class EntryWriter {
public:
    EntryWriter(TarOutputStream& stream, TarHeaderWriter& tar, ProgressContext& progress, CreateReport& report)
        : stream_(stream), tar_(tar), progress_(progress), report_(report) {}

    Result<void> write_all(std::span<const InputItem> inputs) {
        std::size_t i = 0;
        while (i < inputs.size()) {
            VARMO_TRY(wait_while_paused(progress_));
            const InputItem& item = inputs[i];
            if (item.is_dir) {
                VARMO_TRY(write_folder(item));
                ++i;
            } else if (item.size <= kTarSmallFileLimit) {
                const std::size_t end = batch_end(inputs, i);
                VARMO_TRY(write_batch(inputs.subspan(i, end - i)));
                i = end;
            } else {
                VARMO_TRY(write_large_file(item));
                ++i;
            }
        }
        return {};
    }

private:
    // Files after `first` while they are small, fewer than the file limit,
    // and the bytes gathered so far are below the byte limit.
    static std::size_t batch_end(std::span<const InputItem> inputs, std::size_t first) {
        std::size_t end = first;
        std::uint64_t bytes = 0;
        while (end < inputs.size() && !inputs[end].is_dir && inputs[end].size <= kTarSmallFileLimit &&
               end - first < kTarBatchMaxFiles && bytes < kTarBatchMaxBytes) {
            bytes += inputs[end].size;
            ++end;
        }
        return end;
    }

    Result<void> write_header(const std::string& name, std::uint8_t type, std::uint32_t mode, std::uint64_t size,
                              std::int64_t mtime) {
        VARMO_TRY(wrap_io(tar_.append_pax_path(name)));
        return wrap_io(tar_.append_header({.name = name, .type = type, .mode = mode, .size = size, .mtime = mtime}));
    }

    static std::uint32_t file_mode(const InputItem& item) {
        return item.read_only ? kTarReadOnlyFileMode : kTarFileMode;
    }

    Result<void> write_folder(const InputItem& item) {
        return write_header(item.archive_name + "/", kFolderType, kTarFolderMode, 0, tar_mtime(item));
    }

    Result<void> write_batch(std::span<const InputItem> batch) {
        std::vector<SmallFileResult> results = read_small_files(batch, progress_);
        for (std::size_t k = 0; k < batch.size(); ++k) {
            const InputItem& item = batch[k];
            if (!results[k]) {
                if (is_cancelled_error(results[k].error())) return ArchiveError::io(std::move(results[k]).error());
                report_.skipped.push_back(left_out(item, results[k].error()));
                continue;
            }
            WholeInput input = std::move(*results[k]);
            // The size is what was read: a file that shrank is shorter, one
            // that grew is cut at its gathered size.
            const std::vector<std::uint8_t>& data = input.data;
            VARMO_TRY(write_header(item.archive_name, kFileType, file_mode(item), data.size(), tar_mtime(item)));
            VARMO_TRY(wrap_io(stream_.write_all(data)));
            VARMO_TRY(wrap_io(tar_.append_padding(data.size())));
            if (input.grew) report_.skipped.push_back(grew_while_read_issue(item, data.size()));
            if (input.shrank) report_.skipped.push_back(shrank_while_read_issue(item, data.size()));
            progress_.add_done_entries();
        }
        return {};
    }

    Result<void> write_large_file(const InputItem& item) {
        progress_.set_current_item(item.archive_name);
        auto file = platform::open_input_file(to_long_path(item.source_path));
        if (!file) {
            report_.skipped.push_back(left_out(item, file.error()));
            return {};
        }
        // The header size is the length at opening, but never more than
        // the gathered size; the data must match it.
        VARMO_TRY_ASSIGN(const std::uint64_t opened_size, wrap_io(file->size()));
        const std::uint64_t size = std::min(opened_size, item.size);
        VARMO_TRY(write_header(item.archive_name, kFileType, file_mode(item), size, tar_mtime(item)));

        ProgressReader reader(std::move(*file), progress_);
        VARMO_TRY_ASSIGN(SizeChange change, wrap_io(copy_fixed_size(reader, size, stream_)));
        VARMO_TRY(wrap_io(tar_.append_padding(size)));
        if (change == SizeChange::None && size < item.size) change = SizeChange::Shrank;
        if (change == SizeChange::Shrank) {
            report_.skipped.push_back(size < item.size ? shrank_while_read_issue(item, size)
                                                       : shrank_padded_issue(item));
        } else if (change == SizeChange::Grew) {
            // The header size is kept; say that the copy is cut.
            report_.skipped.push_back(grew_while_read_issue(item, size));
        }
        progress_.add_done_entries();
        return {};
    }

    TarOutputStream& stream_;
    TarHeaderWriter& tar_;
    ProgressContext& progress_;
    CreateReport& report_;
};

}  // namespace

IoResult<std::size_t> FixedSizeReader::read(std::span<std::uint8_t> buf) {
    if (remaining_ == 0 || buf.empty()) return std::size_t{0};
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), remaining_));
    buf = buf.first(want);
    std::size_t n = 0;
    if (!shrank_) {
        VARMO_TRY_ASSIGN(n, inner_.read(buf));
    }
    if (n == 0) {
        // The source ended early: what is still owed is zeros.
        shrank_ = true;
        std::fill(buf.begin(), buf.end(), std::uint8_t{0});
        n = want;
    }
    remaining_ -= n;
    return n;
}

IoResult<SizeChange> copy_fixed_size(Reader& source, std::uint64_t size, Writer& out) {
    FixedSizeReader fixed(source, size);
    std::array<std::uint8_t, kCopyPiece> piece;
    for (;;) {
        VARMO_TRY_ASSIGN(const std::size_t n, fixed.read(piece));
        if (n == 0) break;
        VARMO_TRY(out.write_all(std::span(piece.data(), n)));
    }
    if (fixed.shrank()) return SizeChange::Shrank;
    std::array<std::uint8_t, 1> probe;
    VARMO_TRY_ASSIGN(const std::size_t more, source.read(probe));
    return more != 0 ? SizeChange::Grew : SizeChange::None;
}

std::vector<SmallFileResult> read_small_files(std::span<const InputItem> inputs, ProgressContext& progress) {
    std::vector<SmallFileResult> results(inputs.size(), SmallFileResult(WholeInput{}));
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, inputs.size(), 1),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                          for (std::size_t k = range.begin(); k != range.end(); ++k) {
                              results[k] = read_whole_input(inputs[k], progress);
                              if (results[k]) progress.add_done_bytes(results[k]->data.size());
                          }
                      });
    return results;
}

namespace {

// Sets up the stream of the format, runs `body` on the pool's arena, ends
// the archive, and hands the output back (see the file's head for what a
// failure does).
template <class Body>
WriterResult write_tar_with(MultiVolumeWriter output, const CreateOptions& options, ProgressContext& progress,
                            Body body) {
    const auto pool = static_cast<std::uint64_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
    const std::uint64_t threads = options.threads != 0 ? options.threads : pool;

    auto stream = TarOutputStream::create(options.format, options.level, threads, output, progress.cancel_flag());
    if (!stream) return WriterFailure{std::move(stream).error(), std::move(output.volume_set())};

    // The reads and the block compression run on at most `threads` of the
    // pool (oneTBB has no more workers than the pool anyway).
    tbb::task_arena arena(static_cast<int>(std::min(threads, pool)));
    TarHeaderWriter tar(**stream);
    Result<void> written;
    IoResult<void> ended;
    std::optional<TarOutputStream::Finished> done;
    arena.execute([&] {
        written = body(**stream, tar);
        // A failed or cancelled archive is discarded whole: its encoder is
        // dropped unfinished, so the blocks it still holds are not compressed
        // for nothing (at a high xz level that took many seconds and
        // gigabytes after a Ctrl-C).
        if (!written) return;
        ended = tar.finish();
        done.emplace((*stream)->finish());
    });
    if (!written) {
        MultiVolumeWriter output_back = std::move(**stream).abandon();
        stream->reset();
        return WriterFailure{std::move(written).error(), std::move(output_back.volume_set())};
    }
    TarOutputStream::Finished& finished = *done;
    auto fail = [&](ArchiveError e) { return WriterFailure{std::move(e), std::move(finished.output.volume_set())}; };
    if (!ended) return fail(ArchiveError::io(std::move(ended).error()));
    if (!finished.status) return fail(ArchiveError::io(std::move(finished.status).error()));
    return std::move(finished.output);
}

}  // namespace

WriterResult write_tar_archive(std::span<const InputItem> inputs, MultiVolumeWriter output,
                               const CreateOptions& options, ProgressContext& progress, CreateReport& report) {
    return write_tar_with(std::move(output), options, progress, [&](TarOutputStream& stream, TarHeaderWriter& tar) {
        return EntryWriter(stream, tar, progress, report).write_all(inputs);
    });
}

WriterResult write_tar_edit(MultiVolumeWriter output, const CreateOptions& options, ProgressContext& progress,
                            CreateReport& report, const TarEditCopy& copy) {
    return write_tar_with(std::move(output), options, progress,
                          [&](TarOutputStream& stream, TarHeaderWriter& tar) -> Result<void> {
                              VARMO_TRY_ASSIGN(const std::vector<InputItem> added, copy(stream, tar));
                              return EntryWriter(stream, tar, progress, report).write_all(added);
                          });
}

}  // namespace varmo
