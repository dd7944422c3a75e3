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

#include "rar_decode.h"
#include "rar_walk.h"
#include "varmo/rarlib.h"

namespace varmo::rarlib {
namespace {

constexpr int kApiVersion = 9;
constexpr std::size_t kVolumeNameUnits = 2048;

struct Handle {
    Walker walker;
    VolumeCache volumes;
    UNRARCALLBACK callback = nullptr;
    intptr_t user_data = 0;
    std::string password;
    std::optional<Entry> current;
    bool awaiting_process = false;
    std::unique_ptr<Decoder> decoder;
    std::string unsupported;
};

std::string wide_to_bytes(const wchar_t* w) {
    std::string out;
    if (!w) return out;
    for (; *w; ++w) append_utf8_raw(out, static_cast<char32_t>(*w));
    return out;
}

void bytes_to_wide(const std::string& s, wchar_t* out, std::size_t units) {
    const std::u32string w = decode_utf8_raw(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    std::size_t n = std::min(w.size(), units - 1);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<wchar_t>(w[i]);
    out[n] = 0;
}

int call(Handle& h, unsigned msg, intptr_t p1, intptr_t p2) {
    if (!h.callback) return 0;
    return h.callback(msg, h.user_data, p1, p2);
}

// The next volume: found under its name (a notice), else the caller is asked
// for another name, never twice for the same one.
VolumePtr ask_volume(Handle& h, const std::string& expected, bool rejected) {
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
    buffer[kVolumeNameUnits - 1] = 0;
    const std::string offered = wide_to_bytes(buffer);
    if (offered == expected) return nullptr;
    return open_volume(offered);
}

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
    d.DictSize = static_cast<unsigned>(std::min<std::uint64_t>(e.dictionary >> 10, UINT32_MAX));
    d.RedirType = e.redirect;
    if (d.RedirName && d.RedirNameSize > 0) {
        const std::size_t k = std::min<std::size_t>(e.redirect_target.size(), d.RedirNameSize - 1);
        for (std::size_t i = 0; i < k; ++i) d.RedirName[i] = static_cast<wchar_t>(e.redirect_target[i]);
        d.RedirName[k] = 0;
    }
}

bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Decodes the current entry, into `fd` when it is not -1. ERAR code.
int decode_entry(Handle& h, const Entry& e, int fd) {
    if (e.unsupported != Unsupported::None) {
        h.unsupported = unsupported_text(e.unsupported);
        return ERAR_VARMO_UNSUPPORTED;
    }
    if (!h.decoder) h.decoder = std::make_unique<Decoder>(h.walker.first_volume(), h.volumes);
    std::uint64_t count = 0;
    std::uint32_t crc = 0;
    int r = h.decoder->decode(e, [&](const std::uint8_t* p, std::size_t n) -> int {
        if (e.size_known && n > e.unpacked_size - count) return ERAR_BAD_DATA;
        count += n;
        if (e.has_crc) crc = crc32_update(crc, p, n);
        if (fd >= 0 && !write_all(fd, p, n)) return ERAR_EWRITE;
        if (call(h, UCM_PROCESSDATA, reinterpret_cast<intptr_t>(p), static_cast<intptr_t>(n)) == -1)
            return ERAR_UNKNOWN;
        return 0;
    });
    if (r == 0 && e.size_known && count != e.unpacked_size) r = ERAR_BAD_DATA;
    if (r == 0 && e.has_crc && crc != e.crc) r = ERAR_BAD_DATA;
    return r;
}

int process(Handle& h, int operation, const std::string& dest_path, const std::string& dest_name) {
    if (!h.current || !h.awaiting_process) return ERAR_UNKNOWN;
    h.awaiting_process = false;
    h.unsupported.clear();
    const Entry& e = *h.current;
    if (operation == RAR_SKIP) return 0;
    if (operation != RAR_TEST && operation != RAR_EXTRACT) return ERAR_UNKNOWN;

    std::string target = dest_name;
    if (operation == RAR_EXTRACT && target.empty()) {
        // Below the folder under the entry's own name; names that climb out
        // are refused, since nothing here may write outside it.
        std::string name;
        for (char32_t c : e.name) append_utf8_raw(name, c == U'\\' ? U'/' : c);
        while (!name.empty() && name.front() == '/') name.erase(0, 1);
        if (name.empty() || name == ".." || name.rfind("../", 0) == 0 || name.find("/../") != std::string::npos ||
            (name.size() >= 3 && name.compare(name.size() - 3, 3, "/..") == 0))
            return ERAR_ECREATE;
        target = dest_path.empty() ? name : dest_path + (dest_path.back() == '/' ? "" : "/") + name;
    }
    if (e.is_dir()) {
        if (operation == RAR_EXTRACT && ::mkdir(target.c_str(), 0777) != 0 && errno != EEXIST) return ERAR_ECREATE;
        return 0;
    }
    // Links are never made and hold nothing to decode.
    if (e.redirect != kRedirNone) return 0;
    int fd = -1;
    if (operation == RAR_EXTRACT) {
        fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) return ERAR_ECREATE;
    }
    const int r = decode_entry(h, e, fd);
    if (fd >= 0) {
        if (r == 0 && e.dos_time != 0) {
            const std::time_t t = dos_to_time(e.dos_time);
            if (t != static_cast<std::time_t>(-1)) {
                const struct timespec times[2] = {{t, 0}, {t, 0}};
                (void)::futimens(fd, times);
            }
        }
        if (::close(fd) != 0 && r == 0) return ERAR_EWRITE;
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
        const std::string path = data->ArcNameW ? varmo::rarlib::wide_to_bytes(data->ArcNameW)
                                                : std::string(data->ArcName ? data->ArcName : "");
        auto h = std::make_unique<Handle>();
        const int r = h->walker.open(path);
        if (r != 0) {
            data->OpenResult = static_cast<unsigned>(r);
            return nullptr;
        }
        data->Flags = h->walker.archive_flags();
        data->OpenResult = ERAR_SUCCESS;
        h->callback = data->Callback;
        h->user_data = data->UserData;
        return h.release();
    } catch (const std::bad_alloc&) {
        data->OpenResult = ERAR_NO_MEMORY;
    } catch (...) {
        data->OpenResult = ERAR_UNKNOWN;
    }
    return nullptr;
}

int RARCloseArchive(void* handle) {
    delete static_cast<Handle*>(handle);
    return ERAR_SUCCESS;
}

int RARReadHeaderEx(void* handle, struct RARHeaderDataEx* header) {
    if (!handle || !header) return ERAR_UNKNOWN;
    Handle& h = *static_cast<Handle*>(handle);
    try {
        h.awaiting_process = false;
        h.current.reset();
        varmo::rarlib::Entry e;
        const varmo::rarlib::VolumeOpener opener = [&h](const std::string& name, std::size_t, bool rejected) {
            return varmo::rarlib::ask_volume(h, name, rejected);
        };
        const int r = h.walker.next(e, opener, h.volumes);
        if (r != 0) return r;
        varmo::rarlib::fill_header(e, *header);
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
    static_cast<Handle*>(handle)->password = password ? password : "";
}

int RARGetDllVersion(void) { return varmo::rarlib::kApiVersion; }

const char* RARGetUnsupportedText(void* handle) {
    if (!handle) return "";
    return static_cast<Handle*>(handle)->unsupported.c_str();
}

}  // extern "C"
