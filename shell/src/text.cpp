/*
 * Handles UTF-16 text by Unicode scalar values and splits Windows paths by their text alone,
 * without touching the file system. prefix_length finds a drive, UNC or device prefix, and
 * split_path builds PathParts from it as offsets into the original string. file_name, parent_path
 * and same_path read components through those offsets. The scalar helpers step with unit_length,
 * so a valid surrogate pair is read as one unit and only lone surrogates are flagged or replaced.
 */
#include "text.h"

#include <algorithm>
#include <array>

namespace varmo::shell {

namespace {

// The 25 code points of the Unicode White_Space property.
constexpr std::array<char32_t, 25> kWhiteSpace = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};

bool is_high_surrogate(wchar_t c) noexcept { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low_surrogate(wchar_t c) noexcept { return c >= 0xDC00 && c <= 0xDFFF; }

// Length of the scalar value starting at i: 2 for a proper pair, else 1.
std::size_t unit_length(std::wstring_view text, std::size_t i) noexcept {
  // A high surrogate at the end, or one before a unit that is not a low surrogate, counts as one
  // unit alone.
  return is_high_surrogate(text[i]) && i + 1 < text.size() && is_low_surrogate(text[i + 1]) ? 2 : 1;
}

bool is_ascii_letter(wchar_t c) noexcept { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'); }

// End of the text from `from` up to the next separator.
std::size_t next_separator(std::wstring_view path, std::size_t from) noexcept {
  while (from < path.size() && !is_separator(path[from])) ++from;
  return from;
}

// Returns the length of the leading prefix: "\\?\UNC\srv\share\x" gives 17, "\\srv\share\x" gives
// 11, "\\?\C:\x" gives 6, "C:x" gives 2 and a relative path gives 0.
std::size_t prefix_length(std::wstring_view path) noexcept {
  if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
    // "\\?\" and "\\.\" device forms: "\\?\UNC\server\share", "\\?\C:", "\\?\name"
    if (path.size() >= 4 && (path[2] == L'?' || path[2] == L'.') && is_separator(path[3])) {
      std::wstring_view rest = path.substr(4);
      if (rest.size() >= 4 && (rest.substr(0, 3) == L"UNC" || rest.substr(0, 3) == L"unc") &&
          is_separator(rest[3])) {
        // Index 8 is just past "\\?\UNC\", where the server name begins.
        const std::size_t server_end = next_separator(path, 8);
        return server_end < path.size() ? next_separator(path, server_end + 1) : server_end;
      }
      if (rest.size() >= 2 && is_ascii_letter(rest[0]) && rest[1] == L':') return 6;
      // Other device forms take the first name after "\\?\" or "\\.\" as the prefix.
      return next_separator(path, 4);
    }
    const std::size_t server_end = next_separator(path, 2);
    // A UNC path without a share ends its prefix after the server name.
    return server_end < path.size() ? next_separator(path, server_end + 1) : server_end;
  }
  if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == L':') return 2;
  return 0;
}

}  // namespace

bool is_white_space(char32_t c) noexcept {
  return std::find(kWhiteSpace.begin(), kWhiteSpace.end(), c) != kWhiteSpace.end();
}

bool is_blank(std::wstring_view text) noexcept {
  // Every White_Space code point is in the BMP, so one unit is one candidate.
  return std::all_of(text.begin(), text.end(), [](wchar_t c) { return is_white_space(c); });
}

bool has_unpaired_surrogate(std::wstring_view text) noexcept {
  // Stepping by unit_length skips the low half of a valid pair, so only lone surrogates reach the
  // check.
  for (std::size_t i = 0; i < text.size(); i += unit_length(text, i)) {
    if (is_high_surrogate(text[i]) || is_low_surrogate(text[i])) {
      if (unit_length(text, i) == 1) return true;
    }
  }
  return false;
}

std::wstring replace_unpaired_surrogates(std::wstring_view text) {
  std::wstring out(text);
  for (std::size_t i = 0; i < out.size(); i += unit_length(out, i)) {
    if ((is_high_surrogate(out[i]) || is_low_surrogate(out[i])) && unit_length(out, i) == 1) {
      // Each replacement is one unit for one unit, so the length of out and its indices stay the
      // same.
      out[i] = kReplacementChar;
    }
  }
  return out;
}

