// archive_test.cpp - test_archive: the frame and the dispatch, and the
// branches of the TAR family and of single streams (ZIP: zip_branch.cpp).
#include "varmo/extract/archive_test.h"

#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include "varmo/extract/jobs.h"
#include "varmo/extract/output.h"
#include "varmo/stream_decoders.h"
#include "varmo/tar_names.h"
#include "zip_branch.h"

namespace varmo {

namespace {

// Milliseconds since the progress context started, which also covers time spent paused.
std::uint64_t elapsed_since(const ProgressContext& progress) {
    const auto d = ProgressContext::Clock::now() - progress.start();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// ---------------------------------------------------------------------------
// TAR family: stops at the first entry that fails, since nothing after a
// broken TAR stream can be trusted.
// ---------------------------------------------------------------------------

// Reads an entry's data to its end; the count, or the error that ended it.
Result<std::uint64_t> drain_tar_entry(TarReader& tar, std::vector<std::uint8_t>& buffer, ProgressContext& progress) {
    std::uint64_t total = 0;
    for (;;) {
        // Checked before every read, so a pause or a cancellation takes effect between chunks and
        // not only between entries.
        VARMO_TRY(wait_while_paused(progress));
        auto n = tar.read_data(buffer);
        if (!n) {
            // Interrupted reads are retried. Any other error goes through from_io, so truncated
            // data becomes Corrupt and the cancellation marker becomes Cancelled.
            if (n.error().kind == IoErrorKind::Interrupted && !is_cancelled_error(n.error())) continue;
            return ArchiveError::from_io(std::move(n).error());
        }
        // A zero-length read marks the end of the entry's data.
        if (*n == 0) return total;
        progress.add_done_bytes(*n);
        total += *n;
    }
}

Result<TestReport> test_tar_family(const DetectedArchive& archive, const OpenOptions& options,
                                   ProgressContext& progress) {
    // Setup failures such as opening the stream return as the error of the whole test, with no
    // report.
    VARMO_TRY_ASSIGN(TarReader tar, open_stream_reader(archive));
    TarNameContext names(archive, options.encoding);
    TestReport report;
    std::vector<std::uint8_t> buffer(kTestReadBufferSize);
    for (;;) {
        VARMO_TRY(wait_while_paused(progress));
        auto next = tar.next_entry();
        if (!next) {
            // A failure while reading a header has no entry name yet, so the issue gets an empty
            // path; the counts gathered so far are still returned.
            push_issue("", ArchiveError::from_io(std::move(next).error()), report.issues);
            break;
        }
        // An empty optional means the archive ended normally.
        if (!*next) break;
        const TarEntry& entry = **next;
        std::string name = decode_tar_entry_name(names, entry.path);

        auto drained = drain_tar_entry(tar, buffer, progress);
        // Read errors and a length that differs from the header's size go down the same error
        // path.
        Result<std::uint64_t> checked =
            drained ? check_copied_length(*drained, entry.size) : Result<std::uint64_t>(std::move(drained).error());
        if (!checked) {
            // Fatal errors such as cancellation or a full disk end the test and discard the
            // report. Other errors are recorded under the entry name and stop the loop.
            if (checked.error().is_fatal()) return std::move(checked).error();
            push_issue(name, checked.error(), report.issues);
            break;
        }
        // Only regular files are counted. Directories, links and other types are still drained but
        // add nothing to the totals.
        if (entry.type == tar_type::kRegular || entry.type == tar_type::kRegularOld) {
            report.files += 1;
            report.bytes += *checked;
        }
    }
    return report;
}

// ---------------------------------------------------------------------------
// Single streams: one file, passed or failed as a whole.
// ---------------------------------------------------------------------------

Result<TestReport> test_single_stream(const DetectedArchive& archive, ProgressContext& progress) {
    VARMO_TRY_ASSIGN(SourceReader source, open_source(archive));
    VARMO_TRY_ASSIGN(std::unique_ptr<Reader> decoder, open_stream_decoder(archive.format, std::move(source)));
    TestReport report;
    // The sink discards the decoded data, so only decoding and its checks are exercised.
    SinkWriter sink;
    auto copied = copy_with_progress(*decoder, sink, progress);
    if (copied) {
        report.files = 1;
        report.bytes = *copied;
    } else if (copied.error().is_fatal()) {
        return std::move(copied).error();
    } else {
        // A non-fatal failure still returns a report, with zero files and one issue.
        push_issue("", copied.error(), report.issues);
    }
    return report;
}

// ---------------------------------------------------------------------------
// Formats without a reader in varmo_core yet: one place, each reader takes
// its format out of it when it lands.
// ---------------------------------------------------------------------------
ArchiveError test_not_available(ArchiveFormat format) {
    // Returned as the error of the whole test, not as an issue; for example "rar archives cannot
    // be tested yet …" if format_key yields "rar".
    return ArchiveError::unsupported_method(std::string(format_key(format)) +
                                            " archives cannot be tested yet (no reader for this format)");
}

Result<TestReport> dispatch(const DetectedArchive& archive, const OpenOptions& options, ProgressContext& progress) {
    switch (archive.format) {
        case ArchiveFormat::Zip:
            return detail::test_zip(archive, options, progress);
        case ArchiveFormat::Tar:
        case ArchiveFormat::TarGz:
        case ArchiveFormat::TarBz2:
        case ArchiveFormat::TarXz:
        case ArchiveFormat::TarZst:
        case ArchiveFormat::TarLz4:
            return test_tar_family(archive, options, progress);
        case ArchiveFormat::Gz:
        case ArchiveFormat::Bz2:
        case ArchiveFormat::Xz:
        case ArchiveFormat::Zst:
        case ArchiveFormat::Lz4:
        case ArchiveFormat::Lzma:
            return test_single_stream(archive, progress);
        // No reader yet: see test_not_available.
        case ArchiveFormat::SevenZip:
        case ArchiveFormat::Rar:
        case ArchiveFormat::Egg:
        case ArchiveFormat::Alz:
        case ArchiveFormat::Cab:
        case ArchiveFormat::Iso:
            return test_not_available(archive.format);
    }
    // Reached only for a format value outside the listed enumerators.
    return ArchiveError::unsupported_format();
}

}  // namespace

void push_issue(std::string_view path, const ArchiveError& error, std::vector<Issue>& issues) {
    issues.push_back(Issue::from_error(path, error));
}

Result<TestReport> test_archive(const DetectedArchive& archive, const OpenOptions& options,
                                std::shared_ptr<ProgressContext> progress) {
    // As in extraction, nothing thrown inside a test leaves the library.
    try {
        VARMO_TRY_ASSIGN(TestReport report, dispatch(archive, options, *progress));
        // The elapsed time is set only on success; error results carry no timing.
        report.elapsed_ms = elapsed_since(*progress);
        return report;
    } catch (const std::exception& e) {
        // Exceptions are turned into an error result; an exception of unknown type gets an empty
        // text.
        return unexpected_data_error(e.what());
    } catch (...) {
        return unexpected_data_error({});
    }
}

}  // namespace varmo
