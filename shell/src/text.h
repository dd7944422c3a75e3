// UTF-16 text and Windows path helpers of the extension (no ICU: it links system DLLs only).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varmo::shell {

inline constexpr wchar_t kReplacementChar = 0xFFFD;

// Unicode White_Space.
bool is_white_space(char32_t c) noexcept;
// True when the text is empty or nothing but white space.
bool is_blank(std::wstring_view text) noexcept;

bool has_unpaired_surrogate(std::wstring_view text) noexcept;
// Unpaired surrogates become U+FFFD.
std::wstring replace_unpaired_surrogates(std::wstring_view text);
// Number of Unicode scalar values (a pair counts once).
std::size_t count_scalars(std::wstring_view text) noexcept;
// The first n scalar values.
std::wstring_view first_scalars(std::wstring_view text, std::size_t n) noexcept;

// Windows paths: an optional prefix (drive "C:", "\\server\share", "\\?\..."), an optional
// root separator, then components separated by '\' or '/'.
struct PathParts {
  std::wstring_view prefix;
  bool has_root = false;
  std::size_t body_start = 0;  // first character after prefix and root
  struct Component {
    std::size_t start, end;
  };
  std::vector<Component> components;  // "." dropped, ".." kept
};
PathParts split_path(std::wstring_view path);

bool is_separator(wchar_t c) noexcept;
// A drive with a root ("C:\") or a UNC or device path ("\\server\share", "\\?\...").
bool is_absolute_path(std::wstring_view path) noexcept;
// The last component, unless the path has none or it is "..".
std::optional<std::wstring_view> file_name(std::wstring_view path);
// The path without its last component, as written; nothing when there is no component.
std::optional<std::wstring_view> parent_path(std::wstring_view path);
// Compares component by component, letter case significant.
bool same_path(std::wstring_view a, std::wstring_view b);
std::wstring join_path(std::wstring_view folder, std::wstring_view name);

}  // namespace varmo::shell
