// sevenz_create.cpp - the 7z writer of the creation pipeline.
//
// The parallel path works in batches so that memory stays bounded whatever
// the input: a batch reads up to `budget` bytes of the walk over the block
// plans (pieces of files, in parallel), then compresses the LZMA2 parts as
// chunks on threads of their own, then writes everything in order on this
// thread. A block that goes on into the next batch keeps its last
// `lookback` bytes at the front of the next buffer (the carry), so the next
// chunk's preset dictionary reaches back into them and the block stays one
// stream that compresses like one.
#include "formats/sevenz/sevenz_create.h"

#include <fmt/format.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>

#include <libdeflate.h>

#include "codecs/deflate_buffer.h"
#include "write/whole_input.h"
#include "formats/sevenz/sevenz_records.h"
#include "names/unicode_text.h"
#include "varmo/fsutil.h"
#include "varmo/platform/file.h"
#include "varmo/platform/input_file.h"
#include "varmo/platform/text.h"

namespace varmo {

namespace {

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;

// Presets: which level gives which, and where the larger sizes begin.
constexpr unsigned kPresetFast = 1;
constexpr unsigned kPresetNormal = 6;
constexpr unsigned kPresetMax = 9;
constexpr unsigned kFirstLargePreset = 7;
constexpr unsigned kFirstBinaryTreePreset = 4;

// Sizing bounds: (preset 0..6, preset 7..9).
struct SizingBounds {
    std::uint64_t chunk_min, chunk_max, eighth_cap, lookback_max;
};
constexpr SizingBounds kSmallPresetBounds{512 * kKiB, 8 * kMiB, 2 * kMiB, 8 * kMiB};
constexpr SizingBounds kLargePresetBounds{1 * kMiB, 16 * kMiB, 4 * kMiB, 32 * kMiB};
// Encoders at once stay within this estimate of their memory.
constexpr std::uint64_t kEncoderMemoryBudget = 3221225472;
constexpr std::uint64_t kEncoderMemoryBinaryTree = 13;
constexpr std::uint64_t kEncoderMemoryHashChain = 6;
constexpr std::uint64_t kEncoderMemoryBase = 4 * kMiB;
constexpr std::uint64_t kBudgetDoublingLimit = 128 * kMiB;
constexpr std::uint64_t kBudgetMin = 8 * kMiB;

// The compressibility probe.
constexpr std::uint64_t kProbeMinSize = 4096;
constexpr std::uint64_t kProbeWholeLimit = 256 * kKiB;
constexpr std::uint64_t kProbeSampleSize = 64 * kKiB;
constexpr unsigned kProbeSamples = 4;
constexpr std::size_t kProbeMinRead = 1024;
constexpr unsigned kProbeDeflateLevel = 1;
constexpr std::uint64_t kProbeRatioScale = 1000;
constexpr std::uint64_t kProbeIncompressibleRatio = 985;

// Reads of a piece are cut to this size, to look at the cancel flag often.
constexpr std::size_t kPieceReadStep = std::size_t{1} << 20;

std::string display_path(const std::filesystem::path& p) {
    return platform::lossy_utf8(strip_verbatim_prefix(p).native());
}

Issue input_issue(const InputItem& item, const IoError& e) { return sevenz_input_issue(item, e); }
unsigned thread_count(const CreateOptions& options) { return sevenz_thread_count(options); }

SevenZEntryRecord entry_of(const InputItem& item) {
    SevenZEntryRecord e;
    e.name = item.archive_name;
    e.modified = item.modified;
    // Creation stores no creation or access times on this path; the entries
    // an edit carries over keep theirs, as their attributes.
    if (item.attributes_as_stored) {
        e.created = item.created;
        e.accessed = item.accessed;
    }
    e.attributes = item.attributes;
    e.attributes_as_stored = item.attributes_as_stored;
    e.is_dir = item.is_dir;
    e.has_stream = !item.is_dir && item.size > 0;
    return e;
}

// ---------------------------------------------------------------------------
// Block plans and the batch walk
// ---------------------------------------------------------------------------

struct BlockPlan {
    std::vector<const InputItem*> files;
    SevenZCoder coder = SevenZCoder::Lzma2;
};

struct PieceJob {
    const InputItem* item = nullptr;
    std::size_t block = 0;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    bool last = false;
};

struct PieceResult {
    std::optional<IoError> error;
    platform::File file;  // kept open when the file goes on in the next batch
    std::uint32_t crc = 0;
    bool grew = false;    // the last piece found bytes behind the recorded end
    bool shrank = false;  // the file ended inside the piece; zeros fill the rest
};

struct KeptPiece {
    PieceJob job;
    std::uint32_t crc = 0;
    bool grew = false;
    bool shrank = false;
    std::size_t start = 0;  // in the batch buffer
};

struct BlockSegment {
    std::size_t first = 0, count = 0;  // kept pieces
    std::size_t block = 0;
    std::size_t start = 0, end = 0, floor = 0;
};

struct OpenFile {
    const InputItem* item;
    std::uint64_t size;
    std::uint32_t crc;
    bool shrank = false;
};

struct OpenBlock {
    std::size_t block = 0;
    SevenZCoder coder = SevenZCoder::Lzma2;
    std::uint64_t packed = 0;
    std::vector<OpenFile> files;
};

struct Walk {
    std::size_t block = 0, file = 0;
    std::uint64_t offset = 0;

