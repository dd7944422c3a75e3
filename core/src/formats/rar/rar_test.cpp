// rar_test.cpp - testing a RAR archive: one handle walks the entries and the
// library tests each. A failing entry is an issue and the test goes on after
// it, as extraction does, except in a solid stream, which cannot be decoded
// past it.
#include "formats/rar/rar_branch.h"
#include "names/undecodable_names.h"

namespace varmo {

namespace {

bool cancel_requested(void* progress) {
    return static_cast<ProgressContext*>(progress)->is_cancelled();
}

// A handle opened again and moved past the first `count` entries, so the
// test goes on after an entry whose failure closed the previous handle.
Result<RarHandle> reopen_past(const DetectedArchive& archive, const OpenOptions& options,
                              const std::optional<std::string>& password, std::uint64_t count,
                              ProgressContext& progress, bool headers_encrypted) {
    auto opened = RarHandle::open(rar_archive_path(archive), password);
    if (!opened) return rar_error_to_archive_error(opened.error(), false);
    RarHandle handle = std::move(opened).value();
    handle.set_cancel_check(cancel_requested, &progress);
    std::optional<std::string> previous;
    for (std::uint64_t i = 0; i < count; ++i) {
        auto read = handle.read_header();
        if (!read)
            return rar_error_to_archive_error(read.error(), headers_encrypted && password.has_value(),
                                              rar_header_subject(previous));
        if (!read.value()) break;
        previous = rar_entry_name(*read.value(), options.encoding);
        if (auto skipped = handle.skip_file(); !skipped) return rar_error_to_archive_error(skipped.error(), false);
    }
    return handle;
}

}  // namespace

Result<TestReport> test_rar(const DetectedArchive& archive, const OpenOptions& options, ProgressContext& progress) {
    std::lock_guard lock(rar_library_lock());
    VARMO_TRY_ASSIGN(RarListing listing, list_rar(archive, options));
    const ArchiveCatalog& catalog = listing.catalog;
    std::uint64_t files_total = 0;
    for (const CatalogEntry& e : catalog.entries) files_total += e.is_dir ? 0 : 1;
    progress.total_bytes.store(catalog.total_size, std::memory_order_relaxed);
    progress.total_entries.store(files_total, std::memory_order_relaxed);

    std::optional<std::string> password;
    if (options.password) password = to_ansi_code_page(*options.password);
    auto opened = RarHandle::open(rar_archive_path(archive), password);
    if (!opened) return rar_error_to_archive_error(opened.error(), false);
    RarHandle handle = std::move(opened).value();
    handle.set_cancel_check(cancel_requested, &progress);
    const bool headers_encrypted = (handle.archive_flags() & kRarArchiveHeadersEncrypted) != 0;

    TestReport report;
    for (const CatalogEntry& e : catalog.entries) note_undecodable_name(e.path, e.name_undecodable, report.issues);
    // Headers that decrypted prove the password for the data too: one key
    // serves them all. Without encrypted headers each encrypted entry has its
    // own salt and may have its own password, so an entry that decoded
    // proves nothing for the next one.
    const bool headers_prove = catalog.header_encrypted;
    auto walk = [&]() -> Result<void> {
        std::optional<std::string> previous;
        for (std::uint64_t index = 0;; ++index) {
            VARMO_TRY(wait_while_paused(progress));
            auto read = handle.read_header();
            if (!read)
                return rar_error_to_archive_error(read.error(), headers_encrypted && password.has_value(),
                                                  rar_header_subject(previous));
            if (!read.value()) return {};
            const RarHeader h = std::move(*read.value());
            const std::string name = rar_entry_name(h, options.encoding);
            previous = name;
            progress.set_current_item(name);
            // A hard link or file copy holds no data of its own; what can be
            // wrong with it is its source.
            if (h.is_hard_copy() && index < catalog.entries.size())
                if (auto damage = rar_link_source_damage(listing, static_cast<std::size_t>(index)))
                    push_issue(name, *damage, report.issues);
            // A header that is damage by itself is reported, never tested;
            // a solid stream cannot be decoded past it.
            const std::optional<ArchiveError> damage = rar_header_damage(h);
            auto tested = damage ? handle.skip_file() : handle.test_file();
            if (!tested || damage) {
                if (!tested && progress.is_cancelled()) return ArchiveError::cancelled();
                ArchiveError error =
                    damage ? *damage
                           : rar_error_to_archive_error(tested.error(), h.encrypted() && !headers_prove, name);
                if (error.is_fatal()) return error;
                push_issue(name, error, report.issues);
                if (damage && tested && !catalog.solid) continue;
                // A solid stream cannot be decoded past a failed entry; any
                // other archive is tested on, as extraction goes on.
                if (catalog.solid) {
                    for (std::size_t i = static_cast<std::size_t>(index) + 1; i < catalog.entries.size(); ++i)
                        if (!catalog.entries[i].is_dir)
                            push_issue(catalog.entries[i].path, ArchiveError::other(kRarSolidUntestedText),
                                       report.issues);
                    return {};
                }
                VARMO_TRY_ASSIGN(handle,
                                 reopen_past(archive, options, password, index + 1, progress, headers_encrypted));
                continue;
            }
            if (!h.is_dir()) {
                report.files += 1;
                report.bytes += h.unpacked_size;
                progress.add_done_bytes(h.unpacked_size);
                progress.add_done_entries(1);
            }
        }
    };
    // An error that ends the test comes with what failed before it.
    if (auto walked = walk(); !walked) return stop_test(options, report, std::move(walked).error());
    // A walk that ran to the end of a cut archive missed nothing it could
    // see, yet the archive is not whole.
    if (report.issues.empty() && listing.incomplete)
        push_issue("", ArchiveError::corrupt(kRarIncompleteWarning), report.issues);
    for (const ArchiveError& passed : listing.passed_headers) push_issue("", passed, report.issues);
    return report;
}

}  // namespace varmo
