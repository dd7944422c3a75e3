// password.h - encrypted ZIP entries and the methods the own decoders lack.
//
// read_entry_with_password is the one way in for an entry that is encrypted
// (ZipCrypto or WinZip AES) or packed with a method outside the streaming
// set (LZMA and the rarer ones). It chooses the password candidates (the
// UTF-8 bytes, then the same text in EUC-KR, as Korean Windows tools stored
// it), remembers the one that worked for the rest of the archive, and tells
// a wrong password from damaged data where it can: a matching WinZip AES
// authentication code, or another encrypted entry (up to three are tried)
// that decodes whole with the candidate, proves it, and the entry is then
// damaged. The entries' own checks prove too little for that (the ZipCrypto
// check byte lets 1 wrong password in 256 through, the AES verifier 1 in
// 65536): with nothing else to ask, a failure after them is told as either
// (ArchiveError::wrong_password_or_damage).
//
// The container reader underneath decodes one entry from the central
// directory's record and the data offset found through its local header;
// its failures are ZipContainerError values, mapped to ArchiveError by
// container_error_to_archive_error. Passwords are never logged or shown.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "extract/memory_budget.h"
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "varmo/error.h"
#include "varmo/expected.h"
#include "varmo/io.h"
#include "varmo/source.h"
#include "formats/zip/zip_catalog.h"
#include "formats/zip/zip_entry.h"
#include "formats/zip/zip_writer_entry.h"

namespace varmo {

// What the container reader says when it cannot open an entry.
struct ZipContainerError {
    enum class Kind : std::uint8_t {
        Io,                        // io
        Unsupported,               // text
        FileNotFound,
        InvalidPassword,
        InvalidArchive,            // text
        UnsupportedCompressionMethod,  // method
    };
    Kind kind = Kind::InvalidArchive;
    IoError io;
    std::string text;
    std::uint16_t method = 0;
};

// The text of the container reader's error for an encrypted entry opened
// without a password.
inline constexpr std::string_view kPasswordRequiredText = "Password required to decrypt file";

// Io -> Io (same error), Unsupported with exactly kPasswordRequiredText ->
// PasswordRequired, other Unsupported -> UnsupportedMethod (text),
// FileNotFound -> NotFound "", InvalidPassword -> WrongPassword,
// InvalidArchive -> Corrupt "invalid Zip archive: {}", unsupported method ->
// Corrupt "compression method not supported: {}".
ArchiveError container_error_to_archive_error(const ZipContainerError& error);

// The state shared by every job reading entries of one opened archive.
struct ZipReadContext {
    ZipReadContext(std::optional<std::string> password_bytes, SourceReader archive_source,
                   std::span<const ZipEntry> catalog_entries,
                   std::uint64_t in_memory_limit = default_in_memory_budget())
        : password(std::move(password_bytes)),
          source(std::move(archive_source)),
          entries(catalog_entries),
          in_memory(in_memory_limit) {}

    std::optional<std::string> password;  // UTF-8 bytes; present and empty for an empty password
    SourceReader source;
    std::span<const ZipEntry> entries;    // catalog order; must outlive the context
    // Shared by every entry decoded in one piece, on whichever thread.
    MemoryBudget in_memory;

    // The candidate that last decrypted an entry (copied under the lock).
    std::optional<std::string> working_password() const;
    void set_working_password(std::string candidate);

private:
    mutable std::mutex lock_;
    std::optional<std::string> working_password_;
};

// Receives an entry's decoded, decrypted stream; its result is the result of
// the read.
using ZipEntryCallback = std::function<Result<void>(Reader&)>;

// The candidates tried for `password`: its bytes; then, when it holds a byte
// of 0x80 or above and every character has an EUC-KR mapping, its EUC-KR
// bytes.
std::vector<std::string> zip_password_candidates(std::string_view password);

// The entry as a writer record (local_header_offset 0) and the absolute
// offset of its data, from read_local_header (whose errors pass unchanged).
Result<std::pair<ZipWriterEntry, std::uint64_t>> clone_entry_with_data_offset(const SourceReader& source,
                                                                              const ZipEntry& entry);
// The entry as a writer record alone.
ZipWriterEntry clone_entry(const ZipEntry& entry);

// The container reader: the decoded, verified stream of one entry whose
// data starts at `data_offset`. Encrypted entries (flag bit 0) need a
// password: ZipCrypto, or WinZip AES (method 99) as its 0x9901 field
// describes it. Methods 0, 8, 9, 12, 14, 93 and 95. Read errors of the
// stream are I/O errors (CRC and authentication texts name the checksum).
Expected<std::unique_ptr<EntryVerifier>, ZipContainerError> open_container_entry(
    const SourceReader& source, const ZipEntry& entry, std::uint64_t data_offset,
    std::optional<std::span<const std::uint8_t>> password);

// One attempt with one password (or none): checks that the data lies within
// the source (Corrupt "{}: data is cut off") and, for a WinZip AES entry of
// vendor version 2, that the local header gives the central directory's
// sizes; opens the entry through the container reader and runs the callback
// on its stream. With `authenticated`, tells whether the stream's
// authentication code matched (which proves the password even when the
// callback then failed).
Result<void> read_entry_via_container_reader(const SourceReader& source, const ZipEntry& entry,
                                             std::optional<std::string_view> password,
                                             const ZipEntryCallback& callback, bool* authenticated = nullptr);

// An entry that is encrypted or has a method outside the streaming set:
// tries the working password or the candidates, confirms a data failure
// after the entry's own check on other entries, remembers what worked.
// Damage found before any key is used (local header, data window, AE-2
// sizes) is returned as it is. Safe to call from many threads with one
// context.
Result<void> read_entry_with_password(ZipReadContext& context, const ZipEntry& entry,
                                      const ZipEntryCallback& callback);

// Whether the context's password is the one `entry` (encrypted) was
// written with, before anything is written with it. ZipCrypto entries are
// decrypted and decoded whole (the check byte passes 1 wrong password in
// 256), as read_entry_with_password does; an AES entry, or a ZipCrypto
// entry whose method the container reader cannot decode, answers by its
// cipher's own check (the AES verifier, the check byte). WrongPassword when
// no candidate fits; the entry's other errors pass unchanged.
Result<void> verify_zip_password(ZipReadContext& context, const ZipEntry& entry);

}  // namespace varmo