    bool done(const std::vector<BlockPlan>& plans) const { return block >= plans.size(); }
    void next_file(const std::vector<BlockPlan>& plans) {
        offset = 0;
        if (++file >= plans[block].files.size()) {
            ++block;
            file = 0;
        }
    }
};

std::vector<PieceJob> form_batch(Walk& walk, const std::vector<BlockPlan>& plans, std::uint64_t budget) {
    std::vector<PieceJob> jobs;
    std::uint64_t sum = 0;
    while (sum < budget && !walk.done(plans)) {
        const InputItem* item = plans[walk.block].files[walk.file];
        const std::uint64_t rest = item->size - walk.offset;
        std::uint64_t take = 0;
        if (jobs.empty()) {
            take = std::min(rest, budget);
        } else if (rest <= budget - sum) {
            take = rest;
        } else if (rest <= budget) {
            break;  // starts the next batch whole
        } else {
            take = budget - sum;
        }
        const bool last = take == rest;
        jobs.push_back(PieceJob{item, walk.block, walk.offset, take, last});
        sum += take;
        if (last) {
            walk.next_file(plans);
        } else {
            walk.offset += take;
        }
    }
    return jobs;
}

// Reads one piece into its slice, in reads of at most kPieceReadStep bytes
// with a look at the cancel flag before each, so a cancellation is not
// held up by a large piece. A file that ends early is padded with zeros to
// the size its pieces were planned with, so the blocks stay as planned and
// the archive valid. Reading counts no progress: compression and the Copy
// writes do.
//
// A file is opened once, at its first piece, and a piece that continues it
// reads through that same descriptor (`opened`): what the name stands for
// may change between batches (another file, a FIFO), and the entry must
// hold one file's bytes, whose first part is already in the block.
PieceResult read_piece(const PieceJob& job, std::span<std::uint8_t> slice, const ProgressContext& progress,
                       platform::File opened) {
    PieceResult result;
    if (!opened.is_open()) {
        auto file = platform::open_input_file(to_long_path(job.item->source_path));
        if (!file) {
            result.error = std::move(file).error();
            return result;
        }
        opened = std::move(file).value();
    }
    std::size_t got = 0;
    while (got < slice.size()) {
        if (progress.is_cancelled()) {
            result.error = cancelled_io_error();
            return result;
        }
        auto n = opened.read_at(job.offset + got, slice.subspan(got, std::min(kPieceReadStep, slice.size() - got)));
        if (!n) {
            result.error = std::move(n).error();
            return result;
        }
        if (*n == 0) {
            std::fill(slice.begin() + static_cast<std::ptrdiff_t>(got), slice.end(), std::uint8_t{0});
            result.shrank = true;
            break;
        }
        got += *n;
    }
    if (job.last && !result.shrank) {
        std::uint8_t probe = 0;
        auto more = opened.read_at(job.offset + got, std::span(&probe, 1));
        result.grew = more && *more > 0;
    }
    result.crc = static_cast<std::uint32_t>(libdeflate_crc32(0, slice.data(), slice.size()));
    if (!job.last) result.file = std::move(opened);
    return result;
}

// ---------------------------------------------------------------------------
// The parallel path
// ---------------------------------------------------------------------------

class ParallelWriter {
public:
    ParallelWriter(MultiVolumeWriter output, ProgressContext& progress, CreateReport& report)
        : w_{std::move(output), {}, {}, {}}, progress_(progress), report_(report) {}

