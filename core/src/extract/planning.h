// planning.h - what output planning shares with its callers and tests: the
// claim key of an output path, the numbering limit of renamed outputs and the
// existing file's time as the Newer policy reads it.
//
// The planning itself is ExtractContext::plan_output (context.h). It is the
// one gate between entry names, which come from a possibly hostile archive,
// and paths on disk: every target it returns lies below the destination,
// made of components that split_safe_entry_path accepted, and it never
// creates anything but folders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "names/names.h"
#include "varmo/platform/find_data.h"
#include "varmo/platform/naming.h"

namespace varmo {

// Renamed outputs are numbered "stem (n)ext" with n from 2 up to this.
inline constexpr std::uint32_t kFirstRenameNumber = 2;
inline constexpr std::uint32_t kMaxRenameNumber = 999999;

// The key under which an output path is claimed. Under Windows names: its
// whole text (bytes that are not UTF-8 as U+FFFD) in full Unicode lower case,
// without NFC, since such a file system holds one file for names that differ
// only in case. Otherwise the exact text: README and readme are two files.
// (Readers hand names over in NFC, so either way spellings that differ only
// in normalisation meet.)
std::string output_path_key(const std::filesystem::path& p, const platform::NamingRules& rules);
// The same key of a path given as its text, without making a path of it.
std::string output_text_key(std::string_view text, const platform::NamingRules& rules);

// An existing file's last-write time in Unix seconds, from its FILETIME and
// truncated toward zero (so instants before 1970 round up toward it).
std::int64_t existing_file_unix_time(const platform::FindData& existing) noexcept;

enum class ExactPathRefusal {
    Unsafe,   // extraction refuses the entry's path
    Changed,  // extraction would give the entry's file a repaired or made-up name
};

// The path below the destination, '/'-joined, that an extraction keeping
// stored spellings under `rules` gives the entry `name` (decoded, in normal
// form) spelt `stored` in the archive; empty for a folder whose name comes to
// nothing (the destination itself). Lets an edit that makes no files name
// entries as one that extracted them would.
Expected<std::string, ExactPathRefusal> exact_entry_path(std::string_view name, std::string_view stored,
                                                         bool is_dir, const platform::NamingRules& rules);

}  // namespace varmo