std::size_t count_scalars(std::wstring_view text) noexcept {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); i += unit_length(text, i)) ++n;
  return n;
}

std::wstring_view first_scalars(std::wstring_view text, std::size_t n) noexcept {
  std::size_t i = 0;
  // "a", a surrogate pair and "b" with n = 2 gives the first three units; an n larger than the
  // count gives the whole text.
  for (; i < text.size() && n > 0; --n) i += unit_length(text, i);
  return text.substr(0, i);
}

bool is_separator(wchar_t c) noexcept { return c == L'\\' || c == L'/'; }

PathParts split_path(std::wstring_view path) {
  PathParts parts;
  const std::size_t prefix = prefix_length(path);
  parts.prefix = path.substr(0, prefix);
  std::size_t i = prefix;
  // A UNC or device prefix always has a root; a drive only when a separator follows.
  if (i < path.size() && is_separator(path[i])) {
    parts.has_root = true;
    ++i;
  } else if (prefix > 2 || (prefix == 2 && is_separator(path[0]))) {
    parts.has_root = true;
  }
  // For "C:\a\b", body_start is 3, which is what lets parent_path("C:\a") return "C:\".
  parts.body_start = i;
  while (i < path.size()) {
    const std::size_t end = next_separator(path, i);
    const std::wstring_view component = path.substr(i, end - i);
    // Empty components from doubled or trailing separators are dropped along with ".", so
    // "C:\a\\.\b\" yields only "a" and "b".
    if (!component.empty() && component != L".") parts.components.push_back({i, end});
    // After the last component, i can be one past the end, which ends the loop.
    i = end + 1;
  }
  return parts;
}

bool is_absolute_path(std::wstring_view path) noexcept {
  if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) return true;
  // "C:x" and "\x" depend on a current drive or folder, so they are not absolute.
  return path.size() >= 3 && is_ascii_letter(path[0]) && path[1] == L':' && is_separator(path[2]);
}

std::optional<std::wstring_view> file_name(std::wstring_view path) {
  const PathParts parts = split_path(path);
  if (parts.components.empty()) return std::nullopt;
  const auto last = parts.components.back();
  const std::wstring_view name = path.substr(last.start, last.end - last.start);
  // ".." names no file of its own, so it yields nothing.
  if (name == L"..") return std::nullopt;
  return name;
}

std::optional<std::wstring_view> parent_path(std::wstring_view path) {
  const PathParts parts = split_path(path);
  if (parts.components.empty()) return std::nullopt;
  // A single component leaves only the prefix and root: "C:\x.dll" gives "C:\", and "x.dll" gives
  // "".
  if (parts.components.size() == 1) return path.substr(0, parts.body_start);
  // Ends at the previous component, dropping any separators after it: "C:\a\b\" gives "C:\a".
  return path.substr(0, parts.components[parts.components.size() - 2].end);
}

bool same_path(std::wstring_view a, std::wstring_view b) {
  const PathParts pa = split_path(a);
  const PathParts pb = split_path(b);
  // Prefixes compare exactly, but the separators between components do not: "C:\a/b" matches
  // "C:\a\b", while "c:\a" does not match "C:\a".
  if (pa.prefix != pb.prefix || pa.has_root != pb.has_root || pa.components.size() != pb.components.size()) {
    return false;
  }
  for (std::size_t k = 0; k < pa.components.size(); ++k) {
    const auto ca = pa.components[k];
    const auto cb = pb.components[k];
    if (a.substr(ca.start, ca.end - ca.start) != b.substr(cb.start, cb.end - cb.start)) return false;
  }
  return true;
}

std::wstring join_path(std::wstring_view folder, std::wstring_view name) {
  std::wstring out(folder);
  // No separator is added after a bare drive, so "C:" and "x" give "C:x". None is added either
  // when the folder is empty or already ends in one.
  if (!out.empty() && !is_separator(out.back()) && !(out.size() == 2 && out[1] == L':')) out += L'\\';
  out += name;
  return out;
}

}  // namespace varmo::shell
