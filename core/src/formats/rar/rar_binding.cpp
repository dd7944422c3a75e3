// rar_binding.cpp - RarHandle over the rarlib C interface; error mapping.
#include "formats/rar/rar_binding.h"

#include <algorithm>
#include <cerrno>
#include <cwchar>
#include <cstring>
#include <memory>
#include <utility>

#include "names/unicode_text.h"
#include "varmo/platform/text.h"
#include "varmo/rarlib.h"

namespace varmo {

// A function-local static, so the one mutex is built on first use and shared by every caller in
// the process; the binding itself never locks it.
std::mutex& rar_library_lock() {
    static std::mutex lock;
    return lock;
}

// ==== Errors =================================================================

namespace {

// Indexed by the numeric value of RarErrorCode in debug_text, so the entries must stay in the
// enum's order and count (19, Success through Unsupported).
constexpr const char* kCodeNames[] = {
    "Success", "EndArchive", "NoMemory", "BadData", "BadArchive", "UnknownFormat", "EOpen",
    "ECreate", "EClose", "ERead", "EWrite", "SmallBuf", "Unknown", "MissingPassword",
    "EReference", "BadPassword", "LargeDict", "Unmapped", "Unsupported",
};

// rar_code_of relies on the library's results from ERAR_END_ARCHIVE to ERAR_LARGE_DICT being
// consecutive and in the same order as EndArchive..LargeDict of the enum.
constexpr int kFirstMapped = ERAR_END_ARCHIVE;
constexpr int kLastMapped = ERAR_LARGE_DICT;

}  // namespace

std::string RarError::debug_text() const {
    std::string text = kCodeNames[static_cast<std::size_t>(code)];
    // Only Unmapped keeps the raw number, since every other code already names one result; e.g. a
    // result of 42 gives "Unmapped(42)".
    if (code == RarErrorCode::Unmapped) text += "(" + std::to_string(raw) + ")";
    return text;
}

RarErrorCode rar_code_of(int result) {
    if (result == ERAR_SUCCESS) return RarErrorCode::Success;
    if (result >= kFirstMapped && result <= kLastMapped)
        return static_cast<RarErrorCode>(result - kFirstMapped + static_cast<int>(RarErrorCode::EndArchive));
    if (result == ERAR_VARMO_UNSUPPORTED) return RarErrorCode::Unsupported;
    return RarErrorCode::Unmapped;
}

RarError make_rar_error(int result, RarStage stage) {
    // detail, os_error and password_checked stay empty or zero here; open, read_header and process
    // fill them in afterwards where they know more.
    return RarError{rar_code_of(result), result, stage, {}};
}

std::string rar_header_subject(const std::optional<std::string>& previous) {
    // E.g. previous "docs/a.txt" gives "the RAR header after docs/a.txt"; with no entry read yet,
    // the first header is named.
    return previous ? "the RAR header after " + *previous : std::string("the first RAR entry header");
}

ArchiveError rar_error_to_archive_error(const RarError& error, bool password_flag, std::string_view entry) {
    switch (error.code) {
    case RarErrorCode::NoMemory: return ArchiveError::other("out of memory");
    case RarErrorCode::BadData:
        // RAR 3/4 AES carries no check value: data that does not decode
        // may be a wrong password or damage, and neither can be ruled out.
        if (password_flag && !error.password_checked) return ArchiveError::wrong_password_or_damage();
        // Named after the entry (or the header) when the caller knows which
        // one failed; else after what the stage was reading.
        if (!entry.empty()) return ArchiveError::checksum(std::string(entry));
        switch (error.stage) {
        case RarStage::Open: return ArchiveError::checksum("the RAR archive header");
        case RarStage::Read: return ArchiveError::checksum("a RAR header");
        case RarStage::Process: return ArchiveError::checksum("a RAR entry");
        }
        // Reached only for a stage value outside the three enumerators, so the switch above always
        // returns something.
        return ArchiveError::checksum("a RAR entry");
    case RarErrorCode::BadArchive: return ArchiveError::corrupt("damaged RAR archive");
    case RarErrorCode::UnknownFormat: return ArchiveError::unsupported_format();
    case RarErrorCode::EOpen:
        // Failing to open at the Open stage means the archive itself; at any later stage it is a
        // volume of the set, named by detail (possibly raw bytes, hence the lossy UTF-8).
        if (error.stage == RarStage::Open)
            return ArchiveError::io(IoError::make(IoErrorKind::NotFound, "cannot open archive"));
        return ArchiveError::missing_volume(error.detail.empty() ? std::string("the next RAR volume")
                                                                 : platform::lossy_utf8(error.detail));
    case RarErrorCode::ECreate:
    case RarErrorCode::EWrite:
        // A full disk must stop the operation like any other full disk.
        if (error.os_error == ENOSPC || error.os_error == EDQUOT)
            return ArchiveError::io(IoError::from_errno(error.os_error));
        return ArchiveError::io(IoError::make(IoErrorKind::Other, "cannot write output file"));
    case RarErrorCode::ERead: return ArchiveError::io(IoError::make(IoErrorKind::Other, "read error"));
    case RarErrorCode::MissingPassword: return ArchiveError::password_required();
    case RarErrorCode::BadPassword: return ArchiveError::wrong_password();
    case RarErrorCode::EReference:
        return ArchiveError::corrupt("a link to no earlier file of the archive");
    // A dictionary the library will not take is a valid archive it cannot
    // read, not damage.
    case RarErrorCode::LargeDict: return ArchiveError::unsupported_feature("a RAR dictionary this large");
    case RarErrorCode::Unsupported:
        return ArchiveError::unsupported_method(error.detail.empty() ? "RAR" : error.detail);
    // Covers Success, EndArchive, EClose, SmallBuf, Unknown and Unmapped, each reported as
    // corruption under its debug name.
    default: return ArchiveError::corrupt(error.debug_text());
    }
}

// ==== Text ===================================================================

std::string to_ansi_code_page(std::string_view text) { return std::string(text); }

// Decodes UTF-8 one code point at a time; a byte that starts no valid sequence becomes 0xDC00 +
// byte and decoding resumes at the next byte, so any byte string survives a round trip through
// wide_to_path_bytes.
std::vector<wchar_t> path_to_wide(std::string_view path) {
    std::vector<wchar_t> out;
    out.reserve(path.size() + 1);
    const auto* p = reinterpret_cast<const unsigned char*>(path.data());
    const std::size_t n = path.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b = p[i];
        // Sequence length from the lead byte; 0 marks a byte that cannot start a sequence (a stray
        // continuation byte or 0xF8 and above).
        std::size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
        char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        bool ok = len != 0 && i + len <= n;
        for (std::size_t k = 1; ok && k < len; ++k) {
            ok = (p[i + k] & 0xC0) == 0x80;
            c = (c << 6) | (p[i + k] & 0x3F);
        }
        static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        // Rejects overlong forms, values past U+10FFFF and surrogates. E.g. "C0 80" decodes to 0,
        // below the two-byte minimum 0x80, so both bytes are escaped as U+DCC0 and U+DC80.
        if (ok && (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000))) ok = false;
        if (!ok) {
            // Only bytes 0x80..0xFF can fail (ASCII always decodes), so escapes fall in
            // U+DC80..U+DCFF, exactly the range wide_to_path_bytes turns back into bytes.
            out.push_back(static_cast<wchar_t>(0xDC00 + b));
            ++i;
        } else {
            out.push_back(static_cast<wchar_t>(c));
            i += len;
        }
    }
    // The terminating NUL is part of the vector, so data() can be passed as a C string and size()
    // counts it.
    out.push_back(0);
    return out;
}

