// names.h - the normal form of entry names and their safe split into paths.
//
// Every reader hands entry names to the rest of varmo in one normal form:
// UTF-8 in NFC, '/' as the only separator, no empty and no "." components, a
// single leading '/' only when the stored name began with a separator. ".."
// stays in the name; it is refused when the name becomes a path.
//
// Extraction turns a name into relative components that cannot leave the
// destination and that Windows accepts. The Windows repairs apply on Linux
// too: extracted trees must stay valid when copied to Windows or to a share.
// All of these are pure text operations: no file-system access, no state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "varmo/expected.h"

namespace varmo {

// The normal form of a name: splits on '\' and '/', drops empty and "."
// pieces, joins with '/', keeping one leading '/' when the name began with a
// separator. '\a\\b/./c/' gives '/a/b/c'; 'a/../b' stays 'a/../b'.
std::string normalize_entry_name(std::string_view name);

// A platform name (UTF-16, as the RAR library or a Windows file system gives
// it) in normal form: lone surrogates become U+FFFD, then NFC, then
// normalize_entry_name.
std::string decode_entry_name_lossy(std::u16string_view name);

// The same for a Linux byte name: invalid UTF-8 becomes U+FFFD, then NFC,
// then normalize_entry_name.
std::string decode_entry_name_lossy(std::string_view name);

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
    Unsafe,  // a component climbs out of the folder ("..", "...", ".. ")
    Empty,   // no component is left
};

// Splits an entry name into safe components: leading separators and a drive
// prefix ('C:') are removed, empty and "." pieces skipped, pieces made of dots
// and spaces that contain ".." refused, every other piece repaired with
// fix_windows_name.
Expected<SafePath, SafePathRefusal> split_safe_entry_path(std::string_view name);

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

}  // namespace varmo
