// fs.cpp - file-system calls of the platform layer on POSIX.
#include "varmo/platform/fs.h"

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace varmo::platform {
namespace {

// The owner, group and other write bits together: a path counts as read-only only when all three
// are clear, and making it read-only clears all three.
constexpr mode_t kAllWriteBits = S_IWUSR | S_IWGRP | S_IWOTH;

// Windows takes both the backslash and the slash as separators, so both split components here.
bool is_win_sep(char c) { return c == '\\' || c == '/'; }

// ASCII letters only, as drive letters are, so the result does not depend on the locale.
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Splits on both separators, dropping empty and "." pieces and resolving
// ".." against what came before (never above the first kept piece floor).
std::vector<std::string_view> normal_components(std::string_view rest, std::size_t floor) {
    // Traced: rest "\a\.\b\..\c" with floor 0 gives the pieces "", "a", ".", "b", "..", "c" and
    // keeps "a", "c".
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    // Runs while i <= size so the piece after the last separator is still seen; an empty rest
    // yields one empty piece, which is dropped.
    while (i <= rest.size()) {
        std::size_t j = i;
        while (j < rest.size() && !is_win_sep(rest[j])) ++j;
        std::string_view piece = rest.substr(i, j - i);
        if (piece == "..") {
            // A ".." that would climb past the floor is dropped: with floor 2, "srv\shr\..\x"
            // keeps "srv", "shr", "x".
            if (parts.size() > floor) parts.pop_back();
        } else if (!piece.empty() && piece != ".") {
            parts.push_back(piece);
        }
        // Skips the separator; after the last piece j equals size, so i passes size and the loop
        // ends.
        i = j + 1;
    }
    return parts;
}

}  // namespace

bool entry_exists(const std::filesystem::path& p) noexcept {
    struct stat st;
    // lstat does not follow a final link, so a dangling link still counts as an existing entry.
    return ::lstat(p.c_str(), &st) == 0;
}

bool attributes_readable(const std::filesystem::path& p) noexcept {
    struct stat st;
    // stat follows links, so a dangling link gives false here although entry_exists gives true.
    return ::stat(p.c_str(), &st) == 0;
}

IoResult<void> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return IoError::last_os_error();
    return {};
}

IoResult<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    // RENAME_NOREPLACE makes the kernel refuse with EEXIST when the destination exists.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    // Only EINVAL (the file system rejects the flag) and ENOSYS (no such call) fall back; EEXIST
    // and every other failure end here.
    if (errno != EINVAL && errno != ENOSYS) return IoError::last_os_error();
    // No RENAME_NOREPLACE here: a hard link claims the name just as
    // atomically, then the old name goes.
    if (::link(from.c_str(), to.c_str()) != 0) return IoError::last_os_error();
    if (::unlink(from.c_str()) != 0) {
        // The error is taken before the cleanup unlink, which may overwrite errno; removing the
        // new name restores the state before the call.
        const IoError err = IoError::last_os_error();
        (void)::unlink(to.c_str());
        return err;
    }
    return {};
}

IoResult<void> hard_link(const std::filesystem::path& from, const std::filesystem::path& to) {
    // link never replaces, so an existing destination gives EEXIST, which maps to AlreadyExists.
    if (::link(from.c_str(), to.c_str()) != 0) return IoError::last_os_error();
    return {};
}

IoResult<void> copy_mode_and_group(const File& file, const std::filesystem::path& model) {
    struct stat st;
    if (::stat(model.c_str(), &st) != 0) return IoError::last_os_error();
    // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits: a
    // model mode of 0100640 sets 0640.
    if (::fchmod(file.fd(), st.st_mode & 07777) != 0) return IoError::last_os_error();
    // An owner of -1 leaves the owner as it is; EPERM (the caller may not take that group) is
    // ignored, so the mode already set still stands.
    if (::fchown(file.fd(), static_cast<uid_t>(-1), st.st_gid) != 0 && errno != EPERM) return IoError::last_os_error();
    return {};
}

IoResult<void> give_new_file_mode(const File& file) {
    // The umask is read where the kernel shows it; setting it to learn it
    // would change it for a moment for every thread.
    mode_t mask = 022;
    // The "e" flag is the glibc close-on-exec mode; where the file cannot be opened the default
    // 022 stays.
    if (FILE* status = std::fopen("/proc/self/status", "re")) {
        char line[256];
        unsigned int value = 0;
        while (std::fgets(line, sizeof line, status) != nullptr)
            if (std::sscanf(line, "Umask: %o", &value) == 1) mask = static_cast<mode_t>(value);
        std::fclose(status);
    }
    // With the default 022 this is 0644; with 027 it is 0640.
    if (::fchmod(file.fd(), 0666 & ~mask) != 0) return IoError::last_os_error();
    return {};
}