// wide (UTF-32, raw bytes escaped) back to bytes.
std::string wide_to_path_bytes(const wchar_t* w, std::size_t n, bool& raw, bool* replaced) {
    // Stops at n units or the first NUL, whichever comes first, so a fixed buffer padded with
    // zeros yields only the name.
    std::string out;
    raw = false;
    if (replaced != nullptr) *replaced = false;
    for (std::size_t i = 0; i < n && w[i]; ++i) {
        char32_t c = static_cast<char32_t>(w[i]);
        // Escaped raw bytes come back as the single byte and mark the result raw; other lone
        // surrogates and out-of-range values become U+FFFD below.
        if (c >= 0xDC80 && c <= 0xDCFF) {
            out.push_back(static_cast<char>(c - 0xDC00));
            raw = true;
            continue;
        }
        if (c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) {
            c = 0xFFFD;
            if (replaced != nullptr) *replaced = true;
        }
        names_detail::append_utf8(out, c);
    }
    return out;
}

namespace {

// Lives on the stack of one read_header or process call and is passed as the callback's user data;
// it is uninstalled before that call returns, so the pointer never outlives it.
struct CallbackSlot {
    bool (*cancel_check)(void*) = nullptr;
    void* cancel_user = nullptr;
    RarHandle* handle = nullptr;
};

bool ascii_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ASCII-only lowering, independent of the locale, so volume-name matching gives the same result
// everywhere.
char ascii_lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

struct OpenPassword {
    // Holds a reference to the caller's password, valid only while RAROpenArchiveEx runs.
    const std::optional<std::string>& password;
};

int open_password_callback(unsigned int msg, intptr_t user_data, intptr_t p1, intptr_t p2) {
    // Any message other than a well-formed password request gets 0, except a volume change, which
    // is declined with -1.
    if (msg != UCM_NEEDPASSWORDW || user_data == 0 || p1 == 0 || p2 <= 0) return msg == UCM_CHANGEVOLUMEW ? -1 : 0;
    const auto& slot = *reinterpret_cast<const OpenPassword*>(user_data);
    // No password, or an empty one, declines the request with -1 rather than offering an empty
    // password.
    if (!slot.password || slot.password->empty()) return -1;
    std::string bytes = *slot.password;
    // The password is cut at its first NUL, as a C string would be; open does the same before
    // RARSetPassword.
    if (bytes.find('\0') != std::string::npos) bytes.resize(bytes.find('\0'));
    const std::vector<wchar_t> wide = path_to_wide(bytes);
    // wide includes its NUL, so a password that would not fit the library's p2 units together with
    // the terminator is declined instead of being cut.
    if (wide.size() > static_cast<std::size_t>(p2)) return -1;
    std::copy(wide.begin(), wide.end(), reinterpret_cast<wchar_t*>(p1));
    return 1;
}

}  // namespace

