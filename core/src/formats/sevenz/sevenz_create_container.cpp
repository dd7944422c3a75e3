// sevenz_create_container.cpp - 7z creation through the container writer:
// the way of archives with a password (and of the archive without entries).
//
// Order of the archive: folders, empty files, the solid blocks, files over
// 64 MiB, then the files that hardly compress. Blocks are prepared whole in
// memory, a batch of up to 2 x threads at a time, and added in block order
// on this thread, so the archive does not depend on the timing of the jobs.
#include <openssl/crypto.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <exception>
#include <optional>

#include <fmt/format.h>

#include "write/progress_reader.h"
#include "write/whole_input.h"
#include "formats/sevenz/sevenz_create.h"
#include "varmo/fsutil.h"
#include "varmo/platform/file.h"
#include "varmo/platform/input_file.h"
#include "varmo/platform/process.h"

namespace varmo {

namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
// plan_7z_container clamps its block limit of total / threads to this range. For example, 40 MiB
// on 8 threads gives 5 MiB, and 4 MiB on 8 threads is raised to 2 MiB.
constexpr std::uint64_t kBlockLimitMin = 2 * kMiB;
constexpr std::uint64_t kBlockLimitMax = 64 * kMiB;
// Blocks above this (and above the limit) are coded in parallel chunks.
constexpr std::uint64_t kMultiThresholdMin = 16 * kMiB;
// This is the read buffer of each block file's reader. It is kept small because a block may read
// thousands of files one after another.
constexpr std::size_t kBlockFileBuffer = 8192;
// Each batch prepares 2 x threads whole blocks in memory at once. For example, 4 threads hold up
// to 8 prepared blocks before they are added.
constexpr unsigned kBlocksPerThread = 2;
constexpr std::size_t kSaltSize = 16;
// File times at or above 2^63 are negative as signed numbers: left out.
constexpr std::uint64_t kFileTimeLimit = std::uint64_t{1} << 63;

// A time is kept only when it is present and below 2^63. Otherwise the record has no time of that
// kind.
std::optional<std::uint64_t> stored_time(std::optional<std::uint64_t> t) {
    if (t && *t < kFileTimeLimit) return t;
    return std::nullopt;
}

// This is the random source a chain falls back on when the caller gives none.
IoResult<void> system_random(std::span<std::uint8_t> buf) { return platform::secure_random_bytes(buf); }

// A cancel can surface as a Cancelled error or as an Io error carrying the cancellation. Both end
// the creation instead of skipping the block's files.
bool is_cancellation(const ArchiveError& e) {
    return e.is(ArchiveError::Kind::Cancelled) || (e.is(ArchiveError::Kind::Io) && is_cancelled_error(e.io_error()));
}

// A job holds one block's plan and a copy of the shared chain for its kind. Its IV is drawn on the
// calling thread before any job runs.
struct BlockJob {
    const SevenZBlockPlan* plan = nullptr;
    SevenZMethods chain;
    SevenZIv iv{};
};

// A block file's reader, stopped at the gathered size, that leaves how the
// file compared with that size in a slot of the job's: the block closes each
// reader as soon as its file is done.
class NotingReader final : public Reader {
public:
    NotingReader(platform::File file, ProgressContext& progress, std::uint64_t size, SizeChange& change)
        : reader_(std::move(file), progress, kBlockFileBuffer, size), change_(change) {}

    IoResult<std::size_t> read(std::span<std::uint8_t> buf) override {
        VARMO_TRY_ASSIGN(const std::size_t n, reader_.read(buf));
        // The size change is recorded only at end of data, a zero read with a non-empty buffer. A
        // reader closed before its end leaves the slot at None.
        if (n == 0 && !buf.empty()) change_ = reader_.size_change();
        return n;
    }

private:
    ProgressReader reader_;
    SizeChange& change_;
};

// The "changed" issue of a file whose size differed from the gathered one,
// if it did.
std::optional<Issue> change_issue(const InputItem& item, SizeChange change, std::uint64_t archived) {
    // `archived` is the byte count that actually went into the archive, and the issue reports it.
    if (change == SizeChange::Grew) return grew_while_read_issue(item, archived);
    if (change == SizeChange::Shrank) return shrank_while_read_issue(item, archived);
    return std::nullopt;
}

// run_job fills either `error` or, when the prepared block has entries, `block`. It never fills
// both.
struct BlockResult {
    std::vector<Issue> issues;  // files that failed to open
    std::optional<SevenZPreparedBlock> block;
    std::optional<ArchiveError> error;
};

class ContainerCreation {
public:
    ContainerCreation(MultiVolumeWriter output, const CreateOptions& options, ProgressContext& progress,
                      CreateReport& report, SevenZRandomSource random)
        : writer_(std::move(output)), options_(options), progress_(progress), report_(report),
          random_(std::move(random)) {}

