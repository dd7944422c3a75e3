// tar_extract.cpp - extraction and test of the TAR family.
//
// A TAR stream can be read at one place only, so the calling thread is its
// one reader: it walks the entries in stream order, plans each output on the
// spot (so names and renames follow stream order), and hands small files,
// already in memory, to the writer pool; files above the in-memory limit it
// streams to disk itself. A test reads the same way into nothing and stops
// at the first entry that fails.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "varmo/catalog.h"
#include "extract/destination.h"
#include "formats/tar/tar_branch.h"
#include "varmo/extract/engine.h"
#include "extract/jobs.h"
#include "extract/output.h"
#include "extract/selection.h"
#include "extract/writer_pool.h"
#include "codecs/decoders.h"
#include "formats/tar/tar_names.h"
#include "formats/tar/tar_walk.h"
#include "names/undecodable_names.h"

namespace varmo {

namespace {

enum class TarEntryKind { File, Fragment, Link, Folder, Ignored };

// Copies a sparse entry's data: holes are passed over in the output, so the
// file takes the disk space of its data, however large it claims to be.
Result<std::uint64_t> copy_sparse(TarReader& tar, OutputFile& out, ProgressContext& progress) {
    std::vector<std::uint8_t> buf(kCopyBufferSize);
    std::uint64_t total = 0;
    for (;;) {
        VARMO_TRY(wait_while_paused(progress));
        if (const std::uint64_t hole = tar.skip_hole(); hole != 0) {
            out.skip(hole);
            progress.add_done_bytes(hole);
            total += hole;
            continue;
        }
        auto n = tar.read_data(buf);
        if (!n) {
            if (n.error().kind == IoErrorKind::Interrupted && !is_cancelled_error(n.error())) continue;
            return ArchiveError::from_io(std::move(n).error());
        }
        if (*n == 0) break;
        if (auto w = out.write_all(std::span(buf).first(*n)); !w) return ArchiveError::io(std::move(w).error());
        progress.add_done_bytes(*n);
        total += *n;
    }
    if (auto extended = out.extend_over_final_hole(); !extended) return ArchiveError::io(std::move(extended).error());
    return total;
}

// Only the type byte decides; an unknown type is a regular file. Devices,
// FIFOs and the records writers define (global headers, volume labels, ACLs
// and the like) produce nothing at all: they hold no file content, so
// leaving them out loses nothing (no issue either). A part of a file
// continued from another volume is a fragment: said, never written.
TarEntryKind classify(const TarEntry& entry) {
    if (tar::is_metadata_entry(entry)) return TarEntryKind::Ignored;
    if (entry.continued) return TarEntryKind::Fragment;
    if (entry.is_file()) return TarEntryKind::File;
    if (entry.is_link()) return TarEntryKind::Link;
    if (entry.is_directory()) return TarEntryKind::Folder;
    return TarEntryKind::Ignored;
}

// The reader's side of one TAR-family extraction.
class TarStreamReader {
public:
    TarStreamReader(ExtractContext& ctx, WriterPool& pool, const DetectedArchive& archive)
        : ctx_(ctx), pool_(pool), archive_(archive), progress_(*ctx.progress) {}

    // Reads the whole stream; the outcome is left in result().
    void run() {
        auto opened = open_stream_reader(archive_);
        if (!opened) {
            result_ = std::move(opened).error();
            return;
        }
        TarReader tar = std::move(opened).value();
        TarNameContext names(archive_, ctx_.options.encoding);
        while (read_next(tar, names)) {
        }
    }

