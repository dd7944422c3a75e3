// sevenz_archive.h - an opened 7z archive and the block decoder that hands
// the entries of one folder (block) to a handler, in order.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "formats/sevenz/sevenz_folder.h"
#include "formats/sevenz/sevenz_records.h"
#include "varmo/archive_format.h"
#include "varmo/error.h"
#include "varmo/io.h"
#include "varmo/source.h"

namespace varmo {

// The marker an entry handler returns to stop the rest of its block when the
// reason is recorded already; it never leaves a block job.
inline constexpr std::string_view kBlockBrokenMarker = "varmo:block-broken";
// What extraction and the test report for each file after a damaged one in
// its block: the file itself is whole as far as anyone can tell.
inline constexpr std::string_view kDamagedBlockText =
    "a damaged block: this file comes after the damage in its block and was not extracted";
inline constexpr std::string_view kUntestedInBlockText =
    "a damaged block: this file comes after the damage in its block and could not be tested";

ArchiveError block_broken_marker();
bool is_block_broken(const ArchiveError& e);

struct SevenZArchive {
    sevenz::ArchiveRecord record;
    SourceReader source;
    sevenz::Password password;
    std::shared_ptr<sevenz::AesKeyCache> keys = std::make_shared<sevenz::AesKeyCache>();
};

namespace sevenz {
// The headers of the archive in `source`. With a sink, each entry goes to it
// in order once its stream is assigned (the record's folders are complete
// by then; the entry's name lives only during the call) and the record keeps
// no entries: a listing needs no second copy of them.
SzResult<ArchiveRecord> read_archive(const SourceReader& source, const Password& password,
                                     EntrySink* sink = nullptr);
}  // namespace sevenz

// Reader failures other than the kinds ArchiveError has become Corrupt
// with the failure in words (sevenz_failure_sentence).
ArchiveError sevenz_error_to_archive_error(const sevenz::SevenZError& e);

// The sentence for a failure as the reader names it ("BadTerminatedHeader(5)"
// reads "the 7z header has an unexpected record (5) in the header"); a text
// that is no such name is returned as it is.
std::string sevenz_failure_sentence(std::string_view failure);

// Opens the source of `archive` and reads its headers with the options'
// password. An encrypted header that fails to decode, to parse or to match
// its CRC is WrongPassword saying that damage is as likely
// (wrong_password_or_damage). Damage in a header that could still be read is
// in the record's `damage`, for the caller to warn of or report.
Result<SevenZArchive> open_7z(const DetectedArchive& archive, const OpenOptions& options,
                              sevenz::EntrySink* sink = nullptr);

// NFC, then normalize_entry_name.
std::string normalize_7z_name(std::string_view name);

// Whether any block of the archive uses the AES coder.
bool any_encrypted_block(const sevenz::ArchiveRecord& record);
Result<bool> has_encrypted_7z_block(const DetectedArchive& archive, const OpenOptions& options);

// Modification time in Unix seconds: present and non-zero file times only.
std::optional<std::int64_t> sevenz_unix_time(const sevenz::Entry& entry);

// The reader of one entry's bytes inside its block's stream: exactly its
// size, the stored CRC-32 checked when the last byte has been read (a
// mismatch is InvalidData "{name}: CRC mismatch").
using EntryHandler = std::function<Result<void>(const sevenz::Entry& entry, Reader& data)>;

// Told of each entry of a block that a stop left without its data: `cause`
// is the decoder's failure, or null when an entry handler stopped the block
// (the entry lies after a damaged one).
using LostEntryHandler = std::function<void(const sevenz::Entry& entry, const ArchiveError* cause)>;

// Decodes block `folder` from its start and hands each of its entries to
// `handler` in order. The handler's error stops the block and is returned;
// the block-broken marker stops it quietly. An entry the handler left
// partly read is drained before the next one. A failure of the decoder
// outside an entry's reader is converted (Io through from_io), and in an
// AES block, while `password_proven` is false, Corrupt or Checksum becomes
// WrongPassword that says it may be damage (wrong_password_or_damage).
//
// With `lost`, a block costs only its own files: after the marker every
// later entry of the block goes to `lost`, and a decoder failure that is not
// fatal (a method we lack, damage) goes to `lost` for every entry not yet
// handed over and the block succeeds. Without it, the failure is returned,
// named by the block's files.
Result<void> decode_7z_block_entries(const SevenZArchive& archive, std::size_t folder, unsigned threads,
                                     const std::atomic<bool>& password_proven, const EntryHandler& handler,
                                     const LostEntryHandler& lost = {});

// Runs block_job(b) for every block of the archive, on a new pool of
// `threads` threads. When a block is encrypted, its first encrypted block
// runs alone, after the plain blocks before it and before all the others:
// it proves the password, or its failure ends the run with what the blocks
// before it found, whatever the thread count, as a walk through the
// archive would. The result is the error that ended the run, if any
// (run_parallel_jobs picks it among failed jobs).
std::optional<ArchiveError> run_7z_blocks(const sevenz::ArchiveRecord& record, unsigned threads,
                                          const std::function<Result<void>(std::size_t block)>& block_job);

// An empty reader, for entries without data.
class EmptyReader final : public Reader {
public:
    IoResult<std::size_t> read(std::span<std::uint8_t>) override { return std::size_t{0}; }
};

}  // namespace varmo
