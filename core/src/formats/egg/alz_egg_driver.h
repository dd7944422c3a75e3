// alz_egg_driver.h - what the rest of the library sees of ALZ and EGG: one
// listing, and one extractor that writes entries into a folder by itself.
//
// Both formats are read by their own readers (formats/alz, formats/egg), not
// through the archive source, and their extractor decodes straight into
// files below a folder the caller made. The extraction engine and the
// archive test (alz_egg_branch.cpp) plan around that folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "extract/memory_budget.h"
#include "varmo/archive_format.h"
#include "varmo/catalog.h"
#include "varmo/error.h"
#include "varmo/io.h"
#include "varmo/progress.h"

namespace varmo {

// The entries of an ALZ or EGG archive as catalog records (index unset).
struct AlzEggListing {
    std::vector<CatalogEntry> entries;
    bool solid = false;
    bool encrypted = false;
    // ALZ: the records ended early; the entries before the cut are listed.
    bool truncated = false;
};

// Opens the archive (EGG for ArchiveFormat::Egg, ALZ otherwise), lists it
// and releases it.
Result<AlzEggListing> list_alz_egg(const DetectedArchive& archive);

// The stored names of the archive's entries, in archive order, exactly as
// extract_alz_egg's selection compares them.
Result<std::vector<std::string>> alz_egg_stored_names(const DetectedArchive& archive);

// What decoding one entry may use: the operation's thread count (0: the
// current pool's size) and the bytes the parts it decodes at once may hold
// together (the operation's in-memory budget). The decoders run on the
// caller's thread and the current pool; they start no thread.
struct DecodeBounds {
    unsigned threads = 0;
    std::uint64_t memory = default_in_memory_budget();
};

// Failed entries: (stored name, error), in the order they were met.
using EntryFailures = std::vector<std::pair<std::string, ArchiveError>>;

// Writes the selected entries (stored names, byte-exact; none: every entry)
// below `folder`, decoding and checking each. Entry failures come back in
// the list; a fatal one (password, cancel, full disk, missing volume) is the
// returned error, as is any failure of a solid EGG; the entries that failed
// before it then go to `before_fatal`, when given.
Result<EntryFailures> extract_alz_egg(const DetectedArchive& archive, const std::filesystem::path& folder,
                                      const std::optional<std::string>& password,
                                      const std::optional<std::vector<std::string>>& selection,
                                      ProgressContext& progress, const DecodeBounds& bounds = {},
                                      EntryFailures* before_fatal = nullptr);

// ---- Shared by the two readers' extractors ----------------------------------

// The text of an ALZ truncation issue (recorded with an empty entry name).
inline constexpr const char* kArchiveTruncatedText = "unexpected end of data";

// Appends an entry failure, or returns the error when it stops the run. A
// Checksum error carries the entry's stored name.
std::optional<ArchiveError> record_entry_failure(EntryFailures& failures, const std::string& name, ArchiveError error);

// Waits while paused, fails when cancelled, then names the current entry.
Result<void> between_entries(ProgressContext& progress, const std::string& name);

// Reads at most `limit` bytes of `inner`, then reports the end.
class LimitedReader final : public Reader {
public:
    LimitedReader(Reader& inner, std::uint64_t limit) : inner_(inner), left_(limit) {}
    IoResult<std::size_t> read(std::span<std::uint8_t> buf) override;
    std::uint64_t left() const noexcept { return left_; }

private:
    Reader& inner_;
    std::uint64_t left_;
};

// The ALZ side of extract_alz_egg.
Result<EntryFailures> extract_alz(const std::filesystem::path& path, const std::filesystem::path& folder,
                                  const std::optional<std::string>& password,
                                  const std::optional<std::vector<std::string>>& selection, ProgressContext& progress,
                                  EntryFailures* before_fatal = nullptr);

// The selected names as a set, looked up for each entry instead of searched
// (a whole extraction selects them all); nothing selects everything.
std::optional<std::unordered_set<std::string>> selection_set(const std::optional<std::vector<std::string>>& selection);

}  // namespace varmo