    std::optional<ArchiveError>& result() noexcept { return result_; }

private:
    // One entry; false when reading stops.
    bool read_next(TarReader& tar, TarNameContext& names) {
        if (auto w = wait_while_paused(progress_); !w) {
            result_ = std::move(w).error();
            return false;
        }
        if (pool_.stopped()) return false;  // the writer error tells why

        auto next = tar.next_entry();
        if (!next) {
            ctx_.record_issue("", ArchiveError::from_io(std::move(next).error()));
            return false;
        }
        if (!*next) return false;
        const TarEntry& entry = **next;

        const TarEntryKind kind = classify(entry);
        if (kind == TarEntryKind::Ignored) return true;
        bool undecodable = false;
        std::string name = decode_tar_entry_name(names, entry.path, entry.path_is_utf8, &undecodable);
        // Also for a name that comes to nothing, which is reported as spelt.
        const bool want_stored = ctx_.options.keep_stored_names || name.empty() || name == "/";
        const std::string stored = want_stored ? stored_name(names, entry) : std::string();

        switch (kind) {
            case TarEntryKind::File:
                return extract_file(tar, entry, std::move(name), undecodable, stored);
            case TarEntryKind::Fragment:
                // The reader passes over its data; the entries after it are
                // whole.
                if (entry_passes_selection(ctx_, name)) ctx_.record_issue(name, *tar::continuation_damage(entry));
                return true;
            case TarEntryKind::Link:
                list_link(name);
                return true;
            case TarEntryKind::Folder:
                if (auto damage = tar::folder_data_damage(entry); damage && entry_passes_selection(ctx_, name))
                    ctx_.record_issue(name, std::move(*damage));
                if (auto planned = ctx_.plan_output(name, 0, entry.mtime, true, undecodable, stored); !planned) {
                    result_ = std::move(planned).error();
                    return false;
                }
                return true;
            case TarEntryKind::Ignored:
                break;
        }
        return true;
    }

    // The entry's path as decode_tar_entry_name decoded it, without the
    // normal form: the encoding it chose (if any) decides here too.
    static std::string stored_name(const TarNameContext& names, const TarEntry& entry) {
        const NameEncoding encoding = tar_name_encoding(names, entry.path, entry.path_is_utf8);
        return decode_name_bytes_as_stored(entry.path, encoding.is_utf8(), encoding);
    }

    bool extract_file(TarReader& tar, const TarEntry& entry, std::string name, bool undecodable,
                      std::string_view stored) {
        progress_.total_bytes.fetch_add(entry.size, std::memory_order_relaxed);
        progress_.total_entries.fetch_add(1, std::memory_order_relaxed);
        auto planned = ctx_.plan_output(name, entry.size, entry.mtime, false, undecodable, stored);
        if (!planned) {
            result_ = std::move(planned).error();
            return false;
        }
        if (!*planned) return true;  // left out; the reader passes over its data
        std::filesystem::path target = std::move(**planned);
        if (entry.sparse && entry.size > kTarInMemoryLimit) return stream_large_file(tar, entry, name, target);
        if (entry.size <= kTarInMemoryLimit) return queue_small_file(tar, entry, std::move(name), std::move(target));
        return stream_large_file(tar, entry, name, target);
    }

    bool queue_small_file(TarReader& tar, const TarEntry& entry, std::string name, std::filesystem::path target) {
        std::vector<std::uint8_t> data(static_cast<std::size_t>(entry.size));
        std::size_t filled = 0;
        while (filled < data.size()) {
            auto n = tar.read_data(std::span(data).subspan(filled));
            if (!n) {
                if (n.error().kind == IoErrorKind::Interrupted && !is_cancelled_error(n.error())) continue;
                ctx_.record_issue(name, ArchiveError::from_io(std::move(n).error()));
                return false;
            }
            if (*n == 0) break;
            filled += *n;
        }
        if (auto full = check_copied_length(filled, entry.size); !full) {
            ctx_.record_issue(name, full.error());
            return false;
        }
        // Nothing was created for this entry yet, so dropping the job when
        // the writers have gone leaves nothing behind.
        return pool_.send(EntryWriteJob{entry.mtime, std::move(name), std::move(target), std::move(data)});
    }

    bool stream_large_file(TarReader& tar, const TarEntry& entry, const std::string& name,
                           const std::filesystem::path& target) {
        progress_.set_current_item(name);
        EntryResult outcome = EntryResult::written(0);
        // A sparse file is not given its length up front: that would be one
        // more way of writing it in full on a file system without holes.
        auto opened = ctx_.open_output(target, entry.sparse ? 0 : entry.size, entry.mtime);
        if (!opened) {
            outcome = EntryResult::open_failure(ArchiveError::io(std::move(opened).error()));
        } else {
            OutputFile out = std::move(opened).value();
            auto copied = entry.sparse ? copy_sparse(tar, out, progress_) : copy_with_progress(tar.data(), out, progress_);
            Result<std::uint64_t> checked =
                copied ? check_copied_length(*copied, entry.size) : Result<std::uint64_t>(std::move(copied).error());
            out.close();
            outcome = checked ? EntryResult::written(*checked) : EntryResult::failed(std::move(checked).error());
        }
        const bool entry_failed = std::holds_alternative<ArchiveError>(outcome.outcome);
        if (auto finished = ctx_.finish_entry(name, target, std::move(outcome)); !finished) {
            result_ = std::move(finished).error();
            return false;
        }
        return !entry_failed;
    }

