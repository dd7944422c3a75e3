// rar_binding.h - the thin binding over the RAR library's C interface
// (rarlib), and the conversion of its results into ArchiveError.
//
// A RarHandle owns one library handle. After open or a process call it
// stands before a header; after read_header returned a header, exactly one
// process call (skip, test, extract) must follow. A failed process call
// closes the handle. The binding takes no lock: every caller holds
// rar_library_lock() for the whole operation, so one RAR operation runs at a
// time in the process.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varmo/error.h"
#include "varmo/expected.h"

namespace varmo {

// The process-wide lock every use of the RAR library is made under.
std::mutex& rar_library_lock();

enum class RarErrorCode : std::uint8_t {
    Success,
    EndArchive,
    NoMemory,
    BadData,
    BadArchive,
    UnknownFormat,
    EOpen,
    ECreate,
    EClose,
    ERead,
    EWrite,
    SmallBuf,
    Unknown,
    MissingPassword,
    EReference,
    BadPassword,
    LargeDict,
    Unmapped,
    // The layer's own: the decoder cannot read this (text in RarError::detail).
    Unsupported,
};

enum class RarStage : std::uint8_t { Open, Read, Process };

struct RarError {
    RarErrorCode code = RarErrorCode::Unknown;
    std::int32_t raw = 0;
    RarStage stage = RarStage::Open;
    std::string detail;  // what is unsupported (Unsupported); the missing volume (EOpen)
    int os_error = 0;    // errno behind ECreate and EWrite, when the layer knows it
    // The entry's password was proven by the archive's check value (RAR 5):
    // bad data is damage, whatever the password flag of the caller says.
    bool password_checked = false;

    // The variant name; for Unmapped also the raw result in parentheses.
    std::string debug_text() const;
};

// The code of a library result: 10..25 by the table, the layer's own
// unsupported code, anything else Unmapped.
RarErrorCode rar_code_of(int result);
RarError make_rar_error(int result, RarStage stage);

// Header flag bits.
inline constexpr std::uint32_t kRarSplitBefore = 0x01;
inline constexpr std::uint32_t kRarSplitAfter = 0x02;
inline constexpr std::uint32_t kRarEncrypted = 0x04;
inline constexpr std::uint32_t kRarSolid = 0x10;
inline constexpr std::uint32_t kRarDirectory = 0x20;
inline constexpr std::uint32_t kRarHeaderFlagMask = 0x37;
// Archive flag bits.
inline constexpr std::uint32_t kRarArchiveSolid = 0x008;
inline constexpr std::uint32_t kRarArchiveHeadersEncrypted = 0x080;
inline constexpr std::uint32_t kRarArchiveFlagMask = 0x1FF;

// Redirection kinds.
inline constexpr std::uint32_t kRarRedirUnixSymlink = 1;
inline constexpr std::uint32_t kRarRedirJunction = 3;
inline constexpr std::uint32_t kRarRedirHardlink = 4;
inline constexpr std::uint32_t kRarRedirFileCopy = 5;

struct RarHeader {
    // The name as bytes: UTF-8, except that a byte the archive stored
    // outside any Unicode form stays the raw byte (raw_bytes tells).
    std::string path;
    bool raw_bytes = false;
    // A unit of the library's wide name that is no character (a lone
    // surrogate) became U+FFFD in `path`.
    bool name_lossy = false;
    std::uint64_t unpacked_size = 0;
    std::uint64_t packed_size = 0;
    std::uint32_t flags = 0;
    std::uint32_t crc = 0;
    std::uint32_t dos_time = 0;
    std::uint32_t method = 0;
    std::uint32_t unpack_version = 0;  // 15-20 RAR 1.5-2.x, 26-29 RAR 2.9-4.x, 50+ RAR 5
    std::uint32_t redirect = 0;  // 0 none, 1-3 links, 4 hard link, 5 file copy
    std::string redirect_target;  // bytes, as path

    bool is_dir() const noexcept { return (flags & kRarDirectory) != 0; }
    bool encrypted() const noexcept { return (flags & kRarEncrypted) != 0; }
    bool is_link() const noexcept { return redirect >= kRarRedirUnixSymlink && redirect <= kRarRedirJunction; }
    bool is_hard_copy() const noexcept { return redirect == kRarRedirHardlink || redirect == kRarRedirFileCopy; }
};

class RarHandle {
public:
    RarHandle(RarHandle&& other) noexcept;
    RarHandle& operator=(RarHandle&& other) noexcept;
    RarHandle(const RarHandle&) = delete;
    RarHandle& operator=(const RarHandle&) = delete;
    ~RarHandle();