IoResult<void> sync_directory(const std::filesystem::path& dir) {
    // An empty path means the current folder; O_DIRECTORY makes a non-folder fail with ENOTDIR.
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return IoError::last_os_error();
    // Syncing the folder makes its entries durable (new names, renames, removals), not the files'
    // data.
    const int r = ::fsync(fd);
    // errno is saved before close, which may change it.
    const int saved = errno;
    ::close(fd);
    if (r != 0) return IoError::from_errno(saved);
    return {};
}

IoResult<bool> is_read_only(const std::filesystem::path& p) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return IoError::last_os_error();
    // Mode 0444 gives true; 0644, or 0420 with only the group write bit, gives false.
    return (st.st_mode & kAllWriteBits) == 0;
}

IoResult<void> set_read_only(const std::filesystem::path& p, bool read_only) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return IoError::last_os_error();
    mode_t mode = st.st_mode & 07777;
    // Clearing removes every write bit; setting adds only the owner's: 0664 becomes 0444, and 0444
    // then becomes 0644, not 0664.
    mode = read_only ? (mode & ~kAllWriteBits) : (mode | S_IWUSR);
    if (::chmod(p.c_str(), mode) != 0) return IoError::last_os_error();
    return {};
}

std::optional<std::uint64_t> free_space_of_existing(const std::filesystem::path& p) noexcept {
    struct statvfs vfs;
    if (::statvfs(p.c_str(), &vfs) != 0) return std::nullopt;
    // f_bavail counts blocks open to unprivileged users in units of f_frsize: 1000 blocks of 4096
    // bytes give 4096000.
    return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

std::filesystem::path absolute_normal(const std::filesystem::path& p) {
    // An empty path stays empty instead of turning into the current folder.
    if (p.empty()) return p;
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(p, ec);
    // Where the absolute form cannot be made, the input comes back unchanged, possibly still
    // relative.
    if (ec) return p;
    // Purely lexical: "/a/link/.." becomes "/a" without following the link.
    abs = abs.lexically_normal();
    // "/a/b/" normalises to "/a/b/"; callers compare and open without it.
    if (!abs.has_filename() && abs.has_relative_path()) abs = abs.parent_path();
    // The root "/" has no relative path, so it keeps its separator.
    return abs;
}

IoResult<bool> directory_has_entry(const std::filesystem::path& dir) {
    // Closes the stream on every return path below, the error returns included.
    struct DirCloser {
        void operator()(DIR* d) const noexcept { ::closedir(d); }
    };
    std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
    if (!d) return IoError::last_os_error();
    for (;;) {
        // readdir returns null both at the end and on error; only a reset errno tells the two
        // apart.
        errno = 0;
        struct dirent* e = ::readdir(d.get());
        if (!e) {
            if (errno != 0) return IoError::last_os_error();
            return false;
        }
        const std::string_view name = e->d_name;
        // The first real name ends the scan, so a large folder is not read through.
        if (name != "." && name != "..") return true;
    }
}

IoResult<void> create_directories(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // On POSIX the error code carries the errno value, so it maps as any other OS error.
    if (ec) return IoError::from_errno(ec.value());
    return {};
}

IoResult<void> remove_file(const std::filesystem::path& p) {
    // unlink does not remove folders; a folder gives EISDIR or EPERM.
    if (::unlink(p.c_str()) != 0) return IoError::last_os_error();
    return {};
}

IoResult<std::filesystem::path> create_temp_folder(const std::filesystem::path& parent, std::string_view prefix) {
    // mkdtemp makes the folder with mode 0700 and a name no one else holds.
    std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).native();
    if (::mkdtemp(pattern.data()) == nullptr) return IoError::last_os_error();
    return std::filesystem::path(pattern);
}

IoResult<std::vector<std::uint8_t>> read_extended_attribute(const std::filesystem::path& p, const std::string& name) {
    // The value may change between the size query and the read; ERANGE then
    // means "ask again".
    for (;;) {
        // A null buffer of size zero asks only for the current length.
        ssize_t size = ::getxattr(p.c_str(), name.c_str(), nullptr, 0);
        if (size < 0) return IoError::last_os_error();
        // Checked before allocating, so an oversized value never reserves memory.
        if (static_cast<std::size_t>(size) > kMaxAttributeSize)
            return IoError::make(IoErrorKind::InvalidData, "extended attribute too large");
        std::vector<std::uint8_t> value(static_cast<std::size_t>(size));
        ssize_t n = ::getxattr(p.c_str(), name.c_str(), value.data(), value.size());
        if (n < 0) {
            if (errno == ERANGE) continue;
            return IoError::last_os_error();
        }
        // The value may have shrunk since the size query; only the bytes actually read are kept.
        value.resize(static_cast<std::size_t>(n));
        return value;
    }
}

