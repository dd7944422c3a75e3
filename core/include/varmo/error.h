// error.h - ArchiveError, the one error type of every archive operation.
//
// Detection, reading, decoding, extraction, testing, creation and editing all
// return their result or one ArchiveError. The command line turns an error
// into an exit code and a message with code(), message() and is_fatal();
// the extraction and test engines turn non-fatal errors of single entries
// into issue records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "varmo/expected.h"
#include "varmo/io_error.h"

namespace varmo {

class ArchiveError {
public:
    // The variant index is part of the contract: is_fatal() tests it as a bit set.
    enum class Kind : std::uint8_t {
        Io = 0,
        UnsupportedFormat = 1,
        UnsupportedMethod = 2,
        PasswordRequired = 3,
        WrongPassword = 4,
        Corrupt = 5,
        Checksum = 6,
        MissingVolume = 7,
        NotFound = 8,
        TooLarge = 9,
        DiskFull = 10,
        ReadOnlyFormat = 11,
        Cancelled = 12,
        Other = 13,
    };

    ArchiveError() = default;  // Other with an empty text; prefer the factories

    static ArchiveError io(IoError e);
    static ArchiveError unsupported_format();
    static ArchiveError unsupported_method(std::string method);
    // What the archive uses that is not a compression method (a block size,
    // a dictionary, an encryption, a partition kind): UnsupportedMethod with
    // its code, whose message reads "not supported: {}".
    static ArchiveError unsupported_feature(std::string what);
    static ArchiveError password_required();
    static ArchiveError wrong_password();
    // A decryption that failed where the format cannot prove a password
    // before the data is decoded (RAR 3/4 AES, 7z without an encrypted
    // header, a WinZip AES entry whose data fails): WrongPassword, whose
    // message says that damage is as likely ("wrong password, or the data
    // is damaged").
    static ArchiveError wrong_password_or_damage();
    static ArchiveError corrupt(std::string what);
    // `what` names what failed its check ("a.txt", "a CAB data block"):
    // "checksum mismatch in {}".
    static ArchiveError checksum(std::string what);
    // A check that failed, in the words of whoever checked it ("CRC
    // mismatch", "gzip CRC-32 mismatch"): Checksum whose message is that
    // text alone, since it already says what is wrong.
    static ArchiveError checksum_failure(std::string text);
    static ArchiveError missing_volume(std::string path);
    static ArchiveError not_found(std::string entry);
    static ArchiveError too_large(std::uint64_t limit);
    static ArchiveError disk_full(std::uint64_t need, std::uint64_t have);
    static ArchiveError read_only_format();
    static ArchiveError cancelled();
    // An allocation that failed inside an operation: Io with an OutOfMemory
    // error "out of memory", never an internal failure.
    static ArchiveError out_of_memory();
    static ArchiveError other(std::string text);

    // The conversion used where an I/O error of reading, decoding or writing
    // entries becomes an archive error: the cancellation marker becomes
    // Cancelled, an early end Corrupt, InvalidData Checksum or Corrupt.
    static ArchiveError from_io(IoError e);

    Kind kind() const noexcept { return kind_; }
    // Whether an UnsupportedMethod error is about something other than a
    // compression method (made by unsupported_feature).
    bool is_unsupported_feature() const noexcept { return feature_; }
    // Whether a Checksum error's text says what went wrong rather than
    // naming what failed (made by checksum_failure).
    bool is_checksum_failure() const noexcept { return kind_ == Kind::Checksum && feature_; }
    // Whether a WrongPassword error may as well be damage (made by
    // wrong_password_or_damage).
    bool is_unproven_password() const noexcept { return kind_ == Kind::WrongPassword && feature_; }
    // The same error with another text (a subject or detail widened by a
    // caller), keeping how its message is composed.
    ArchiveError with_text(std::string text) const;
    bool is(Kind k) const noexcept { return kind_ == k; }

    // The payload: text of UnsupportedMethod, Corrupt, Checksum, MissingVolume,
    // NotFound and Other; the wrapped error of Io; the numbers of TooLarge
    // (limit) and DiskFull (need, have).
    const std::string& text() const noexcept { return text_; }
    const IoError& io_error() const noexcept { return io_; }
    std::uint64_t limit() const noexcept { return a_; }
    std::uint64_t need() const noexcept { return a_; }
    std::uint64_t have() const noexcept { return b_; }

    // Stable code string: "corrupt", "wrong-password", ...; for Io by the
    // I/O error ("not-found", "permission-denied", "disk-full", "truncated",
    // "file-in-use", "io").
    std::string_view code() const noexcept;

    // The English message ("the archive is damaged: {}", ...).
    std::string message() const;

    // Whether the error stops the whole operation rather than one entry.
    bool is_fatal() const noexcept;

    bool operator==(const ArchiveError& other) const;

private:
    ArchiveError(Kind kind, std::string text, std::uint64_t a = 0, std::uint64_t b = 0)
        : kind_(kind), text_(std::move(text)), a_(a), b_(b) {}

    Kind kind_ = Kind::Other;
    std::string text_;
    IoError io_;
    std::uint64_t a_ = 0;
    std::uint64_t b_ = 0;
    // UnsupportedMethod: not a compression method; Checksum: the text says
    // what went wrong, not what failed.
    bool feature_ = false;
};

template <class T>
using Result = Expected<T, ArchiveError>;

// The text that carries a cancellation through layers that can only return
// I/O errors.
inline constexpr std::string_view kCancelledMarker = "varmo: cancelled";

// The cancellation marker: kind Other, text "varmo: cancelled".
IoError cancelled_io_error();

// True exactly for the cancellation marker (never for an OS error).
bool is_cancelled_error(const IoError& e) noexcept;

// Wraps the error of an IoResult directly in ArchiveError::Io (no conversion),
// as the archive source and detection do.
template <class T>
Result<T> wrap_io(IoResult<T>&& r) {
    if (!r) return ArchiveError::io(std::move(r).error());
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(r).value();
    }
}

// Converts the error of an IoResult with ArchiveError::from_io.
template <class T>
Result<T> convert_io(IoResult<T>&& r) {
    if (!r) return ArchiveError::from_io(std::move(r).error());
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(r).value();
    }
}

}  // namespace varmo
