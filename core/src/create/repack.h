// repack.h - editing 7z and TAR-family archives into a private work area
// beside the archive: a 7z is extracted there, changed and created anew; a
// TAR-family archive is written anew in one pass over it (tar_repack.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "create/gather.h"
#include "varmo/detect.h"
#include "varmo/edit.h"
#include "varmo/platform/file_lock.h"
#include "varmo/io_error.h"

namespace varmo {

// Whether the file with this device and inode number, found under this
// path, is one no Add may copy: what this edit is writing (its work area).
// Other runs' temporaries are left out by gathering, by their proofs.
using LeftOutFile =
    std::function<bool(std::uint64_t device, std::uint64_t inode, const std::filesystem::path& source)>;

// An Add's sources, gathered as creation gathers its inputs (special files
// left out and reported in `skipped`, links below a folder left out, names
// kept as spelt; `taken`: whether a top-level name is an entry's already),
// less the files `left_out` names and everything below such a folder (a
// source itself that it names is skipped with a "temporary" issue), each
// named as it is to lie in the Add's folder. A source is named as creation
// names it (".", "F/." and "F/sub/.." by the folder they lead to); a
// folder that cannot be walked is reported in `skipped` as creation
// reports it ("permission-denied"), and the rest is still gathered.
Result<std::vector<InputItem>> gather_edit_sources(const EditAdd& add, const LeftOutFile& left_out,
                                                   const NameTaken& taken, std::vector<Issue>& skipped);

// Refusals of a repack whose archive a work folder cannot hold as it is.
inline constexpr std::string_view kRepackDamagedText =
    "the archive has damaged or unsafe entries; repair it before editing";
inline constexpr std::string_view kRepackLinksText = "the archive contains links; editing it would drop them";
// With an example of such a name, as the archive's listing shows it.
std::string inexact_names_message(std::string_view example);
// kRepackDamagedText (Corrupt) with the damage found: an entry's name and
// what is wrong with it, as a test of the archive says it.
ArchiveError repack_damage_error(std::string_view damage);

// The file-system path of an entry below the work folder; Other when the
// entry would climb out of it or name a drive.
Result<std::filesystem::path> join_entry_path(const std::filesystem::path& work, std::string_view entry);

// Copies the data of `source` to `target`, then its modification time and
// read-only state. A plain file at `target` (looked at without following a
// link) is removed first.
IoResult<void> copy_file_replacing(const std::filesystem::path& source, const std::filesystem::path& target);

// Deletes a file; a refusal for lack of permission clears the read-only
// state and tries once more.
IoResult<void> remove_file_clearing_readonly(const std::filesystem::path& path);

// Creates the folder part of `path` with every missing parent.
IoResult<void> create_parent_folders(const std::filesystem::path& path);

// Whether the repacked archive `out` lists back whole, without warnings, in
// `format` and with `entries` files and folders; Corrupt otherwise.
Result<void> check_repacked(const std::filesystem::path& out, const OpenOptions& open, ArchiveFormat format,
                            std::uint64_t entries);

// Writes the edited archive in the work area, then swaps it in. The work
// area is removed on every way out.
// `lock` holds the archive for the edit (see swap_in_with_backup).
Result<EditReport> repack_archive(const DetectedArchive& detected, const std::filesystem::path& archive,
                                  std::span<const EditOp> ops, const EditOptions& options, ProgressContext& progress,
                                  platform::PathLock* lock = nullptr);

}  // namespace varmo
