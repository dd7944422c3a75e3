// sevenz_archive.cpp - opening a 7z archive, its error conversion, and the
// block decoder that cuts a folder's stream into its entries.
#include "formats/sevenz/sevenz_archive.h"

#include <fmt/format.h>
#include <oneapi/tbb/task_arena.h>
#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <exception>
#include <utility>

#include "codecs/seven_zip_aes.h"
#include "extract/jobs.h"
#include "names/names.h"
#include "names/unicode_text.h"

namespace varmo {

namespace {

// Windows file times count 100 ns from 1601; Unix seconds from 1970.
constexpr std::uint64_t kFileTimeTicksPerSecond = 10000000;
constexpr std::int64_t kFileTimeUnixOffset = 11644473600;
// Subtracted after the ticks are cut to whole seconds: an mtime of 116444736000000000 ticks gives
// 11644473600 seconds, which is 0 in Unix time.
constexpr std::size_t kDrainBufferSize = 65536;

// The bytes of one entry inside its block's stream.
class EntryReader final : public Reader {
public:
    // The name is only viewed, not copied, so it must outlive the reader; in
    // decode_7z_block_entries it is the name of an entry in the archive's record.
    EntryReader(Reader& stream, std::uint64_t size, std::optional<std::uint32_t> crc, std::string_view name)
        : stream_(stream), left_(size), crc_(crc), name_(name) {}

    // Each request is clamped to the entry's remaining bytes, so the next entry's data in the
    // shared block stream is never consumed. Any failure is latched in failed_, and every later
    // call returns that same error without touching the stream.
    IoResult<std::size_t> read(std::span<std::uint8_t> buf) override {
        if (failed_) return *failed_;
        if (left_ == 0 || buf.empty()) return std::size_t{0};
        // For example, with 10 bytes left and a 65536-byte buffer, at most 10 bytes are asked of
        // the stream.
        if (buf.size() > left_) buf = buf.first(static_cast<std::size_t>(left_));
        auto n = stream_.read(buf);
        if (!n) {
            failed_ = n.error();
            return std::move(n).error();
        }
        // A stream that returns no bytes while the entry still has some left has ended early.
        if (*n == 0) {
            failed_ = IoError::make(IoErrorKind::UnexpectedEof, "7z block ends early");
            return *failed_;
        }
        // The CRC is chained from 0 over exactly the bytes read, in order, so it only covers the
        // entry once every byte has passed through this reader.
        running_ = static_cast<std::uint32_t>(libdeflate_crc32(running_, buf.data(), *n));
        left_ -= *n;
        // The check runs once, on the read that brings left_ to zero; an entry without a stored
        // CRC is never checked. A mismatch is latched, so the failing read and all later reads
        // report it.
        if (left_ == 0 && crc_ && running_ != *crc_) {
            failed_ = IoError::make(IoErrorKind::InvalidData, fmt::format("{}: CRC mismatch", name_));
            return *failed_;
        }
        return *n;
    }