    WriterResult run(std::span<const InputItem> items, const CreateOptions& options, const SevenZSizing* override_sizing,
                     const std::function<void()>& after_batch) {
        if (auto r = run_inner(items, options, override_sizing, after_batch); !r) return fail(std::move(r).error());
        if (auto r = write_7z_archive(w_); !r) return fail(ArchiveError::io(std::move(r).error()));
        return std::move(w_.output);
    }

private:
    WriterResult fail(ArchiveError e) { return WriterFailure{std::move(e), std::move(w_.output.volume_set())}; }

    Result<void> run_inner(std::span<const InputItem> items, const CreateOptions& options,
                           const SevenZSizing* override_sizing, const std::function<void()>& after_batch) {
        const unsigned threads = thread_count(options);
        const unsigned preset = sevenz_preset(options.level);
        const std::vector<std::uint8_t> placeholder(sevenz::kSignatureHeaderSize, 0);
        if (auto r = w_.output.write_all(placeholder); !r) return ArchiveError::io(std::move(r).error());

        std::vector<const InputItem*> with_data;
        for (const InputItem& item : items) {
            if (item.is_dir || item.size == 0)
                w_.empty_entries.push_back(entry_of(item));
            else
                with_data.push_back(&item);
        }

        // Store keeps every file in a Copy block; otherwise the probe decides.
        std::vector<char> stored(with_data.size(), 1);
        if (options.level.kind != CompressionLevel::Kind::Store) {
            tbb::parallel_for(std::size_t{0}, with_data.size(),
                              [&](std::size_t i) { stored[i] = is_incompressible(*with_data[i]) ? 1 : 0; });
        }
        std::vector<const InputItem*> compressible;
        std::vector<const InputItem*> incompressible;
        for (std::size_t i = 0; i < with_data.size(); ++i)
            (stored[i] ? incompressible : compressible).push_back(with_data[i]);
        if (options.solid && compressible.size() >= 2) {
            std::stable_sort(compressible.begin(), compressible.end(), [](const InputItem* a, const InputItem* b) {
                return solid_sort_key(a->archive_name) < solid_sort_key(b->archive_name);
            });
        }

        std::uint64_t total = 0;
        for (const InputItem* item : compressible) total += item->size;
        sizing_ = override_sizing ? *override_sizing : sevenz_sizing(preset, threads, total);
        options_ = lzma2_preset_options(preset);
        options_.dictionary_size = sizing_.dictionary;
        plan_blocks(compressible, incompressible, options.solid);

        Walk walk;
        while (!walk.done(plans_)) {
            VARMO_TRY(wait_while_paused(progress_));
            VARMO_TRY(run_batch(walk));
            if (after_batch) after_batch();
        }
        if (open_) VARMO_TRY(finish_open_block());
        return {};
    }

    void plan_blocks(const std::vector<const InputItem*>& compressible,
                     const std::vector<const InputItem*>& incompressible, bool solid) {
        std::uint64_t running = 0;
        for (const InputItem* item : compressible) {
            if (plans_.empty() || !solid || running + item->size > kSevenZSolidBlockLimit) {
                plans_.push_back(BlockPlan{{}, SevenZCoder::Lzma2});
                running = 0;
            }
            plans_.back().files.push_back(item);
            running += item->size;
        }
        for (const InputItem* item : incompressible) plans_.push_back(BlockPlan{{item}, SevenZCoder::Copy});
    }

    Result<void> run_batch(Walk& walk) {
        const std::vector<PieceJob> jobs = form_batch(walk, plans_, sizing_.budget);
        const std::size_t carry = carry_;
        std::uint64_t sum = 0;
        for (const PieceJob& j : jobs) sum += j.length;
        buffer_->resize(carry + static_cast<std::size_t>(sum));

        // Read every piece into its slice, in parallel.
        std::vector<std::size_t> slice_at(jobs.size());
        std::size_t at = carry;
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            slice_at[i] = at;
            at += static_cast<std::size_t>(jobs[i].length);
        }
        // Only the first piece of a batch can go on with a file of the last.
        std::vector<platform::File> opened(jobs.size());
        if (!jobs.empty() && jobs.front().offset > 0 && carried_ && carried_->item == jobs.front().item)
            opened.front() = std::move(carried_->file);
        carried_.reset();
        std::vector<PieceResult> results(jobs.size());
        tbb::parallel_for(std::size_t{0}, jobs.size(), [&](std::size_t i) {
            results[i] = read_piece(jobs[i], std::span(*buffer_).subspan(slice_at[i], jobs[i].length), progress_,
                                    std::move(opened[i]));
        });
        if (!jobs.empty() && !jobs.back().last && !results.back().error)
            carried_ = CarriedFile{jobs.back().item, std::move(results.back().file)};

