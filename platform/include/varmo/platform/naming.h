// naming.h - which names a destination file system can hold.
//
// varmo's naming rules were made for Windows, where 'aux.h', 'a:b.txt' and
// 'trailing. ' cannot be created and README and readme are one file. Most
// Linux file systems hold all of those as they are, and repairing them there
// breaks extracted source trees. So the rules follow the destination: the
// Windows repairs and case-insensitive claims where the file system needs
// them (FAT, exFAT, NTFS, SMB shares, casefolded folders), names kept
// elsewhere. Whatever the rules, a component is limited in length, counted
// in the unit the file system counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace varmo::platform {

// The longest path component, in the file system's unit.
inline constexpr std::size_t kMaxNameComponent = 255;

enum class NameLengthUnit : std::uint8_t {
    Bytes,       // Linux file systems: 255 bytes of UTF-8
    Utf16Units,  // FAT, exFAT, NTFS, SMB: 255 UTF-16 code units
};

struct NamingRules {
    // Windows names: reserved device names, trailing dots and spaces and
    // '"' '*' ':' '<' '>' '?' '|' are repaired, and names that differ only in
    // case (or Unicode case folding) are the same file.
    bool windows_names = false;
    NameLengthUnit length_unit = NameLengthUnit::Bytes;

    bool operator==(const NamingRules&) const = default;
};

inline constexpr NamingRules kLinuxNaming{false, NameLengthUnit::Bytes};
inline constexpr NamingRules kWindowsNaming{true, NameLengthUnit::Utf16Units};

// What naming needs to know of a file system: its statfs type, its type in
// the mount table (for FUSE, e.g. "fuseblk" or "fuse.sshfs"; may be empty),
// and whether the folder looks names up without regard to case.
struct FileSystemFacts {
    std::uint64_t statfs_type = 0;
    std::string_view mount_type;
    bool casefolded = false;
};

// The rules for a file system with these facts.
NamingRules naming_rules_for(const FileSystemFacts& facts) noexcept;

// The rules of the file system that holds `folder` (or its nearest existing
// ancestor), decided from statfs, the mount table for FUSE mounts and the
// folder's casefold flag. Linux rules when none of these can be read.
// While a ScopedWindowsNaming lives, Windows names are forced (the length
// unit still follows the file system, which alone decides what fits).
NamingRules naming_rules_of(const std::filesystem::path& folder);

// Test hook: forces Windows names for every naming_rules_of call of the
// process while it lives, so that the Windows behaviour can be checked on a
// Linux file system. Not nestable across threads; tests only.
class ScopedWindowsNaming {
public:
    ScopedWindowsNaming();
    ~ScopedWindowsNaming();
    ScopedWindowsNaming(const ScopedWindowsNaming&) = delete;
    ScopedWindowsNaming& operator=(const ScopedWindowsNaming&) = delete;
};

}  // namespace varmo::platform