// Works on the base name after the last '/' but splices the original path, so the directory and
// the case of the name are kept.
std::string rar_first_volume_name(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
    std::string lower = path.substr(base);
    std::transform(lower.begin(), lower.end(), lower.begin(), ascii_lower_char);
    constexpr std::string_view kRar = ".rar";
    constexpr std::string_view kPart = ".part";
    if (lower.size() > kRar.size() && lower.ends_with(kRar)) {
        const std::string stem = lower.substr(0, lower.size() - kRar.size());
        const std::size_t part = stem.rfind(kPart);
        if (part == std::string::npos || !ascii_digits(std::string_view(stem).substr(part + kPart.size()))) return path;
        const std::size_t digits = part + kPart.size();
        const std::size_t width = stem.size() - digits;
        // Keeps the width of the number: "Set.Part03.rar" has stem "set.part03", digits begin at
        // 8, width 2, giving "Set.Part" + "0" + "1" + ".rar" = "Set.Part01.rar".
        return path.substr(0, base + digits) + std::string(width - 1, '0') + "1" + path.substr(base + stem.size());
    }
    // Old naming: name.rar, then name.r00 .. name.r99, name.s00, ...
    const std::size_t dot = lower.rfind('.');
    // Requires exactly a dot, a letter and two digits at the end: "x.r05" or "x.s01" becomes
    // "x.rar"; "x.rar" itself already returned above.
    if (dot != std::string::npos && lower.size() - dot == 4 && lower[dot + 1] >= 'a' && lower[dot + 1] <= 'z' &&
        ascii_digits(std::string_view(lower).substr(dot + 2)))
        return path.substr(0, base + dot) + ".rar";
    return path;
}

