// rar_extract.h - the pieces of RAR extraction that tests reach: the bulk
// path's callback and event handler, wide names, and the progress watcher of
// large entries.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "extract/context.h"
#include "formats/rar/rar_binding.h"
#include "formats/rar/rar_branch.h"

namespace varmo {

// Most RAR workers, fewest files for the parallel path, smallest entry
// watched while it is written, and the watcher's wait.
inline constexpr unsigned kRarMaxWorkers = 16;
inline constexpr std::uint64_t kRarParallelMinFiles = 64;
inline constexpr std::uint64_t kRarWatchMinSize = std::uint64_t{32} << 20;
inline constexpr std::chrono::milliseconds kRarWatchInterval{150};

// How an extraction runs: workers with a handle each, one handle entry by
// entry, or one library walk into an empty destination.
enum class RarWay : std::uint8_t { Parallel, Sequential, Bulk };

// The way for an archive of `volumes` volumes with at most `workers`
// workers; `held_something` says the destination was not empty. Workers only
// for a non-solid single-volume archive of many files that no handle has to
// copy whole into memory (RAR 1.5-2.x compression).
RarWay choose_rar_way(const RarListing& listing, std::size_t volumes, unsigned workers, bool held_something,
                      const ExtractOptions& options);

// The text of entries a failed entry of a solid stream leaves behind.
inline constexpr const char* kRarSolidLeftText = "not extracted: an earlier entry of the solid stream failed";

// What the bulk path's events update (the handler borrows it).
struct RarExtractState {
    ProgressContext& progress;
    std::filesystem::path display_destination;
    // Encrypted headers decrypted: the password holds for every entry. No
    // entry proves it for another (each has its own salt).
    bool password_proven = false;
    std::unordered_set<std::string> encrypted_names;  // catalog paths, size not 0
    std::unordered_set<std::string> folder_names;
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    const ExtractOptions& options;
    std::optional<ArchiveError> pending;
    ExtractContext& context;
    // The layer's text for an unsupported entry (it cannot travel in the
    // event's code).
    std::string unsupported_detail;
    // The output of the entry being written, for its mark of the web.
    std::optional<std::filesystem::path> current_target;
    // The entry the library last reported failed, since the run began.
    std::optional<std::string> last_failed;
    // The volume the library last asked for and did not get.
    std::string missing_volume = {};
    // The listing, for what a failed hard link or file copy lacks.
    const RarListing* listing = nullptr;
};

// The user data of rar_callback.
struct RarCallbackData {
    RarExtractState& state;
    std::uint64_t size = 0;
    bool stopped = false;
    RarHandle* handle = nullptr;  // for the layer's unsupported text and the volume asked for
};

struct RarEvent {
    enum class Kind : std::uint8_t { EntryStart, EntryDone, EntryFailed, LargeDictionary };
    Kind kind = Kind::EntryStart;
    std::string name;  // bytes as the layer gave them
    bool raw = false;  // the name holds bytes outside any Unicode form
    std::uint64_t size = 0;
    std::int32_t code = 0;
    int os_error = 0;  // errno behind a failed write, when the layer knows it
    bool password_checked = false;  // the archive's check value proved the entry's password
};

// A wide NUL-terminated name (at most RAR_MAX_NAME_UNITS) as bytes: code points in
// UTF-8, the layer's U+DC80..U+DCFF escapes back to their raw byte (`raw`
// set; `lossy` set when a unit that is no character became U+FFFD). Null:
// nothing; an empty name is empty text.
std::optional<std::string> wide_to_string(const wchar_t* w, bool* raw = nullptr, bool* lossy = nullptr);

// Updates progress, counters and issues for one event; false asks the
// library to stop (cancel, or a fatal failure kept as the pending error).
bool rar_event_handler(RarExtractState& state, const RarEvent& event);

// The library callback of the bulk path (user data: RarCallbackData).
int rar_callback(unsigned int msg, intptr_t user_data, intptr_t p1, intptr_t p2);

// One watched output: the extracting thread sets `done` (under the lock)
// and notifies when the library call returned.
struct RarWatch {
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
    std::filesystem::path path;
    std::uint64_t size = 0;
    ProgressContext* progress = nullptr;
};

// Adds the growth of the watched file to the progress every 150 ms, and once
// more after `done`; returns what it added (at most the entry's size).
std::uint64_t rar_watcher(RarWatch& watch);

}  // namespace varmo
