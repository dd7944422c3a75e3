// fs.h - file-system calls of the platform layer: lookups, moves, attributes,
// free space and long-path forms.
//
// The archive library never calls the OS directly; these wrappers give it the
// few primitives it needs with errors as IoError values. On Linux the
// "long-path" form of a path is simply its absolute, lexically normal form;
// the Windows text form ("\\?\", "\\?\UNC\") is kept here as a pure text
// function so that a Windows build has a tested implementation to call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "varmo/io_error.h"
#include "varmo/platform/file.h"

namespace varmo::platform {

// Whether anything exists under the path itself (lstat: a dangling symbolic
// link exists). A failed lookup counts as "nothing there".
bool entry_exists(const std::filesystem::path& p) noexcept;

// Whether the path's attributes can be read following links (stat).
bool attributes_readable(const std::filesystem::path& p) noexcept;

// Moves `from` over `to`, replacing an existing file (rename(2)).
IoResult<void> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves `from` to `to` only when nothing exists under `to`: the name is
// claimed atomically (renameat2 RENAME_NOREPLACE, or link + unlink where the
// file system lacks it), never by a check-then-rename. A taken name fails
// with AlreadyExists and leaves both files as they were.
IoResult<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// A second name for a file (link(2)); an existing `to` fails with
// AlreadyExists and is left alone.
IoResult<void> hard_link(const std::filesystem::path& from, const std::filesystem::path& to);

// Read-only is "no write permission bits". is_read_only follows links.
// Gives an open file the permission bits of `model` and, where the caller
// may, its group (a refused group change is no error).
IoResult<void> copy_mode_and_group(const File& file, const std::filesystem::path& model);

// Gives an open file the permission bits a new file gets (0666 less the
// process's umask): for a file made private that is now to be kept.
IoResult<void> give_new_file_mode(const File& file);

// Makes the folder's entries (a rename into it) durable.
IoResult<void> sync_directory(const std::filesystem::path& dir);

IoResult<bool> is_read_only(const std::filesystem::path& p);
// Setting removes every write bit; clearing gives the owner write permission.
IoResult<void> set_read_only(const std::filesystem::path& p, bool read_only);

// Free bytes available to the caller (f_bavail * f_frsize) on the file
// system that holds an existing path; nothing when statvfs fails.
std::optional<std::uint64_t> free_space_of_existing(const std::filesystem::path& p) noexcept;

// The path made absolute against the current folder and lexically normal
// ("." and ".." resolved, repeated separators merged, no trailing separator
// except for the root). An empty path, or one the current folder cannot be
// read for, comes back unchanged.
std::filesystem::path absolute_normal(const std::filesystem::path& p);

// Whether a folder lists at least one entry ("." and ".." aside). The error
// of opening or reading it is returned (NotFound when it does not exist).
IoResult<bool> directory_has_entry(const std::filesystem::path& dir);

// Creates a folder and every missing ancestor; existing folders are fine.
IoResult<void> create_directories(const std::filesystem::path& dir);

// Removes a file or a link (never a folder's contents).
IoResult<void> remove_file(const std::filesystem::path& p);

// Creates a new folder "<prefix>XXXXXX" (six random characters) in `parent`,
// readable by the owner only; returns its path.
IoResult<std::filesystem::path> create_temp_folder(const std::filesystem::path& parent, std::string_view prefix);

// Whether the folder holds at most `limit` entries in all, counted below it
// without following links (what cannot be read is not counted): a removal
// that must be quick asks this first.
bool at_most_entries(const std::filesystem::path& folder, std::size_t limit);

// Extended attributes (the user namespace carries Windows alternate data
// streams). Reading refuses values above kMaxAttributeSize.
inline constexpr std::size_t kMaxAttributeSize = 65536;
IoResult<std::vector<std::uint8_t>> read_extended_attribute(const std::filesystem::path& p, const std::string& name);
IoResult<void> write_extended_attribute(const std::filesystem::path& p, const std::string& name,
                                        std::span<const std::uint8_t> value);

// Sets only the last-modification time (Unix seconds), leaving the access
// time as it is: of an open file, or of a path (links followed).
IoResult<void> set_modified_time(const File& file, std::int64_t unix_seconds);
IoResult<void> set_modified_time(const std::filesystem::path& p, std::int64_t unix_seconds);

// ---- Windows text forms -------------------------------------------------
// Pure text functions for a Windows build; Linux never hands such paths to
// the file system.

// The long-path text of a Windows path: "X:..." becomes "\\?\X:..." with
// every '/' turned into '\'; "\\server\share\..." becomes
// "\\?\UNC\server\share\..." with ".", ".." and empty components dropped;
// anything else ("\\?\...", "\\.\...", relative text) is returned unchanged.
// Dot components of drive paths are resolved lexically first.
std::string windows_long_path_text(std::string_view text);

// The display form: "\\?\UNC\x" gives "\\x", "\\?\x" gives "x", anything
// else is unchanged.
std::string windows_strip_verbatim_text(std::string_view text);

}  // namespace varmo::platform