    WriterResult run(std::span<const InputItem> items) {
        if (auto r = run_inner(items); !r)
            return WriterFailure{std::move(r).error(), std::move(writer_.output().volume_set())};
        return std::move(writer_.output());
    }

private:
    // Each call builds a new chain. With a password, that means a fresh salt and a newly derived
    // key.
    Result<SevenZMethods> methods(SevenZChainKind kind) const {
        return build_7z_methods(options_.password, options_.level, preset_, threads_, kind, random_,
                                progress_.cancel_flag());
    }

    Result<void> run_inner(std::span<const InputItem> items) {
        VARMO_TRY(writer_.start());
        threads_ = sevenz_thread_count(options_);
        preset_ = sevenz_preset(options_.level);
        // The Multi chain is the writer's chain first. Large files later stream with it, and its
        // AES element decides whether the header may be encrypted.
        VARMO_TRY_ASSIGN(SevenZMethods multi, methods(SevenZChainKind::Multi));
        const bool encrypted = multi->aes.has_value();
        writer_.set_methods(std::move(multi));
        writer_.set_header_encryption(encrypted && options_.encrypt_names);

        // All folders come first, then all empty files, before any data. Each loop keeps the input
        // order.
        for (const InputItem& item : items)
            if (item.is_dir) writer_.add_empty_entry(entry_from_item(item));
        for (const InputItem& item : items)
            if (!item.is_dir && item.size == 0) writer_.add_empty_entry(entry_from_item(item));

        std::vector<const InputItem*> with_data;
        for (const InputItem& item : items)
            if (!item.is_dir && item.size > 0) with_data.push_back(&item);
        // Store keeps every file in the blocks; otherwise the probe decides.
        std::vector<char> stored(with_data.size(), 0);
        if (options_.level.kind != CompressionLevel::Kind::Store)
            tbb::parallel_for(std::size_t{0}, with_data.size(),
                              [&](std::size_t i) { stored[i] = is_incompressible(*with_data[i]) ? 1 : 0; });
        std::vector<const InputItem*> compressible;
        std::vector<const InputItem*> incompressible;
        for (std::size_t i = 0; i < with_data.size(); ++i)
            (stored[i] ? incompressible : compressible).push_back(with_data[i]);

        const SevenZContainerPlan plan = plan_7z_container(std::move(compressible), options_.solid, threads_);
        VARMO_TRY(write_blocks(plan));
        // A large file that cannot be opened ends the creation. An incompressible one is only
        // skipped.
        for (const InputItem* item : plan.large) VARMO_TRY(add_streamed(*item, true));
        if (!incompressible.empty()) {
            // The Copy chain replaces the writer's chain for every later entry, so the large files
            // must be streamed before this point.
            VARMO_TRY_ASSIGN(SevenZMethods copy, methods(SevenZChainKind::Copy));
            writer_.set_methods(std::move(copy));
            for (const InputItem* item : incompressible) VARMO_TRY(add_streamed(*item, false));
        }
        return writer_.finish();
    }

    Result<void> write_blocks(const SevenZContainerPlan& plan) {
        if (plan.blocks.empty()) return {};
        // Each kind of chain is built once, and only if some block needs it. Blocks of one kind
        // share its salt and key, and differ only by their IVs.
        SevenZMethods single;
        SevenZMethods multi;
        std::uint64_t largest = 0;
        for (const SevenZBlockPlan& b : plan.blocks) {
            SevenZMethods& chain = b.multi ? multi : single;
            if (!chain) {
                VARMO_TRY_ASSIGN(chain, methods(b.multi ? SevenZChainKind::Multi : SevenZChainKind::Single));
            }
            largest = std::max(largest, b.size);
        }
        // Encoders whose dictionaries would not fit in memory together wait.
        const std::uint64_t dictionary = std::min<std::uint64_t>(lzma2_preset_options(preset_).dictionary_size, largest);
        std::optional<tbb::task_arena> arena;
        // Creating the arena may throw. That exception becomes an ordinary error.
        try {
            arena.emplace(static_cast<int>(sevenz_encoder_workers(preset_, threads_, dictionary)));
            arena->initialize();
        } catch (const std::exception& e) {
            return ArchiveError::other(fmt::format("cannot start the compression threads: {}", e.what()));
        }

        const std::size_t per_batch = std::size_t{kBlocksPerThread} * threads_;
        for (std::size_t first = 0; first < plan.blocks.size();) {
            // A pause is honoured between batches, never within one.
            VARMO_TRY(wait_while_paused(progress_));
            const std::size_t n = std::min(per_batch, plan.blocks.size() - first);
            std::vector<BlockJob> jobs(n);
            for (std::size_t i = 0; i < n; ++i) {
                const SevenZBlockPlan& b = plan.blocks[first + i];
                jobs[i].plan = &b;
                jobs[i].chain = b.multi ? multi : single;
                // IVs are drawn here, in block order, on this thread, so the random source is
                // never called from the jobs.
                VARMO_TRY_ASSIGN(jobs[i].iv, draw_7z_iv(*jobs[i].chain));
            }
            std::vector<BlockResult> results(n);
            arena->execute(
                [&] { tbb::parallel_for(std::size_t{0}, n, [&](std::size_t i) { results[i] = run_job(jobs[i]); }); });
            // Results are handled in block order. The first error stops the rest of the batch and
            // every later batch.
            for (std::size_t i = 0; i < n; ++i) VARMO_TRY(handle(*jobs[i].plan, results[i]));
            first += n;
        }
        return {};
    }

