/*
 * Reads an Explorer selection into file-system paths, then decides from those paths which menu
 * kinds apply and what they are called. get_selection reads at most `limit` items through
 * selection_path. It marks the result as all archives only when the array reports the stream
 * attribute for every item and each path it read has a listed extension. is_applicable and
 * item_title then work from that MenuSelection alone. archive_stem peels archive endings off a
 * file name for the extract-to-folder title, using the ending tables through is_removable_ending.
 */
#include "selection.h"

#include "com_object.h"
#include "text.h"

#include <algorithm>
#include <array>
#include <memory>

namespace varmo::shell {

namespace {

// Matched without case against the text after the last dot, so "x.tar.gz" counts by "gz". "tbz2"
// and "z01" are absent here and do not count.
constexpr std::array<std::wstring_view, 15> kArchiveExtensions = {
    L"zip", L"7z", L"rar", L"egg", L"alz", L"tar", L"gz", L"tgz", L"bz2", L"xz", L"zst", L"lz4", L"cab", L"iso", L"001",
};

// Endings that archive_stem strips, by length (besides digits, partN and volN).
constexpr std::array<std::wstring_view, 3> kStemEndings2 = {L"7z", L"gz", L"xz"};
constexpr std::array<std::wstring_view, 16> kStemEndings3 = {
    L"zip", L"rar", L"egg", L"alz", L"tar", L"tgz", L"bz2", L"tbz", L"txz",
    L"zst", L"lz4", L"cab", L"iso", L"jar", L"apk", L"exe",
};
constexpr std::array<std::wstring_view, 4> kStemEndings4 = {L"zipx", L"tbz2", L"tzst", L"lzma"};

constexpr wchar_t kEllipsis = 0x2026;
constexpr std::wstring_view kDefaultStem = L"archive";
constexpr std::wstring_view kFolderMarker = L"{}";

// Only A to Z are folded, so other letters must match exactly.
wchar_t ascii_lower(wchar_t c) noexcept { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c + 32) : c; }

bool equals_ascii_ignore_case(std::wstring_view a, std::wstring_view b) noexcept {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) { return ascii_lower(x) == ascii_lower(y); });
}

bool all_digits(std::wstring_view text) noexcept {
  return std::all_of(text.begin(), text.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; });
}

template <std::size_t N>
bool is_one_of(std::wstring_view text, const std::array<std::wstring_view, N>& table) noexcept {
  return std::find(table.begin(), table.end(), text) != table.end();
}

// `ending` is already lower case.
bool is_removable_ending(std::wstring_view ending) noexcept {
  // Each table is checked only against endings of its own length, so a short ending never hits a
  // longer entry.
  switch (ending.size()) {
    case 2:
      if (is_one_of(ending, kStemEndings2)) return true;
      break;
    case 3:
      // Any three digits count, such as the "001" of a split volume.
      if (is_one_of(ending, kStemEndings3) || all_digits(ending)) return true;
      break;
    case 4:
      if (is_one_of(ending, kStemEndings4)) return true;
      break;
    default:
      break;
  }
  // The size checks keep a bare "part" or "vol" from matching, since all_digits is true for empty
  // text: "part1" and "vol2" are stripped, but "part" is not.
  if (ending.size() > 4 && ending.substr(0, 4) == L"part" && all_digits(ending.substr(4))) return true;
  return ending.size() >= 4 && ending.substr(0, 3) == L"vol" && all_digits(ending.substr(3));
}

std::wstring selection_path(IShellItem* item, bool& ok) {
  ok = false;
  PWSTR raw = nullptr;
  // An item with no file-system path, or whose name cannot be read, leaves ok false.
  if (FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &raw)) || raw == nullptr) return {};
  const std::unique_ptr<wchar_t, decltype(&CoTaskMemFree)> owned(raw, &CoTaskMemFree);
  std::wstring path(raw);
  // An empty path or one with a lone surrogate is refused like a failed read.
  ok = !path.empty() && !has_unpaired_surrogate(path);
  return path;
}

}  // namespace

