// owned_temp.cpp - making, proving, sweeping and removing owned temporaries
// (see owned_temp.h).
#include "varmo/platform/owned_temp.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>
#include <optional>
#include <system_error>
#include <utility>

#include "varmo/platform/fs.h"
#include "varmo/platform/process.h"
#include "varmo/platform/rename_group.h"

namespace varmo::platform {
namespace {

namespace fs = std::filesystem;

// Proofs of the first version named things by inode numbers alone, which a
// new file may be given again: they prove nothing any more.
constexpr std::string_view kProofHead = "varmo owned temporary 2\n";
constexpr std::size_t kTokenBytes = 16;
// A proof is a few lines; anything longer is no proof of ours.
constexpr std::size_t kMaxProofSize = 4096;
// A removal that meets files still being written (by the owner's workers at
// a forced exit) is tried again, this many times in all.
constexpr int kRemoveAttempts = 3;
// A folder that must go at a forced end is taken again while the owner's
// workers wind down: this many times, this long apart (about two seconds).
constexpr int kAlwaysAttempts = 200;
constexpr std::chrono::milliseconds kAlwaysPause{10};
// The longest name where the file system does not say.
constexpr long kDefaultNameMax = 255;
// A shortened name: "<head>~<8 hex digits><suffix>".
constexpr std::size_t kHashDigits = 8;

// The identity of a file: its numbers, and a stamp that no later file
// given the same numbers shares (its birth time, its inode generation), or
// "-" where the file system keeps neither.
struct Id {
    dev_t dev = 0;
    ino_t ino = 0;
    std::string stamp = "-";
    bool operator==(const Id&) const = default;
    bool stamped() const { return stamp != "-"; }
};

// The identity of the open file `fd`, whose stat is `st`.
Id id_of(int fd, const struct stat& st) {
    Id id{st.st_dev, st.st_ino, {}};
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME))
        id.stamp = "b" + std::to_string(sx.stx_btime.tv_sec) + "." + std::to_string(sx.stx_btime.tv_nsec);
    // The request is declared for a long; file systems write an int.
    long generation = 0;
    if (::ioctl(fd, FS_IOC_GETVERSION, &generation) == 0) {
        if (!id.stamp.empty()) id.stamp += ":";
        id.stamp += "g" + std::to_string(static_cast<std::uint32_t>(generation));
    }
    if (id.stamp.empty()) id.stamp = "-";
    return id;
}

std::optional<Id> fd_id(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return id_of(fd, st);
}