std::string RarHandle::missing_volume() const {
    // An empty asked_volume_ means the library never asked for a volume during the call, so the
    // set's first volume is named instead.
    return asked_volume_.empty() ? rar_first_volume_name(path_) : asked_volume_;
}

void RarHandle::note_asked_volume(const wchar_t* name) {
    if (!name) return;
    bool raw = false;
    // Whether the name held raw bytes is not kept; only the bytes are stored.
    asked_volume_ = wide_to_path_bytes(name, std::wcslen(name), raw);
}

int volume_change_callback(unsigned int msg, intptr_t user_data, intptr_t p1, intptr_t p2) {
    if (user_data == 0) return 0;
    if (msg == UCM_CHANGEVOLUMEW) {
        const auto* slot = reinterpret_cast<const CallbackSlot*>(user_data);
        // Only RAR_VOL_ASK records the name and gets -1, which declines the volume; other volume
        // notices are answered with 0.
        if (p2 == RAR_VOL_ASK && slot->handle) slot->handle->note_asked_volume(reinterpret_cast<const wchar_t*>(p1));
        return p2 == RAR_VOL_ASK ? -1 : 0;
    }
    if (msg == UCM_PROCESSDATA) {
        const auto* slot = reinterpret_cast<const CallbackSlot*>(user_data);
        // Returning -1 from the data message asks the library to stop decoding when the cancel
        // check says so.
        if (slot->cancel_check && slot->cancel_check(slot->cancel_user)) return -1;
    }
    return 0;
}

// ==== Handle =================================================================

RarHandle::RarHandle(RarHandle&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      flags_(other.flags_),
      cancel_check_(other.cancel_check_),
      cancel_user_(other.cancel_user_),
      path_(std::move(other.path_)),
      asked_volume_(std::move(other.asked_volume_)) {}

// The handle being replaced is closed first, and the source's pointer is nulled, so each library
// handle is closed exactly once.
RarHandle& RarHandle::operator=(RarHandle&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, nullptr);
        flags_ = other.flags_;
        cancel_check_ = other.cancel_check_;
        cancel_user_ = other.cancel_user_;
        path_ = std::move(other.path_);
        asked_volume_ = std::move(other.asked_volume_);
    }
    return *this;
}

RarHandle::~RarHandle() { close(); }

void RarHandle::close() noexcept {
    if (handle_) RARCloseArchive(handle_);
    handle_ = nullptr;
}

Expected<RarHandle, RarError> RarHandle::open(const std::string& path, const std::optional<std::string>& password) {
    // A path containing NUL would be cut short as a wide C string and could open a different file,
    // so it fails as EOpen without calling the library.
    if (path.find('\0') != std::string::npos) return unexpected(RarError{RarErrorCode::EOpen, ERAR_EOPEN, RarStage::Open, {}});
    std::vector<wchar_t> wide = path_to_wide(path);
    RAROpenArchiveDataEx data{};
    data.ArcNameW = wide.data();
    data.OpenMode = RAR_OM_EXTRACT;
    // Encrypted headers need the password while the archive is opened: the
    // library asks for it through the open record's callback.
    OpenPassword slot{password};
    data.Callback = open_password_callback;
    data.UserData = reinterpret_cast<intptr_t>(&slot);
    void* h = RAROpenArchiveEx(&data);
    // The open callback points at the local OpenPassword slot, so it is removed once open returns;
    // read_header and process install their own callback per call.
    if (h) RARSetCallback(h, nullptr, 0);
    if (!h) {
        const int r = static_cast<int>(data.OpenResult);
        // A null handle is always a failure, even when OpenResult reports success; that error then
        // carries the Success code.
        RarError e = r == ERAR_SUCCESS ? RarError{RarErrorCode::Success, 0, RarStage::Open, {}}
                                       : make_rar_error(r, RarStage::Open);
        if (e.code == RarErrorCode::Unsupported) e.detail = "RAR encrypted headers";
        return unexpected(std::move(e));
    }
    RarHandle handle;
    handle.handle_ = h;
    handle.path_ = path;
    // Only the bits inside kRarArchiveFlagMask (0x1FF) are kept.
    handle.flags_ = data.Flags & kRarArchiveFlagMask;
    // The password is also set for the entries' data, separately from the header password given
    // through the open callback.
    if (password && !password->empty()) {
        std::string bytes = *password;
        if (bytes.find('\0') != std::string::npos) bytes.resize(bytes.find('\0'));
        RARSetPassword(h, bytes.c_str());
    }
    return handle;
}

