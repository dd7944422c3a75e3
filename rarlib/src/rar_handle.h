// rar_handle.h - one open archive of the C interface, and the steps that
// processing an entry and the one-walk extraction share.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "rar_crypto.h"
#include "rar_decode.h"
#include "rar_unarr.h"
#include "rar_walk.h"
#include "varmo/rarlib.h"

namespace varmo::rarlib {

// What decode_entry answers when the caller's data callback asked to stop.
inline constexpr int kStoppedByCaller = -1;

struct Handle {
    Walker walker;
    VolumeCache volumes;
    UNRARCALLBACK callback = nullptr;
    intptr_t user_data = 0;
    RARPLANCALLBACK planner = nullptr;
    intptr_t planner_user = 0;
    Keys keys;
    std::optional<Entry> current;
    bool awaiting_process = false;
    std::unique_ptr<Decoder> decoder;
    std::unique_ptr<UnarrDecoder> unarr;
    std::string unsupported;
    int last_os_error = 0;
    // The last entry decoded had its password proven by the archive's check
    // value (RAR 5): a failure of its data is damage, never the password.
    bool password_checked = false;
    // Files this handle wrote, by entry name: what later hard-link and
    // file-copy entries copy.
    std::map<std::u32string, std::string> written;
};

int call(Handle& h, unsigned msg, intptr_t p1, intptr_t p2);

// The next entry of the handle's walk (volumes found by name, else asked
// for through UCM_CHANGEVOLUMEW). 0, ERAR_END_ARCHIVE or an error.
int read_next(Handle& h, Entry& e);

// Decodes an entry, into `fd` when it is not -1, checking its size and CRC.
// ERAR code, or kStoppedByCaller.
int decode_entry(Handle& h, const Entry& e, int fd);

// A hard-link or file-copy entry: the bytes of the earlier entry's file
// that this handle wrote, into `fd`; ERAR_EREFERENCE when it wrote none.
int copy_written(Handle& h, const Entry& e, int fd);

// Gives an output the entry's modification time; errors are ignored.
void set_file_time(int fd, const Entry& e);

// A symbolic link whose target, stored as its data, can be checked: the
// target decoded and held to the entry's size and CRC, written nowhere.
// ERAR code (0 for a link with nothing to check), or kStoppedByCaller.
int check_link_target(Handle& h, const Entry& e);

bool is_hard_copy(const Entry& e) noexcept;
bool is_symlink(const Entry& e) noexcept;

std::string wide_to_bytes(const wchar_t* w);
std::u32string wide_to_u32(const wchar_t* w);
void u32_to_wide(const std::u32string& s, wchar_t* out, std::size_t units);

}  // namespace varmo::rarlib
