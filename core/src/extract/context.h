// context.h - ExtractContext, the shared state of one running extraction,
// and OutputFile, one output file open for writing.
//
// prepare_destination makes the context; planning and output steps on the
// calling thread and on workers share it by reference; apply_directory_times
// consumes it and returns the report. Each piece of mutable state sits behind
// a lock of its own, held for one short update and never during file I/O,
// so workers writing different entries do not wait on each other.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "varmo/error.h"
#include "varmo/extract/records.h"
#include "varmo/io.h"
#include "varmo/name_keys.h"
#include "varmo/platform/file.h"
#include "varmo/platform/find_data.h"
#include "varmo/platform/folder.h"
#include "varmo/platform/naming.h"
#include "varmo/progress.h"

namespace varmo {

// A value behind its own lock. with() runs a short function on it while the
// lock is held; take() moves the value out and leaves an empty one.
template <class T>
class Locked {
public:
    Locked() = default;
    explicit Locked(T value) : value_(std::move(value)) {}

    template <class F>
    decltype(auto) with(F&& f) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(value_);
    }
    template <class F>
    decltype(auto) with(F&& f) const {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(value_);
    }
    T take() {
        std::lock_guard lock(mutex_);
        return std::exchange(value_, T{});
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

// The suffix of the file an entry is written to before it replaces an
// existing target.
inline constexpr std::string_view kPartFileSuffix = ".varmo-part";

// Outputs expected to hold [8 MiB, 64 GiB) are given their length up front.
inline constexpr std::uint64_t kMinPresize = std::uint64_t{8} << 20;
inline constexpr std::uint64_t kMaxPresize = std::uint64_t{64} << 30;

// "<target>.varmo-part", beside the target; for a name too long to take the
// suffix, "<start of the name>~<8 hex digits>.varmo-part".
std::filesystem::path part_file_path(const std::filesystem::path& target);

// An output file open for writing. Writing through it is write_all_handle on
// its handle; close() sets the modification time, then closes.
class OutputFile final : public Writer {
public:
    OutputFile() = default;
    OutputFile(platform::File handle, std::optional<std::int64_t> modified, std::uint64_t presized)
        : modified(modified), handle(std::move(handle)), presized_(presized) {}

    IoResult<std::size_t> write(std::span<const std::uint8_t> buf) override;

    // Gives the file its `modified` time when present and a valid file time;
    // errors are ignored.
    void set_modified();
    // set_modified, then closes the handle. A pre-sized file that received
    // fewer bytes than announced is cut to what was written first, so no
    // zero tail is ever left behind.
    void close();

    std::uint64_t written() const noexcept { return written_; }

    // Leaves a hole of `length` bytes: the next write lands after it, and a
    // hole at the end is given its length when the file is closed. On a file
    // system without holes the gap reads as zeros all the same.
    void skip(std::uint64_t length) noexcept;
    // Gives a file that ends in a hole its full length now, so a file system
    // that cannot hold it is an error of the entry rather than a short file.
    IoResult<void> extend_over_final_hole();

    // Empties the file and moves back to its start, for writing it again
    // from scratch (a new password attempt); the pre-sizing is undone too.
    IoResult<void> restart();

    std::optional<std::int64_t> modified;
    platform::File handle;

private:
    std::uint64_t presized_ = 0;
    std::uint64_t written_ = 0;  // the file's length so far, holes included
    bool ends_in_hole_ = false;
};

// The outcome of writing one entry, as finish_entry receives it: the bytes
// written, an error raised after the output was opened, or the failure of
// open_output itself (nothing was created then).
struct EntryResult {
    std::variant<std::uint64_t, ArchiveError> outcome;
    bool open_failed = false;

    static EntryResult written(std::uint64_t bytes) { return {bytes, false}; }
    static EntryResult failed(ArchiveError e) { return {std::move(e), false}; }
    static EntryResult open_failure(ArchiveError e) { return {std::move(e), true}; }
};

// Folders known to exist, by their exact path text. Every path of an
// extraction is built the same way from the destination, so the text names
// a folder exactly, and hashing it is far cheaper than ordering paths
// component by component (this set is consulted once per output file).
class FolderSet {
public:
    bool contains(const std::filesystem::path& p) const { return set_.count(p.native()) != 0; }
    // False when the folder was known already.
    bool insert(const std::filesystem::path& p) { return set_.insert(p.native()).second; }

private:
    std::unordered_set<std::string> set_;
};

class ExtractContext {
public:
    ExtractContext(const ExtractOptions& options, std::shared_ptr<ProgressContext> progress)
        : options(options), progress(std::move(progress)) {}
    ExtractContext(const ExtractContext&) = delete;
    ExtractContext& operator=(const ExtractContext&) = delete;
    // A context released before its report was taken belongs to an
    // extraction that stopped with an error: the report so far goes to the
    // caller's on_stopped.
    ~ExtractContext();

    // The report with its elapsed time, taken out of the context; a context
    // whose report was taken is finished and reports nothing when released.
    ExtractReport take_report();

    // ---- Fixed when the context is made (prepare_destination) ----
    std::filesystem::path destination;                       // long-path form
    // The destination, opened once: everything below it is reached relative
    // to this descriptor, one component at a time, never through a link.
    platform::Folder destination_folder;
    std::optional<std::vector<std::uint8_t>> zone_identifier;  // the kept mark of the web
    std::optional<std::vector<std::string>> selection;         // `only`, normal form
    std::optional<std::string> strip_prefix;                   // normal form + "/"
    const ExtractOptions& options;
    std::shared_ptr<ProgressContext> progress;
    // The destination did not exist or was empty at the start: outputs go
    // straight to their final names (always created exclusively).
    bool direct_write = false;
    // What the destination's file system can hold, decided once: which
    // repairs names get and whether claims ignore case.
    platform::NamingRules naming = platform::kLinuxNaming;

    // ---- Shared, each behind its own lock ----
    Locked<ExtractReport> report;
    Locked<NameKeySet> claimed_names;  // keys of the output paths given to file entries and folders
    // Outputs between open_output and finish_entry: the folder they were
    // opened in and, when written through one, the part file's name.
    struct OpenTarget {
        std::shared_ptr<platform::Folder> folder;
        std::optional<std::string> part_name;
    };
    Locked<std::map<std::filesystem::path, OpenTarget>> open_targets;
    Locked<FolderSet> created_dirs;
    Locked<std::vector<std::pair<std::filesystem::path, std::int64_t>>> dir_times;
    Locked<std::map<std::filesystem::path, std::uint32_t>> attributes;  // Windows attribute bits
    Locked<std::optional<OverwriteDecision>> remembered_decision;
    std::mutex ask_lock;  // held for a whole question, one at a time
    // Numbered renaming: for a path (its exact text), the first number whose
    // candidate was not known to be claimed yet. Claims are never released,
    // so the search resumes there instead of passing over the same claimed
    // names again (an archive full of one name would otherwise cost time
    // quadratic in its entries). Guarded by the claimed_names lock.
    std::unordered_map<std::string, std::uint32_t> rename_hints;
    // Keys of the folders this extraction's targets lie in (folder entries
    // and the parents of file targets), so that a name is never both a file
    // and a folder of one run: every other claimed key is a file target,
    // written there unless the policy left it (unwritten_files, rarely any).
    // A folder whose name a file of the run took, or a file already there,
    // goes under a numbered name, kept in moved_folders (by the key of the
    // name it would have had) for every entry below it. All guarded by the
    // claimed_names lock.
    std::unordered_set<std::string> planned_folders;
    std::unordered_set<std::string> unwritten_files;
    std::unordered_map<std::string, std::string> moved_folders;

    // Appends an Issue {entry, code, message} to the report.
    void record_issue(std::string_view entry, const ArchiveError& error);

    // Creates a folder below the destination (with its ancestors), remembering
    // the folders known to exist. A link met on the way is never followed:
    // it fails with "path goes through a link: {}".
    IoResult<void> ensure_dir(const std::filesystem::path& dir);

    // Opens a folder at or below the destination component by component
    // (creating missing ones when asked), refusing links as ensure_dir does.
    IoResult<platform::Folder> open_folder(const std::filesystem::path& dir, bool create);

    // Opens the output of one file entry: the target itself when it was found
    // absent (created exclusively, so a file that appeared meanwhile is never
    // truncated), else a part file beside it. Must be followed by exactly one
    // finish_entry for the same target.
    IoResult<OutputFile> open_output(const std::filesystem::path& target, std::uint64_t expected_size,
                                     std::optional<std::int64_t> entry_time);

    // Ends one entry: commits its part file or removes what it wrote. Returns
    // success (done, or the failure recorded as an Issue) or a fatal error
    // (Cancelled for the cancellation marker) that stops the operation.
    Result<void> finish_entry(std::string_view entry, const std::filesystem::path& target, EntryResult result);

    // Completes a file written successfully: mark of the web, remembered
    // attributes (set through `folder` when given), counters.
    void finish_output_file(const std::filesystem::path& target, std::uint64_t bytes,
                            const platform::Folder* folder = nullptr);

    // Adds to the report's counters (extractions that count in bulk).
    void add_totals(std::uint64_t files, std::uint64_t dirs, std::uint64_t bytes);

    // ---- Output planning (planning.cpp) ----

    // Decides whether an entry (name in normal form) is written and where:
    // junk, unselected and prefix-less entries are left out; the name becomes
    // a safe path below the destination (names that climb out are listed in
    // unsafe_paths and never planned); folders are created here; every file
    // gets an output name no other entry of this extraction has (a folder
    // that a file of it, or a file already there, holds is numbered too, for
    // every entry below); the overwrite policy settles an existing file. Returns the target, nothing
    // (no writing needed), or Cancelled from an Ask answer. Thread-safe.
    // `stored`, when the reader gives it, is the name as the archive spells
    // it (decoded, not normalised); with keep_stored_names the output is
    // named after it, and a name that comes to nothing is listed under
    // fixed_names as spelt. `name_undecodable` is the reader's word that
    // decoding the name put U+FFFD in place of bytes it could not read: a
    // planned entry with such a name is reported as an issue.
    Result<std::optional<std::filesystem::path>> plan_output(std::string_view name, std::uint64_t size,
                                                             std::optional<std::int64_t> time, bool is_dir,
                                                             bool name_undecodable, std::string_view stored = {});

    // The Ask policy's decision for one conflict: Rename without a callback,
    // else the remembered answer, else the callback's (one question at a
    // time). A callback that throws is taken as Cancel.
    OverwriteDecision ask_overwrite(std::string_view name, const std::filesystem::path& target, std::uint64_t size,
                                    std::optional<std::int64_t> time, const platform::FindData& existing);

    // What a numbered name may find on disk to be free.
    enum class FreeOnDisk {
        Absent,            // nothing (not following links)
        AbsentOrFolder,    // nothing, or a folder to add to (not a link)
        Anything,          // not looked up: the caller settles what is there
    };

    // The first "stem (n)ext" beside `p`, n = 2..kMaxRenameNumber, whose key
    // is not in `claimed` and which is free on disk as `free` says; `p`
    // itself when all are taken. The caller holds the claimed_names lock and
    // passes the set it guards.
    std::filesystem::path unique_claimed_path(const std::filesystem::path& p, const NameKeySet& claimed,
                                              FreeOnDisk free = FreeOnDisk::Absent);

    // A numbered target for an entry whose path is taken on disk, claimed
    // and recorded as a rename; nothing when every number is taken.
    std::optional<std::filesystem::path> rename_existing_target(std::string_view name,
                                                                const std::filesystem::path& target);

    // Counts a rename and lists it (display form) in the report.
    void record_rename(std::string_view name, const std::filesystem::path& new_path);

    // Records Windows attribute bits (read-only 1, hidden 2, system 4) to
    // apply when the file at `path` is complete; words without them are
    // ignored.
    void remember_attributes(const std::filesystem::path& path, std::uint32_t word);

private:
    bool report_taken_ = false;
};

}  // namespace varmo