        // Keep what was read, packed down behind the carry.
        std::vector<KeptPiece> kept;
        std::size_t end = carry;
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            const PieceJob& job = jobs[i];
            if (results[i].error) {
                if (job.offset > 0 || is_cancelled_error(*results[i].error))
                    return ArchiveError::io(std::move(*results[i].error));
                report_.skipped.push_back(input_issue(*job.item, *results[i].error));
                // The file goes on past this batch: the walk leaves it.
                if (!job.last && !walk.done(plans_) && plans_[walk.block].files[walk.file] == job.item)
                    walk.next_file(plans_);
                progress_.add_done_entries();
                continue;
            }
            if (slice_at[i] != end)
                std::memmove(buffer_->data() + end, buffer_->data() + slice_at[i], static_cast<std::size_t>(job.length));
            kept.push_back(KeptPiece{job, results[i].crc, results[i].grew, results[i].shrank, end});
            end += static_cast<std::size_t>(job.length);
        }
        if (!kept.empty()) progress_.set_current_item(kept.front().job.item->archive_name);

        // Segments: runs of kept pieces of one block.
        std::vector<BlockSegment> segments;
        for (std::size_t k = 0; k < kept.size(); ++k) {
            const KeptPiece& p = kept[k];
            if (segments.empty() || segments.back().block != p.job.block) {
                BlockSegment s;
                s.first = k;
                s.block = p.job.block;
                s.start = p.start;
                s.floor = p.start;
                if (segments.empty() && carry > 0 && open_ && open_->block == p.job.block) s.floor = 0;
                segments.push_back(s);
            }
            BlockSegment& s = segments.back();
            ++s.count;
            s.end = p.start + static_cast<std::size_t>(p.job.length);
        }

        // Chunks of the LZMA2 segments, compressed on threads of their own.
        std::vector<Lzma2ChunkRange> chunks;
        std::vector<std::size_t> chunk_segment;  // the segment each chunk is of
        for (std::size_t si = 0; si < segments.size(); ++si) {
            const BlockSegment& s = segments[si];
            if (plans_[s.block].coder != SevenZCoder::Lzma2) continue;
            for (std::size_t c = s.start; c < s.end; c += static_cast<std::size_t>(sizing_.chunk)) {
                const std::size_t back = static_cast<std::size_t>(std::min<std::uint64_t>(sizing_.lookback, c));
                chunks.push_back(Lzma2ChunkRange{std::max(c - back, s.floor), c,
                                                 std::min(c + static_cast<std::size_t>(sizing_.chunk), s.end)});
                chunk_segment.push_back(si);
            }
        }
        VARMO_TRY_ASSIGN(std::vector<std::vector<std::uint8_t>> outputs,
                         wrap_io(lzma2_compress_chunks(buffer_, std::move(chunks), options_, sizing_.workers,
                                                       progress_.cancel_flag(),
                                                       [this](std::uint64_t fed) { progress_.add_done_bytes(fed); })));

        // Write in order.
        std::size_t next_chunk = 0;
        for (const BlockSegment& s : segments) {
            if (open_ && open_->block != s.block) VARMO_TRY(finish_open_block());
            if (!open_) open_ = OpenBlock{s.block, plans_[s.block].coder, 0, {}};
            if (open_->coder == SevenZCoder::Lzma2) {
                for (; next_chunk < outputs.size() && &segments[chunk_segment[next_chunk]] == &s; ++next_chunk) {
                    // Chunks are joined: only the block's end carries the end byte.
                    std::vector<std::uint8_t>& out = outputs[next_chunk];
                    if (!out.empty()) out.pop_back();
                    VARMO_TRY(write(out));
                    open_->packed += out.size();
                    std::vector<std::uint8_t>().swap(out);
                }
            } else {
                VARMO_TRY(write(std::span(*buffer_).subspan(s.start, s.end - s.start)));
                open_->packed += s.end - s.start;
            }
            for (std::size_t k = s.first; k < s.first + s.count; ++k) add_piece(kept[k], open_->coder);
        }

