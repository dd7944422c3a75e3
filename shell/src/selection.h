// What Explorer selected, and what the menu makes of it: visibility and titles.
#pragma once

#include "settings.h"

#include <shobjidl.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varmo::shell {

struct MenuSelection {
  std::vector<std::wstring> paths;
  bool all_archives = false;
};

inline constexpr std::size_t kNoSelectionLimit = SIZE_MAX;
// Titles need to tell one path from several.
inline constexpr std::size_t kTitleSelectionLimit = 2;
// Visibility is judged by this many paths at most, to keep menus quick on huge selections.
inline constexpr std::size_t kStateSelectionLimit = 4096;
// Longer archive stems are cut in the extract-to-folder title.
inline constexpr std::size_t kMaxStemScalars = 40;

MenuSelection get_selection(IShellItemArray* items, std::size_t limit);
bool is_archive_path(std::wstring_view path);
bool is_applicable(const MenuSettings& settings, MenuItemKind kind, const MenuSelection& selection) noexcept;
std::wstring archive_stem(std::wstring_view path);
std::wstring item_title(const MenuSettings& settings, MenuItemKind kind, const MenuSelection& selection);

}  // namespace varmo::shell
