// sevenz_extract.cpp - extracting a 7z archive.
//
// A 7z block can only be decoded from its start, so blocks are the unit of
// parallel work: one job per block on a oneTBB arena, each walking its
// entries in order. Each entry is planned on its block's thread; small ones
// are read whole and queued for the writer pool (file creation never holds
// up a decoder), large ones stream to disk on the block's thread. A damaged
// entry stops only its own block: an Issue for it and a damaged-block Issue
// for each file after it in the block, none of which is written. A block
// that cannot be decoded at all (a method we lack) costs only its own files,
// each with an Issue; fatal failures (password, volumes, disk, cancel) still
// end the extraction.
//
// An encrypted header that decrypts to bytes matching its CRC proves the
// password; otherwise the password is tried, not checked: while no entry of
// an encrypted block has decoded, damage in an encrypted block may be a
// wrong password as well (the error says both), and the first encrypted
// block runs alone, after the plain blocks before it, so that a wrong
// password ends the extraction before the other blocks start, with what
// those before it found. Entries of plain blocks prove nothing. Once the password is
// proven, damage is damage: the entry's Issue, the rest of its block lost.
#include <atomic>
#include <exception>
#include <optional>

#include "extract/context.h"
#include "extract/destination.h"
#include "extract/jobs.h"
#include "extract/output.h"
#include "extract/selection.h"
#include "extract/writer_pool.h"
#include "formats/sevenz/sevenz_archive.h"
#include "formats/sevenz/sevenz_branch.h"
#include "varmo/fsutil.h"

