// create.h - building a new archive from files and folders.
//
// create_archive is the one entry point of creation: it gathers the inputs
// (walking folders, leaving out links, duplicates and excluded names),
// names the output, keeps the output out of its own inputs, checks the free
// space, writes the archive through the writer of its format into a
// temporary sibling (or numbered volumes), and moves it into place only
// when everything was written. A failed or cancelled creation leaves no
// file behind; an existing file is replaced only when overwriting was asked.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varmo/archive_format.h"
#include "varmo/error.h"
#include "varmo/extract/records.h"
#include "varmo/platform/file_lock.h"
#include "varmo/platform/owned_temp.h"
#include "varmo/progress.h"
#include "varmo/temporaries.h"

namespace varmo {

// How hard to compress; every writer maps it to its own scale.
struct CompressionLevel {
    enum class Kind : std::uint32_t { Store = 0, Fast = 1, Normal = 2, Max = 3, Custom = 4 };

    // The largest Custom number (zstd's top level).
    static constexpr std::uint32_t kMaxCustom = 22;

    Kind kind = Kind::Normal;
    std::uint32_t number = 0;  // meaningful for Custom only: 0 to kMaxCustom

    static constexpr CompressionLevel store() { return {Kind::Store, 0}; }
    static constexpr CompressionLevel fast() { return {Kind::Fast, 0}; }
    static constexpr CompressionLevel normal() { return {Kind::Normal, 0}; }
    static constexpr CompressionLevel max() { return {Kind::Max, 0}; }
    static constexpr CompressionLevel custom(std::uint32_t n) { return {Kind::Custom, n}; }

    bool operator==(const CompressionLevel&) const = default;
};

struct CreateOptions {
    ArchiveFormat format = ArchiveFormat::Zip;
    CompressionLevel level;
    std::optional<std::string> password;  // an empty text counts as none
    bool encrypt_names = false;           // 7z: the header too
    bool solid = true;                    // 7z
    bool store_precompressed = true;      // ZIP: jpg, mp4, zip ... are stored
    std::optional<std::uint64_t> split;   // volume size; split only above 65535
    std::vector<std::string> exclude;     // exclusion patterns
    std::uint64_t threads = 0;            // 0: the size of the current pool
    bool overwrite = false;               // replace an existing destination
    std::optional<std::filesystem::path> sfx_module;  // a self-extractor's stub
};

struct CreateReport {
    std::filesystem::path path;                  // the archive (split: its first volume)
    std::vector<std::filesystem::path> volumes;  // every output file in order
    std::vector<Issue> skipped;                  // inputs left out: gathering's, then the writer's
    std::uint64_t files = 0;
    std::uint64_t dirs = 0;
    std::uint64_t bytes_in = 0;   // sizes as gathered
    std::uint64_t bytes_out = 0;  // the archive's size
    std::uint64_t elapsed_ms = 0;
};

// The code of the issue of an input archived under another name than its
// own: numbered because an earlier input took its name, or with U+FFFD for
// bytes that are not UTF-8. It is in the archive; the report says so.
inline constexpr std::string_view kRenamedIssueCode = "renamed";

// What follows the input's path in the error of an output that would
// replace one of its own named inputs.
inline constexpr std::string_view kInputIsOutputText =
    "this input is the file the archive would replace; nothing was written";

// The refusal of a command that would replace an archive another command
// is writing (an edit, or a creation or conversion that overwrites): Other
// with this text, once the other has not ended within a few seconds.
inline constexpr std::string_view kArchiveBusyText =
    "another program is writing this archive; try again when it has ended";

// Whether this build can write the format.
bool can_create_format(ArchiveFormat format) noexcept;

// What an overwriting creation holds for its whole run: a lock on each file
// it replaces and, for a split set that did not exist yet, the set's first
// volume made empty (its proof beside it) so that the set's names are held
// from the start; the new first volume takes its place at the commit, and
// it goes when the creation fails.
struct ArchiveHold {
    // Destroyed from the last member up: the placeholder goes while its
    // descriptor still holds the name, and then leaves the record.
    platform::PathLock lock;
    platform::File placeholder_file;  // open: its flock holds the name
    Temporary placeholder_record;
    std::optional<platform::OwnedTemp> placeholder;
};

// Holds the files an overwriting creation at `destination` would replace
// (the archive, or the volumes of a split set) against every other command
// that replaces them, until the hold is dropped; waits a few seconds for one
// that runs, then fails with Other(kArchiveBusyText); Cancelled on a Ctrl-C
// meanwhile. A split set that a killed overwrite left part way is finished
// first (under the hold), so the set replaced is whole. Without overwriting
// nothing is held. create_archive takes it itself; a caller of
// create_archive_from_folder that overwrites takes it before it reads
// anything the new archive is made from.
Result<ArchiveHold> hold_replaced_archive(const std::filesystem::path& destination, const CreateOptions& options,
                                          const ProgressContext& progress);

// Creates one archive at `destination` (with the format's extension added
// when its name lacks it, and a free "name (n).ext" unless overwriting) from
// the inputs in order. `leave_out` paths (and everything below them) are
// never archived. Errors: ReadOnlyFormat for a format that cannot be
// written (nothing touched), Other "nothing to compress" for no inputs, Io
// for an input that cannot be looked up or an output that cannot be made,
// DiskFull when the inputs exceed the free space, Cancelled after the
// progress context's cancel flag was set. Single inputs that cannot be read
// are left out and listed in the report's `skipped`, as are entries whose
// repaired name repeated an earlier one and were numbered ("renamed").
// With `sfx_module` the output is that stub followed by a 7z payload, named
// "*.exe"; a stub that cannot be read or does not begin with "MZ" is
// refused (Other) before anything is written.
Result<CreateReport> create_archive(std::span<const std::filesystem::path> inputs,
                                    const std::filesystem::path& destination, const CreateOptions& options,
                                    ProgressContext& progress,
                                    std::span<const std::filesystem::path> leave_out = {});

// Creates one archive at `destination`, named as create_archive names it,
// from what `folder` holds: every file and folder below it under its path
// there, spelt exactly as the file system spells it. No name is made unique
// or brought to NFC, so README beside readme, or two spellings of one name,
// stay two entries with their own names; this is how a conversion or an
// edit carries names over. An overwriting caller holds the destination
// (hold_replaced_archive) for the whole run; this call takes no hold. An entry whose name the format cannot hold is
// left out and listed in `skipped` (a ZIP archive reads '\' as a folder
// separator), as are parts of the folder that cannot be read. `sfx_module`
// is not used. Errors as create_archive; an empty folder gives an archive
// without entries.
Result<CreateReport> create_archive_from_folder(const std::filesystem::path& folder,
                                                const std::filesystem::path& destination,
                                                const CreateOptions& options, ProgressContext& progress);

}  // namespace varmo