    BlockResult run_job(const BlockJob& job) const {
        BlockResult r;
        const std::vector<const InputItem*>& files = job.plan->files;
        std::vector<SevenZEntryRecord> entries;
        for (const InputItem* item : files) entries.push_back(entry_from_item(*item));
        // The i-th opened file is matched with the i-th substream of the prepared folder, so a
        // file that failed to open shifts nothing.
        std::vector<std::size_t> opened;  // the files that went in, in order
        std::vector<SizeChange> changes(files.size(), SizeChange::None);
        // Each file is opened as its turn comes and closed once read: a
        // block of thousands of small files holds one descriptor, not one
        // per file.
        const auto open = [&](std::size_t k) -> std::unique_ptr<Reader> {
            auto file = platform::open_input_file(to_long_path(files[k]->source_path));
            // A file that fails to open gives a null reader and an issue, and it is not added to
            // `opened`.
            if (!file) {
                r.issues.push_back(sevenz_input_issue(*files[k], file.error()));
                return nullptr;
            }
            opened.push_back(k);
            return std::make_unique<NotingReader>(std::move(file).value(), progress_, files[k]->size, changes[k]);
        };
        auto block = prepare_7z_block(*job.chain, job.iv, std::move(entries), open, job.plan->size);
        if (!block) {
            r.error = std::move(block).error();
            return r;
        }
        // A block left without entries is not added, but its open issues are still kept.
        if (!block->entries.empty()) {
            r.block = std::move(block).value();
            for (std::size_t i = 0; i < opened.size(); ++i)
                if (auto issue = change_issue(*files[opened[i]], changes[opened[i]], r.block->folder.substreams[i].size))
                    r.issues.push_back(std::move(*issue));
        }
        // Every file of the block counts as done, whether or not it opened.
        progress_.add_done_entries(files.size());
        return r;
    }

    Result<void> handle(const SevenZBlockPlan& plan, BlockResult& r) {
        if (r.error) {
            if (is_cancellation(*r.error)) return ArchiveError::cancelled();
            // A non-fatal error costs the whole block: each of its files is reported skipped with
            // the error's code and message.
            if (r.error->is_fatal()) return std::move(*r.error);
            for (const InputItem* item : plan.files)
                report_.skipped.push_back(Issue{sevenz_display_path(item->source_path), std::string(r.error->code()),
                                                r.error->message()});
            return {};
        }
        for (Issue& issue : r.issues) report_.skipped.push_back(std::move(issue));
        if (r.block) VARMO_TRY(writer_.add_prepared_block(std::move(*r.block)));
        return {};
    }

    // A file in a folder of its own, streamed with the writer's chain.
    Result<void> add_streamed(const InputItem& item, bool open_failure_is_fatal) {
        VARMO_TRY(wait_while_paused(progress_));
        progress_.set_current_item(item.archive_name);
        auto file = platform::open_input_file(to_long_path(item.source_path));
        if (!file) {
            if (open_failure_is_fatal) return ArchiveError::io(std::move(file).error());
            report_.skipped.push_back(sevenz_input_issue(item, file.error()));
            return {};
        }
        ProgressReader reader(std::move(file).value(), progress_, kLargeFileReadBuffer, item.size);
        VARMO_TRY(writer_.add_entry(entry_from_item(item), reader));
        // The delivered byte count is the size the issue reports as archived.
        if (auto issue = change_issue(item, reader.size_change(), reader.delivered()))
            report_.skipped.push_back(std::move(*issue));
        progress_.add_done_entries();
        return {};
    }

    SevenZContainerWriter writer_;
    const CreateOptions& options_;
    ProgressContext& progress_;
    CreateReport& report_;
    SevenZRandomSource random_;
    // threads_ and preset_ are set at the start of run_inner, before any chain is built.
    unsigned threads_ = 1;
    unsigned preset_ = 0;
};

}  // namespace

