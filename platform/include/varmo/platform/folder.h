// folder.h - an open folder, and names resolved relative to it.
//
// Extraction writes below a destination that may already hold symbolic
// links (made by the user or another program). Opening every folder below
// it one component at a time, relative to its parent's descriptor and
// without following links, means no link can redirect a write elsewhere:
// the only path text the OS resolves as a whole is the destination itself.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include "varmo/io_error.h"
#include "varmo/platform/file.h"

namespace varmo::platform {

class Folder {
public:
    Folder() = default;
    explicit Folder(int fd) noexcept : fd_(fd) {}
    Folder(Folder&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Folder& operator=(Folder&& other) noexcept;
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    ~Folder();

    // Opens a folder by its path; links on the way are followed.
    static IoResult<Folder> open(const std::filesystem::path& path);
    // Opens a folder by its path, refusing a link in its last component.
    static IoResult<Folder> open_no_follow(const std::filesystem::path& path);

    bool is_open() const noexcept { return fd_ >= 0; }

    // Opens the child folder `name`, creating it when it is missing (when
    // `create` is set). A link under the name is never followed: it fails
    // with kind NotADirectory and os error ELOOP, whatever it points at; a
    // file under the name fails with NotADirectory (ENOTDIR).
    IoResult<Folder> child(const std::string& name, bool create) const;

    // Creates the file `name`, which must not exist (O_EXCL; a link under
    // the name counts as existing).
    IoResult<File> create_new(const std::string& name) const;
    // Creates or truncates the file `name`; a link under the name fails.
    IoResult<File> create_no_follow(const std::string& name) const;

    // Whether anything (a link included) exists under `name`.
    bool entry_exists(const std::string& name) const noexcept;
    // Renames `from` over `to`, both in this folder.
    IoResult<void> rename_replace(const std::string& from, const std::string& to) const;
    // Removes the file or link `name`.
    IoResult<void> remove_file(const std::string& name) const;
    // Gives the file `name` (never through a link) or takes away its write
    // permission bits.
    IoResult<void> set_read_only(const std::string& name, bool read_only) const;

    // Takes an exclusive lock on the folder without waiting: false when
    // another open of it holds one (in this process or another). The lock
    // lasts until this Folder is closed or the process ends, however it ends.
    IoResult<bool> try_lock() const;
    // Whether `path` (its last component not followed) is still this very
    // folder, and the folder belongs to the user this process runs as.
    bool is_own_folder_at(const std::filesystem::path& path) const noexcept;

private:
    int fd_ = -1;
};

// Whether an error of Folder::child means a link stood under the name.
bool is_link_refusal(const IoError& e) noexcept;

}  // namespace varmo::platform
