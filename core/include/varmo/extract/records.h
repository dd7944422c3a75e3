// records.h - the records every part of extraction and testing shares: an
// Issue (one problem), the overwrite policy and the Ask callback, what a
// caller asks of an extraction (ExtractOptions) and what comes back
// (ExtractReport).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varmo/error.h"

namespace varmo {

// Whether a name is system junk: the folder "__macosx" (at the top or below
// it) and everything in it, or a last component "desktop.ini",
// "._.ds_store", ".ds_store" or "thumbs.db". ASCII letters compare without
// case, all others exactly. Extraction passes such entries over; a caller
// choosing a destination folder leaves them out of its count. Pure.
bool is_junk_entry(std::string_view name);

// One problem of an operation. For an entry failure, `path` is the entry's
// name as the archive gives it (empty for a problem of the whole archive),
// `code` the error's code string and `message` its English message.
struct Issue {
    std::string path;
    std::string code;
    std::string message;

    static Issue from_error(std::string_view path, const ArchiveError& error);

    bool operator==(const Issue&) const = default;
};

// What happens when a file already exists under a file entry's path.
enum class OverwritePolicy : std::uint8_t {
    Overwrite = 0,  // written over the existing file
    Skip = 1,       // not written; counted as skipped
    Rename = 2,     // written under the next free numbered name
    Newer = 3,      // written over it only when the entry is strictly newer
    Ask = 4,        // the ask callback decides, entry by entry
};

// The answer of the ask callback.
enum class OverwriteDecision : std::uint8_t {
    Overwrite = 0,
    Skip = 1,
    Rename = 2,
    Newer = 3,
    Cancel = 4,  // the whole operation is cancelled
};

// What the ask callback receives about one conflict.
struct AskRequest {
    std::string name;                    // the entry's name as the archive gives it
    std::filesystem::path target;        // the existing file, display form
    std::uint64_t entry_size = 0;
    std::optional<std::int64_t> entry_time;  // Unix seconds
    std::uint64_t existing_size = 0;
    std::int64_t existing_time = 0;      // Unix seconds of the last write
};

struct AskAnswer {
    OverwriteDecision decision = OverwriteDecision::Rename;
    bool remember = false;  // use this answer for every later conflict
};

// Shared by every worker of an extraction, so it must be safe to call from
// any thread (the extraction asks one question at a time).
using AskCallback = std::function<AskAnswer(const AskRequest&)>;

struct ExtractReport;

// What extraction is asked to do; owned by the caller, never changed by the
// engine.
struct ExtractOptions {
    std::filesystem::path destination;
    std::optional<std::string> password;
    std::optional<std::string> encoding;          // code-page label for names
    std::optional<std::vector<std::string>> only;  // names to extract, with everything below them
    std::optional<std::string> strip_prefix;       // smart mode: a top folder to remove
    AskCallback ask;                               // empty: absent
    unsigned threads = 0;                          // 0: the pool's size
    bool keep_times = true;
    bool copy_zone_identifier = true;
    bool skip_junk = true;
    // Files are named as the archive spells their names, where the readers
    // hand the spelling over: a backslash stays part of a name and no NFC is
    // applied, so that re-creating the archive from the files gives every
    // entry its stored name back. A name that cannot be kept so is written
    // in its normal form and listed under fixed_names.
    bool keep_stored_names = false;
    OverwritePolicy overwrite = OverwritePolicy::Rename;
    // Called once when the extraction ends with an error after its
    // destination was prepared: the report of what was done until then
    // (files written, issues), so a caller can show it beside the error.
    // Empty: absent.
    std::function<void(ExtractReport)> on_stopped;

    // The defaults of the three callers. The extract command then fills in
    // its own options (password, encoding, only, threads, keep-junk,
    // overwrite flags); the others take these as they are.
    static ExtractOptions for_extract_command(std::filesystem::path destination);
    static ExtractOptions for_conversion(std::filesystem::path work_folder);
    static ExtractOptions for_editing(std::filesystem::path work_folder);
};

// The extract command's overwrite policy from its three flags: Overwrite,
// else Skip, else Newer, else Rename.
OverwritePolicy overwrite_policy_from_flags(bool overwrite, bool skip, bool newer) noexcept;

struct RenamedPath {
    std::string entry;           // the entry's name
    std::filesystem::path path;  // the numbered output path, display form

    bool operator==(const RenamedPath&) const = default;
};

// The result of one extraction.
struct ExtractReport {
    std::filesystem::path dest;  // display form
    std::uint64_t files = 0;
    std::uint64_t dirs = 0;
    std::uint64_t bytes = 0;
    std::uint64_t skipped = 0;
    std::uint64_t renamed = 0;
    std::vector<RenamedPath> renamed_paths;
    std::vector<std::string> unsafe_paths;
    std::vector<std::string> fixed_names;
    std::vector<std::string> skipped_links;
    std::vector<Issue> issues;
    std::uint64_t elapsed_ms = 0;
};

}  // namespace varmo
