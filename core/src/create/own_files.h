// own_files.h - the program's own files among what a creation or an edit
// gathers.
//
// Edits, creations and conversions keep temporaries beside the user's files
// while they run, and a killed one leaves them until the next run there
// sweeps: new copies, backups, work folders, part files, and the proofs
// that they are ours. None is archived when a walk meets it, however its
// folder is reached (through a link, under another spelling): they are
// known by their proof, which names the thing by its identity, never by the
// text of a path. A user's file that merely has such a name proves nothing
// and is archived. Everything this needs of the proofs is here.
#pragma once

#include <filesystem>

namespace varmo {

// Whether a file of this name may be a proof of ours: a walk collects
// these, and asks about the things near them only where it met one.
bool may_be_proof(const std::filesystem::path& path);
// Whether a proof of this name is a folder's (it lies inside its folder);
// a file's lies beside its file.
bool is_folder_proof_name(const std::filesystem::path& path);

// Whether `path` (its last component not followed) is a temporary of this
// program, of this run or of another one, running or killed, by its proof.
bool is_own_temporary(const std::filesystem::path& path);
// Whether `path` is a file's proof of ours.
bool is_own_file_proof(const std::filesystem::path& path);

}  // namespace varmo
