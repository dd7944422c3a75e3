// io_error.cpp - classification and texts of operating-system errors.
#include "varmo/io_error.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace varmo {

std::string_view io_error_kind_name(IoErrorKind kind) noexcept {
    switch (kind) {
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::AlreadyExists: return "AlreadyExists";
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::InvalidData: return "InvalidData";
    case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
    case IoErrorKind::StorageFull: return "StorageFull";
    case IoErrorKind::Interrupted: return "Interrupted";
    case IoErrorKind::WouldBlock: return "WouldBlock";
    case IoErrorKind::ResourceBusy: return "ResourceBusy";
    case IoErrorKind::ExecutableFileBusy: return "ExecutableFileBusy";
    case IoErrorKind::IsADirectory: return "IsADirectory";
    case IoErrorKind::NotADirectory: return "NotADirectory";
    case IoErrorKind::DirectoryNotEmpty: return "DirectoryNotEmpty";
    case IoErrorKind::ReadOnlyFilesystem: return "ReadOnlyFilesystem";
    case IoErrorKind::CrossesDevices: return "CrossesDevices";
    case IoErrorKind::FilenameTooLong: return "FilenameTooLong";
    case IoErrorKind::Unsupported: return "Unsupported";
    case IoErrorKind::BrokenPipe: return "BrokenPipe";
    case IoErrorKind::TimedOut: return "TimedOut";
    case IoErrorKind::OutOfMemory: return "OutOfMemory";
    case IoErrorKind::WriteZero: return "WriteZero";
    case IoErrorKind::Other: return "Other";
    }
    // Reached only by a value outside the listed kinds, such as an integer cast to the enum.
    return "Other";
}

IoErrorKind io_error_kind_from_errno(int code) noexcept {
    // Several codes share a kind; a code not listed, such as EIO, becomes Other, while from_errno
    // still keeps the code itself.
    switch (code) {
    case ENOENT: return IoErrorKind::NotFound;
    // EACCES and EPERM both read as PermissionDenied, so a caller that must tell them apart checks
    // the OS code.
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case EINVAL: return IoErrorKind::InvalidInput;
    case ENOSPC:
    case EDQUOT: return IoErrorKind::StorageFull;
    case EINTR: return IoErrorKind::Interrupted;
    // On Linux EWOULDBLOCK equals EAGAIN, so both become WouldBlock.
    case EAGAIN: return IoErrorKind::WouldBlock;
    case EBUSY: return IoErrorKind::ResourceBusy;
    case ETXTBSY: return IoErrorKind::ExecutableFileBusy;
    case EISDIR: return IoErrorKind::IsADirectory;
    case ENOTDIR: return IoErrorKind::NotADirectory;
    case ENOTEMPTY: return IoErrorKind::DirectoryNotEmpty;
    case EROFS: return IoErrorKind::ReadOnlyFilesystem;
    case EXDEV: return IoErrorKind::CrossesDevices;
    case ENAMETOOLONG: return IoErrorKind::FilenameTooLong;
    case ENOSYS:
    // On Linux EOPNOTSUPP equals ENOTSUP and lands here too.
    case ENOTSUP: return IoErrorKind::Unsupported;
    case EPIPE: return IoErrorKind::BrokenPipe;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case ENOMEM: return IoErrorKind::OutOfMemory;
    default: return IoErrorKind::Other;
    }
}

IoError IoError::make(IoErrorKind kind, std::string text) {
    // No OS code is stored, so a check on os_code never matches an error made here.
    return IoError{kind, std::nullopt, std::move(text)};
}

IoError IoError::from_errno(int code) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* msg = strerror_r(code, buf, sizeof buf);
    // The text is copied whether msg points into buf or elsewhere, before buf goes out of scope; a
    // null msg becomes "unknown error".
    std::string text = msg ? msg : "unknown error";
    // Code 2, say, gives the library's text followed by " (os error 2)".
    text += " (os error " + std::to_string(code) + ")";
    // The code is kept beside the kind, so callers can test exact values such as ENOLCK.
    return IoError{io_error_kind_from_errno(code), code, std::move(text)};
}

// errno is read at this call, so it must come before any other call that may change errno;
// sync_directory saves errno, and rename_no_replace takes the error, before cleaning up for that
// reason.
IoError IoError::last_os_error() { return from_errno(errno); }

}  // namespace varmo
