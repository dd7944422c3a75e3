// io_error.h - the I/O error value of the platform layer.
//
// Every operating-system failure and every failure of a byte stream travels
// as an IoError: a kind (the usual classification of I/O failures), the errno
// when the operating system reported it, and a display text. An OS error's
// text is "<strerror> (os error N)"; other errors carry the text they were
// made with.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "varmo/expected.h"

namespace varmo {

enum class IoErrorKind {
    NotFound,
    PermissionDenied,
    AlreadyExists,
    InvalidInput,
    InvalidData,
    UnexpectedEof,
    StorageFull,
    Interrupted,
    WouldBlock,
    ResourceBusy,
    ExecutableFileBusy,
    IsADirectory,
    NotADirectory,
    DirectoryNotEmpty,
    ReadOnlyFilesystem,
    CrossesDevices,
    FilenameTooLong,
    Unsupported,
    BrokenPipe,
    TimedOut,
    OutOfMemory,
    WriteZero,
    Other,
};

// Name of a kind, for diagnostics ("NotFound", "UnexpectedEof", ...).
std::string_view io_error_kind_name(IoErrorKind kind) noexcept;

// Classifies an errno value.
IoErrorKind io_error_kind_from_errno(int code) noexcept;

struct IoError {
    IoErrorKind kind = IoErrorKind::Other;
    std::optional<int> os_code;  // errno, when the OS reported the error
    std::string text;

    // An error made by our code: kind and message.
    static IoError make(IoErrorKind kind, std::string text);
    // An operating-system error: kind from errno, text "<strerror> (os error N)".
    static IoError from_errno(int code);
    // from_errno(errno), read at the point of the call.
    static IoError last_os_error();

    bool is_os_error() const noexcept { return os_code.has_value(); }
    const std::string& message() const noexcept { return text; }
};

template <class T>
using IoResult = Expected<T, IoError>;

}  // namespace varmo