IoResult<void> write_extended_attribute(const std::filesystem::path& p, const std::string& name,
                                        std::span<const std::uint8_t> value) {
    // Flags 0 create the attribute or replace its value.
    if (::setxattr(p.c_str(), name.c_str(), value.data(), value.size(), 0) != 0) return IoError::last_os_error();
    return {};
}

namespace {

void modified_only_times(std::int64_t unix_seconds, struct timespec (&times)[2]) {
    // UTIME_OMIT leaves the access time as it is; its tv_sec is then ignored.
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(unix_seconds);
    // Whole seconds only: any fraction on the file becomes zero.
    times[1].tv_nsec = 0;
}

}  // namespace

IoResult<void> set_modified_time(const File& file, std::int64_t unix_seconds) {
    struct timespec times[2];
    modified_only_times(unix_seconds, times);
    if (::futimens(file.fd(), times) != 0) return IoError::last_os_error();
    return {};
}

IoResult<void> set_modified_time(const std::filesystem::path& p, std::int64_t unix_seconds) {
    struct timespec times[2];
    modified_only_times(unix_seconds, times);
    // Flags 0 follow a final link, so a link's target gets the time.
    if (::utimensat(AT_FDCWD, p.c_str(), times, 0) != 0) return IoError::last_os_error();
    return {};
}

std::string windows_long_path_text(std::string_view text) {
    // Drive prefix "X:".
    if (text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':') {
        // Traced: "C:/a/./b/../c" becomes \\?\C:\a\c, and "C:" alone becomes \\?\C:.
        std::string out = "\\\\?\\";
        out.append(text.substr(0, 2));
        std::string_view rest = text.substr(2);
        if (!rest.empty() && is_win_sep(rest[0])) {
            // The root separator; the kept components follow, joined by single backslashes, so
            // "C:\" gives \\?\C:\.
            out += '\\';
            auto parts = normal_components(rest, 0);
            for (std::size_t i = 0; i < parts.size(); ++i) {
                if (i) out += '\\';
                out.append(parts[i]);
            }
        } else {
            // Drive-relative text: only the separators change.
            for (char c : rest) out += (c == '/') ? '\\' : c;
        }
        return out;
    }
    // UNC prefix "\\server\share"; "\\?\" and "\\.\" are already final forms.
    if (text.size() >= 2 && is_win_sep(text[0]) && is_win_sep(text[1])) {
        // Slashes count here too, so "//?/x" is taken as final as well.
        if (text.size() >= 4 && (text[2] == '?' || text[2] == '.') && is_win_sep(text[3]))
            return std::string(text);
        // Floor 2 keeps server and share: "//srv/shr/x/../y" becomes \\?\UNC\srv\shr\y.
        auto parts = normal_components(text.substr(2), 2);
        // Without a share, as in "\\srv", there is no UNC form and the text comes back unchanged.
        if (parts.size() < 2) return std::string(text);
        std::string out = "\\\\?\\UNC";
        for (auto part : parts) {
            out += '\\';
            out.append(part);
        }
        return out;
    }
    // Relative text and text rooted without a drive, such as "\a" or "a/b", are returned as given.
    return std::string(text);
}

std::string windows_strip_verbatim_text(std::string_view text) {
    constexpr std::string_view kVerbatimUnc = "\\\\?\\UNC\\";
    constexpr std::string_view kVerbatim = "\\\\?\\";
    // The UNC prefix is tested first since the plain one is its start: \\?\UNC\srv\shr becomes
    // \\srv\shr and \\?\C:\a becomes C:\a; only backslash forms are recognised.
    if (text.starts_with(kVerbatimUnc)) return "\\\\" + std::string(text.substr(kVerbatimUnc.size()));
    if (text.starts_with(kVerbatim)) return std::string(text.substr(kVerbatim.size()));
    return std::string(text);
}

bool at_most_entries(const std::filesystem::path& folder, std::size_t limit) {
    std::error_code ec;
    std::size_t count = 0;
    for (std::filesystem::recursive_directory_iterator
             it(folder, std::filesystem::directory_options::skip_permission_denied, ec),
         end;
         !ec && it != end; it.increment(ec)) {
        // Counts every entry below, folders included; links to folders are not entered and
        // unreadable folders are skipped. The walk stops at the first entry past the limit, so a
        // limit of 0 fails on any entry; an error ends the walk and the count so far stands.
        if (++count > limit) return false;
    }
    return true;
}

}  // namespace varmo::platform
