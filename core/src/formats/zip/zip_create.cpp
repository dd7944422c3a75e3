// zip_create.cpp - write_zip_archive, the ZIP writer of the creation
// pipeline.
//
// One pass over the inputs in order. Small files go in batches through a
// pipeline on the call's own oneTBB arena: the files are read and
// compressed in parallel, and each result is written as soon as every
// earlier one is out, so the writing overlaps the compression of the rest
// of the batch. Large files are streamed inside the same arena, so their
// blocks are compressed by at most the same number of threads.
#include <oneapi/tbb/parallel_pipeline.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "write/progress_reader.h"
#include "write/whole_input.h"
#include "extract/jobs.h"
#include "formats/zip/zip_branch.h"
#include "formats/zip/zip_create.h"
#include "formats/zip/zip_entry_writer.h"
#include "formats/zip/zip_writer.h"
#include "varmo/fsutil.h"
#include "varmo/platform/file.h"
#include "varmo/platform/input_file.h"
#include "varmo/platform/text.h"

namespace varmo {
namespace {

constexpr unsigned kStoreLevel = 0;
constexpr unsigned kFastLevel = 1;
constexpr unsigned kNormalLevel = 7;
constexpr unsigned kMaxLevel = 9;

// Results in flight per worker: enough that a slow file does not starve
// the others while the writer waits for it.
constexpr std::size_t kTokensPerWorker = 4;

std::string display_source(const InputItem& item) {
    return platform::lossy_utf8(strip_verbatim_prefix(item.source_path).native());
}

std::optional<std::span<const std::uint8_t>> password_bytes(const CreateOptions& options) {
    if (!options.password || options.password->empty()) return std::nullopt;
    return std::span(reinterpret_cast<const std::uint8_t*>(options.password->data()), options.password->size());
}

unsigned worker_count(std::uint64_t threads) {
    const auto option = static_cast<unsigned>(std::min<std::uint64_t>(threads, std::numeric_limits<unsigned>::max()));
    return pool_threads(option);
}

// Everything one call shares between its steps.
class ZipCreation {
public:
    ZipCreation(MultiVolumeWriter output, const CreateOptions& options, ProgressContext& progress,
                CreateReport& report, unsigned workers)
        : writer_(std::move(output)),
          progress_(progress),
          report_(report),
          level_(zip_deflate_level(options.level)),
          store_precompressed_(options.store_precompressed),
          password_(password_bytes(options)),
          workers_(workers),
          arena_(static_cast<int>(workers)) {}

    // Writes every input; the first error that stops the call.
    std::optional<ArchiveError> write_all(std::span<const InputItem> inputs) {
        std::size_t i = 0;
        while (i < inputs.size()) {
            if (auto r = wait_while_paused(progress_); !r) return std::move(r).error();
            const InputItem& item = inputs[i];
            std::optional<ArchiveError> stop;
            if (item.is_dir) {
                if (auto r = writer_.write_entry(zip_entry_header(item), {}); !r) stop = ArchiveError::io(r.error());
                ++i;
            } else if (is_in_memory_zip_input(item)) {
                const std::size_t end = zip_batch_end(inputs, i);
                stop = write_batch(inputs.subspan(i, end - i));
                i = end;
            } else {
                stop = write_streamed(item);
                ++i;
            }
            if (stop) return stop;
        }
        return std::nullopt;
    }

    IoResult<void> finish() { return writer_.finish_in_place(); }
    MultiVolumeWriter abandon() && { return std::move(writer_).abandon(); }

private:
    // Compresses the batch in parallel and writes the results in order.
    std::optional<ArchiveError> write_batch(std::span<const InputItem> batch) {
        std::vector<std::optional<Result<CompressedZipEntry>>> results(batch.size());
        std::optional<ArchiveError> stop;
        std::atomic<bool> stopping{false};
        std::size_t next = 0;

        auto take = [&](oneapi::tbb::flow_control& fc) -> std::size_t {
            if (next == batch.size() || stopping.load(std::memory_order_acquire)) {
                fc.stop();
                return 0;
            }
            return next++;
        };
        auto compress = [&](std::size_t k) -> std::size_t {
            if (!stopping.load(std::memory_order_acquire))
                results[k] = compress_zip_entry(batch[k], level_, store_precompressed_, password_, progress_);
            return k;
        };
        auto write = [&](std::size_t k) {
            std::optional<Result<CompressedZipEntry>> result = std::move(results[k]);
            results[k].reset();
            if (stop || !result) return;
            if (!*result) {
                ArchiveError error = std::move(*result).error();
                if (error.is_fatal()) {
                    stop = std::move(error);
                    stopping.store(true, std::memory_order_release);
                } else {
                    report_.skipped.push_back(Issue::from_error(display_source(batch[k]), error));
                }
                return;
            }
            CompressedZipEntry done = std::move(*result).value();
            const std::uint64_t archived = done.entry.uncompressed_size;
            if (auto w = writer_.write_entry(std::move(done.entry), done.data); !w) {
                stop = ArchiveError::io(std::move(w).error());
                stopping.store(true, std::memory_order_release);
                return;
            }
            if (done.grew) report_.skipped.push_back(grew_while_read_issue(batch[k], archived));
            if (done.shrank) report_.skipped.push_back(shrank_while_read_issue(batch[k], archived));
        };

        const std::size_t tokens = std::clamp<std::size_t>(workers_ * kTokensPerWorker, 1, batch.size());
        auto failed = in_arena([&] {
            using oneapi::tbb::filter_mode;
            using oneapi::tbb::make_filter;
            oneapi::tbb::parallel_pipeline(tokens, make_filter<void, std::size_t>(filter_mode::serial_in_order, take) &
                                                       make_filter<std::size_t, std::size_t>(filter_mode::parallel, compress) &
                                                       make_filter<std::size_t, void>(filter_mode::serial_in_order, write));
        });
        if (failed) return failed;
        return stop;
    }

