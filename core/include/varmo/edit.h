// edit.h - changing the entries of an existing archive.
//
// edit_archive never writes into the archive file: it builds a complete new
// archive beside it and swaps that in, so after any failure (a full disk, a
// cancellation, a crash) the archive's path holds either the old archive or
// the complete new one. ZIP archives are rewritten directly: kept entries
// are copied byte for byte, never decoded; new files are compressed into
// the same output. 7z and TAR-family archives are repacked: extracted into
// a private work folder beside the archive (".varmo-repack-" and six
// characters, removed on every way out, or by the next edit there after a
// kill), changed there, created anew in their format and read back; the
// result is swapped in the same way. A later edit removes only what carries
// proof that an edit made it, never a folder or file by its name. One edit
// of an archive runs at a time: an edit holds its archive from start to end.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "varmo/create.h"
#include "varmo/error.h"
#include "varmo/progress.h"

namespace varmo {

// Entry paths are texts in archive notation: '\' and '/' both separate,
// empty and "." components and a leading '/' are dropped; they compare byte
// for byte (case matters).

// Copies each source file or folder (with everything below it) into the
// archive folder `into` (empty: the root). The sources are taken as
// creation takes its inputs: named pipes, sockets and devices are never
// opened and land in EditReport::skipped.
struct EditAdd {
    std::vector<std::filesystem::path> sources;
    std::string into;
};

// Removes each entry; a folder removes everything below it.
struct EditDelete {
    std::vector<std::string> paths;
};

// Gives the entry `from` the name `to`; a folder moves everything below it.
struct EditRename {
    std::string from;
    std::string to;
};

// Replaces the data of the entry `path` with the file `source`.
struct EditReplace {
    std::string path;
    std::filesystem::path source;
};

using EditOp = std::variant<EditAdd, EditDelete, EditRename, EditReplace>;

struct EditOptions {
    std::optional<std::string> password;  // for reading, and for the new entries
    std::optional<std::string> encoding;  // names not marked as UTF-8
    CompressionLevel level;
};

// What was left out of the added inputs, as creation leaves it out: named
// pipes, sockets and devices (never opened); and the inputs archived under
// another name ("renamed": numbered because an earlier source of one Add
// had the name, or with U+FFFD for bytes that are not UTF-8). The edit is
// done all the same.
struct EditReport {
    std::vector<Issue> skipped;
};

// Applies the operations together; in a repack one after another on the
// work folder, so an Add followed by a Delete of the same name leaves
// nothing. Errors: those of detecting the archive; ReadOnlyFormat for a
// format that cannot be edited here, a split archive or one behind a
// program stub; Corrupt for a damaged directory, or a 7z or TAR with
// damaged or unsafe entries; Other for a name that would climb out of the
// archive, name no entry ("/", "."), collide with another entry or lie below
// a file, and for a 7z or TAR holding links or names extraction would
// change; password errors before anything is extracted, and
// PasswordRequired for new files beside encrypted ZIP entries without a
// password; NotFound for deleted paths that match no entry (all named in
// one error); NotFound (Io) for a rename whose source matches no entry; Io
// for file system failures; Cancelled. In every case the archive is
// unchanged. An edit whose archive another command is writing (an edit, an
// overwriting creation or conversion) waits a few seconds for it, then
// fails with Other(kArchiveBusyText).
Result<EditReport> edit_archive(const std::filesystem::path& archive, std::span<const EditOp> ops,
                                const EditOptions& options, ProgressContext& progress);

// For a process that must end at once while edits run (a second Ctrl-C):
// removes the temporaries of this process's running edits (work folders
// that hold at most `max_entries` files and folders, outputs and backups),
// and returns those it left (larger folders, or ones it could not remove),
// for the user to remove. One left behind is otherwise removed by the next
// edit in its folder, since it carries the proof that an edit made it.
std::vector<std::filesystem::path> remove_running_work_areas(std::size_t max_entries);

}  // namespace varmo