Expected<std::optional<RarHeader>, RarError> RarHandle::read_header() {
    if (!handle_) return unexpected(make_rar_error(ERAR_UNKNOWN, RarStage::Read));
    CallbackSlot slot{cancel_check_, cancel_user_, this};
    // The record is heap-allocated and zeroed, so any field the library leaves unset reads as 0.
    auto record = std::make_unique<RARHeaderDataEx>();
    std::memset(record.get(), 0, sizeof(RARHeaderDataEx));
    // The library writes a link's target into this caller-owned buffer of RAR_NAME_UNITS units.
    std::vector<wchar_t> redirect(RAR_NAME_UNITS, 0);
    record->RedirName = redirect.data();
    record->RedirNameSize = static_cast<unsigned>(redirect.size());
    // The callback is installed only around the library call: slot is a local and holds this, so a
    // requested volume is recorded in asked_volume_ for missing_volume.
    RARSetCallback(handle_, volume_change_callback, reinterpret_cast<intptr_t>(&slot));
    const int r = RARReadHeaderEx(handle_, record.get());
    RARSetCallback(handle_, nullptr, 0);
    // End of archive is a normal result, an empty optional, not an error.
    if (r == ERAR_END_ARCHIVE) return std::optional<RarHeader>{};
    if (r != ERAR_SUCCESS) {
        RarError e = make_rar_error(r, RarStage::Read);
        if (e.code == RarErrorCode::EOpen) e.detail = missing_volume();
        return unexpected(std::move(e));
    }
    RarHeader h;
    h.path = wide_to_path_bytes(record->FileNameW, RAR_NAME_UNITS, h.raw_bytes, &h.name_lossy);
    // A nonzero last unit means the name filled the whole record buffer and may be cut; asking
    // with a null buffer returns the full length, and the name is read again when it is at least
    // that long.
    if (record->FileNameW[RAR_NAME_UNITS - 1] != 0) {
        // The record cuts a long name; every way of reading takes the whole
        // one, as the one-walk extraction does, so no name loses its end.
        const long units = RARGetEntryNameW(handle_, nullptr, 0);
        if (units >= RAR_NAME_UNITS) {
            std::vector<wchar_t> whole(static_cast<std::size_t>(units) + 1, 0);
            RARGetEntryNameW(handle_, whole.data(), whole.size());
            h.path = wide_to_path_bytes(whole.data(), whole.size(), h.raw_bytes, &h.name_lossy);
        }
    }
    // Joins the 32-bit halves: UnpSize 0x10 with UnpSizeHigh 1 gives 0x1'0000'0010, i.e.
    // 4294967312.
    h.unpacked_size = record->UnpSize | (static_cast<std::uint64_t>(record->UnpSizeHigh) << 32);
    h.packed_size = record->PackSize | (static_cast<std::uint64_t>(record->PackSizeHigh) << 32);
    h.flags = record->Flags & kRarHeaderFlagMask;
    h.crc = record->FileCRC;
    h.dos_time = record->FileTime;
    h.method = record->Method;
    h.unpack_version = record->UnpVer;
    h.redirect = record->RedirType;
    bool target_raw = false;
    // The target is decoded only for a redirect entry, and whether it held raw bytes is discarded.
    if (h.redirect != 0) h.redirect_target = wide_to_path_bytes(redirect.data(), redirect.size(), target_raw);
    return std::optional<RarHeader>(std::move(h));
}