    void list_link(const std::string& name) {
        if (ctx_.options.skip_junk && is_junk_entry(name)) return;
        if (!entry_is_selected(ctx_, name)) return;
        ctx_.report.with([&](ExtractReport& r) { r.skipped_links.push_back(name); });
    }

    ExtractContext& ctx_;
    WriterPool& pool_;
    const DetectedArchive& archive_;
    ProgressContext& progress_;
    std::optional<ArchiveError> result_;
};

}  // namespace

Result<ExtractReport> extract_tar_family(const DetectedArchive& archive, const ExtractOptions& options,
                                         std::shared_ptr<ProgressContext> progress) {
    VARMO_TRY_ASSIGN(std::unique_ptr<ExtractContext> ctx, prepare_destination(options, progress, archive.path));
    progress->total_bytes.store(0, std::memory_order_relaxed);
    progress->total_entries.store(0, std::memory_order_relaxed);

    std::optional<ArchiveError> reader_result;
    std::optional<ArchiveError> writer_error;
    {
        WriterPool pool(*ctx, entry_writer_count(options.threads));
        VARMO_TRY(pool.start());
        TarStreamReader reader(*ctx, pool, archive);
        reader.run();
        reader_result = std::move(reader.result());
        writer_error = pool.finish();  // closes the channel, drains, joins
    }
    if (writer_error) return std::move(*writer_error);
    if (reader_result) return std::move(*reader_result);
    VARMO_TRY(wait_while_paused(*progress));
    return apply_directory_times(std::move(ctx));
}

namespace {

// ---------------------------------------------------------------------------
// TAR family: stops at the first entry that fails, since nothing after a
// broken TAR stream can be trusted.
// ---------------------------------------------------------------------------

// Reads an entry's data to its end; the count, or the error that ended it.
Result<std::uint64_t> drain_tar_entry(TarReader& tar, std::vector<std::uint8_t>& buffer, ProgressContext& progress) {
    std::uint64_t total = 0;
    for (;;) {
        VARMO_TRY(wait_while_paused(progress));
        // Holes are counted, not read as zeros.
        if (const std::uint64_t hole = tar.skip_hole(); hole != 0) {
            progress.add_done_bytes(hole);
            total += hole;
            continue;
        }
        auto n = tar.read_data(buffer);
        if (!n) {
            if (n.error().kind == IoErrorKind::Interrupted && !is_cancelled_error(n.error())) continue;
            return ArchiveError::from_io(std::move(n).error());
        }
        if (*n == 0) return total;
        progress.add_done_bytes(*n);
        total += *n;
    }
}

}  // namespace

Result<TestReport> test_tar_family(const DetectedArchive& archive, const OpenOptions& options,
                                   ProgressContext& progress) {
    VARMO_TRY_ASSIGN(TarReader tar, open_stream_reader(archive));
    TarNameContext names(archive, options.encoding);
    TestReport report;
    std::vector<std::uint8_t> buffer(kTestReadBufferSize);
    for (;;) {
        VARMO_TRY(wait_while_paused(progress));
        auto next = tar.next_entry();
        if (!next) {
            push_issue("", ArchiveError::from_io(std::move(next).error()), report.issues);
            break;
        }
        if (!*next) break;
        const TarEntry& entry = **next;
        bool undecodable = false;
        std::string name = decode_tar_entry_name(names, entry.path, entry.path_is_utf8, &undecodable);
        if (!tar::is_metadata_entry(entry)) note_undecodable_name(name, undecodable, report.issues);

        auto drained = drain_tar_entry(tar, buffer, progress);
        Result<std::uint64_t> checked =
            drained ? check_copied_length(*drained, entry.size) : Result<std::uint64_t>(std::move(drained).error());
        if (!checked) {
            if (checked.error().is_fatal()) return std::move(checked).error();
            push_issue(name, checked.error(), report.issues);
            break;
        }
        if (auto damage = tar::folder_data_damage(entry)) push_issue(name, std::move(*damage), report.issues);
        // A fragment reads to its end like any entry, but is no whole file.
        if (auto damage = tar::continuation_damage(entry)) {
            push_issue(name, std::move(*damage), report.issues);
            continue;
        }
        if ((entry.type == tar_type::kRegular || entry.type == tar_type::kRegularOld) && !entry.is_old_style_folder()) {
            report.files += 1;
            report.bytes += *checked;
        }
    }
    return report;
}

}  // namespace varmo
