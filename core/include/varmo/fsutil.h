// fsutil.h - small, stateless path and file operations shared by extraction,
// creation, editing and the readers.
//
// Path forms: on Linux the long-path form is the absolute, lexically normal
// path (what file-system calls and reports use), and the comparison key keeps
// letter case, because two names that differ only in case are two files here.
// Names made from a path (numbered and temporary siblings) keep the path's
// own bytes, so a name that is not valid UTF-8 still names the same folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "varmo/io_error.h"

namespace varmo {

// The display form of a path: without a "\\?\" or "\\?\UNC\" prefix
// ("\\?\UNC\srv\x" gives "\\srv\x"); other paths are unchanged.
std::filesystem::path strip_verbatim_prefix(const std::filesystem::path& p);

// The form of a path used for every file-system call of extraction, creation
// and editing: absolute and lexically normal. Falls back to the input.
std::filesystem::path to_long_path(const std::filesystem::path& p);

// The comparison key of a path: its absolute, normal form as text without
// trailing separators (a path of separators only gives ""). Never opened.
std::string absolute_path(const std::filesystem::path& p);

// Moves `from` over `to`; when the move is refused for permission and the
// target exists, clears the target's read-only attribute and tries once more.
IoResult<void> rename_clearing_readonly(const std::filesystem::path& from, const std::filesystem::path& to);

// The path itself when nothing exists there (a dangling link counts as
// taken); otherwise the first free "stem (n)ext" for n = 2..99999, and the
// input path when all of those are taken. Not atomic: callers that must not
// replace a file claim the name when they create it.
std::filesystem::path unique_output_path(const std::filesystem::path& p);

// "<path>.<pid>-<n>.varmo-tmp", n from a process-wide counter from 0; for a
// name too long for that and a proof beside it, a shortened one
// (platform::owned_sibling).
std::filesystem::path temp_sibling_path(const std::filesystem::path& p);

// Whether the output exists, or with a split size given, its ".001" volume.
bool output_exists(bool split_given, const std::filesystem::path& p);

// Stem and extension of a file name, as views of it: the compound suffixes
// ".tar.gz", ".tar.bz2", ".tar.xz", ".tar.zst", ".tar.lz4" (any ASCII case)
// stay together; a leading '.' starts no extension (".profile").
std::pair<std::string_view, std::string_view> split_name_extension(std::string_view name);

// Free bytes available to the caller on the file system of the nearest
// existing ancestor of the path; nothing when that cannot be found out.
std::optional<std::uint64_t> free_disk_space(const std::filesystem::path& p);

// The folder name for extracting an archive into a folder of its own
// ("Photos.part1.rar" gives "Photos", "set.7z.001" gives "set").
std::string default_extract_folder_name(const std::filesystem::path& archive);

// A DOS date and time read as local time, in Unix seconds; nothing for an
// invalid date or time or one the local zone skips. A repeated local time
// gives the earlier instant.
std::optional<std::int64_t> dos_time_to_unix(std::uint16_t dos_date, std::uint16_t dos_time);

// Owns a temporary folder and removes it, with whatever is left in it, on
// every way out. remove_all removes links themselves, never what they point to.
class TempFolderGuard {
public:
    explicit TempFolderGuard(std::filesystem::path path) : path_(std::move(path)) {}
    ~TempFolderGuard() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolderGuard(const TempFolderGuard&) = delete;
    TempFolderGuard& operator=(const TempFolderGuard&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace varmo