    // A file above the in-memory limit, streamed through a ProgressReader
    // that stops at the gathered size. A file that cannot be opened (or is
    // no longer a regular file) is an issue; once streaming has begun, any
    // failure stops the call.
    std::optional<ArchiveError> write_streamed(const InputItem& item) {
        auto file = platform::open_input_file(to_long_path(item.source_path));
        if (!file) {
            const IoError& e = file.error();
            // Only the kind decides the code; the message is the system's text.
            const ArchiveError by_kind = ArchiveError::io(IoError::make(e.kind, e.text));
            report_.skipped.push_back(Issue{display_source(item), std::string(by_kind.code()), e.text});
            return std::nullopt;
        }
        ProgressReader reader(std::move(file).value(), progress_, kLargeFileReadBuffer, item.size);
        const StreamedEntryOptions options{level_, store_precompressed_, password_, workers_};
        std::optional<ArchiveError> stop;
        auto failed = in_arena([&] {
            if (auto r = write_streamed_zip_entry(writer_, zip_entry_header(item), reader, options, progress_); !r)
                stop = std::move(r).error();
        });
        if (failed) return failed;
        if (stop) return stop;
        if (reader.size_change() == SizeChange::Grew)
            report_.skipped.push_back(grew_while_read_issue(item, reader.delivered()));
        else if (reader.size_change() == SizeChange::Shrank)
            report_.skipped.push_back(shrank_while_read_issue(item, reader.delivered()));
        return std::nullopt;
    }

    // Runs `work` in the call's arena; an exception from a library (an
    // exhausted allocation, a pool that cannot start) becomes an error.
    template <class F>
    std::optional<ArchiveError> in_arena(F&& work) {
        try {
            arena_.execute(work);
        } catch (const std::exception& e) {
            return pool_build_error(e.what());
        }
        return std::nullopt;
    }

    ZipWriter<MultiVolumeWriter> writer_;
    ProgressContext& progress_;
    CreateReport& report_;
    unsigned level_;
    bool store_precompressed_;
    std::optional<std::span<const std::uint8_t>> password_;
    unsigned workers_;
    oneapi::tbb::task_arena arena_;
};

}  // namespace

unsigned zip_deflate_level(CompressionLevel level) noexcept {
    switch (level.kind) {
        case CompressionLevel::Kind::Store: return kStoreLevel;
        case CompressionLevel::Kind::Fast: return kFastLevel;
        case CompressionLevel::Kind::Normal: return kNormalLevel;
        case CompressionLevel::Kind::Max: return kMaxLevel;
        case CompressionLevel::Kind::Custom: return std::min(level.number, kMaxLevel);
    }
    return kNormalLevel;
}

bool is_in_memory_zip_input(const InputItem& item) noexcept {
    return !item.is_dir && item.size <= kZipInMemoryMaxSize;
}

std::size_t zip_batch_end(std::span<const InputItem> inputs, std::size_t start) noexcept {
    std::size_t end = start;
    std::uint64_t sum = 0;
    while (end < inputs.size() && end - start < kZipBatchMaxFiles && is_in_memory_zip_input(inputs[end]) &&
           sum <= kZipBatchSizeLimit) {
        sum += inputs[end].size;
        ++end;
    }
    return end;
}

WriterResult write_zip_archive(std::span<const InputItem> inputs, MultiVolumeWriter output,
                               const CreateOptions& options, ProgressContext& progress, CreateReport& report) {
    ZipCreation creation(std::move(output), options, progress, report, worker_count(options.threads));
    std::optional<ArchiveError> stop = creation.write_all(inputs);
    if (!stop) {
        if (auto finished = creation.finish(); !finished) stop = ArchiveError::io(std::move(finished).error());
    }
    MultiVolumeWriter out = std::move(creation).abandon();
    if (!stop) return out;
    return WriterFailure{std::move(*stop), std::move(out.volume_set())};
}

}  // namespace varmo
