// The menu settings: default texts in the user's language, the user's registry values
// and the path of the desktop program, read once per created root command.
#pragma once

#include <windows.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace varmo::shell {

enum class MenuItemKind : std::uint8_t {
  ExtractHere = 0,
  ExtractToFolder = 1,
  Open = 2,
  CompressZip = 3,
  Compress7z = 4,
  CompressDialog = 5,
  Root = 0xFF,
};
inline constexpr int kItemKindCount = 6;

inline constexpr std::uint32_t item_bit(MenuItemKind kind) noexcept {
  return kind == MenuItemKind::Root ? 0 : std::uint32_t{1} << static_cast<unsigned>(kind);
}

// The texts, in the order of their registry value names.
enum class MenuText : std::uint8_t {
  Title,
  ExtractHere,
  ExtractFolder,
  ExtractFolders,
  Open,
  CompressZip,
  Compress7z,
  CompressDialog,
};
inline constexpr std::size_t kMenuTextCount = 8;
inline constexpr std::array<const wchar_t*, kMenuTextCount> kMenuTextValueNames = {
    L"Title", L"ExtractHere", L"ExtractFolder", L"ExtractFolders",
    L"Open",  L"CompressZip", L"Compress7z",    L"CompressDialog",
};

inline constexpr const wchar_t* kSettingsKey = L"Software\\Brenmark\\Varmo\\ShellMenu";
inline constexpr const wchar_t* kProgramFileName = L"varmo.exe";
inline constexpr std::uint32_t kAllItems = 63;

struct MenuSettings {
  std::array<std::wstring, kMenuTextCount> texts;
  std::uint32_t items = kAllItems;
  bool enabled = true;
  std::optional<std::wstring> program;

  const std::wstring& text(MenuText which) const noexcept { return texts[static_cast<std::size_t>(which)]; }
};

MenuSettings default_menu_texts(bool korean);
bool is_korean_language(LANGID language) noexcept;
std::optional<DWORD> read_reg_dword(const wchar_t* value_name) noexcept;
std::optional<std::wstring> read_reg_string(const wchar_t* value_name);
std::optional<std::wstring> find_program_path(const std::optional<std::wstring>& exe);

// Language, registry values, program: the settings of one root command.
std::shared_ptr<const MenuSettings> build_menu_settings();

}  // namespace varmo::shell
