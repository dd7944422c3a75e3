// rar_api.cpp - the C interface: handles, header records, processing.
//
// A handle owns its own walk (rar_walk.h) and, once an entry's data is
// needed, its own decoder (rar_decode.h). Nothing is shared between handles.
// The data of every decoded entry is checked here, whatever the decoder
// said: exactly the unpacked size and the stored CRC-32, else bad data
// (libarchive 3.6.2 may end a cut entry early without an error).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "rar_handle.h"

namespace varmo::rarlib {

namespace {

// Reported by RARGetDllVersion.
constexpr int kApiVersion = 9;
// Wide units of the buffer handed to UCM_CHANGEVOLUMEW, where the caller may write a replacement
// volume name.
constexpr std::size_t kVolumeNameUnits = 2048;
// 256 KiB per read when copying a file this handle wrote earlier.
constexpr std::size_t kCopyChunk = std::size_t{256} << 10;
}  // namespace

// Longest password taken through UCM_NEEDPASSWORDW, in wide units.
constexpr std::size_t kPasswordUnits = 512;

namespace {

}  // namespace

// Each wide unit is taken as one code point and appended as UTF-8. A null pointer gives an empty
// string, which process treats as no destination given.
std::string wide_to_bytes(const wchar_t* w) {
    std::string out;
    if (!w) return out;
    for (; *w; ++w) append_utf8_raw(out, static_cast<char32_t>(*w));
    return out;
}

std::u32string wide_to_u32(const wchar_t* w) {
    std::u32string out;
    if (!w) return out;
    for (; *w; ++w) out.push_back(static_cast<char32_t>(*w));
    return out;
}

// Truncates to units - 1 and always writes a terminator, so units must be at least 1. For example,
// units 4 with "abcdef" gives "abc" then 0.
void u32_to_wide(const std::u32string& s, wchar_t* out, std::size_t units) {
    const std::size_t n = std::min(s.size(), units - 1);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<wchar_t>(s[i]);
    out[n] = 0;
}

// Both kinds are served by copying a file already extracted through this handle, not by decoding.
bool is_hard_copy(const Entry& e) noexcept { return e.redirect == kRedirHardlink || e.redirect == kRedirFileCopy; }
// These three kinds are never created on disk by process.
bool is_symlink(const Entry& e) noexcept {
    return e.redirect == kRedirUnixSymlink || e.redirect == kRedirWinSymlink || e.redirect == kRedirJunction;
}

namespace {

// Decodes the UTF-8 back to code points before narrowing to wchar_t, so a name made by
// wide_to_bytes comes back unit for unit.
void bytes_to_wide(const std::string& s, wchar_t* out, std::size_t units) {
    const std::u32string w = decode_utf8_raw(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    std::size_t n = std::min(w.size(), units - 1);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<wchar_t>(w[i]);
    out[n] = 0;
}

}  // namespace

// With no callback every request answers 0. A volume request then leaves the buffer unchanged, and
// a password request leaves it empty, so both end as "nothing offered".
int call(Handle& h, unsigned msg, intptr_t p1, intptr_t p2) {
    if (!h.callback) return 0;
    return h.callback(msg, h.user_data, p1, p2);
}

namespace {

// The next volume: found under its name (a notice), else the caller is asked
// for another name, never twice for the same one.
VolumePtr ask_volume(Handle& h, const std::string& expected, bool rejected) {
    // A name that opens and was not rejected is only announced with RAR_VOL_NOTIFY. Otherwise the
    // caller is asked with RAR_VOL_ASK and may overwrite the buffer.
    std::string name = expected;
    wchar_t buffer[kVolumeNameUnits];
    if (!rejected) {
        if (VolumePtr v = open_volume(name)) {
            bytes_to_wide(name, buffer, kVolumeNameUnits);
            call(h, UCM_CHANGEVOLUMEW, reinterpret_cast<intptr_t>(buffer), RAR_VOL_NOTIFY);
            return v;
        }
    }
    bytes_to_wide(name, buffer, kVolumeNameUnits);
    if (call(h, UCM_CHANGEVOLUMEW, reinterpret_cast<intptr_t>(buffer), RAR_VOL_ASK) == -1) return nullptr;
    // Terminates the buffer in case the callback filled every unit.
    buffer[kVolumeNameUnits - 1] = 0;
    const std::string offered = wide_to_bytes(buffer);
    // An unchanged name, which is also what a missing callback yields, means nothing new was
    // offered. The walk then gets no volume instead of retrying the same file.
    if (offered == expected) return nullptr;
    return open_volume(offered);
}

// The DOS layout is year-1980 in bits 25–31, month 21–24, day 16–20, hour 11–15, minute 5–10, and
// seconds/2 in 0–4. For example, 0x00210000 gives month 1, day 1, year 1980, 00:00:00, read as
// local time. A tm_isdst of -1 lets mktime decide on daylight saving.
std::time_t dos_to_time(std::uint32_t dos) {
    std::tm tm{};
    tm.tm_year = static_cast<int>((dos >> 25) & 0x7F) + 80;
    tm.tm_mon = static_cast<int>((dos >> 21) & 0x0F) - 1;
    tm.tm_mday = static_cast<int>((dos >> 16) & 0x1F);
    tm.tm_hour = static_cast<int>((dos >> 11) & 0x1F);
    tm.tm_min = static_cast<int>((dos >> 5) & 0x3F);
    tm.tm_sec = static_cast<int>((dos & 0x1F) * 2);
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

// Copies the wide name up to RAR_NAME_UNITS units and adds a terminator only when shorter. The
// narrow name is the same text as UTF-8, cut to RAR_NAME_UNITS - 1 bytes. 64-bit sizes are split:
// 5 GiB (0x140000000) gives UnpSize 0x40000000 and UnpSizeHigh 1.
void fill_header(const Entry& e, RARHeaderDataEx& d) {
    std::memset(d.ArcName, 0, sizeof d.ArcName);
    std::memset(d.ArcNameW, 0, sizeof d.ArcNameW);
    const std::size_t n = std::min<std::size_t>(e.name.size(), RAR_NAME_UNITS);
    for (std::size_t i = 0; i < n; ++i) d.FileNameW[i] = static_cast<wchar_t>(e.name[i]);
    if (n < RAR_NAME_UNITS) d.FileNameW[n] = 0;
    std::string narrow;
    for (char32_t c : e.name) append_utf8_raw(narrow, c);
    narrow.resize(std::min<std::size_t>(narrow.size(), RAR_NAME_UNITS - 1));
    std::memcpy(d.FileName, narrow.c_str(), narrow.size() + 1);
    d.Flags = e.flags;
    d.PackSize = static_cast<unsigned>(e.packed_size);
    d.PackSizeHigh = static_cast<unsigned>(e.packed_size >> 32);
    d.UnpSize = static_cast<unsigned>(e.unpacked_size);
    d.UnpSizeHigh = static_cast<unsigned>(e.unpacked_size >> 32);
    d.HostOS = e.host_os;
    d.FileCRC = e.crc;
    d.FileTime = e.dos_time;
    d.UnpVer = e.unp_ver;
    d.Method = e.method;
    d.FileAttr = e.attributes;
    // The dictionary is reported in KiB and clamped to 32 bits.
    d.DictSize = static_cast<unsigned>(std::min<std::uint64_t>(e.dictionary >> 10, UINT32_MAX));
    d.RedirType = e.redirect;
    // The redirect target is written only when the caller supplied a buffer and its size.
    if (d.RedirName && d.RedirNameSize > 0) u32_to_wide(e.redirect_target, d.RedirName, d.RedirNameSize);
}

// Loops over partial writes and retries on EINTR. A write of zero bytes is reported as ENOSPC so
// the caller still has an errno to store.
bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return false;
        if (w == 0) {
            errno = ENOSPC;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

}  // namespace

// Sets access and modification time to the same value. The precise mtime is preferred. A DOS time
// of 0 or one mktime cannot map leaves the file's times alone. A futimens failure is ignored
// because the data is already written.
void set_file_time(int fd, const Entry& e) {
    struct timespec when{};
    if (e.has_mtime) {
        when.tv_sec = static_cast<std::time_t>(e.mtime);
        when.tv_nsec = static_cast<long>(e.mtime_nsec);
    } else {
        if (e.dos_time == 0) return;
        when.tv_sec = dos_to_time(e.dos_time);
        if (when.tv_sec == static_cast<std::time_t>(-1)) return;
    }
    const struct timespec times[2] = {when, when};
    (void)::futimens(fd, times);
}

int read_next(Handle& h, Entry& e) {
    // The size argument is ignored; each volume need goes through this handle's callback via
    // ask_volume.
    const VolumeOpener opener = [&h](const std::string& name, std::size_t, bool rejected) {
        return ask_volume(h, name, rejected);
    };
    return h.walker.next(e, opener, h.volumes);
}

// fd -1 means test only: data is counted, checksummed and reported, but not written.
// password_checked becomes true only when a RAR5 check value matched the derived key.
int decode_entry(Handle& h, const Entry& e, int fd) {
    h.password_checked = false;
    if (e.unsupported != Unsupported::None) {
        h.unsupported = unsupported_text(e.unsupported);
        return ERAR_VARMO_UNSUPPORTED;
    }
    const Rar5Key* key5 = nullptr;
    if (e.crypt) {
        // The password is checked before any data is read, where the entry
        // carries a check value.
        if (e.crypt->version == 5) {
            // A missing password or a failed derivation returns here, before any data is read.
            const int r = h.keys.rar5(e.crypt->salt.data(), e.crypt->log2_rounds, key5);
            if (r != 0) return r;
            if (e.crypt->has_check && key5->check != e.crypt->check) return ERAR_BAD_PASSWORD;
            h.password_checked = e.crypt->has_check;
        } else {
            const Rar4Key* key4 = nullptr;
            // Deriving the RAR4 key here makes a missing password surface before decoding starts.
            if (const int r = h.keys.rar4(e.crypt->salt.data(), key4); r != 0) return r;
        }
    }
    std::uint64_t count = 0;
    std::uint32_t crc = 0;
    bool stopped = false;
    const auto sink = [&](const std::uint8_t* p, std::size_t n) -> int {
        // Rejects data beyond a known size before counting it. With unpacked_size 100, count 96
        // and a chunk of 8, 8 > 4 gives bad data.
        if (e.size_known && n > e.unpacked_size - count) return ERAR_BAD_DATA;
        count += n;
        if (e.has_crc) crc = crc32_update(crc, p, n);
        if (fd >= 0 && !write_all(fd, p, n)) {
            h.last_os_error = errno;
            return ERAR_EWRITE;
        }
        if (call(h, UCM_PROCESSDATA, reinterpret_cast<intptr_t>(p), static_cast<intptr_t>(n)) == -1) {
            // The caller's stop is remembered apart from the decoder's return, so it wins over
            // whatever code the decoder passes back.
            stopped = true;
            return ERAR_UNKNOWN;
        }
        return 0;
    };
    int r = 0;
    if (e.via_unarr) {
        // Decoders are made on first need and kept on the handle for later entries.
        if (!h.unarr) h.unarr = std::make_unique<UnarrDecoder>(h.walker.first_volume(), h.volumes, &h.keys);
        r = h.unarr->decode(e, sink);
        // The unarr decoder's OS error is taken only when the sink has not already recorded one.
        if ((r == ERAR_ECREATE || r == ERAR_EWRITE) && h.last_os_error == 0) h.last_os_error = h.unarr->os_error();
    } else {
        if (!h.decoder) h.decoder = std::make_unique<Decoder>(h.walker.first_volume(), h.volumes, &h.keys);
        r = h.decoder->decode(e, sink);
    }
    if (stopped) return kStoppedByCaller;
    // A decoder that ends early without an error still fails here when fewer bytes than the known
    // size arrived.
    if (r == 0 && e.size_known && count != e.unpacked_size) r = ERAR_BAD_DATA;
    // A MAC'd checksum stands for the CRC through the hash key.
    if (r == 0 && e.has_crc && (key5 && e.crypt->mac ? rar5_mac_crc(*key5, crc) : crc) != e.crc) r = ERAR_BAD_DATA;
    return r;
}

// A link target stored as entry data is decoded with no output, so its size and CRC are still
// checked. A target held in the header needs no decoding.
int check_link_target(Handle& h, const Entry& e) {
    if (!e.target_in_data) return 0;
    return decode_entry(h, e, -1);
}

// Only targets written earlier through this same handle can be copied, because h.written is filled
// only after a successful extraction. O_NOFOLLOW makes the open fail if a symbolic link now sits
// at that path. Each chunk is reported through UCM_PROCESSDATA like decoded data.
int copy_written(Handle& h, const Entry& e, int fd) {
    const auto it = h.written.find(e.redirect_target);
    if (it == h.written.end()) return ERAR_EREFERENCE;
    const int src = ::open(it->second.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (src < 0) return ERAR_EREFERENCE;
    std::vector<std::uint8_t> buffer(kCopyChunk);
    std::uint64_t count = 0;
    int r = 0;
    for (;;) {
        const ssize_t n = ::read(src, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            r = ERAR_EREAD;
            break;
        }
        if (n == 0) break;
        count += static_cast<std::uint64_t>(n);
        if (!write_all(fd, buffer.data(), static_cast<std::size_t>(n))) {
            h.last_os_error = errno;
            r = ERAR_EWRITE;
            break;
        }
        if (call(h, UCM_PROCESSDATA, reinterpret_cast<intptr_t>(buffer.data()), static_cast<intptr_t>(n)) == -1) {
            r = kStoppedByCaller;
            break;
        }
    }
    ::close(src);
    // The earlier file changed since this handle wrote it: not that entry.
    if (r == 0 && e.size_known && e.unpacked_size != 0 && count != e.unpacked_size) r = ERAR_BAD_DATA;
    return r;
}

namespace {

// Must follow a successful RARReadHeaderEx. awaiting_process is cleared first, so a second call
// for the same header gets ERAR_UNKNOWN. Per-entry diagnostics are reset before anything can fail.
int process(Handle& h, int operation, const std::string& dest_path, const std::string& dest_name) {
    if (!h.current || !h.awaiting_process) return ERAR_UNKNOWN;
    h.awaiting_process = false;
    h.unsupported.clear();
    h.last_os_error = 0;
    h.password_checked = false;
    const Entry& e = *h.current;
    // Skipping reads no data. The next RARReadHeaderEx moves past the entry.
    if (operation == RAR_SKIP) return 0;
    if (operation != RAR_TEST && operation != RAR_EXTRACT) return ERAR_UNKNOWN;

    // A non-empty dest_name is used as given, without the checks below.
    std::string target = dest_name;
    if (operation == RAR_EXTRACT && target.empty()) {
        // Below the folder under the entry's own name; names that climb out
        // are refused, since nothing here may write outside it.
        std::string name;
        // Backslashes become slashes and leading slashes are stripped. So "..\\x" becomes "../x"
        // and is refused, as are "a/../../x" (contains "/../") and "a/.." (ends in "/..").
        for (char32_t c : e.name) append_utf8_raw(name, c == U'\\' ? U'/' : c);
        while (!name.empty() && name.front() == '/') name.erase(0, 1);
        if (name.empty() || name == ".." || name.rfind("../", 0) == 0 || name.find("/../") != std::string::npos ||
            (name.size() >= 3 && name.compare(name.size() - 3, 3, "/..") == 0))
            return ERAR_ECREATE;
        target = dest_path.empty() ? name : dest_path + (dest_path.back() == '/' ? "" : "/") + name;
    }
    if (e.is_dir()) {
        // An existing directory is accepted. mkdir makes only the last component, so its parents
        // must already exist.
        if (operation == RAR_EXTRACT && ::mkdir(target.c_str(), 0777) != 0 && errno != EEXIST) {
            h.last_os_error = errno;
            return ERAR_ECREATE;
        }
        return 0;
    }
    // Symbolic links are never made; a target stored as data is checked.
    if (is_symlink(e)) {
        const int r = check_link_target(h, e);
        return r == kStoppedByCaller ? ERAR_UNKNOWN : r;
    }
    // Testing a hard link or file copy reads nothing.
    if (is_hard_copy(e) && operation == RAR_TEST) return 0;
    int fd = -1;
    if (operation == RAR_EXTRACT) {
        // An existing file is truncated. O_NOFOLLOW refuses a symbolic link as the final
        // component.
        fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            h.last_os_error = errno;
            return ERAR_ECREATE;
        }
    }
    int r = is_hard_copy(e) ? copy_written(h, e, fd) : decode_entry(h, e, fd);
    // Outside this file a stop by the caller is reported as ERAR_UNKNOWN.
    if (r == kStoppedByCaller) r = ERAR_UNKNOWN;
    if (fd >= 0) {
        if (r == 0) set_file_time(fd, e);
        // A failing close can carry a delayed write error, so it counts as a write failure.
        if (::close(fd) != 0 && r == 0) {
            h.last_os_error = errno;
            r = ERAR_EWRITE;
        }
        // The path is recorded only on full success, under the entry's name, for later hard-link
        // or copy entries to read back.
        if (r == 0) h.written[e.name] = target;
    }
    return r;
}

}  // namespace
}  // namespace varmo::rarlib

using varmo::rarlib::Handle;

extern "C" {

void* RAROpenArchiveEx(struct RAROpenArchiveDataEx* data) {
    if (!data) return nullptr;
    try {
        // The wide name is preferred; with neither name given the path is empty.
        const std::string path = data->ArcNameW ? varmo::rarlib::wide_to_bytes(data->ArcNameW)
                                                : std::string(data->ArcName ? data->ArcName : "");
        auto h = std::make_unique<Handle>();
        h->callback = data->Callback;
        h->user_data = data->UserData;
        // A raw pointer is safe to capture because the asker is stored in the handle's own keys
        // and dies with the handle.
        Handle* self = h.get();
        // A password needed and not set is asked for through the callback.
        h->keys.set_asker([self]() -> std::optional<std::string> {
            std::vector<wchar_t> buffer(varmo::rarlib::kPasswordUnits, 0);
            const int r = varmo::rarlib::call(*self, UCM_NEEDPASSWORDW, reinterpret_cast<intptr_t>(buffer.data()),
                                              static_cast<intptr_t>(buffer.size()));
            // Terminates in case the callback filled all kPasswordUnits units.
            buffer.back() = 0;
            // A refusal or an empty answer means no password.
            if (r == -1 || buffer[0] == 0) return std::nullopt;
            return varmo::rarlib::wide_to_bytes(buffer.data());
        });
        h->walker.set_keys(&h->keys);
        const int r = h->walker.open(path);
        if (r != 0) {
            data->OpenResult = static_cast<unsigned>(r);
            return nullptr;
        }
        data->Flags = h->walker.archive_flags();
        data->OpenResult = ERAR_SUCCESS;
        // Ownership passes to the caller, who must give it back through RARCloseArchive. On any
        // failure the unique_ptr frees it.
        return h.release();
    } catch (const std::bad_alloc&) {
        data->OpenResult = ERAR_NO_MEMORY;
    } catch (...) {
        data->OpenResult = ERAR_UNKNOWN;
    }
    return nullptr;
}

int RARCloseArchive(void* handle) {
    // Deleting a null handle does nothing.
    delete static_cast<Handle*>(handle);
    return ERAR_SUCCESS;
}

int RARReadHeaderEx(void* handle, struct RARHeaderDataEx* header) {
    if (!handle || !header) return ERAR_UNKNOWN;
    Handle& h = *static_cast<Handle*>(handle);
    try {
        // Clears the current entry first, so a failed read leaves nothing that RARProcessFile
        // could act on.
        h.awaiting_process = false;
        h.current.reset();
        varmo::rarlib::Entry e;
        const int r = varmo::rarlib::read_next(h, e);
        if (r != 0) return r;
        varmo::rarlib::fill_header(e, *header);
        // The entry is kept only after the header record is fully filled.
        h.current = std::move(e);
        h.awaiting_process = true;
        return ERAR_SUCCESS;
    } catch (const std::bad_alloc&) {
        return ERAR_NO_MEMORY;
    } catch (...) {
        return ERAR_UNKNOWN;
    }
}

int RARProcessFileW(void* handle, int operation, const wchar_t* dest_path, const wchar_t* dest_name) {
    if (!handle) return ERAR_UNKNOWN;
    Handle& h = *static_cast<Handle*>(handle);
    try {
        return varmo::rarlib::process(h, operation, varmo::rarlib::wide_to_bytes(dest_path),
                                      varmo::rarlib::wide_to_bytes(dest_name));
    } catch (const std::bad_alloc&) {
        return ERAR_NO_MEMORY;
    } catch (...) {
        return ERAR_UNKNOWN;
    }
}

int RARProcessFile(void* handle, int operation, const char* dest_path, const char* dest_name) {
    if (!handle) return ERAR_UNKNOWN;
    Handle& h = *static_cast<Handle*>(handle);
    try {
        // Null destinations become empty strings, so extraction goes under the entry's own name
        // relative to the working directory.
        return varmo::rarlib::process(h, operation, dest_path ? dest_path : "", dest_name ? dest_name : "");
    } catch (const std::bad_alloc&) {
        return ERAR_NO_MEMORY;
    } catch (...) {
        return ERAR_UNKNOWN;
    }
}

void RARSetCallback(void* handle, UNRARCALLBACK callback, intptr_t user_data) {
    if (!handle) return;
    Handle& h = *static_cast<Handle*>(handle);
    h.callback = callback;
    h.user_data = user_data;
}

void RARSetPassword(void* handle, const char* password) {
    if (!handle) return;
    // A null or empty password is ignored, keeping any earlier one.
    if (password && *password) static_cast<Handle*>(handle)->keys.set_password(password);
}

int RARGetDllVersion(void) { return varmo::rarlib::kApiVersion; }

const char* RARGetUnsupportedText(void* handle) {
    if (!handle) return "";
    // Set by the last decode that met an unsupported entry and cleared at the start of each
    // process call.
    return static_cast<Handle*>(handle)->unsupported.c_str();
}

int RARGetLastOsError(void* handle) {
    if (!handle) return 0;
    return static_cast<Handle*>(handle)->last_os_error;
}

int RARGetPasswordChecked(void* handle) {
    if (!handle) return 0;
    // Reports whether the last processed entry's RAR5 check value matched, not just that a
    // password was set.
    return static_cast<Handle*>(handle)->password_checked ? 1 : 0;
}

int RARGetWalkEnd(void* handle) {
    if (!handle) return RAR_WALK_GOING;
    return static_cast<Handle*>(handle)->walker.walk_end();
}

unsigned long long RARGetUnknownHeaders(void* handle, unsigned long long* offset, unsigned long long* type) {
    if (!handle) return 0;
    const auto& walker = static_cast<Handle*>(handle)->walker;
    const std::uint64_t count = walker.unknown_headers();
    if (count != 0) {
        // Outputs are written only when there is at least one unknown header.
        if (offset) *offset = walker.first_unknown_offset();
        if (type) *type = walker.first_unknown_type();
    }
    return count;
}

unsigned long long RARGetRepeatedMainHeaders(void* handle, unsigned long long* offset) {
    if (!handle) return 0;
    const auto& walker = static_cast<Handle*>(handle)->walker;
    const std::uint64_t count = walker.repeated_main_headers();
    if (count != 0 && offset) *offset = walker.first_repeated_main_offset();
    return count;
}

long RARGetEntryNameW(void* handle, wchar_t* out, size_t out_units) {
    if (!handle) return -1;
    const Handle& h = *static_cast<Handle*>(handle);
    if (!h.current) return -1;
    // Returns the full name length even when out is shorter. With 10 units and out_units 8, 7
    // units plus a terminator are copied and 10 is returned, so a result of at least out_units
    // means truncation. Returns -1 with no current header.
    if (out && out_units > 0) varmo::rarlib::u32_to_wide(h.current->name, out, out_units);
    return static_cast<long>(h.current->name.size());
}

void RARSetExtractPlanner(void* handle, RARPLANCALLBACK planner, intptr_t user_data) {
    if (!handle) return;
    Handle& h = *static_cast<Handle*>(handle);
    h.planner = planner;
    h.planner_user = user_data;
}

}  // extern "C"