    static Expected<RarHandle, RarError> open(const std::string& path,
                                              const std::optional<std::string>& password);

    // The next header, nothing at the end of the archive, or the error.
    Expected<std::optional<RarHeader>, RarError> read_header();

    // One of these after each header; on failure the handle is closed.
    Expected<void, RarError> skip_file();
    Expected<void, RarError> test_file();
    Expected<void, RarError> extract_file_to(const std::string& target);

    // The one-walk extraction of every entry into `folder` (RARExtractAll),
    // with `callback` installed for the call and `planner` deciding each
    // entry's path. Returns the library's result; the handle stays open.
    int extract_all(const std::string& folder, int (*callback)(unsigned int, intptr_t, intptr_t, intptr_t),
                    intptr_t user_data, int (*planner)(intptr_t, const wchar_t*, int, unsigned long long, wchar_t*,
                                                       std::size_t),
                    intptr_t planner_user);
    // The layer's text for its last unsupported result, and the errno of its
    // last failed write.
    std::string unsupported_text() const;
    int last_os_error() const;
    // Whether the entry last processed had its password proven by the
    // archive's check value.
    bool password_checked() const;
    // How the walk has ended (RAR_WALK_* of the library's interface).
    int walk_end() const;
    // Headers of a type the library does not know that the walk passed over
    // so far: how many, and the first one's offset and type.
    struct UnknownHeaders {
        std::uint64_t count = 0;
        std::uint64_t offset = 0;
        std::uint64_t type = 0;
    };
    UnknownHeaders unknown_headers() const;
    // Main archive headers the walk met after a volume's own one so far:
    // how many, and the first one's offset (`type` unused).
    UnknownHeaders repeated_main_headers() const;

    // The volume a failed open of the next volume was about: the name the
    // library last asked for, else (the walk found a later volume where the
    // set begins) the first volume's name by the set's naming.
    std::string missing_volume() const;
    // Called from the volume-change callback with the name asked for.
    void note_asked_volume(const wchar_t* name);

    std::uint32_t archive_flags() const noexcept { return flags_; }
    bool is_open() const noexcept { return handle_ != nullptr; }
    void close() noexcept;

    // Installed for the duration of each call: answers the library's
    // questions; `cancel` (when set) makes the data callback stop a decode.
    void set_cancel_check(bool (*check)(void*), void* user) noexcept {
        cancel_check_ = check;
        cancel_user_ = user;
    }

private:
    RarHandle() = default;
    Expected<void, RarError> process(int operation, const std::string& target);

    void* handle_ = nullptr;
    std::uint32_t flags_ = 0;
    bool (*cancel_check_)(void*) = nullptr;
    void* cancel_user_ = nullptr;
    std::string path_;
    std::string asked_volume_;
};

// The password in the form the library takes: UTF-8 bytes as they are (the
// layer reads UTF-8 first, then the locale's character set).
std::string to_ansi_code_page(std::string_view text);

// A path as a NUL-terminated wide string; bytes that are not UTF-8 become
// U+DC80 + byte, which the layer turns back into the same byte.
std::vector<wchar_t> path_to_wide(std::string_view path);

// Bytes of a path (UTF-8, raw bytes as U+DC80 + byte) from a wide string of
// at most `n` units. `replaced`, when given, is set to whether a unit that is
// no character became U+FFFD.
std::string wide_to_path_bytes(const wchar_t* w, std::size_t n, bool& raw, bool* replaced = nullptr);

// The library's volume-change callback of header reads and process calls:
// a missing volume is given up (-1), a notice answered with 0; the data
// message stops a decode when the handle's cancel check says so.
int volume_change_callback(unsigned int msg, intptr_t user_data, intptr_t p1, intptr_t p2);

// The first volume of the RAR set that `path` (bytes) belongs to by its name:
// "x.part1.rar" (the number as wide as given) for "x.partN.rar", "x.rar" for
// "x.r00", "x.s01", ...; else `path` itself.
std::string rar_first_volume_name(const std::string& path);

// What a failed header read names: the header after the last entry read
// (`previous`, its name), or the first one.
std::string rar_header_subject(const std::optional<std::string>& previous);

// The core error of a RarError; `password_flag` says a wrong password is a
// possible cause: then bad data is WrongPassword, saying that damage is as
// likely, unless the archive's check value proved the password (then it is
// the entry's damage). `entry` names what
// failed: the entry, or for a header read rar_header_subject.
ArchiveError rar_error_to_archive_error(const RarError& error, bool password_flag, std::string_view entry = {});

}  // namespace varmo
