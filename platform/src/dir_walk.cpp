// dir_walk.cpp - the directory-tree walker (see dir_walk.h).
//
// One open folder descriptor per level of the current branch: a folder's
// names are read whole, then its entries are looked up and entered one by
// one relative to that descriptor. Loops can only come from bind mounts
// here (links are not followed); the identities of the open ancestors
// catch them.
#include "varmo/platform/dir_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

#include "varmo/io_error.h"

namespace varmo::platform {
namespace {

// One level of the open branch. fd is owned here and is closed when the level is popped, or by
// ~Walk. names is read once on entry, and next indexes the next one to visit. device and inode
// identify the folder for the loop check in ancestor_with.
struct Folder {
    int fd = -1;
    std::filesystem::path path;
    std::filesystem::path relative;
    std::vector<std::string> names;
    std::size_t next = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// Keeps the error's kind and OS code and prefixes its text with the failing path, so the receiver
// sees which entry failed.
WalkError io_error_at(const std::filesystem::path& p, const IoError& e) {
    return WalkError{p, "IO error for operation on " + p.native() + ": " + e.text, e.kind, e.os_code};
}

// Reads every name of an open folder ("." and ".." left out); the folder's
// own descriptor stays open for the lookups.
IoResult<std::vector<std::string>> list_names(int fd) {
    // fdopendir takes over the descriptor it is given, and closedir closes it. A duplicate is
    // listed instead, so fd stays usable for the later statx and openat calls.
    const int dup_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup_fd < 0) return IoError::last_os_error();
    DIR* dir = ::fdopendir(dup_fd);
    if (dir == nullptr) {
        const IoError err = IoError::last_os_error();
        ::close(dup_fd);
        return err;
    }
    std::vector<std::string> names;
    while (true) {
        // readdir returns null both at the end and on error; clearing errno beforehand is what
        // tells the two apart.
        errno = 0;
        const dirent* d = ::readdir(dir);
        if (d == nullptr) {
            if (errno != 0) {
                const IoError err = IoError::last_os_error();
                ::closedir(dir);
                return err;
            }
            break;
        }
        const std::string_view name(d->d_name);
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

class Walk {
public:
    Walk(const std::function<void(const WalkEntry&)>& on_entry, const std::function<void(const WalkError&)>& on_error)
        : on_entry_(on_entry), on_error_(on_error) {}
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;
    // descend empties the stack on a normal finish. This covers levels left open when a callback
    // throws out of the walk.
    ~Walk() {
        for (Folder& f : stack_) ::close(f.fd);
    }

    void run(const std::filesystem::path& start) {
        // The start is stat'ed following links, so a start that is a link to a folder is walked as
        // that folder. A failure here is the only report, and nothing is walked.
        auto followed = find_data_following(start);
        if (!followed) {
            on_error_(io_error_at(start, followed.error()));
            return;
        }
        auto own = find_data(start);
        WalkEntry entry;
        entry.path = start;
        entry.data = *followed;
        // via_link marks a start that is itself a link. If the non-following stat fails, it stays
        // false.
        entry.via_link = own && (own->attributes & kAttributeReparsePoint) != 0;
        on_entry_(entry);
        if ((followed->attributes & kAttributeDirectory) == 0) return;

        // No O_NOFOLLOW here, to match the following stat above.
        const int fd = ::open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            on_error_(io_error_at(start, IoError::last_os_error()));
            return;
        }
        enter(fd, start, {}, *followed);
        descend();
    }

private:
    // On a listing failure the error is reported and the descriptor closed. That folder is skipped
    // while the walk goes on with its siblings.
    void enter(int fd, std::filesystem::path path, std::filesystem::path relative, const FindData& data) {
        auto names = list_names(fd);
        if (!names) {
            on_error_(io_error_at(path, names.error()));
            ::close(fd);
            return;
        }
        stack_.push_back(Folder{fd, std::move(path), std::move(relative), std::move(*names), 0, data.device,
                                data.inode});
    }

    // Depth-first in pre-order: each entry is reported before its contents. A newly entered folder
    // becomes the top, so its names are finished before the parent's remaining ones.
    void descend() {
        while (!stack_.empty()) {
            Folder& top = stack_.back();
            if (top.next == top.names.size()) {
                ::close(top.fd);
                stack_.pop_back();
                continue;
            }
            // top and name refer into stack_. enter pushes onto it as the last step, so neither is
            // used after that call.
            const std::string& name = top.names[top.next++];
            WalkEntry entry;
            entry.path = top.path / name;
            entry.relative = top.relative / name;
            // Children of the start get depth 1, their children 2, and so on; the start itself
            // keeps the default.
            entry.depth = stack_.size();
            auto data = find_data_at(top.fd, name.c_str());
            if (!data) {
                on_error_(io_error_at(entry.path, data.error()));
                continue;
            }
            entry.data = *data;
            entry.is_link = (data->attributes & kAttributeReparsePoint) != 0;
            on_entry_(entry);
            // Links are reported but never entered; every other non-folder ends here too.
            if (entry.is_link || (data->attributes & kAttributeDirectory) == 0) continue;

            // O_NOFOLLOW refuses a name that became a link after the stat above. fstat then gives
            // the identity of what was really opened.
            const int fd = ::openat(top.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                on_error_(io_error_at(entry.path, IoError::last_os_error()));
                continue;
            }
            struct stat st {};
            if (::fstat(fd, &st) != 0) {
                on_error_(io_error_at(entry.path, IoError::last_os_error()));
                ::close(fd);
                continue;
            }
            if (const Folder* ancestor = ancestor_with(st.st_dev, st.st_ino)) {
                on_error_({entry.path,
                           "File system loop found: " + entry.path.native() + " points to an ancestor " +
                               ancestor->path.native(),
                           IoErrorKind::Other, std::nullopt});
                ::close(fd);
                continue;
            }
            // The opened folder's identity replaces the stat's, so later loop checks compare
            // against what is held open.
            FindData opened = entry.data;
            opened.device = st.st_dev;
            opened.inode = st.st_ino;
            enter(fd, std::move(entry.path), std::move(entry.relative), opened);
        }
    }

    const Folder* ancestor_with(std::uint64_t device, std::uint64_t inode) const {
        for (const Folder& f : stack_)
            if (f.device == device && f.inode == inode) return &f;
        return nullptr;
    }

    // Only references are kept; walk_tree's callbacks outlive the Walk it makes.
    const std::function<void(const WalkEntry&)>& on_entry_;
    const std::function<void(const WalkError&)>& on_error_;
    std::vector<Folder> stack_;
};

}  // namespace

// Runs the whole walk on the calling thread before returning. Failures below the start go to
// on_error and the walk continues with the next entry.
void walk_tree(const std::filesystem::path& start, const std::function<void(const WalkEntry&)>& on_entry,
               const std::function<void(const WalkError&)>& on_error) {
    Walk walk(on_entry, on_error);
    walk.run(start);
}

}  // namespace varmo::platform
