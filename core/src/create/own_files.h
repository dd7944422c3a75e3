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
#include <optional>

namespace varmo {

// Whether a file of this name may be a proof of ours (a walk collects
// these, and asks proven_temporary only about them).
bool may_be_proof(const std::filesystem::path& path);

// When `proof` is the proof of a temporary of this program (of this run or
// of another one, running or killed), that temporary: a folder holds its
// proof, a file has it beside it. nullopt otherwise.
std::optional<std::filesystem::path> proven_temporary(const std::filesystem::path& proof);

}  // namespace varmo
