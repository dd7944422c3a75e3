// names.h - the normal form of entry names and their safe split into paths.
//
// Every reader hands entry names to the rest of varmo in one normal form:
// UTF-8 in NFC, '/' as the only separator, no empty and no "." components, a
// single leading '/' only when the stored name began with a separator. ".."
// stays in the name; it is refused when the name becomes a path.
//
// Extraction turns a name into relative components that cannot leave the
// destination and that its file system accepts: the Windows repairs where
// the destination needs Windows names (platform/naming.h), only the repairs
// that are about safety elsewhere. All of these are pure text operations: no
// file-system access, no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "varmo/expected.h"
#include "varmo/platform/naming.h"

namespace varmo {

// The normal form of a name: splits on '\' and '/', drops empty and "."
// pieces, joins with '/', keeping one leading '/' when the name began with a
// separator. '\a\\b/./c/' gives '/a/b/c'; 'a/../b' stays 'a/../b'.
std::string normalize_entry_name(std::string_view name);

// The name an entry whose own name comes to nothing is listed (where a
// reader names it so) and written under: numbered apart like any name, and
// reported among the repaired names.
inline constexpr const char* kUnnamedEntry = "unnamed";

// Whether a name in normal form leaves nothing to name a file by: empty
// (from "", "." or "./") or a lone '/' (from "/" or a lone backslash).
inline bool name_comes_to_nothing(std::string_view normal) noexcept { return normal.empty() || normal == "/"; }

// A platform name (UTF-16, as the RAR library or a Windows file system gives
// it) in normal form: lone surrogates become U+FFFD, then NFC, then
// normalize_entry_name. `undecodable`, when given, is set to whether a lone
// surrogate was replaced (a U+FFFD the name itself holds is no loss).
std::string decode_entry_name_lossy(std::u16string_view name, bool* undecodable = nullptr);

// The same for a Linux byte name: invalid UTF-8 becomes U+FFFD, then NFC,
// then normalize_entry_name; `undecodable` says whether some did.
std::string decode_entry_name_lossy(std::string_view name, bool* undecodable = nullptr);

// A name split into safe relative components.
struct SafePath {
    // At least one component, each already repaired by fix_windows_name.
    std::vector<std::string> components;
    // True when leading separators or a drive prefix were removed or a
    // component was repaired.
    bool changed = false;

    bool operator==(const SafePath&) const = default;
};

enum class SafePathRefusal {
    Unsafe,  // a component climbs out of the folder ("..", and under Windows names "...", ".. ")
    Empty,   // no component is left
};

// Splits an entry name into safe components: leading separators and a drive
// prefix ('C:') are removed, empty and "." pieces skipped, ".." refused (under
// Windows names every piece made of dots and spaces that contains ".."),
// every other piece repaired with fix_name for the rules. '/' and '\'
// separate components under every rule.
Expected<SafePath, SafePathRefusal> split_safe_entry_path(std::string_view name,
                                                          const platform::NamingRules& rules);
// The same under Windows rules.
inline Expected<SafePath, SafePathRefusal> split_safe_entry_path(std::string_view name) {
    return split_safe_entry_path(name, platform::kWindowsNaming);
}

struct FixedName {
    std::string name;
    bool changed = false;  // the result differs from the input in any byte

    bool operator==(const FixedName&) const = default;
};

// Repairs one path component for Windows, in this order: control characters,
// '"', '*', ':', '<', '>', '?', '|' and the bidirectional controls U+202D,
// U+202E, U+2066..U+2069 become '_'; each trailing dot or space becomes '_';
// a reserved device name (CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0-9, LPT0-9,
// COM/LPT with a superscript 1-3) gets a leading '_'; a component over 255
// UTF-16 units is cut in whole characters, keeping an extension of at most
// 16 bytes.
FixedName fix_windows_name(std::string_view component);

// Repairs one path component for a Linux file system: only what is about
// safety, not about Windows. Control characters (U+0000..U+001F) and the
// bidirectional controls that disguise names become '_'; a component over
// 255 bytes is cut in whole characters, keeping an extension of at most 16
// bytes. Device names, trailing dots and spaces, ':' and the like stay.
FixedName fix_linux_name(std::string_view component);

// One component for a destination with these rules: fix_windows_name or
// fix_linux_name, then, where the file system counts bytes, the cut to 255
// bytes (a casefolded Linux folder needs both).
FixedName fix_name(std::string_view component, const platform::NamingRules& rules);

// The numbered name "stem (n)ext" of a taken output name. Where the file
// system counts bytes, the stem is shortened in whole characters so that the
// name fits 255 bytes (a name cut to the limit must still get its numbers).
std::string numbered_name(std::string_view stem, std::uint64_t n, std::string_view extension,
                          const platform::NamingRules& rules);

}  // namespace varmo