namespace varmo {

namespace {

constexpr std::size_t kDrainBufferSize = 65536;

struct ExtractEnv {
    ExtractEnv(ExtractContext& ctx, ProgressContext& progress, WriterPool& pool)
        : ctx(ctx), progress(progress), pool(pool) {}
    ExtractContext& ctx;
    ProgressContext& progress;
    std::atomic<bool> password_proven{false};
    WriterPool& pool;
};

bool is_damage(const ArchiveError& e) {
    return e.is(ArchiveError::Kind::Corrupt) || e.is(ArchiveError::Kind::Checksum);
}

// Damage before the password of an encrypted block is proven may be a
// wrong password.
bool means_wrong_password(const ExtractEnv& env, const ArchiveError& e, bool aes_block) {
    return aes_block && is_damage(e) && !env.password_proven.load(std::memory_order_relaxed);
}

void prove_password(ExtractEnv& env, bool aes_block) {
    if (aes_block) env.password_proven.store(true, std::memory_order_relaxed);
}

ArchiveError damaged_block_error() { return ArchiveError::corrupt(std::string(kDamagedBlockText)); }

// A file whose declared size its block's packed bytes cannot give (a damaged
// size field): its own damage, never a disk need. The files after it in the
// block cannot be found then.
std::optional<ArchiveError> impossible_size(const sevenz::ArchiveRecord& rec, const sevenz::Entry& e) {
    const std::optional<std::size_t> f = e.folder();
    if (e.is_dir || e.is_anti || e.is_link || !f) return std::nullopt;
    return impossible_declared_size(e.size, rec.folder_packed_size(*f), false);
}

// Reads an entry that is not written to its end, so the next one can be
// read.
Result<void> drain_skipped_7z_entry(ExtractEnv& env, Reader& data, std::string_view name, bool aes_block) {
    std::vector<std::uint8_t> buf(kDrainBufferSize);
    for (;;) {
        auto n = data.read(buf);
        if (n) {
            if (*n == 0) break;
            continue;
        }
        ArchiveError e = ArchiveError::from_io(std::move(n).error());
        if (means_wrong_password(env, e, aes_block)) return ArchiveError::wrong_password_or_damage();
        if (e.is_fatal()) return e;
        env.ctx.record_issue(name, e);
        return block_broken_marker();
    }
    prove_password(env, aes_block);
    return {};
}

Result<void> extract_in_memory(ExtractEnv& env, Reader& data, std::string name, std::filesystem::path target,
                               std::optional<std::int64_t> modified, std::uint64_t size, bool aes_block) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    if (auto r = data.read_exact(bytes); !r) {
        ArchiveError e = ArchiveError::from_io(std::move(r).error());
        if (means_wrong_password(env, e, aes_block)) return ArchiveError::wrong_password_or_damage();
        if (e.is_fatal()) return e;
        env.ctx.record_issue(name, e);
        return block_broken_marker();
    }
    prove_password(env, aes_block);
    // Nothing exists for this entry yet, so a job dropped because the
    // writers have gone leaves nothing behind.
    env.pool.send(EntryWriteJob{modified, std::move(name), std::move(target), std::move(bytes)});
    if (env.pool.stopped()) return ArchiveError::cancelled();
    return wait_while_paused(env.progress);
}

Result<void> extract_streamed(ExtractEnv& env, Reader& data, const std::string& name,
                              const std::filesystem::path& target, std::optional<std::int64_t> modified,
                              std::uint64_t size, bool aes_block) {
    EntryResult result = EntryResult::written(0);
    auto opened = env.ctx.open_output(target, size, modified);
    if (!opened) {
        result = EntryResult::open_failure(ArchiveError::io(std::move(opened).error()));
    } else {
        OutputFile out = std::move(opened).value();
        auto copied = copy_with_progress(data, out, env.progress);
        out.close();
        result = copied ? EntryResult::written(*copied) : EntryResult::failed(std::move(copied).error());
    }
    bool damaged = false;
    if (auto* e = std::get_if<ArchiveError>(&result.outcome)) {
        if (means_wrong_password(env, *e, aes_block)) {
            *e = ArchiveError::wrong_password_or_damage();
        } else if (!e->is_fatal()) {
            damaged = true;
        }
    } else {
        prove_password(env, aes_block);
    }
    VARMO_TRY(env.ctx.finish_entry(name, target, std::move(result)));
    if (damaged) return block_broken_marker();
    return {};
}

Result<void> extract_7z_entry(ExtractEnv& env, const sevenz::ArchiveRecord& rec, const sevenz::Entry& entry,
                              Reader& data, bool aes_block) {
    if (entry.is_dir || entry.is_anti) return {};
    std::string name = normalize_7z_name(entry.name);
    if (!entry_passes_selection(env.ctx, name)) return drain_skipped_7z_entry(env, data, name, aes_block);
    if (auto damage = impossible_size(rec, entry)) {
        env.ctx.record_issue(name, *damage);
        return block_broken_marker();
    }
    if (entry.is_link) {
        // As for TAR, ZIP and disc images: links are never made, only
        // reported; their data (the target) is read past.
        env.ctx.report.with([&](ExtractReport& r) { r.skipped_links.push_back(name); });
        return drain_skipped_7z_entry(env, data, name, aes_block);
    }
    const std::optional<std::int64_t> modified = sevenz_unix_time(entry);
    VARMO_TRY_ASSIGN(std::optional<std::filesystem::path> target,
                     env.ctx.plan_output(name, entry.size, modified, false, entry.name_undecodable, entry.name));
    if (!target) return drain_skipped_7z_entry(env, data, name, aes_block);
    if (entry.has_attributes) env.ctx.remember_attributes(*target, entry.attribute_bits);
    env.progress.set_current_item(name);
    if (entry.size <= kSevenZInMemoryLimit)
        return extract_in_memory(env, data, std::move(name), std::move(*target), modified, entry.size, aes_block);
    return extract_streamed(env, data, name, *target, modified, entry.size, aes_block);
}

Result<void> decode_7z_block(ExtractEnv& env, const SevenZArchive& archive, std::size_t block, unsigned threads) {
    VARMO_TRY(wait_while_paused(env.progress));
    const bool aes = archive.record.folders[block].has_aes();
    return decode_7z_block_entries(
        archive, block, threads, env.password_proven,
        [&](const sevenz::Entry& e, Reader& data) { return extract_7z_entry(env, archive.record, e, data, aes); },
        [&](const sevenz::Entry& e, const ArchiveError* cause) {
            // Only files that would have been written are lost.
            if (e.is_dir || e.is_anti || e.is_link) return;
            const std::string name = normalize_7z_name(e.name);
            if (!entry_passes_selection(env.ctx, name)) return;
            env.ctx.record_issue(name, cause ? *cause : damaged_block_error());
        });
}

// The decoding side: the blocks (the first encrypted one alone, see
// run_7z_blocks), then the entries without data.
std::optional<ArchiveError> decode_all(ExtractEnv& env, const SevenZArchive& archive, unsigned threads_option) {
    const sevenz::ArchiveRecord& rec = archive.record;
    const unsigned threads = pool_threads(threads_option);
    const unsigned per_block = sevenz_threads_per_block(threads, rec.folders.size());
    if (auto failure = run_7z_blocks(rec, threads, [&](std::size_t block) {
            return decode_7z_block(env, archive, block, per_block);
        }))
        return failure;
    EmptyReader empty;
    for (const sevenz::Entry& e : rec.entries) {
        if (e.folder() || e.is_anti) continue;
        if (auto r = extract_7z_entry(env, rec, e, empty, false); !r && !is_block_broken(r.error()))
            return std::move(r).error();
    }
    return std::nullopt;
}

}  // namespace

