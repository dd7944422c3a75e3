// error.cpp - codes, messages and the I/O conversion of ArchiveError.
#include "varmo/error.h"

#include <cerrno>
#include <fmt/format.h>

namespace varmo {
namespace {

// Variants that stop a whole operation: PasswordRequired (3), WrongPassword (4),
// MissingVolume (7), DiskFull (10) and Cancelled (12).
constexpr std::uint32_t kFatalKinds = 0x1498;

// True only when an OS code is present and it is ENOSPC or EDQUOT; both code() and is_fatal() use
// it, so an I/O error whose kind is not StorageFull still counts as a full disk.
bool is_disk_full_os_code(const IoError& e) {
    return e.os_code && (*e.os_code == ENOSPC || *e.os_code == EDQUOT);
}

// Consulted only by code(), and only after the I/O kind switch there found no match.
bool is_in_use_os_code(const IoError& e) {
    // EBUSY and ETXTBSY stand for the sharing (32) and lock (33) violations.
    return e.os_code && (*e.os_code == EBUSY || *e.os_code == ETXTBSY);
}

// Only the bytes 'A' to 'Z' change and every other byte passes through, so the result does not
// depend on the locale; "CRC32" becomes "crc32".
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

// The text stays empty: message() prints the carried IoError's own text instead.
ArchiveError ArchiveError::io(IoError e) {
    ArchiveError err(Kind::Io, {});
    err.io_ = std::move(e);
    return err;
}
ArchiveError ArchiveError::unsupported_format() { return {Kind::UnsupportedFormat, {}}; }
ArchiveError ArchiveError::unsupported_method(std::string method) { return {Kind::UnsupportedMethod, std::move(method)}; }
// Shares Kind::UnsupportedMethod, so code() still says "unsupported-method"; the feature_ flag
// only switches message() to the "not supported:" wording.
ArchiveError ArchiveError::unsupported_feature(std::string what) {
    ArchiveError err(Kind::UnsupportedMethod, std::move(what));
    err.feature_ = true;
    return err;
}
ArchiveError ArchiveError::password_required() { return {Kind::PasswordRequired, {}}; }
ArchiveError ArchiveError::wrong_password() { return {Kind::WrongPassword, {}}; }
// Still Kind::WrongPassword, so it is fatal like a plain wrong password; feature_ only adds "or
// the data is damaged" to the message.
ArchiveError ArchiveError::wrong_password_or_damage() {
    ArchiveError err(Kind::WrongPassword, {});
    err.feature_ = true;
    return err;
}
ArchiveError ArchiveError::corrupt(std::string what) { return {Kind::Corrupt, std::move(what)}; }
ArchiveError ArchiveError::checksum(std::string what) { return {Kind::Checksum, std::move(what)}; }
// feature_ marks text as the complete sentence, which message() returns unchanged.
ArchiveError ArchiveError::checksum_failure(std::string text) {
    ArchiveError err(Kind::Checksum, std::move(text));
    err.feature_ = true;
    return err;
}
// Copies every field, including feature_, the numbers and the IoError, and replaces only text_.
ArchiveError ArchiveError::with_text(std::string text) const {
    ArchiveError err = *this;
    err.text_ = std::move(text);
    return err;
}
ArchiveError ArchiveError::missing_volume(std::string path) { return {Kind::MissingVolume, std::move(path)}; }
ArchiveError ArchiveError::not_found(std::string entry) { return {Kind::NotFound, std::move(entry)}; }
// The limit goes in a_, which message() prints as the byte count.
ArchiveError ArchiveError::too_large(std::uint64_t limit) { return {Kind::TooLarge, {}, limit}; }
// need goes in a_ and have in b_, printed in that order by message().
ArchiveError ArchiveError::disk_full(std::uint64_t need, std::uint64_t have) { return {Kind::DiskFull, {}, need, have}; }
ArchiveError ArchiveError::read_only_format() { return {Kind::ReadOnlyFormat, {}}; }
ArchiveError ArchiveError::cancelled() { return {Kind::Cancelled, {}}; }
// Carried as an I/O error, not as a kind of its own; code() has no case for OutOfMemory, so it
// falls through to the OS code checks.
ArchiveError ArchiveError::out_of_memory() { return io(IoError::make(IoErrorKind::OutOfMemory, "out of memory")); }
ArchiveError ArchiveError::other(std::string text) { return {Kind::Other, std::move(text)}; }

// Cancellation is tested first because the cancellation marker has kind Other, and the default
// branch would otherwise wrap it as a plain I/O error.
ArchiveError ArchiveError::from_io(IoError e) {
    if (is_cancelled_error(e)) return cancelled();
    switch (e.kind) {
    case IoErrorKind::UnexpectedEof:
        // The original IoError text is dropped in favour of this fixed text.
        return corrupt("unexpected end of data");
    case IoErrorKind::InvalidData:
        // "crc" in any case, but "checksum" only in lower case.
        if (ascii_lower(e.text).find("crc") != std::string::npos ||
            e.text.find("checksum") != std::string::npos)
            return checksum_failure(std::move(e.text));
        // Reached, for example, by "Bad Checksum": the capital C misses the case-sensitive
        // "checksum" match and the text has no "crc".
        return corrupt(std::move(e.text));
    default:
        return io(std::move(e));
    }
}

// Several kinds share one code: "not-found" comes from both an I/O NotFound and Kind::NotFound,
// and "disk-full" from StorageFull, the OS disk codes and Kind::DiskFull.
std::string_view ArchiveError::code() const noexcept {
    switch (kind_) {
    case Kind::Io:
        switch (io_.kind) {
        case IoErrorKind::NotFound: return "not-found";
        case IoErrorKind::PermissionDenied: return "permission-denied";
        case IoErrorKind::StorageFull: return "disk-full";
        case IoErrorKind::UnexpectedEof: return "truncated";
        default: break;
        }
        if (is_in_use_os_code(io_)) return "file-in-use";
        if (is_disk_full_os_code(io_)) return "disk-full";
        return "io";
    case Kind::UnsupportedFormat: return "unsupported-format";
    case Kind::UnsupportedMethod: return "unsupported-method";
    case Kind::PasswordRequired: return "password-required";
    case Kind::WrongPassword: return "wrong-password";
    case Kind::Corrupt: return "corrupt";
    case Kind::Checksum: return "checksum";
    case Kind::MissingVolume: return "missing-volume";
    case Kind::NotFound: return "not-found";
    case Kind::TooLarge: return "too-large";
    case Kind::DiskFull: return "disk-full";
    case Kind::ReadOnlyFormat: return "read-only-format";
    case Kind::Cancelled: return "cancelled";
    case Kind::Other: return "other";
    }
    // Reached only for a kind value outside the listed enumerators.
    return "other";
}

std::string ArchiveError::message() const {
    switch (kind_) {
    case Kind::Io: return fmt::format("I/O error: {}", io_.text);
    case Kind::UnsupportedFormat: return "not an archive, or a format Varmo does not support";
    case Kind::UnsupportedMethod:
        if (feature_) return fmt::format("not supported: {}", text_);
        return fmt::format("unsupported compression method: {}", text_);
    case Kind::PasswordRequired: return "this archive is password protected";
    case Kind::WrongPassword:
        if (feature_) return "wrong password, or the data is damaged";
        return "wrong password";
    case Kind::Corrupt: return fmt::format("the archive is damaged: {}", text_);
    case Kind::Checksum:
        // A text that already says what went wrong ("CRC mismatch") is the
        // whole sentence: "checksum mismatch in CRC mismatch" says it twice.
        if (feature_) return text_;
        // With an empty text the message reads "checksum mismatch in the data".
        return fmt::format("checksum mismatch in {}", text_.empty() ? std::string_view("the data") : text_);
    case Kind::MissingVolume: return fmt::format("a split volume is missing: {}", text_);
    case Kind::NotFound: return fmt::format("entry not found: {}", text_);
    // too_large(1024) gives "entry is larger than the allowed 1024 bytes".
    case Kind::TooLarge: return fmt::format("entry is larger than the allowed {} bytes", a_);
    case Kind::DiskFull: return fmt::format("not enough disk space: need {} bytes, {} available", a_, b_);
    case Kind::ReadOnlyFormat: return "this format cannot be created or edited";
    case Kind::Cancelled: return "cancelled";
    case Kind::Other: return text_;
    }
    return text_;
}

// Kind is used as a bit index into kFatalKinds: WrongPassword (4) tests 1u<<4 = 0x10, which is
// set, so the error is fatal; Corrupt is not in the mask and yields false. Io is not in the mask,
// and only its disk-full forms are fatal.
bool ArchiveError::is_fatal() const noexcept {
    if (kFatalKinds & (1u << static_cast<unsigned>(kind_))) return true;
    if (kind_ == Kind::Io) return io_.kind == IoErrorKind::StorageFull || is_disk_full_os_code(io_);
    return false;
}

// io_ is compared field by field, on its kind, OS code and text.
bool ArchiveError::operator==(const ArchiveError& o) const {
    return kind_ == o.kind_ && feature_ == o.feature_ && text_ == o.text_ && a_ == o.a_ && b_ == o.b_ && io_.kind == o.io_.kind &&
           io_.os_code == o.io_.os_code && io_.text == o.io_.text;
}

// Builds the one IoError that is_cancelled_error recognises; from_io turns it back into
// cancelled().
IoError cancelled_io_error() { return IoError::make(IoErrorKind::Other, std::string(kCancelledMarker)); }

bool is_cancelled_error(const IoError& e) noexcept {
    // Requiring no OS code keeps a real OS error that happens to carry the same text from being
    // taken for a cancellation.
    return e.kind == IoErrorKind::Other && !e.os_code && e.text == kCancelledMarker;
}

}  // namespace varmo
