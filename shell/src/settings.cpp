/*
 * Builds the settings of one root command in three steps. It starts from texts chosen by the
 * user's UI language, then applies the HKEY_CURRENT_USER values under kSettingsKey, then finds the
 * program path. Because the defaults come first, a registry text that is missing, of another type
 * or blank leaves the default in place. The program comes from the "Exe" value when that value
 * names an existing plain file by absolute path. Otherwise it is looked for next to this DLL and
 * then one folder above.
 */
#include "settings.h"

#include "text.h"

#include <vector>

namespace varmo::shell {

namespace {

// The low ten bits of a LANGID hold the primary language, so every Korean sublanguage matches
// kLangKorean.
constexpr WORD kPrimaryLanguageMask = 0x3FF;
constexpr WORD kLangKorean = 0x12;
// String values above this size are ignored rather than read.
constexpr DWORD kMaxStringBytes = 65536;
// Anything shorter cannot hold one character and its terminator.
constexpr DWORD kMinStringBytes = 4;
constexpr DWORD kModulePathUnits = 32768;

const std::array<const wchar_t*, kMenuTextCount> kEnglishTexts = {
    L"Varmo",           L"Extract here",    L"Extract to \"{}\\\"", L"Extract each to its own folder",
    L"Open with Varmo", L"Compress to ZIP", L"Compress to 7Z",      L"Compress\u2026",
};
const std::array<const wchar_t*, kMenuTextCount> kKoreanTexts = {
    L"\uBC14\uBAA8",                          // 바모
    L"\uC5EC\uAE30\uC5D0 \uD480\uAE30",      // 여기에 풀기
    L"'{}\\'\uC5D0 \uD480\uAE30",             // '{}\'에 풀기
    L"\uAC01\uAC01\uC758 \uD3F4\uB354\uC5D0 \uD480\uAE30",  // 각각의 폴더에 풀기
    L"\uBC14\uBAA8\uB85C \uC5F4\uAE30",      // 바모로 열기
    L"ZIP\uC73C\uB85C \uC555\uCD95",          // ZIP으로 압축
    L"7Z\uB85C \uC555\uCD95",                 // 7Z로 압축
    L"\uC555\uCD95\uD558\uAE30\u2026",        // 압축하기…
};

// A regular file: found, not a folder, and (when asked) not a link.
bool is_existing_file(const std::wstring& path, bool refuse_links) noexcept {
  // A missing path, or one that cannot be queried, gives INVALID_FILE_ATTRIBUTES and counts as
  // absent.
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
  return !refuse_links || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

// The full path of this DLL, found from an address inside it.
std::optional<std::wstring> own_module_path() {
  HMODULE module = nullptr;
  // The address of kEnglishTexts lies inside this DLL, so the handle found is this DLL's and not
  // the host process's. The unchanged reference count means nothing has to be freed.
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&kEnglishTexts), &module)) {
    return std::nullopt;
  }
  std::vector<wchar_t> buffer(kModulePathUnits);
  const DWORD length = GetModuleFileNameW(module, buffer.data(), kModulePathUnits);
  // A length equal to the buffer size means the path was cut short, so it is refused.
  if (length == 0 || length >= kModulePathUnits) return std::nullopt;
  return std::wstring(buffer.data(), length);
}

}  // namespace

MenuSettings default_menu_texts(bool korean) {
  MenuSettings settings;
  const auto& texts = korean ? kKoreanTexts : kEnglishTexts;
  for (std::size_t i = 0; i < kMenuTextCount; ++i) settings.texts[i] = texts[i];
  return settings;
}

bool is_korean_language(LANGID language) noexcept { return (language & kPrimaryLanguageMask) == kLangKorean; }

std::optional<DWORD> read_reg_dword(const wchar_t* value_name) noexcept {
  // The type filter makes a value of any other type read as missing, which keeps the default.
  DWORD value = 0;
  DWORD size = sizeof(value);
  if (RegGetValueW(HKEY_CURRENT_USER, kSettingsKey, value_name, RRF_RT_REG_DWORD, nullptr, &value, &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::wstring> read_reg_string(const wchar_t* value_name) {
  DWORD size = 0;
  // This first call only asks for the size in bytes, terminator included.
  if (RegGetValueW(HKEY_CURRENT_USER, kSettingsKey, value_name, RRF_RT_REG_SZ, nullptr, nullptr, &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  if (size < kMinStringBytes || size > kMaxStringBytes) return std::nullopt;
  // Room for an odd byte count too.
  std::vector<wchar_t> units(size - size / 2, L'\0');
  // The buffer holds size/2 units rounded up, for example 4 units (8 bytes) for 7 bytes. If the
  // value grew between the two calls, this read fails and the value is ignored.
  DWORD read = static_cast<DWORD>(units.size() * sizeof(wchar_t));
  if (RegGetValueW(HKEY_CURRENT_USER, kSettingsKey, value_name, RRF_RT_REG_SZ, nullptr, units.data(), &read) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::wstring_view stored(units.data(), units.size());
  // The stored text need not fill the buffer, so anything from the first NUL on is dropped.
  if (const auto nul = stored.find(L'\0'); nul != std::wstring_view::npos) stored = stored.substr(0, nul);
  // A blank text counts as absent, so the default stays.
  if (is_blank(stored)) return std::nullopt;
  return replace_unpaired_surrogates(stored);
}

std::optional<std::wstring> find_program_path(const std::optional<std::wstring>& exe) {
  // A registry path that is relative, missing, a folder or a reparse point falls through to the
  // search beside the DLL.
  if (exe && is_absolute_path(*exe) && is_existing_file(*exe, true)) return *exe;
  const std::optional<std::wstring> module = own_module_path();
  if (!module) return std::nullopt;
  const std::optional<std::wstring_view> folder = parent_path(*module);
  if (!folder) return std::nullopt;
  // With the DLL at C:\App\shell\x.dll, C:\App\shell\varmo.exe is tried first, then
  // C:\App\varmo.exe.
  std::wstring candidate = join_path(*folder, kProgramFileName);
  if (is_existing_file(candidate, false)) return candidate;
  if (const std::optional<std::wstring_view> grandparent = parent_path(*folder)) {
    candidate = join_path(*grandparent, kProgramFileName);
    if (is_existing_file(candidate, false)) return candidate;
  }
  return std::nullopt;
}

std::shared_ptr<const MenuSettings> build_menu_settings() {
  auto settings = std::make_shared<MenuSettings>(default_menu_texts(is_korean_language(GetUserDefaultUILanguage())));
  // Any non-zero DWORD enables the menu, and "Items" replaces the whole mask, including bits above
  // the six kinds.
  if (const auto enabled = read_reg_dword(L"Enabled")) settings->enabled = *enabled != 0;
  if (const auto items = read_reg_dword(L"Items")) settings->items = *items;
  for (std::size_t i = 0; i < kMenuTextCount; ++i) {
    if (auto text = read_reg_string(kMenuTextValueNames[i])) settings->texts[i] = std::move(*text);
  }
  settings->program = find_program_path(read_reg_string(L"Exe"));
  return settings;
}

}  // namespace varmo::shell