int open_at(int dir, const char* name, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::openat(dir, name, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

void close_fd(int fd) noexcept {
    if (fd >= 0) ::close(fd);
}

// Takes the proof's lock: true when taken, false when another open of it
// holds it; an error where the file system has no locks.
IoResult<bool> lock(int fd, bool wait) {
    int r;
    do {
        r = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
    } while (r != 0 && errno == EINTR);
    if (r == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    return IoError::last_os_error();
}

std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

bool is_token(std::string_view text) {
    return text.size() == 2 * kTokenBytes && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// The proof's text; the name is written in hex, as names may hold any byte.
std::string proof_text(std::string_view token, bool folder, const std::string& name, const Id& thing,
                       const Id& proof) {
    std::string text(kProofHead);
    text += "token " + std::string(token) + "\n";
    text += folder ? "kind folder\n" : "kind file\n";
    text += "name " + hex(std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size())) + "\n";
    text += "thing " + std::to_string(thing.dev) + " " + std::to_string(thing.ino) + " " + thing.stamp + "\n";
    text += "proof " + std::to_string(proof.dev) + " " + std::to_string(proof.ino) + " " + proof.stamp + "\n";
    return text;
}

IoResult<void> write_all(int fd, std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return IoError::last_os_error();
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Locks the new, empty proof file `fd` and writes into it the proof for a
// thing of identity `thing` named `name`. Locked before anything is
// written, so a sweep that opens it meanwhile finds no proof in it.
IoResult<void> fill_proof(int fd, bool folder, const std::string& name, const Id& thing) {
    // A sweep may hold it for a moment: waiting is short. Without locks the
    // proof still proves; no sweep takes what it cannot lock.
    if (auto locked = lock(fd, true); !locked && locked.error().os_code != ENOLCK &&
                                      locked.error().os_code != EOPNOTSUPP && locked.error().os_code != EINVAL)
        return std::move(locked).error();
    std::array<std::uint8_t, kTokenBytes> token{};
    VARMO_TRY(secure_random_bytes(token));
    const auto self = fd_id(fd);
    if (!self) return IoError::last_os_error();
    return write_all(fd, proof_text(hex(token), folder, name, thing, *self));
}

// Creates the proof `proof_name` in `dir` for a thing of identity `thing`
// named `name`: created new (never through a link), then filled.
IoResult<int> write_proof(int dir, const std::string& proof_name, bool folder, const std::string& name,
                          const Id& thing) {
    const int fd = open_at(dir, proof_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0) return IoError::last_os_error();
    if (auto filled = fill_proof(fd, folder, name, thing); !filled) {
        (void)::unlinkat(dir, proof_name.c_str(), 0);
        close_fd(fd);
        return std::move(filled).error();
    }
    return fd;
}

// Whether `error` says the folder cannot hold unnamed files (O_TMPFILE).
bool no_unnamed_files(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

// A new unnamed file in `dir` (mode 0600), or -1 with errno.
int open_unnamed(int dir) { return open_at(dir, ".", O_TMPFILE | O_RDWR, 0600); }

// Gives the unnamed file `fd` the name `name` in `dir`, never replacing:
// 0, or -1 with errno.
int link_unnamed(int fd, int dir, const char* name) {
    const std::string through = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, through.c_str(), dir, name, AT_SYMLINK_FOLLOW) == 0) return 0;
    // Without /proc the descriptor itself is linked, where that is allowed.
    if (errno != ENOENT) return -1;
    return ::linkat(fd, "", dir, name, AT_EMPTY_PATH);
}

std::atomic<void (*)(int)> g_sync_observer{nullptr};

// Writes the data of the open file `fd` out to the disk and waits for it,
// without waiting for a commit of the file system's journal: on a file
// system that keeps the order of its changes (ext4), a name given to the
// file after this is never on disk before the data is. Where the file
// system cannot say, its data is synced.
IoResult<void> sync_data(int fd) {
    int r;
    do {
        r = ::sync_file_range(fd, 0, 0,
                              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        do {
            r = ::fdatasync(fd);
        } while (r != 0 && errno == EINTR);
    }
    if (r != 0) return IoError::last_os_error();
    note_synced(fd);
    return {};
}

// As write_proof, but the proof is on disk before its name is: written
// unnamed, synced, then named. Where unnamed files cannot be made it is
// written under its name and synced at once.
IoResult<int> write_durable_proof(int dir, const std::string& proof_name, const std::string& name, const Id& thing) {
    const int fd = open_unnamed(dir);
    if (fd < 0) {
        if (!no_unnamed_files(errno)) return IoError::last_os_error();
        VARMO_TRY_ASSIGN(const int named, write_proof(dir, proof_name, false, name, thing));
        if (auto synced = sync_data(named); !synced) {
            (void)::unlinkat(dir, proof_name.c_str(), 0);
            close_fd(named);
            return std::move(synced).error();
        }
        return named;
    }
    auto fail = [&](IoError e) -> IoResult<int> {
        close_fd(fd);
        return e;
    };
    if (auto r = fill_proof(fd, false, name, thing); !r) return fail(std::move(r).error());
    if (auto r = sync_data(fd); !r) return fail(std::move(r).error());
    if (link_unnamed(fd, dir, proof_name.c_str()) != 0) return fail(IoError::last_os_error());
    return fd;
}

long name_max(const fs::path& folder) {
    errno = 0;
    const long max = ::pathconf((folder.empty() ? fs::path(".") : folder).c_str(), _PC_NAME_MAX);
    return max > 0 ? std::min(max, kDefaultNameMax) : kDefaultNameMax;
}

// FNV-1a, 32 bits: only a tie between a shortened name and its whole.
std::uint32_t name_hash(std::string_view text) {
    std::uint32_t h = 2166136261u;
    for (char c : text) {
        h ^= static_cast<unsigned char>(c);
        h *= 16777619u;
    }
    return h;
}

// `name` with `suffix`, or as much of `name` as fits `max` bytes with "~",
// a hash of the whole name and `suffix` (cut between UTF-8 characters);
// `reserve` more bytes are kept free.
std::string fitted_name(const std::string& name, std::string_view suffix, std::size_t max, std::size_t reserve) {
    const std::size_t tail = suffix.size() + reserve;
    if (name.size() + tail <= max) return name + std::string(suffix);
    const std::size_t room = max > tail + 1 + kHashDigits ? max - tail - 1 - kHashDigits : 0;
    std::size_t cut = std::min(room, name.size());
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    char digits[kHashDigits + 1] = {};
    std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(name_hash(name)));
    return name.substr(0, cut) + "~" + digits + std::string(suffix);
}

// The proof's name beside the file `name` in `folder`: the name with the
// suffix, or a shortened one where that would be too long (the proof names
// its file inside).
std::string proof_name_for_file(const fs::path& folder, const std::string& name) {
    return fitted_name(name, kOwnedProofSuffix, static_cast<std::size_t>(name_max(folder)), 0);
}

fs::path proof_path_for_file(const fs::path& path) {
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    return folder / proof_name_for_file(folder, path.filename().string());
}

// The name a proof records for its thing.
std::optional<std::string> recorded_name(int fd) {
    std::string text(kMaxProofSize, '\0');
    ssize_t n;
    do {
        n = ::pread(fd, text.data(), text.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return std::nullopt;
    text.resize(static_cast<std::size_t>(n));
    const auto at = text.find("\nname ");
    if (at == std::string::npos) return std::nullopt;
    const auto end = text.find('\n', at + 6);
    if (end == std::string::npos || (end - at - 6) % 2 != 0) return std::nullopt;
    std::string name;
    for (std::size_t i = at + 6; i < end; i += 2) {
        unsigned value = 0;
        if (std::sscanf(text.c_str() + i, "%2x", &value) != 1) return std::nullopt;
        name.push_back(static_cast<char>(value));
    }
    return name;
}

// Whether someone holds the proof `fd` locked (its maker is running).
bool held_by_another(int fd) {
    const auto locked = lock(fd, false);
    if (!locked) return false;
    if (*locked) (void)::flock(fd, LOCK_UN);
    return !*locked;
}

// Whether the open proof `fd` proves the thing `name` of identity `thing`.
// Where the file system gives no stamp, numbers alone prove only while the
// maker holds the proof (`live_unstamped`): a copy is never held.
bool proof_holds(int fd, bool folder, const std::string& name, const Id& thing, bool live_unstamped = false) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1 ||
        st.st_size <= 0 || static_cast<std::size_t>(st.st_size) > kMaxProofSize)
        return false;
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    const std::string_view rest = std::string_view(text).substr(std::min(text.size(), kProofHead.size()));
    if (!text.starts_with(kProofHead) || !rest.starts_with("token ")) return false;
    const std::string_view token = rest.substr(6, 2 * kTokenBytes);
    if (!is_token(token)) return false;
    const Id self = id_of(fd, st);
    if (text != proof_text(token, folder, name, thing, self)) return false;
    return (thing.stamped() && self.stamped()) || (live_unstamped && held_by_another(fd));
}

// The identity of the thing a proof records, when its text has one.
std::optional<Id> recorded_thing(int fd) {
    std::string text(kMaxProofSize, '\0');
    ssize_t n;
    do {
        n = ::pread(fd, text.data(), text.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return std::nullopt;
    text.resize(static_cast<std::size_t>(n));
    const auto at = text.find("\nthing ");
    if (at == std::string::npos) return std::nullopt;
    unsigned long long dev = 0, ino = 0;
    char stamp[64] = {};
    if (std::sscanf(text.c_str() + at + 7, "%llu %llu %63s", &dev, &ino, stamp) != 3) return std::nullopt;
    return Id{static_cast<dev_t>(dev), static_cast<ino_t>(ino), stamp};
}

// The path through which the open folder `dir` is reached whatever is
// renamed or swapped in for it meanwhile (its descriptor's entry in /proc),
// or `path` where there is no /proc.
fs::path pinned(int dir, const fs::path& path) {
    fs::path through = fs::path("/proc/self/fd") / std::to_string(dir);
    struct stat by_fd {};
    struct stat by_proc {};
    if (::fstat(dir, &by_fd) == 0 && ::stat(through.c_str(), &by_proc) == 0 && by_fd.st_dev == by_proc.st_dev &&
        by_fd.st_ino == by_proc.st_ino)
        return through;
    return path;
}

// Removes everything in the open folder `dir` but `spare` (a name in it),
// never following a link; whether it is all gone.
bool empty_folder(int dir, const fs::path& path, std::string_view spare) {
    const fs::path base = pinned(dir, path);
    bool all_gone = true;
    for (int attempt = 0; attempt < kRemoveAttempts; ++attempt) {
        all_gone = true;
        std::error_code ec;
        for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name == spare) continue;
            struct stat st {};
            if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            std::error_code rec;
            if (S_ISDIR(st.st_mode))
                fs::remove_all(base / name, rec);  // never follows links below
            else if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT)
                all_gone = false;
            if (rec) all_gone = false;
        }
        if (ec && ec != std::errc::no_such_file_or_directory) all_gone = false;
        if (all_gone) break;
    }
    return all_gone;
}

// Removes the folder at `path` that is open as `dir`: its contents, then
// its proof, then the folder itself.
bool remove_folder(int dir, const fs::path& path) {
    if (!empty_folder(dir, path, kOwnedProofName)) return false;
    (void)::unlinkat(dir, std::string(kOwnedProofName).c_str(), 0);
    if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return true;
    // Something appeared meanwhile (a worker of the owner at a forced exit).
    std::error_code ec;
    fs::remove_all(path, ec);
    return !fs::exists(fs::symlink_status(path, ec));
}

// The live temporaries of this process.
struct Live {
    std::mutex mutex;
    std::vector<LiveOwnedTemp> items;
};

Live& live() {
    static Live l;
    return l;
}

void add_live(const fs::path& path, bool folder, bool always) {
    std::lock_guard guard(live().mutex);
    live().items.push_back({path, folder, always});
}

void drop_live(const fs::path& path) {
    std::lock_guard guard(live().mutex);
    auto& items = live().items;
    auto it = std::find_if(items.begin(), items.end(), [&](const LiveOwnedTemp& t) { return t.path == path; });
    if (it != items.end()) items.erase(it);
}

// Opens `name` in `dir` to learn its identity: never through a link, never
// waiting (a FIFO), never making it the controlling terminal.
int open_thing(int dir, const char* name, bool folder) {
    const int flags = folder ? O_RDONLY | O_DIRECTORY | O_NOFOLLOW : O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    return open_at(dir, name, flags);
}

// The identity of the thing `name` in `dir` when it is a file (or folder)
// of this user; `st` gets its stat.
std::optional<Id> thing_id(int dir, const char* name, bool folder, struct stat& st) {
    const int fd = open_thing(dir, name, folder);
    if (fd < 0) return std::nullopt;
    std::optional<Id> id;
    if (::fstat(fd, &st) == 0 && (folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) && st.st_uid == ::geteuid())
        id = id_of(fd, st);
    close_fd(fd);
    return id;
}

// Opens the proof `name` in `dir` for a check: never through a link, never
// waiting (a FIFO put there by someone else).
int open_proof(int dir, const char* name) {
    return open_at(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
}

// Clears the proof `proof_name` in `dir` when it is a leftover: its text
// reads as ours for the file `name`, no one holds it (its maker is gone),
// and `name` is not the file it records (removed, or never linked by a
// maker killed in between). Whether it was cleared.
bool clear_stale_proof(int dir, const std::string& proof_name, const std::string& name) {
    const int fd = open_proof(dir, proof_name.c_str());
    if (fd < 0) return false;
    bool cleared = false;
    const auto locked = lock(fd, false);
    const auto recorded = recorded_thing(fd);
    if (locked && *locked && recorded && recorded_name(fd) == name && proof_holds(fd, false, name, *recorded)) {
        struct stat st {};
        struct stat self {};
        struct stat named {};
        const auto now = thing_id(dir, name.c_str(), false, st);
        // Still the proof opened under that name: another clearing may
        // have taken it, and a new maker put its own there meanwhile.
        if ((!now || !(*now == *recorded)) && ::fstat(fd, &self) == 0 &&
            ::fstatat(dir, proof_name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == self.st_dev &&
            named.st_ino == self.st_ino)
            cleared = ::unlinkat(dir, proof_name.c_str(), 0) == 0;
    }
    close_fd(fd);
    return cleared;
}

// Writes the proof of the file `name` (identity `thing`) as `sync` says; a
// leftover proof under its name is cleared and the name tried once more.
IoResult<int> make_proof(int dir, const std::string& proof_name, const std::string& name, const Id& thing,
                         ProofSync sync) {
    for (int attempt = 0;; ++attempt) {
        auto made = sync == ProofSync::BeforeName ? write_durable_proof(dir, proof_name, name, thing)
                                                  : write_proof(dir, proof_name, false, name, thing);
        if (made || made.error().kind != IoErrorKind::AlreadyExists || attempt > 0 ||
            !clear_stale_proof(dir, proof_name, name))
            return made;
    }
}

// Names the unnamed file `fd` in `dir` once its proof is written (as `sync`
// says): the proof stands before the name does. Returns the proof's
// descriptor; on failure neither name is left.
IoResult<int> name_proven(int dir, int fd, const std::string& proof_name, const std::string& name, ProofSync sync) {
    const auto id = fd_id(fd);
    IoResult<int> proof = id ? make_proof(dir, proof_name, name, *id, sync) : IoResult<int>(IoError::last_os_error());
    if (proof && link_unnamed(fd, dir, name.c_str()) != 0) {
        IoError e = IoError::last_os_error();
        (void)::unlinkat(dir, proof_name.c_str(), 0);
        close_fd(*proof);
        proof = std::move(e);
    }
    return proof;
}

// Removes a temporary at `path` that the caller knows for its own: a
// folder's proof last, a file's proof after it, and a file only while it
// is still the one its proof names.
bool remove_at(const fs::path& path, bool folder) {
    if (folder) {
        const int dir = open_at(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (dir < 0) return errno == ENOENT;
        const bool gone = remove_folder(dir, path);
        close_fd(dir);
        return gone;
    }
    // A file goes only while it is still the one its proof names: another
    // process may have put its own file under the name meanwhile.
    const fs::path proof_path = proof_path_for_file(path);
    std::optional<Id> recorded;
    if (const int proof = open_proof(AT_FDCWD, proof_path.c_str()); proof >= 0) {
        recorded = recorded_thing(proof);
        close_fd(proof);
    }
    struct stat st {};
    const auto now = thing_id(AT_FDCWD, path.c_str(), false, st);
    if (!recorded) return !now && !entry_exists(path);
    bool gone = true;
    if (now && *now == *recorded) gone = ::unlink(path.c_str()) == 0 || errno == ENOENT;
    if (gone) (void)::unlink(proof_path.c_str());
    return gone;
}

// A path made absolute and lexically normal, and its form with links
// resolved; the forms under which a kept path is compared.
std::vector<fs::path> kept_forms(const fs::path& p) {
    std::vector<fs::path> forms;
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    if (!ec) forms.push_back(abs.lexically_normal());
    fs::path canon = fs::weakly_canonical(p, ec);
    if (!ec) forms.push_back(canon);
    // The path itself with only its folder resolved (a link kept as a link).
    if (!abs.empty()) {
        fs::path parent = fs::weakly_canonical(abs.lexically_normal().parent_path(), ec);
        if (!ec) forms.push_back(parent / abs.lexically_normal().filename());
    }
    for (fs::path& f : forms)
        if (!f.empty() && !f.has_filename()) f = f.parent_path();
    return forms;
}

// Whether `a` is `b` or lies below it, component by component.
bool is_within(const fs::path& a, const fs::path& b) {
    auto ai = a.begin();
    for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
        if (ai == a.end() || *ai != *bi) return false;
    }
    return true;
}

bool touches_kept(const fs::path& thing, const std::vector<std::vector<fs::path>>& kept) {
    if (kept.empty()) return false;
    const std::vector<fs::path> forms = kept_forms(thing);
    for (const auto& k : kept)
        for (const fs::path& kf : k)
            for (const fs::path& tf : forms)
                if (is_within(tf, kf) || is_within(kf, tf)) return true;
    return false;
}

}  // namespace

OwnedTemp::OwnedTemp(fs::path path, bool folder, int proof_fd, bool always)
    : path_(std::move(path)), folder_(folder), proof_fd_(proof_fd) {
    add_live(path_, folder_, always);
}

OwnedTemp::OwnedTemp(OwnedTemp&& other) noexcept
    : path_(std::move(other.path_)), folder_(other.folder_), proof_fd_(std::exchange(other.proof_fd_, -1)) {}

OwnedTemp& OwnedTemp::operator=(OwnedTemp&& other) noexcept {
    if (this != &other) {
        if (is_active()) remove();
        path_ = std::move(other.path_);
        folder_ = other.folder_;
        proof_fd_ = std::exchange(other.proof_fd_, -1);
    }
    return *this;
}

OwnedTemp::~OwnedTemp() {
    if (is_active()) remove();
}

void OwnedTemp::forget() noexcept {
    drop_live(path_);
    close_fd(std::exchange(proof_fd_, -1));
}

IoResult<OwnedTemp> OwnedTemp::create_folder(const fs::path& parent, std::string_view prefix, bool always) {
    // mkdtemp makes the folder with mode 0700 and a name no one else holds.
    std::string pattern = ((parent.empty() ? fs::path(".") : parent) / (std::string(prefix) + "XXXXXX")).native();
    if (::mkdtemp(pattern.data()) == nullptr) return IoError::last_os_error();
    fs::path path(pattern);
    const int dir = open_at(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (dir < 0) {
        IoError e = IoError::last_os_error();
        (void)::rmdir(path.c_str());
        return e;
    }
    const auto id = fd_id(dir);
    IoResult<int> proof = id ? write_proof(dir, std::string(kOwnedProofName), true, path.filename().string(), *id)
                             : IoResult<int>(IoError::last_os_error());
    close_fd(dir);
    if (!proof) {
        (void)::rmdir(path.c_str());
        return std::move(proof).error();
    }
    return OwnedTemp(std::move(path), true, *proof, always);
}

IoResult<OwnedTemp> OwnedTemp::create_file(const fs::path& path, File& file, ProofSync sync) {
    const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const std::string name = path.filename().string();
    const int dir = open_at(AT_FDCWD, parent.c_str(), O_RDONLY | O_DIRECTORY);
    if (dir < 0) return IoError::last_os_error();
    const std::string proof_name = proof_name_for_file(parent, name);
    if (sync == ProofSync::BeforeName) {
        // Made unnamed: its proof has its name, whole on disk, before the
        // file has its own.
        const int fd = open_unnamed(dir);
        if (fd >= 0) {
            IoResult<int> proof = name_proven(dir, fd, proof_name, name, sync);
            close_fd(dir);
            if (!proof) {
                close_fd(fd);
                return std::move(proof).error();
            }
            file = File(fd);
            return OwnedTemp(path, false, *proof, false);
        }
        if (!no_unnamed_files(errno)) {
            IoError e = IoError::last_os_error();
            close_fd(dir);
            return e;
        }
    }
    // A proof without its file is cleared by sweeps, a file without proof
    // never: the proof's name is claimed first (a leftover there cleared).
    struct stat st {};
    if (::fstatat(dir, proof_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        !clear_stale_proof(dir, proof_name, name)) {
        close_fd(dir);
        return IoError::from_errno(EEXIST);
    }
    const int fd = open_at(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0) {
        IoError e = IoError::last_os_error();
        close_fd(dir);
        return e;
    }
    const auto id = fd_id(fd);
    IoResult<int> proof = id ? make_proof(dir, proof_name, name, *id, sync) : IoResult<int>(IoError::last_os_error());
    if (!proof) {
        (void)::unlinkat(dir, name.c_str(), 0);
        close_fd(fd);
        close_fd(dir);
        return std::move(proof).error();
    }
    close_fd(dir);
    file = File(fd);
    return OwnedTemp(path, false, *proof, false);
}

IoResult<OwnedTemp> OwnedTemp::create_link(const fs::path& existing, const fs::path& link, ProofSync sync) {
    struct stat st {};
    const int existing_fd = open_thing(AT_FDCWD, existing.c_str(), false);
    if (existing_fd < 0) return IoError::last_os_error();
    if (::fstat(existing_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close_fd(existing_fd);
        return IoError::from_errno(EINVAL);
    }
    const Id id = id_of(existing_fd, st);
    close_fd(existing_fd);
    const fs::path parent = link.has_parent_path() ? link.parent_path() : fs::path(".");
    const std::string name = link.filename().string();
    const int dir = open_at(AT_FDCWD, parent.c_str(), O_RDONLY | O_DIRECTORY);
    if (dir < 0) return IoError::last_os_error();
    const std::string proof_name = proof_name_for_file(parent, name);
    IoResult<int> proof = make_proof(dir, proof_name, name, id, sync);
    if (!proof) {
        close_fd(dir);
        return std::move(proof).error();
    }
    if (::linkat(AT_FDCWD, existing.c_str(), dir, name.c_str(), 0) != 0) {
        IoError e = IoError::last_os_error();
        (void)::unlinkat(dir, proof_name.c_str(), 0);
        close_fd(*proof);
        close_fd(dir);
        return e;
    }
    // The file may have been replaced between the look and the link: then
    // the proof names another inode and the link stays unproven; say so.
    struct stat now {};
    const auto linked = thing_id(dir, name.c_str(), false, now);
    if (!linked || !(*linked == id)) {
        (void)::unlinkat(dir, name.c_str(), 0);
        (void)::unlinkat(dir, proof_name.c_str(), 0);
        close_fd(*proof);
        close_fd(dir);
        return IoError::make(IoErrorKind::ResourceBusy, "the file changed while it was linked");
    }
    close_fd(dir);
    return OwnedTemp(link, false, *proof, false);
}

bool OwnedTemp::remove() noexcept {
    if (!is_active()) return true;
    const bool gone = remove_at(path_, folder_);
    forget();
    return gone;
}

void OwnedTemp::disown() noexcept {
    if (!is_active()) return;
    if (folder_)
        (void)::unlink((path_ / kOwnedProofName).c_str());
    else
        (void)::unlink(proof_path_for_file(path_).c_str());
    forget();
}

void OwnedTemp::abandon() noexcept { forget(); }

IoResult<OwnedTemp> OwnedTemp::create_held_file(const fs::path& path, File& file, ProofSync sync) {
    if (sync == ProofSync::BeforeName) {
        // An unnamed file is locked before it has any name at all.
        const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
        const std::string name = path.filename().string();
        const int dir = open_at(AT_FDCWD, parent.c_str(), O_RDONLY | O_DIRECTORY);
        if (dir < 0) return IoError::last_os_error();
        const int fd = open_unnamed(dir);
        if (fd >= 0) {
            (void)lock(fd, false);
            IoResult<int> proof = name_proven(dir, fd, proof_name_for_file(parent, name), name, sync);
            close_fd(dir);
            if (!proof) {
                close_fd(fd);
                return std::move(proof).error();
            }
            file = File(fd);
            return OwnedTemp(path, false, *proof, false);
        }
        const int error = errno;
        close_fd(dir);
        if (!no_unnamed_files(error)) return IoError::from_errno(error);
    }
    static std::atomic<std::uint64_t> staged_count{0};
    const fs::path staging =
        owned_sibling(path, "." + std::to_string(process_id()) + "-h" + std::to_string(staged_count++) + ".varmo-tmp");
    File staged_file;
    auto staged = create_file(staging, staged_file, sync);
    if (!staged) return std::move(staged).error();
    // Where the file system has no locks nothing can be held: the name is
    // still claimed by link(2), which never replaces.
    (void)lock(staged_file.fd(), false);
    auto linked = create_link(staging, path, sync);
    // The private name goes; the file stays under `path` when it was linked.
    (void)staged->remove();
    if (!linked) return std::move(linked).error();
    file = std::move(staged_file);
    return std::move(*linked);
}

IoResult<OwnedTemp> OwnedTemp::adopt(const fs::path& path) {
    const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const std::string name = path.filename().string();
    const int dir = open_at(AT_FDCWD, parent.c_str(), O_RDONLY | O_DIRECTORY);
    if (dir < 0) return IoError::last_os_error();
    const int proof = open_proof(dir, proof_name_for_file(parent, name).c_str());
    const auto fail = [&](IoError e) -> IoResult<OwnedTemp> {
        close_fd(proof);
        close_fd(dir);
        return e;
    };
    if (proof < 0) return fail(IoError::last_os_error());
    const auto locked = lock(proof, false);
    if (locked && !*locked)
        return fail(IoError::make(IoErrorKind::ResourceBusy, "the temporary's maker is running"));
    struct stat st {};
    const auto thing = thing_id(dir, name.c_str(), false, st);
    const auto recorded = recorded_thing(proof);
    if (!locked || !thing || !recorded || !(*thing == *recorded) || recorded_name(proof) != name ||
        !proof_holds(proof, false, name, *recorded))
        return fail(IoError::from_errno(thing ? EACCES : ENOENT));
    close_fd(dir);
    return OwnedTemp(path, false, proof, false);
}

bool is_owned_proof_name(std::string_view name) noexcept {
    return name.size() > kOwnedProofSuffix.size() && name.ends_with(kOwnedProofSuffix);
}

fs::path owned_sibling(const fs::path& path, std::string_view suffix) {
    const fs::path folder = path.parent_path();
    const std::string name = path.filename().string();
    const auto max = static_cast<std::size_t>(name_max(folder));
    // Room is kept for the proof's suffix, so the proof is named after it.
    const std::string fitted = fitted_name(name, suffix, max, kOwnedProofSuffix.size());
    if (fitted == name + std::string(suffix)) return fs::path(path.native() + std::string(suffix));
    return folder / fitted;
}

bool is_owned_temp(const fs::path& path) noexcept {
    const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const std::string name = path.filename().string();
    const int dir = open_at(AT_FDCWD, parent.c_str(), O_RDONLY | O_DIRECTORY);
    if (dir < 0) return false;
    struct stat st {};
    bool holds = false;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        const int sub = open_thing(dir, name.c_str(), true);
        struct stat sst {};
        if (sub >= 0 && ::fstat(sub, &sst) == 0 && sst.st_uid == ::geteuid()) {
            const int proof = open_proof(sub, std::string(kOwnedProofName).c_str());
            holds = proof >= 0 && proof_holds(proof, true, name, id_of(sub, sst), true);
            close_fd(proof);
        }
        close_fd(sub);
    } else if (const auto id = thing_id(dir, name.c_str(), false, st)) {
        const int proof = open_proof(dir, proof_name_for_file(parent, name).c_str());
        holds = proof >= 0 && proof_holds(proof, false, name, *id, true);
        close_fd(proof);
    }
    close_fd(dir);
    return holds;
}

bool is_owned_proof(const fs::path& path) noexcept {
    const std::string name = path.filename().string();
    const int proof = open_proof(AT_FDCWD, path.c_str());
    if (proof < 0) return false;
    const auto recorded = recorded_thing(proof);
    bool holds = false;
    if (recorded && name == kOwnedProofName) {
        // A folder's proof: named after the folder that holds it.
        const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
        std::error_code ec;
        const std::string folder_name = fs::absolute(folder, ec).lexically_normal().filename().string();
        holds = proof_holds(proof, true, folder_name, *recorded, true);
    } else if (const auto thing = recorded_name(proof); recorded && thing && is_owned_proof_name(name)) {
        const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
        holds = proof_name_for_file(folder, *thing) == name && proof_holds(proof, false, *thing, *recorded, true);
    }
    close_fd(proof);
    return holds;
}

fs::path owned_proof_path(const fs::path& path) { return proof_path_for_file(path); }

void set_sync_observer(void (*observer)(int fd)) noexcept { g_sync_observer.store(observer); }

void note_synced(int fd) noexcept {
    if (auto* observer = g_sync_observer.load()) observer(fd);
}

std::optional<std::string> file_identity(const fs::path& path) noexcept {
    struct stat st {};
    const auto id = thing_id(AT_FDCWD, path.c_str(), false, st);
    if (!id) return std::nullopt;
    return std::to_string(id->dev) + " " + std::to_string(id->ino) + " " + id->stamp;
}

bool remove_owned_file(const fs::path& path) noexcept { return remove_at(path, false); }

std::vector<fs::path> sweep_owned_temps(const fs::path& folder_in, std::span<const fs::path> keep) {
    const fs::path folder = folder_in.empty() ? fs::path(".") : folder_in;
    std::vector<fs::path> removed;
    const int dir = open_at(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (dir < 0) return removed;
    std::vector<std::vector<fs::path>> kept;
    for (const fs::path& k : keep) kept.push_back(kept_forms(k));
    // A killed group commit goes first: its new files and backups may be
    // the only copy of a set, and they stay while it cannot be finished.
    for (const fs::path& k : finish_rename_groups(folder)) kept.push_back(kept_forms(k));

    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());

    for (const std::string& name : names) {
        const fs::path path = folder / name;
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if (st.st_uid != ::geteuid()) continue;
            const int sub = open_thing(dir, name.c_str(), true);
            if (sub < 0) continue;
            const int proof = open_proof(sub, std::string(kOwnedProofName).c_str());
            struct stat sst {};
            bool take = proof >= 0 && ::fstat(sub, &sst) == 0 && sst.st_dev == st.st_dev && sst.st_ino == st.st_ino;
            if (take) {
                auto locked = lock(proof, false);
                take = locked && *locked && proof_holds(proof, true, name, id_of(sub, sst)) &&
                       !touches_kept(path, kept);
            }
            // Locked by us now, its maker gone: still the folder opened?
            struct stat again {};
            if (take && ::fstatat(dir, name.c_str(), &again, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(again.st_mode) &&
                again.st_dev == st.st_dev && again.st_ino == st.st_ino && remove_folder(sub, path))
                removed.push_back(path);
            close_fd(proof);
            close_fd(sub);
            continue;
        }
        if (!S_ISREG(st.st_mode) || !is_owned_proof_name(name)) continue;
        const int proof = open_proof(dir, name.c_str());
        if (proof < 0) continue;
        // The thing's name is the one the proof records, when the proof
        // has the name that one gives it.
        const std::string thing = recorded_name(proof).value_or(std::string());
        if (thing.empty() || proof_name_for_file(folder, thing) != name) {
            close_fd(proof);
            continue;
        }
        auto locked = lock(proof, false);
        if (!locked || !*locked) {
            close_fd(proof);
            continue;
        }
        // Proven against the identity it records, read back from its own
        // text: the thing, when it is still that file (its numbers and its
        // stamp), goes with it.
        const auto recorded = recorded_thing(proof);
        if (recorded && proof_holds(proof, false, thing, *recorded) && !touches_kept(folder / name, kept)) {
            struct stat tst {};
            const fs::path thing_path = folder / thing;
            const auto now = thing_id(dir, thing.c_str(), false, tst);
            if (!now || !(*now == *recorded)) {
                // The thing is gone (renamed into place, or removed; a file
                // there now is another): only the proof is left to clear.
                (void)::unlinkat(dir, name.c_str(), 0);
            } else if (!touches_kept(thing_path, kept) && ::unlinkat(dir, thing.c_str(), 0) == 0) {
                removed.push_back(thing_path);
                (void)::unlinkat(dir, name.c_str(), 0);
            }
        }
        close_fd(proof);
    }
    close_fd(dir);
    return removed;
}

std::vector<LiveOwnedTemp> remove_live_owned_temps(std::size_t max_entries) {
    std::vector<LiveOwnedTemp> items;
    {
        std::lock_guard guard(live().mutex);
        items = live().items;
    }
    std::vector<LiveOwnedTemp> left;
    for (const LiveOwnedTemp& t : items) {
        // The proof is not counted: it is the folder's own.
        if (t.folder && !t.always && !at_most_entries(t.path, max_entries + 1)) {
            left.push_back(t);
            continue;
        }
        bool gone = remove_at(t.path, t.folder);
        // What must never stay is taken again while the owner's workers,
        // cancelled, still finish a file or a folder in it.
        for (int attempt = 1; !gone && t.always && attempt < kAlwaysAttempts; ++attempt) {
            std::this_thread::sleep_for(kAlwaysPause);
            gone = remove_at(t.path, t.folder);
        }
        if (!gone) left.push_back(t);
    }
    return left;
}

}  // namespace varmo::platform