Result<ExtractReport> extract_sevenz(const DetectedArchive& archive, const ExtractOptions& options,
                                     std::shared_ptr<ProgressContext> progress, const ExtractHooks& hooks) {
    VARMO_TRY_ASSIGN(std::unique_ptr<ExtractContext> ctx, prepare_destination(options, progress, archive.path));
    const OpenOptions open_options{options.password, options.encoding};
    VARMO_TRY_ASSIGN(SevenZArchive opened, open_7z(archive, open_options));
    const sevenz::ArchiveRecord& rec = opened.record;
    // Files a damaged header lost cannot be written; the files it still lists
    // can.
    for (const std::string& damage : rec.damage) ctx->record_issue("", ArchiveError::corrupt(damage));

    // Selection, totals and free space, before anything is written.
    std::uint64_t need = 0;
    std::uint64_t count = 0;
    for (const sevenz::Entry& e : rec.entries) {
        if (e.is_anti || e.is_link || !entry_passes_selection(*ctx, normalize_7z_name(e.name))) continue;
        if (!impossible_size(rec, e)) need += e.size;
        ++count;
    }
    const std::optional<std::uint64_t> free =
        hooks.free_space ? hooks.free_space(options.destination) : free_disk_space(options.destination);
    if (free && *free < need) return ArchiveError::disk_full(need, *free);
    progress->total_bytes.store(need, std::memory_order_relaxed);
    progress->total_entries.store(count, std::memory_order_relaxed);

    // Folders first, on this thread, in archive order.
    for (const sevenz::Entry& e : rec.entries) {
        if (!e.is_dir || e.is_anti) continue;
        VARMO_TRY(ctx->plan_output(normalize_7z_name(e.name), 0, sevenz_unix_time(e), true, e.name_undecodable,
                                   e.name));
    }

    std::optional<ArchiveError> decode_error;
    std::optional<ArchiveError> writer_error;
    {
        WriterPool pool(*ctx, entry_writer_count(options.threads));
        VARMO_TRY(pool.start());
        ExtractEnv env(*ctx, *progress, pool);
        env.password_proven = rec.password_proven || !any_encrypted_block(rec);
        decode_error = decode_all(env, opened, options.threads);
        writer_error = pool.finish();
    }
    // The decoders may only have stopped because the writers did.
    if (writer_error) return std::move(*writer_error);
    if (decode_error) return std::move(*decode_error);
    return apply_directory_times(std::move(ctx));
}

}  // namespace varmo