MenuSelection get_selection(IShellItemArray* items, std::size_t limit) {
  MenuSelection selection;
  if (items == nullptr) return selection;
  DWORD count = 0;
  if (FAILED(items->GetCount(&count))) count = 0;
  // Only the first `limit` items are read, for example 2 for titles or 4096 for state, however
  // many the array holds.
  const std::size_t n = std::min<std::size_t>(limit, count);
  // The count comes from the caller's array: reserve no more than a menu judges.
  selection.paths.reserve(std::min(n, kStateSelectionLimit));
  for (std::size_t i = 0; i < n; ++i) {
    ComPtr<IShellItem> item;
    // A single unreadable item empties the whole selection, so no command applies to it.
    if (FAILED(items->GetItemAt(static_cast<DWORD>(i), item.put())) || item.get() == nullptr) return {};
    bool ok = false;
    std::wstring path = selection_path(item.get(), ok);
    if (!ok) return {};
    selection.paths.push_back(std::move(path));
  }
  SFGAOF attributes = 0;
  // S_FALSE: not every item has the attribute.
  const bool streams =
      items->GetAttributes(SIATTRIBFLAGS_AND, SFGAO_STREAM, &attributes) == S_OK && (attributes & SFGAO_STREAM) != 0;
  // The attribute is asked of the whole array, while the extension check sees only the paths that
  // were read.
  selection.all_archives = streams && !selection.paths.empty() &&
                           std::all_of(selection.paths.begin(), selection.paths.end(),
                                       [](const std::wstring& p) { return is_archive_path(p); });
  return selection;
}

bool is_archive_path(std::wstring_view path) {
  const std::optional<std::wstring_view> name = file_name(path);
  if (!name) return false;
  const std::size_t dot = name->rfind(L'.');
  // dot == 0 keeps a name such as ".zip" from counting as an archive.
  if (dot == std::wstring_view::npos || dot == 0) return false;
  const std::wstring_view extension = name->substr(dot + 1);
  return std::any_of(kArchiveExtensions.begin(), kArchiveExtensions.end(),
                     [&](std::wstring_view e) { return equals_ascii_ignore_case(extension, e); });
}

bool is_applicable(const MenuSettings& settings, MenuItemKind kind, const MenuSelection& selection) noexcept {
  // Root is never applicable here, and a kind whose bit is clear in settings.items is refused.
  if (!settings.enabled || kind == MenuItemKind::Root || (settings.items & item_bit(kind)) == 0) return false;
  if (selection.paths.empty()) return false;
  // The kinds after Open are the compress kinds, which take any non-empty selection; extract and
  // open need all_archives.
  return kind > MenuItemKind::Open || selection.all_archives;
}

std::wstring archive_stem(std::wstring_view path) {
  const std::optional<std::wstring_view> name = file_name(path);
  if (!name) return std::wstring(kDefaultStem);
  std::wstring current = replace_unpaired_surrogates(*name);
  // Each pass strips one ending: "Backup.tar.gz" loses "gz", then "tar", and leaves "Backup";
  // "set.part1.rar" ends as "set".
  for (;;) {
    std::wstring lower(current);
    // ascii_lower keeps the length, so the dot found in lower is also the cut point in current,
    // which keeps its original case.
    std::transform(lower.begin(), lower.end(), lower.begin(), ascii_lower);
    const std::size_t dot = lower.rfind(L'.');
    if (dot == std::wstring::npos) break;
    // A leading dot stops the stripping, so ".zip" stays ".zip".
    if (!is_removable_ending(std::wstring_view(lower).substr(dot + 1)) || dot == 0) break;
    current.resize(dot);
  }
  return current.empty() ? std::wstring(kDefaultStem) : current;
}

std::wstring item_title(const MenuSettings& settings, MenuItemKind kind, const MenuSelection& selection) {
  switch (kind) {
    case MenuItemKind::ExtractToFolder: {
      // Any count other than one uses the plural text, including the two paths that the title
      // limit reads.
      if (selection.paths.size() != 1) return settings.text(MenuText::ExtractFolders);
      std::wstring stem = archive_stem(selection.paths.front());
      if (count_scalars(stem) > kMaxStemScalars) {
        // 39 scalars plus the ellipsis keep a cut stem at the 40-scalar maximum, and first_scalars
        // never splits a surrogate pair.
        stem = std::wstring(first_scalars(stem, kMaxStemScalars - 1)) + kEllipsis;
      }
      std::wstring title;
      std::wstring_view rest = settings.text(MenuText::ExtractFolder);
      // Every "{}" in the text is replaced by the stem, and a text without a marker is returned
      // unchanged.
      for (std::size_t at; (at = rest.find(kFolderMarker)) != std::wstring_view::npos;) {
        title.append(rest.substr(0, at)).append(stem);
        rest.remove_prefix(at + kFolderMarker.size());
      }
      title.append(rest);
      return title;
    }
    case MenuItemKind::ExtractHere:
      return settings.text(MenuText::ExtractHere);
    case MenuItemKind::Open:
      return settings.text(MenuText::Open);
    case MenuItemKind::CompressZip:
      return settings.text(MenuText::CompressZip);
    case MenuItemKind::Compress7z:
      return settings.text(MenuText::Compress7z);
    case MenuItemKind::CompressDialog:
      return settings.text(MenuText::CompressDialog);
    case MenuItemKind::Root:
      break;
  }
  // Root, and any value outside the listed kinds, gets the menu title.
  return settings.text(MenuText::Title);
}

}  // namespace varmo::shell