Result<SevenZMethods> build_7z_methods(const std::optional<std::string>& password, CompressionLevel level,
                                       unsigned preset, unsigned threads, SevenZChainKind kind,
                                       SevenZRandomSource random, CancelFlag cancel) {
    SevenZMethodChain chain;
    chain.cancel = std::move(cancel);
    // An empty source is replaced by the system's, so the salt and every later draw come from one
    // source.
    chain.random = random ? std::move(random) : SevenZRandomSource(system_random);
    if (password && !password->empty()) {
        SevenZAesElement aes;
        aes.salt.resize(kSaltSize);
        if (!chain.random(aes.salt)) return ArchiveError::other(std::string(kRandomSourceFailed));
        std::vector<std::uint8_t> utf16 = codecs::seven_zip_password(*password);
        codecs::SevenZipAesProps props;
        props.cycles_power = aes.cycles_power;
        props.salt = aes.salt;
        auto key = codecs::derive_seven_zip_aes_key(utf16, props);
        // The UTF-16 copy is wiped before the result is checked, so a failed derivation leaves it
        // wiped too.
        OPENSSL_cleanse(utf16.data(), utf16.size());
        if (!key) return std::move(key).error();
        aes.key = *key;
        chain.aes = std::move(aes);
    }
    // Store ignores the kind. A Single chain has no chunk size or worker count of its own.
    if (level.kind == CompressionLevel::Kind::Store || kind == SevenZChainKind::Copy) {
        chain.coder = SevenZCoder::Copy;
    } else {
        chain.coder = SevenZCoder::Lzma2;
        chain.lzma2 = lzma2_preset_options(preset);
        if (kind == SevenZChainKind::Multi) {
            // Multi chunks are the preset's dictionary size. Each chunk's encoder is primed with
            // earlier bytes, within the worker count the memory budget allows.
            chain.chunk = chain.lzma2.dictionary_size;
            chain.workers = sevenz_encoder_workers(preset, threads, chain.lzma2.dictionary_size);
        }
    }
    return std::make_shared<const SevenZMethodChain>(std::move(chain));
}

SevenZEntryRecord entry_from_item(const InputItem& item) {
    SevenZEntryRecord e;
    e.name = item.archive_name;
    e.modified = stored_time(item.modified);
    e.created = stored_time(item.created);
    e.accessed = stored_time(item.accessed);
    e.attributes = item.attributes;
    e.attributes_as_stored = item.attributes_as_stored;
    e.is_dir = item.is_dir;
    // Only non-folders with data get a stream. This matches the `with_data` filter in run_inner.
    e.has_stream = !item.is_dir && item.size > 0;
    return e;
}

SevenZContainerPlan plan_7z_container(std::vector<const InputItem*> compressible, bool solid, unsigned threads) {
    if (solid && compressible.size() >= 2)
        std::stable_sort(compressible.begin(), compressible.end(), [](const InputItem* a, const InputItem* b) {
            return solid_sort_key(a->archive_name) < solid_sort_key(b->archive_name);
        });
    std::uint64_t total = 0;
    for (const InputItem* item : compressible) total += item->size;
    SevenZContainerPlan plan;
    // The max guards against division by zero when threads is 0.
    plan.limit = std::clamp<std::uint64_t>(total / std::max(threads, 1u), kBlockLimitMin, kBlockLimitMax);
    // A block is chunked only above both the limit and 16 MiB. For example, if the limit is 50 MiB
    // and a 60 MiB file is alone in its block, that block is Multi.
    const std::uint64_t threshold = std::max(plan.limit, kMultiThresholdMin);
    for (const InputItem* item : compressible) {
        // Files over 64 MiB leave the blocks even when solid, and are streamed later.
        if (item->size > kSevenZLargeFile) {
            plan.large.push_back(item);
            continue;
        }
        // Without solid, every file gets a block of its own. A solid file bigger than the limit
        // still gets one block of its own.
        if (plan.blocks.empty() || !solid || plan.blocks.back().size + item->size > plan.limit)
            plan.blocks.emplace_back();
        plan.blocks.back().files.push_back(item);
        plan.blocks.back().size += item->size;
    }
    for (SevenZBlockPlan& b : plan.blocks) b.multi = b.size > threshold;
    return plan;
}

WriterResult create_7z_container(std::span<const InputItem> items, MultiVolumeWriter output,
                                 const CreateOptions& options, ProgressContext& progress, CreateReport& report,
                                 const SevenZRandomSource* random) {
    // A null `random` becomes an empty source, which build_7z_methods replaces with the system's.
    ContainerCreation creation(std::move(output), options, progress, report, random ? *random : SevenZRandomSource{});
    return creation.run(items);
}

}  // namespace varmo