        // Close a block the walk has left; keep the tail of one that goes on.
        if (open_ && (walk.done(plans_) || walk.block > open_->block)) VARMO_TRY(finish_open_block());
        carry_ = 0;
        if (open_ && open_->coder == SevenZCoder::Lzma2 && !segments.empty() &&
            segments.back().block == open_->block) {
            const BlockSegment& s = segments.back();
            const std::size_t from = std::max(s.end - std::min<std::size_t>(s.end, static_cast<std::size_t>(sizing_.lookback)), s.floor);
            carry_ = s.end - from;
            std::memmove(buffer_->data(), buffer_->data() + from, carry_);
        }
        return {};
    }

    void add_piece(const KeptPiece& p, SevenZCoder coder) {
        const PieceJob& job = p.job;
        if (job.offset > 0 && !open_->files.empty() && open_->files.back().item == job.item) {
            OpenFile& f = open_->files.back();
            f.crc = static_cast<std::uint32_t>(
                crc32_combine(f.crc, p.crc, static_cast<z_off_t>(job.length)));
            f.size += job.length;
            f.shrank = f.shrank || p.shrank;
        } else {
            open_->files.push_back(OpenFile{job.item, job.length, p.crc, p.shrank});
        }
        if (coder == SevenZCoder::Copy) progress_.add_done_bytes(job.length);
        if (job.last) {
            progress_.add_done_entries();
            // The archive keeps the recorded size: say that it is a cut copy.
            if (p.grew) report_.skipped.push_back(grew_while_read_issue(*job.item, job.item->size));
            if (open_->files.back().shrank) report_.skipped.push_back(shrank_padded_issue(*job.item));
        }
    }

    Result<void> write(std::span<const std::uint8_t> bytes) {
        if (auto r = w_.output.write_all(bytes); !r) return ArchiveError::io(std::move(r).error());
        return {};
    }

    Result<void> finish_open_block() {
        OpenBlock block = std::move(*open_);
        open_.reset();
        if (block.coder == SevenZCoder::Lzma2) {
            const std::uint8_t end_byte = 0;
            VARMO_TRY(write(std::span(&end_byte, 1)));
            ++block.packed;
        }
        SevenZBlockRecord record;
        record.coder = block.coder;
        record.dictionary_size = block.coder == SevenZCoder::Lzma2 ? sizing_.dictionary : 0;
        record.packed_size = block.packed;
        for (const OpenFile& f : block.files) {
            w_.data_entries.push_back(entry_of(*f.item));
            record.substreams.push_back(SevenZSubstream{f.size, f.crc});
        }
        w_.blocks.push_back(std::move(record));
        return {};
    }

