// gather.h - turning the paths a user names into the ordered inputs of a
// new archive.
//
// Each input path gives one item (a file) or a walked tree (a folder, its
// own item first, then its contents, each subfolder followed by its own).
// Top-level names are made unique ("a.txt", "a (2).txt"); the same path
// named twice counts once. Below the top level a name that repairing made
// equal to an earlier one (U+FFFD for invalid UTF-8, NFC) is numbered the
// same way. Every numbered name is reported as a "renamed" issue, so none
// changes in silence. Links inside folders are left
// out; exclusion patterns drop names silently; folders that cannot be read
// become "permission-denied" issues and the rest is still gathered. FIFOs,
// sockets and devices, named or met in a walk, are left out unopened with
// an issue each.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "varmo/error.h"
#include "varmo/extract/records.h"
#include "varmo/name_keys.h"
#include "varmo/platform/dir_walk.h"

namespace varmo {

// How gathered names are given.
enum class GatheredNames {
    // NFC; numbered where two would collide in an archive (top-level names
    // without regard to case or form, the names below exactly), each
    // numbered one reported as a "renamed" issue.
    Unique,
    // As the file system spells them: what an edit adds, whose names must
    // come back as the files are named. Only a top-level name equal byte for
    // byte to an earlier one is numbered (and reported as "renamed").
    AsSpelt,
};

// Where a folder that cannot be walked goes instead of `issues`, for a
// caller that treats it otherwise (an edit that stops on it, or drops it).
using WalkErrorSink = std::function<void(const platform::WalkError&)>;

// Whether a top-level name is already an entry's where the inputs go: a
// numbered name (AsSpelt) passes over it, so that numbering never replaces
// an entry nobody asked to replace.
using NameTaken = std::function<bool(const std::string&)>;

// A file's identity.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

// The inputs in order. An input path whose metadata cannot be read fails
// the whole call (Io) before anything else is looked at; walk failures
// below an input are appended to `issues`, or handed to `on_walk_error`
// when one is given. A name whose bytes are not UTF-8 is stored with U+FFFD
// and reported as "renamed" with the name it got.
//
// The program's own files met in a walk (temporaries of any run, known by
// their proof, with their proofs; see own_files.h) are left out in
// silence. A named input is the user's choice and is gathered wherever it
// lies, unless it is one of `this_run` (the temporaries the caller is
// writing, compared as files): then it is left out with a "temporary"
// issue.
Result<std::vector<InputItem>> gather_inputs(std::span<const std::filesystem::path> inputs,
                                             std::span<const std::string> patterns, std::vector<Issue>& issues,
                                             GatheredNames naming = GatheredNames::Unique,
                                             const WalkErrorSink& on_walk_error = {}, const NameTaken& taken = {},
                                             std::span<const std::filesystem::path> this_run = {});

// The issue of a named input left out because this run is writing it.
Issue own_temporary_issue(const std::filesystem::path& input);

// What is inside `folder`, in the order gather_inputs walks a folder, each
// item named by its path below the folder exactly as the file system spells
// it (no NFC, no name made unique: the file system already keeps them
// apart). Walk failures are appended to `issues`.
std::vector<InputItem> gather_folder_contents(const std::filesystem::path& folder, std::vector<Issue>& issues);

// The archive name of an input path: the last component of its absolute
// form, else of the path as given, else "root"; invalid UTF-8 as U+FFFD.
std::string top_level_name(const std::filesystem::path& input);
// The same component as it is on disk (bytes unchanged).
std::filesystem::path top_level_component(const std::filesystem::path& input);

}  // namespace varmo