Expected<void, RarError> RarHandle::process(int operation, const std::string& target) {
    if (!handle_) return unexpected(make_rar_error(ERAR_UNKNOWN, RarStage::Process));
    std::vector<wchar_t> wide;
    // Only extraction passes a destination; skip and test pass no path (wide stays empty, hence
    // nullptr below).
    if (operation == RAR_EXTRACT) wide = path_to_wide(target);
    CallbackSlot slot{cancel_check_, cancel_user_, this};
    RARSetCallback(handle_, volume_change_callback, reinterpret_cast<intptr_t>(&slot));
    const int r = RARProcessFileW(handle_, operation, nullptr, wide.empty() ? nullptr : wide.data());
    RARSetCallback(handle_, nullptr, 0);
    if (r == ERAR_SUCCESS) return {};
    RarError e = make_rar_error(r, RarStage::Process);
    // The detail, errno and password state must be read before close() below, because after it the
    // handle's accessors return only defaults.
    if (e.code == RarErrorCode::Unsupported) e.detail = RARGetUnsupportedText(handle_);
    if (e.code == RarErrorCode::EOpen) e.detail = missing_volume();
    e.os_error = RARGetLastOsError(handle_);
    e.password_checked = RARGetPasswordChecked(handle_) != 0;
    // Any failed process call leaves the handle closed, so the caller must reopen it before
    // reading further headers.
    close();
    return unexpected(std::move(e));
}

int RarHandle::extract_all(const std::string& folder, int (*callback)(unsigned int, intptr_t, intptr_t, intptr_t),
                           intptr_t user_data,
                           int (*planner)(intptr_t, const wchar_t*, int, unsigned long long, wchar_t*, std::size_t),
                           intptr_t planner_user) {
    if (!handle_) return ERAR_UNKNOWN;
    // A NUL in the folder would cut the wide path, so this fails as ECreate without calling the
    // library.
    if (folder.find('\0') != std::string::npos) return ERAR_ECREATE;
    std::vector<wchar_t> wide = path_to_wide(folder);
    RARSetCallback(handle_, callback, user_data);
    RARSetExtractPlanner(handle_, planner, planner_user);
    // The caller's callback and planner are in effect only during this call and are cleared
    // afterwards; unlike process, failure does not close the handle, so walk_end and the header
    // counts can still be read.
    const int r = RARExtractAll(handle_, wide.data());
    RARSetExtractPlanner(handle_, nullptr, 0);
    RARSetCallback(handle_, nullptr, 0);
    return r;
}

// On a closed handle these return neutral values: empty text, 0, false, and RAR_WALK_GOING.
std::string RarHandle::unsupported_text() const { return handle_ ? RARGetUnsupportedText(handle_) : ""; }
int RarHandle::last_os_error() const { return handle_ ? RARGetLastOsError(handle_) : 0; }
bool RarHandle::password_checked() const { return handle_ && RARGetPasswordChecked(handle_) != 0; }
int RarHandle::walk_end() const { return handle_ ? RARGetWalkEnd(handle_) : RAR_WALK_GOING; }

RarHandle::UnknownHeaders RarHandle::unknown_headers() const {
    UnknownHeaders out;
    if (!handle_) return out;
    unsigned long long offset = 0, type = 0;
    // The count is the return value; the offset and type of the first unknown header come back
    // through the pointers.
    out.count = RARGetUnknownHeaders(handle_, &offset, &type);
    out.offset = offset;
    out.type = type;
    return out;
}

RarHandle::UnknownHeaders RarHandle::repeated_main_headers() const {
    UnknownHeaders out;
    if (!handle_) return out;
    unsigned long long offset = 0;
    // Only an offset comes back here, so type stays 0.
    out.count = RARGetRepeatedMainHeaders(handle_, &offset);
    out.offset = offset;
    return out;
}

Expected<void, RarError> RarHandle::skip_file() { return process(RAR_SKIP, {}); }
Expected<void, RarError> RarHandle::test_file() { return process(RAR_TEST, {}); }
Expected<void, RarError> RarHandle::extract_file_to(const std::string& target) {
    // Closes the handle before returning, matching the rule that a failed process call leaves the
    // handle closed.
    if (target.find('\0') != std::string::npos) {
        close();
        return unexpected(make_rar_error(ERAR_ECREATE, RarStage::Process));
    }
    return process(RAR_EXTRACT, target);
}

}  // namespace varmo
