// undecodable_names.h - entry names that still hold U+FFFD once decoded.
//
// A name whose stored bytes its code page cannot read (a legacy page chosen
// for the archive, or named by the user, that has no character for some
// byte; invalid UTF-8; a lone UTF-16 surrogate) keeps U+FFFD in their place.
// The name is then not the one the archive's writer gave, and a file made
// under it carries that loss to disk: a listing warns of each such name,
// and a test or an extraction reports it as an issue of its entry.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "varmo/extract/records.h"

namespace varmo {

// Whether a name is one of these is told by its decoding (the readers carry
// a flag beside the name), never by searching the text: a writer may store
// U+FFFD itself in a valid name (a file repaired once already), and that
// name is read whole.

// The issue code of a name that holds U+FFFD.
inline constexpr std::string_view kUndecodableNameCode = "undecodable-name";
// What the issue and the warning say of it.
inline constexpr std::string_view kUndecodableNameMessage =
    "the name holds bytes that could not be decoded, shown as U+FFFD";

// A listing warns of this many names one by one; the rest are counted in
// one more warning.
inline constexpr std::size_t kUndecodableNamesWarned = 100;

// The listing's warning for one name, and for `count` names beyond those
// warned of one by one.
std::string undecodable_name_warning(std::string_view name);
std::string undecodable_names_warning(std::size_t count);

// Whether a listing's warning is one of those above.
bool is_undecodable_name_warning(std::string_view warning) noexcept;

// The issue of an entry whose name holds U+FFFD.
Issue undecodable_name_issue(std::string_view name);

// Appends that issue to `issues` when the decoding of `name` was lossy.
void note_undecodable_name(std::string_view name, bool undecodable, std::vector<Issue>& issues);

}  // namespace varmo
