// sevenz_test.cpp - testing a 7z archive: every block decoded into nothing,
// blocks in parallel, the entries of a block one after another.
//
// A damaged entry ends its block (nothing after it in the block can be
// read) but not the test: an Issue for it and one for each file after it in
// the block; only entries whose data passed are counted. A block that cannot
// be decoded at all (a method we lack) costs only its own files, each with
// an Issue, as in an extraction. Only an encrypted header (its CRC matching
// once decrypted) checks the password; otherwise, while no entry of an
// encrypted block has decoded, damage in an encrypted block may as well be a
// wrong password, and the test stops saying both, with the failures found
// before it; the first encrypted block runs alone (after the plain blocks
// before it) so that a wrong password stops the test before every block
// fails.
#include <atomic>
#include <exception>

#include "extract/context.h"
#include "extract/jobs.h"
#include "extract/output.h"
#include "formats/sevenz/sevenz_archive.h"
#include "formats/sevenz/sevenz_branch.h"
#include "names/undecodable_names.h"

namespace varmo {

namespace {

struct TestEnv {
    explicit TestEnv(ProgressContext& progress) : progress(progress) {}
    ProgressContext& progress;
    std::atomic<bool> password_proven{false};
    std::atomic<std::uint64_t> tested_bytes{0};
    std::atomic<std::uint64_t> tested_files{0};
    Locked<std::vector<Issue>> issues;
};

bool is_damage(const ArchiveError& e) {
    return e.is(ArchiveError::Kind::Corrupt) || e.is(ArchiveError::Kind::Checksum);
}

Result<void> test_7z_entry(TestEnv& env, const sevenz::Entry& entry, Reader& data, bool aes_block) {
    if (entry.is_dir) return {};
    env.progress.set_current_item(entry.name);
    SinkWriter sink;
    auto copied = copy_with_progress(data, sink, env.progress);
    if (copied) {
        if (aes_block) env.password_proven.store(true, std::memory_order_relaxed);
        env.tested_bytes.fetch_add(*copied, std::memory_order_relaxed);
        env.tested_files.fetch_add(1, std::memory_order_relaxed);
        env.progress.add_done_entries();
        return {};
    }
    ArchiveError e = std::move(copied).error();
    if (aes_block && is_damage(e) && !env.password_proven.load(std::memory_order_relaxed))
        return ArchiveError::wrong_password_or_damage();
    if (e.is_fatal()) return e;
    const std::string name = normalize_7z_name(entry.name);
    env.issues.with([&](std::vector<Issue>& issues) { push_issue(name, e, issues); });
    return block_broken_marker();
}

Result<void> test_block(TestEnv& env, const SevenZArchive& archive, std::size_t block, unsigned threads) {
    VARMO_TRY(wait_while_paused(env.progress));
    const bool aes = archive.record.folders[block].has_aes();
    return decode_7z_block_entries(
        archive, block, threads, env.password_proven,
        [&](const sevenz::Entry& e, Reader& data) { return test_7z_entry(env, e, data, aes); },
        [&](const sevenz::Entry& e, const ArchiveError* cause) {
            if (e.is_dir) return;
            const ArchiveError untested = ArchiveError::corrupt(std::string(kUntestedInBlockText));
            env.issues.with([&](std::vector<Issue>& issues) {
                push_issue(normalize_7z_name(e.name), cause ? *cause : untested, issues);
            });
        });
}

}  // namespace

Result<TestReport> test_sevenz(const DetectedArchive& archive, const OpenOptions& options, ProgressContext& progress) {
    VARMO_TRY_ASSIGN(SevenZArchive opened, open_7z(archive, options));
    const sevenz::ArchiveRecord& rec = opened.record;
    TestEnv env(progress);
    const bool encrypted = any_encrypted_block(rec);
    env.password_proven = rec.password_proven || !encrypted;

    std::uint64_t total = 0;
    std::uint64_t files = 0;
    for (const sevenz::Entry& e : rec.entries) {
        total += e.size;
        if (!e.is_dir && !e.is_anti) ++files;
    }
    progress.total_bytes.store(total, std::memory_order_relaxed);
    progress.total_entries.store(files, std::memory_order_relaxed);

    env.issues.with([&](std::vector<Issue>& issues) {
        for (const sevenz::Entry& e : rec.entries)
            if (!e.is_anti) note_undecodable_name(normalize_7z_name(e.name), e.name_undecodable, issues);
    });
    const unsigned n = pool_threads(0);
    const unsigned per_block = sevenz_threads_per_block(n, rec.folders.size());
    std::optional<ArchiveError> block_error =
        run_7z_blocks(rec, n, [&](std::size_t block) { return test_block(env, opened, block, per_block); });
    if (!block_error) {
        EmptyReader empty;
        for (const sevenz::Entry& e : rec.entries) {
            if (e.folder() || e.is_anti) continue;
            if (auto r = test_7z_entry(env, e, empty, false); !r && !is_block_broken(r.error())) {
                block_error = std::move(r).error();
                break;
            }
        }
    }
    TestReport report;
    report.files = env.tested_files.load();
    report.bytes = env.tested_bytes.load();
    // A header that lost part of itself fails the test even when every
    // file it still lists passed.
    for (const std::string& damage : rec.damage) push_issue("", ArchiveError::corrupt(damage), report.issues);
    std::vector<Issue> issues = env.issues.take();
    report.issues.insert(report.issues.end(), std::make_move_iterator(issues.begin()),
                         std::make_move_iterator(issues.end()));
    // An error that ends the test comes with what failed before it, as in
    // an extraction.
    if (block_error) return stop_test(options, report, std::move(*block_error));
    return report;
}

}  // namespace varmo