    // decode_7z_block_entries drains an entry that is not finished, which also completes its CRC
    // check.
    bool finished() const noexcept { return left_ == 0 && !failed_; }
    bool failed() const noexcept { return failed_.has_value(); }

private:
    Reader& stream_;
    std::uint64_t left_;
    std::optional<std::uint32_t> crc_;
    std::string_view name_;
    std::uint32_t running_ = 0;
    std::optional<IoError> failed_;
};

// A failure of the block's decoder itself. In an encrypted block whose
// password nothing has proven, damage may as well be a wrong key.
ArchiveError decoder_failure(const sevenz::SevenZError& e, bool unproven_key) {
    ArchiveError err = sevenz_error_to_archive_error(e);
    if (err.is(ArchiveError::Kind::Io)) err = ArchiveError::from_io(err.io_error());
    // With an AES block whose password is still unproven, a Corrupt or Checksum failure becomes
    // wrong_password_or_damage; any other kind, or a proven key, keeps the converted error.
    if (unproven_key && (err.is(ArchiveError::Kind::Corrupt) || err.is(ArchiveError::Kind::Checksum)))
        return ArchiveError::wrong_password_or_damage();
    return err;
}

// ---------------------------------------------------------------------------
// The reader's failures in words
// ---------------------------------------------------------------------------
//
// The header reader names a failure compactly, by kind and values
// ("NextHeaderCrcMismatch", "BadTerminatedHeader(5)", "Other(\"...\")",
// "UnsupportedVersion { major: 1, minor: 0 }"), so that every place that
// finds one stays short. The user reads sentences: they are made here, once,
// where the reader's errors become the system's.

// What checksum errors without a text are about: the reader checks the
// CRC of an unpacked stream only for a packed header.
constexpr std::string_view kPackedHeaderText = "the packed 7z header";

// Matched as a prefix of the kind: "BadTerminatedPackInfo" leaves "PackInfo", which
// kHeaderSections turns into words.
constexpr std::string_view kBadTerminated = "BadTerminated";

// What each part of the header that a record may end wrongly is called.
constexpr std::pair<std::string_view, std::string_view> kHeaderSections[] = {
    {"Header", "the header"},
    {"StreamsInfo", "the stream information"},
    {"PackInfo", "the packed stream list"},
    {"UnpackInfo", "the block list"},
    {"SubStreamsInfo", "the file stream list"},
};

// The text of a quoted argument: `Kind("text")` gives text.
std::optional<std::string_view> quoted_argument(std::string_view args) {
    // The shortest accepted form is `("")`, four characters, which yields an empty text; `("abc")`
    // yields abc.
    if (args.size() >= 4 && args.substr(0, 2) == "(\"" && args.substr(args.size() - 2) == "\")")
        return args.substr(2, args.size() - 4);
    return std::nullopt;
}

// The digits after `key` ("major: 1" gives "1"), or "?".
std::string_view named_value(std::string_view args, std::string_view key) {
    const std::size_t at = args.find(key);
    if (at == std::string_view::npos) return "?";
    // The first occurrence of the key is taken; any colons and spaces after it are skipped, then
    // digits are collected, so " { major: 1, minor: 0 }" with "minor" gives "0".
    std::size_t from = at + key.size();
    while (from < args.size() && (args[from] == ':' || args[from] == ' ')) ++from;
    std::size_t to = from;
    while (to < args.size() && args[to] >= '0' && args[to] <= '9') ++to;
    return to > from ? args.substr(from, to - from) : std::string_view("?");
}

// The entries whose data block `folder` holds, for a message: "b.bin", or
// "b.bin and 3 more files".
std::string block_files_text(const sevenz::ArchiveRecord& rec, std::size_t folder) {
    const std::size_t count = rec.folder_entry_count[folder];
    const std::size_t first = rec.folder_first_entry[folder];
    // When the block has no entry or its first index is out of range, the block is named by its
    // 1-based number, e.g. "block 3" for folder 2.
    if (count == 0 || first >= rec.entries.size()) return fmt::format("block {}", folder + 1);
    const std::string name = normalize_7z_name(rec.entries[first].name);
    if (count == 1) return name;
    // A count of 4 gives "a.bin and 3 more files"; a count of 2 gives "a.bin and 1 more file".
    return fmt::format("{} and {} more file{}", name, count - 1, count == 2 ? "" : "s");
}

// A block that fails as a whole says which files it holds, so that the
// user can tell what could not be read.
ArchiveError with_block_named(ArchiveError e, const sevenz::ArchiveRecord& rec, std::size_t folder) {
    using Kind = ArchiveError::Kind;
    // Only UnsupportedMethod, Corrupt and Checksum get the block's files appended; every other
    // kind is returned unchanged.
    if (e.is(Kind::UnsupportedMethod))
        return ArchiveError::unsupported_method(fmt::format("{}, used by {}", e.text(), block_files_text(rec, folder)));
    if (e.is(Kind::Corrupt))
        return ArchiveError::corrupt(fmt::format("{} (in the block of {})", e.text(), block_files_text(rec, folder)));
    if (e.is(Kind::Checksum)) {
        const std::string block = fmt::format("the block of {}", block_files_text(rec, folder));
        // A checksum error without text takes the block phrase as its whole text.
        if (e.text().empty()) return ArchiveError::checksum(block);
        return e.with_text(fmt::format("{} ({})", e.text(), block));
    }
    return e;
}

}  // namespace

std::string sevenz_failure_sentence(std::string_view failure) {
    // The kind ends at the first '(', space or '{': "UnsupportedVersion { major: 1, minor: 0 }"
    // splits into "UnsupportedVersion" and " { major: 1, minor: 0 }".
    const std::size_t cut = failure.find_first_of("( {");
    const std::string_view kind = failure.substr(0, cut);
    const std::string_view args = cut == std::string_view::npos ? std::string_view() : failure.substr(cut);
    const auto text = quoted_argument(args);

    // An Other failure with an empty quoted text gets a generic sentence instead of an empty one.
    if (kind == "Other" && text) return text->empty() ? std::string("the 7z header is invalid") : std::string(*text);
    if (kind == "Unsupported" && text)
        return fmt::format("the 7z header uses something Varmo does not support ({})", *text);
    if (kind == "NextHeaderCrcMismatch") return "the 7z header does not match its CRC";
    if (kind == "StartHeaderCrcMismatch") return "the 7z start header does not match its CRC";
    if (kind == "BadSignature") return "the 7z signature is missing";
    if (kind == "UnsupportedVersion")
        return fmt::format("7z format version {}.{} is not supported", named_value(args, "major"),
                           named_value(args, "minor"));
    if (kind == "ExternalUnsupported") return "the 7z header refers to data outside it, which Varmo does not support";
    if (kind == "MaxMemLimited")
        return fmt::format("decoding needs more memory than the limit of {} KiB", named_value(args, "max_kb"));
    if (kind == "FileNotFound") return "a file that the 7z archive needs was not found";
    if (kind.substr(0, kBadTerminated.size()) == kBadTerminated) {
        const std::string_view section = kind.substr(kBadTerminated.size());
        std::string_view where = "the header";
        // A section not in the table leaves the location as "the header".
        for (const auto& [name, words] : kHeaderSections)
            if (name == section) where = words;
        std::string_view id = args;
        // The argument loses its parentheses, so "(5)" prints as 5; any other argument shape is
        // printed as it stands.
        if (id.size() >= 2 && id.front() == '(' && id.back() == ')') id = id.substr(1, id.size() - 2);
        return fmt::format("the 7z header has an unexpected record ({}) in {}", id, where);
    }
    return std::string(failure);
}

ArchiveError block_broken_marker() { return ArchiveError::other(std::string(kBlockBrokenMarker)); }

bool is_block_broken(const ArchiveError& e) {
    // Recognized by kind and exact text alone, so any Other error carrying this text counts as the
    // marker.
    return e.is(ArchiveError::Kind::Other) && e.text() == kBlockBrokenMarker;
}

ArchiveError sevenz_error_to_archive_error(const sevenz::SevenZError& e) {
    using K = sevenz::SevenZError::Kind;
    switch (e.kind) {
    // An empty text means the packed header's CRC, the only unpacked stream the reader checks.
    case K::Crc: return ArchiveError::checksum(e.text.empty() ? std::string(kPackedHeaderText) : e.text);
    case K::Io: return ArchiveError::io(e.io);
    case K::UnsupportedMethod: return ArchiveError::unsupported_method(e.text);
    case K::PasswordRequired: return ArchiveError::password_required();
    // 7z keeps no password check: a header that does not decrypt may as
    // well be damaged.
    case K::WrongPassword: return ArchiveError::wrong_password_or_damage();
    case K::Other: break;
    }
    return ArchiveError::corrupt(sevenz_failure_sentence(e.text));
}

Result<SevenZArchive> open_7z(const DetectedArchive& archive, const OpenOptions& options,
                              sevenz::EntrySink* sink) {
    VARMO_TRY_ASSIGN(SourceReader source, open_source(archive));
    SevenZArchive out;
    // The password is converted once here and kept in the archive, so every block decoder uses the
    // same converted form.
    if (options.password) out.password = codecs::seven_zip_password(*options.password);
    auto record = sevenz::read_archive(source, out.password, sink);
    if (!record) return sevenz_error_to_archive_error(record.error());
    out.record = std::move(record).value();
    // The source moves into the result only after the headers have been read successfully.
    out.source = std::move(source);
    return out;
}

// Composing to NFC first makes names stored in decomposed and composed Unicode form normalize to
// the same path.
std::string normalize_7z_name(std::string_view name) { return normalize_entry_name(names_detail::to_nfc(name)); }

bool any_encrypted_block(const sevenz::ArchiveRecord& record) {
    return std::any_of(record.folders.begin(), record.folders.end(),
                       [](const sevenz::Folder& f) { return f.has_aes(); });
}

Result<bool> has_encrypted_7z_block(const DetectedArchive& archive, const OpenOptions& options) {
    VARMO_TRY_ASSIGN(SevenZArchive opened, open_7z(archive, options));
    return any_encrypted_block(opened.record);
}

std::optional<std::int64_t> sevenz_unix_time(const sevenz::Entry& entry) {
    // A zero file time is treated as absent rather than as 1601; integer division drops sub-second
    // ticks.
    if (entry.mtime == 0) return std::nullopt;
    return static_cast<std::int64_t>(entry.mtime / kFileTimeTicksPerSecond) - kFileTimeUnixOffset;
}

Result<void> decode_7z_block_entries(const SevenZArchive& archive, std::size_t folder, unsigned threads,
                                     const std::atomic<bool>& password_proven, const EntryHandler& handler,
                                     const LostEntryHandler& lost) {
    const sevenz::ArchiveRecord& rec = archive.record;
    if (folder >= rec.folders.size()) return ArchiveError::corrupt("no such block");
    const bool aes = rec.folders[folder].has_aes();
    // The proof flag is read when a failure happens, so a block that fails after another block has
    // proven the password reports damage instead of a possible wrong password.
    const auto unproven_key = [&] { return aes && !password_proven.load(std::memory_order_relaxed); };
    const std::size_t first = rec.folder_first_entry[folder];
    const std::size_t count = rec.folder_entry_count[folder];
    // Hands every entry of the block from index `from` on to `lost`.
    auto lose_from = [&](std::size_t from, const ArchiveError* cause) {
        // Walks the entries exactly as the main loop does, counting only entries with a stream in
        // this folder; those before `from` were already handed over and are not reported again.
        std::size_t left = count;
        for (std::size_t i = first; left > 0 && i < rec.entries.size(); ++i) {
            const sevenz::Entry& e = rec.entries[i];
            if (!e.has_stream || e.folder_index != folder) continue;
            --left;
            if (i >= from) lost(e, cause);
        }
    };
    auto decoder_failed = [&](ArchiveError e, std::size_t from) -> Result<void> {
        // Without a lost handler, or for a fatal error, the failure is returned named by the
        // block's files; otherwise every remaining entry is reported to lost and the block counts
        // as a success.
        if (!lost || e.is_fatal()) return with_block_named(std::move(e), rec, folder);
        lose_from(from, &e);
        return {};
    };

    SourceReader source = archive.source;
    auto stream = sevenz::open_folder_stream(source, rec, folder, archive.password, threads, archive.keys.get());
    // If the folder stream cannot even be opened, every entry of the block, from the first, is
    // lost.
    if (!stream) return decoder_failed(decoder_failure(stream.error(), unproven_key()), first);

    std::size_t left = count;
    std::vector<std::uint8_t> drain;
    for (std::size_t i = first; left > 0 && i < rec.entries.size(); ++i) {
        const sevenz::Entry& e = rec.entries[i];
        if (!e.has_stream || e.folder_index != folder) continue;
        --left;
        EntryReader reader(**stream, e.size, e.crc(), e.name);
        if (auto r = handler(e, reader); !r) {
            // A handler error other than the marker is returned as it is, not named by the block.
            // After the marker, the current entry is not passed to lost, because the handler has
            // recorded it, and later entries get a null cause.
            if (!is_block_broken(r.error())) return std::move(r).error();
            if (lost) lose_from(i + 1, nullptr);
            return {};
        }
        // What the handler left unread lies before the next entry.
        if (!reader.finished()) {
            // The latched failure means the stream is no longer usable at this point, so the rest
            // of the block is lost instead of drained.
            if (reader.failed()) {  // the handler saw the failure and let the block go
                if (lost) lose_from(i + 1, nullptr);
                return {};
            }
            drain.resize(kDrainBufferSize);
            for (;;) {
                // Draining reads the rest of the entry through the same reader, so the CRC is
                // still checked; a failure here loses only the entries after this one, which has
                // already been handed over.
                auto n = reader.read(drain);
                if (!n)
                    return decoder_failed(
                        decoder_failure(sevenz::SevenZError::io_error(std::move(n).error()), unproven_key()), i + 1);
                if (*n == 0) break;
            }
        }
    }
    return {};
}

std::optional<ArchiveError> run_7z_blocks(const sevenz::ArchiveRecord& record, unsigned threads,
                                          const std::function<Result<void>(std::size_t block)>& block_job) {
    const std::size_t blocks = record.folders.size();
    std::optional<tbb::task_arena> arena;
    try {
        // Building the arena can throw; the exception becomes an ArchiveError instead of leaving
        // the function.
        arena.emplace(static_cast<int>(threads));
        arena->initialize();
    } catch (const std::exception& e) {
        return pool_build_error(e.what());
    }
    const auto in_parallel = [&](std::size_t from, std::size_t to) -> std::optional<ArchiveError> {
        if (from >= to) return std::nullopt;
        // Running the jobs inside the arena bounds their parallelism to the arena's `threads`
        // threads.
        return arena->execute(
            [&] { return run_parallel_jobs(to - from, [&](std::size_t i) { return block_job(from + i); }); });
    };
    const auto encrypted = std::find_if(record.folders.begin(), record.folders.end(),
                                        [](const sevenz::Folder& f) { return f.has_aes(); });
    // With no encrypted block, or only one block, nothing needs proving first and all blocks run
    // together.
    if (encrypted == record.folders.end() || blocks < 2) return in_parallel(0, blocks);
    const auto proof = static_cast<std::size_t>(encrypted - record.folders.begin());
    if (auto failure = in_parallel(0, proof)) return failure;
    // The proving block is called directly on the calling thread, outside the arena, and its error
    // is returned unchanged. With folders plain, plain, AES, AES: blocks 0 and 1 run in parallel,
    // then block 2 alone, then block 3.
    if (auto r = block_job(proof); !r) return std::move(r).error();
    return in_parallel(proof + 1, blocks);
}

}  // namespace varmo