    SevenZWriter w_;
    ProgressContext& progress_;
    CreateReport& report_;
    SevenZSizing sizing_;
    Lzma2Options options_;
    std::vector<BlockPlan> plans_;
    // Shared with the encoder threads: a cancelled batch leaves those that
    // are still priming their dictionaries behind, and they read it.
    std::shared_ptr<std::vector<std::uint8_t>> buffer_ = std::make_shared<std::vector<std::uint8_t>>();
    std::size_t carry_ = 0;
    std::optional<OpenBlock> open_;
    // The file the last batch left unfinished, still open for the next.
    struct CarriedFile {
        const InputItem* item = nullptr;
        platform::File file;
    };
    std::optional<CarriedFile> carried_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Shared rules
// ---------------------------------------------------------------------------

// An input problem as an Issue: the code of its kind alone (no OS number,
// so a full disk is "disk-full" by kind only) and the error's text.
std::string sevenz_display_path(const std::filesystem::path& path) { return display_path(path); }

Issue sevenz_input_issue(const InputItem& item, const IoError& e) {
    const IoError kind_only = IoError::make(e.kind, e.text);
    return Issue{display_path(item.source_path), std::string(ArchiveError::io(kind_only).code()), e.text};
}

unsigned sevenz_thread_count(const CreateOptions& options) {
    if (options.threads > 0) return static_cast<unsigned>(std::min<std::uint64_t>(options.threads, 1u << 16));
    return static_cast<unsigned>(std::max(1, tbb::this_task_arena::max_concurrency()));
}

unsigned sevenz_encoder_workers(unsigned preset, unsigned threads, std::uint64_t dictionary) {
    const std::uint64_t k = preset >= kFirstBinaryTreePreset ? kEncoderMemoryBinaryTree : kEncoderMemoryHashChain;
    return static_cast<unsigned>(std::max<std::uint64_t>(
        1, std::min<std::uint64_t>(std::max(threads, 1u), kEncoderMemoryBudget / (dictionary * k + kEncoderMemoryBase))));
}

unsigned sevenz_preset(CompressionLevel level) {
    switch (level.kind) {
    case CompressionLevel::Kind::Store: return 0;
    case CompressionLevel::Kind::Fast: return kPresetFast;
    case CompressionLevel::Kind::Normal: return kPresetNormal;
    case CompressionLevel::Kind::Max: return kPresetMax;
    case CompressionLevel::Kind::Custom: return std::min(level.number, kPresetMax);
    }
    return kPresetNormal;
}

bool is_incompressible(const InputItem& item) {
    const std::uint64_t n = item.size;
    if (n < kProbeMinSize) return false;
    auto file = platform::open_input_file(to_long_path(item.source_path));
    if (!file) return false;
    std::vector<std::uint64_t> offsets;
    std::uint64_t sample = n;
    if (n <= kProbeWholeLimit) {
        offsets.push_back(0);
    } else {
        sample = kProbeSampleSize;
        const std::uint64_t step = (n - kProbeSampleSize) / (kProbeSamples - 1);
        for (unsigned k = 0; k < kProbeSamples; ++k) offsets.push_back(k * step);
    }
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(sample));
    std::uint64_t in_total = 0;
    std::uint64_t out_total = 0;
    for (std::uint64_t offset : offsets) {
        std::size_t got = 0;
        while (got < buf.size()) {
            auto r = file->read_at(offset + got, std::span(buf).subspan(got));
            if (!r) return false;
            if (*r == 0) break;
            got += *r;
        }
        if (got < kProbeMinRead) return false;
        auto packed = deflate_buffer(std::span(buf).first(got), kProbeDeflateLevel);
        if (!packed || packed->empty()) return false;
        in_total += got;
        out_total += packed->size();
    }
    return out_total * kProbeRatioScale >= in_total * kProbeIncompressibleRatio;
}

std::pair<std::string, std::string> solid_sort_key(std::string_view archive_name) {
    std::string_view last = archive_name;
    if (const auto slash = last.rfind('/'); slash != std::string_view::npos) last = last.substr(slash + 1);
    std::string extension;
    if (const auto dot = last.rfind('.'); dot != std::string_view::npos && dot > 0)
        extension = names_detail::to_full_lower(last.substr(dot + 1));
    return {std::move(extension), std::string(archive_name)};
}

SevenZSizing sevenz_sizing(unsigned preset, unsigned threads, std::uint64_t total) {
    const SizingBounds& b = preset >= kFirstLargePreset ? kLargePresetBounds : kSmallPresetBounds;
    const std::uint64_t t = std::max(threads, 1u);
    SevenZSizing s;
    s.chunk = std::clamp(std::max(total / t, std::min(total / 8, b.eighth_cap)), b.chunk_min, b.chunk_max);
    const std::uint64_t preset_dictionary = lzma2_preset_options(preset).dictionary_size;
    s.lookback = std::min({2 * s.chunk, b.lookback_max, preset_dictionary});
    s.dictionary = static_cast<std::uint32_t>(std::min(preset_dictionary, s.chunk + s.lookback));
    s.workers = sevenz_encoder_workers(preset, static_cast<unsigned>(t), s.dictionary);
    s.budget = s.workers * s.chunk;
    if (s.budget <= kBudgetDoublingLimit) s.budget *= 2;
    s.budget = std::max(s.budget, kBudgetMin);
    return s;
}

WriterResult create_7z_parallel(std::span<const InputItem> items, MultiVolumeWriter output,
                                const CreateOptions& options, ProgressContext& progress, CreateReport& report,
                                const SevenZSizing* sizing_override, const std::function<void()>& after_batch) {
    ParallelWriter writer(std::move(output), progress, report);
    return writer.run(items, options, sizing_override, after_batch);
}

WriterResult create_7z(std::span<const InputItem> items, MultiVolumeWriter output, const CreateOptions& options,
                       ProgressContext& progress, CreateReport& report) {
    const bool password = options.password && !options.password->empty();
    if (!password && !items.empty()) return create_7z_parallel(items, std::move(output), options, progress, report);
    return create_7z_container(items, std::move(output), options, progress, report);
}

}  // namespace varmo
