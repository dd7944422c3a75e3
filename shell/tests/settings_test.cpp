// Menu settings as the user sets them: registry values, language and the program path,
// seen through the commands of the loaded DLL.
#include "class_id.h"
#include "com_object.h"
#include "test_support.h"

#include <shobjidl.h>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace varmo::shell {
namespace {

using testing::FakeItemArray;
using testing::TempFolder;

using testing::Extension;

// A failed GetTitle yields a visible marker in the comparison instead of a null dereference.
std::wstring title_of(IExplorerCommand* command, IShellItemArray* items) {
  LPWSTR text = nullptr;
  if (command->GetTitle(items, &text) != S_OK) return L"<failed>";
  std::wstring out = text;
  CoTaskMemFree(text);
  return out;
}

// Creates a fresh root on each call, so each case of a loop sees the value stored just before it.
std::wstring root_title(const Extension& extension) {
  ComPtr<IExplorerCommand> root;
  *root.put() = extension.root();
  return title_of(root.get(), nullptr);
}

// The program the settings found, from the root's icon ("<path>,0"), or "" without one.
std::wstring program_of(const Extension& extension) {
  ComPtr<IExplorerCommand> root;
  *root.put() = extension.root();
  LPWSTR icon = nullptr;
  if (root->GetIcon(nullptr, &icon) != S_OK) return L"";
  std::wstring out = icon;
  CoTaskMemFree(icon);
  // Drops the trailing ",0": "C:\a\x.exe,0" becomes "C:\a\x.exe".
  return out.substr(0, out.size() - 2);
}

EXPCMDSTATE state_of(IExplorerCommand* command, IShellItemArray* items) {
  // 99 is no EXPCMDSTATE value, so an S_OK that writes nothing shows up as a mismatch.
  EXPCMDSTATE state = static_cast<EXPCMDSTATE>(99);
  EXPECT_EQ(command->GetState(items, TRUE, &state), S_OK);
  return state;
}

// Titles of the sub-commands for a selection, in enumeration order.
std::vector<std::wstring> sub_titles(IExplorerCommand* root, IShellItemArray* items) {
  std::vector<std::wstring> titles;
  ComPtr<IEnumExplorerCommand> commands;
  EXPECT_EQ(root->EnumSubCommands(commands.put()), S_OK);
  IExplorerCommand* command = nullptr;
  // Next fetches one command at a time, which allows a null fetched-count pointer. Enumeration
  // ends on the first result other than S_OK, that is S_FALSE at the end.
  while (commands->Next(1, &command, nullptr) == S_OK) {
    titles.push_back(title_of(command, items));
    command->Release();
  }
  return titles;
}

// Each test starts with Exe pointing at an existing empty file in its own temporary folder, so
// finding the program succeeds unless a test changes that.
class MenuSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_HRESULT_SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    testing::clear_settings();
    program_ = folder_ / L"varmo.exe";
    testing::make_file(program_);
    testing::set_string(L"Exe", program_);
  }
  void TearDown() override {
    testing::clear_settings();
    CoUninitialize();
  }

  TempFolder folder_;
  std::wstring program_;
};

// The low 10 bits of a LANGID are the primary language, and 0x12 is Korean. The English defaults
// are only checked under another UI language. The one-item array is created holding one reference,
// released at the end.
TEST_F(MenuSettingsTest, EnglishDefaults) {
  ASSERT_NE(GetUserDefaultUILanguage() & 0x3FF, 0x12);
  Extension extension;
  ComPtr<IExplorerCommand> root;
  *root.put() = extension.root();
  auto* one = new FakeItemArray({L"C:\\p\\Photos.ZIP"});
  EXPECT_EQ(title_of(root.get(), one), L"Varmo");
  // The extract-to title uses the name without its extension: "Photos.ZIP" gives "Photos".
  EXPECT_EQ(sub_titles(root.get(), one),
            (std::vector<std::wstring>{L"Extract here", L"Extract to \"Photos\\\"", L"Open with Varmo",
                                       L"Compress to ZIP", L"Compress to 7Z", L"Compress\u2026"}));
  EXPECT_EQ(state_of(root.get(), one), ECS_ENABLED);
  EXPECT_EQ(program_of(extension), program_);
  one->Release();
}

// Each text value is set to its own name in angle brackets, so any value read from the wrong name
// shows. ExtractFolder then gets "[{}] {}" to show that every {} is replaced with the folder name.
TEST_F(MenuSettingsTest, EveryTextFromItsOwnValue) {
  for (const wchar_t* name : {L"Title", L"ExtractHere", L"ExtractFolder", L"ExtractFolders", L"Open", L"CompressZip",
                              L"Compress7z", L"CompressDialog"}) {
    testing::set_string(name, std::wstring(L"<") + name + L">");
  }
  testing::set_string(L"ExtractFolder", L"[{}] {}");
  Extension extension;
  ComPtr<IExplorerCommand> root;
  *root.put() = extension.root();
  // For a numbered volume, both suffixes are dropped: "set.7z.001" gives the folder name "set".
  auto* one = new FakeItemArray({L"C:\\p\\set.7z.001"});
  auto* two = new FakeItemArray({L"C:\\p\\a.zip", L"C:\\p\\b.zip"});
  EXPECT_EQ(title_of(root.get(), one), L"<Title>");
  EXPECT_EQ(sub_titles(root.get(), one),
            (std::vector<std::wstring>{L"<ExtractHere>", L"[set] set", L"<Open>", L"<CompressZip>", L"<Compress7z>",
                                       L"<CompressDialog>"}));
  // With two items, the second entry uses ExtractFolders instead of ExtractFolder.
  EXPECT_EQ(sub_titles(root.get(), two)[1], L"<ExtractFolders>");
  one->Release();
  two->Release();
}

// Each case removes Title, stores a value and reads the root title. Empty, blank-only, oversized
// or non-string values fall back to the default. Anything else is shown as stored, up to its first
// NUL, with an unpaired surrogate replaced by U+FFFD.
TEST_F(MenuSettingsTest, TitleValuesThatAreIgnoredOrKept) {
  Extension extension;
  struct Case {
    const char* what;
    std::function<void()> store;
    std::wstring shown;
  };
  // 32767 characters plus NUL make 32768 × 2 = 65536 bytes, still accepted. One more character
  // makes 65538 bytes, which is refused.
  const std::wstring longest(32767, L'a');  // with its NUL exactly 65536 bytes
  const std::vector<Case> cases = {
      {"three blanks", [] { testing::set_string(L"Title", L"   "); }, L"Varmo"},
      {"other white space", [] { testing::set_string(L"Title", L"\u00A0\u3000\t\u2029"); }, L"Varmo"},
      {"empty (2 bytes)", [] { testing::set_string(L"Title", L""); }, L"Varmo"},
      {"over 65536 bytes", [&] { testing::set_string(L"Title", longest + L"b"); }, L"Varmo"},
      {"65536 bytes", [&] { testing::set_string(L"Title", longest); }, longest},
      {"a DWORD", [] { testing::set_dword(L"Title", 7); }, L"Varmo"},
      {"binary", [] { testing::set_raw(L"Title", REG_BINARY, L"Mine", 10); }, L"Varmo"},
      {"blanks kept", [] { testing::set_string(L"Title", L" My Menu "); }, L" My Menu "},
      {"no terminator", [] { testing::set_raw(L"Title", REG_SZ, L"Mine", 8); }, L"Mine"},
      {"up to the first NUL", [] { testing::set_raw(L"Title", REG_SZ, L"Mi\0ne", 12); }, L"Mi"},
      {"unpaired surrogate", [] { testing::set_string(L"Title", L"a\xD800" L"b"); }, L"a\xFFFD" L"b"},
      {"a pair", [] { testing::set_string(L"Title", L"\xD83D\xDE00"); }, L"\xD83D\xDE00"},
      {"Korean", [] { testing::set_string(L"Title", L"\uBC14\uBAA8 \uBA54\uB274"); }, L"\uBC14\uBAA8 \uBA54\uB274"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts with no Title value at all.
    RegDeleteKeyValueW(HKEY_CURRENT_USER, L"Software\\Brenmark\\Varmo\\ShellMenu", L"Title");
    c.store();
    EXPECT_EQ(root_title(extension), c.shown);
  }
}

// Items is a bit mask over the six sub-commands in enumeration order, bit 0 first. For example, 5
// = bits 0 and 2 = "Extract here" and "Open". Enabled set to 0 hides everything, while any nonzero
// value enables the menu.
TEST_F(MenuSettingsTest, ItemsAndEnabled) {
  Extension extension;
  auto* archives = new FakeItemArray({L"C:\\p\\a.zip"});
  // false makes the fake report no SFGAO_STREAM, so this selection does not count as archives
  // only.
  auto* mixed = new FakeItemArray({L"C:\\p\\a.zip", L"C:\\p\\dir"}, false);
  {
    testing::set_dword(L"Items", 5);
    ComPtr<IExplorerCommand> root;
    *root.put() = extension.root();
    EXPECT_EQ(sub_titles(root.get(), archives), (std::vector<std::wstring>{L"Extract here", L"Open with Varmo"}));
    EXPECT_EQ(state_of(root.get(), archives), ECS_ENABLED);
    EXPECT_EQ(state_of(root.get(), mixed), ECS_HIDDEN) << "only archive items are left";
  }
  {
    testing::set_dword(L"Items", 0);
    ComPtr<IExplorerCommand> root;
    *root.put() = extension.root();
    EXPECT_TRUE(sub_titles(root.get(), archives).empty());
    EXPECT_EQ(state_of(root.get(), archives), ECS_HIDDEN);
  }
  {
    // All 32 bits are taken; only the six known ones mean anything.
    testing::set_dword(L"Items", 0xFFFFFFC0u | 8u);
    ComPtr<IExplorerCommand> root;
    *root.put() = extension.root();
    EXPECT_EQ(sub_titles(root.get(), archives), (std::vector<std::wstring>{L"Compress to ZIP"}));
  }
  {
    // The string is ignored, so all six sub-commands show again.
    testing::set_string(L"Items", L"5");  // not a DWORD: ignored
    ComPtr<IExplorerCommand> root;
    *root.put() = extension.root();
    EXPECT_EQ(sub_titles(root.get(), archives).size(), 6u);
  }
  {
    // Even when disabled, all six sub-commands are still enumerated, but each reports ECS_HIDDEN,
    // with or without a selection.
    testing::set_dword(L"Enabled", 0);
    ComPtr<IExplorerCommand> root;
    *root.put() = extension.root();
    EXPECT_EQ(state_of(root.get(), archives), ECS_HIDDEN);
    ComPtr<IEnumExplorerCommand> commands;
    ASSERT_EQ(root->EnumSubCommands(commands.put()), S_OK);
    IExplorerCommand* command = nullptr;
    int count = 0;
    while (commands->Next(1, &command, nullptr) == S_OK) {
      EXPECT_EQ(state_of(command, archives), ECS_HIDDEN);
      EXPECT_EQ(state_of(command, nullptr), ECS_HIDDEN);
      command->Release();
      ++count;
    }
    EXPECT_EQ(count, 6);
  }
  {
    testing::set_dword(L"Enabled", 2);
    ComPtr<IExplorerCommand> root;
    *root.put() = extension.root();
    EXPECT_EQ(state_of(root.get(), archives), ECS_ENABLED);
  }
  archives->Release();
  mixed->Release();
}

// Exe is accepted only as a drive-qualified absolute path of an existing file. Forward slashes are
// accepted and returned as written. Relative paths, rooted paths without a drive, drive-relative
// paths, folders and missing files are refused. Without a usable program, the root is hidden.
TEST_F(MenuSettingsTest, ExeMustBeAnAbsolutePathOfAFile) {
  Extension extension;
  // Nothing beside the build's DLL: a refused Exe leaves no program.
  const std::wstring forward = [&] {
    std::wstring path = program_;
    for (wchar_t& c : path) {
      if (c == L'\\') c = L'/';
    }
    return path;
  }();
  struct Case {
    std::wstring exe;
    std::wstring found;
  };
  const Case cases[] = {
      {program_, program_},
      {forward, forward},
      {L"varmo.exe", L""},
      {folder_.path().substr(2) + L"\\varmo.exe", L""},  // rooted, no drive
      {L"Z:varmo.exe", L""},
      {folder_.path(), L""},  // a folder
      {folder_ / L"missing.exe", L""},
  };
  for (const Case& c : cases) {
    testing::set_string(L"Exe", c.exe);
    // On failure, the length of the path is printed alongside.
    EXPECT_EQ(program_of(extension), c.found) << c.exe.size();
  }
  RegDeleteKeyValueW(HKEY_CURRENT_USER, L"Software\\Brenmark\\Varmo\\ShellMenu", L"Exe");
  EXPECT_EQ(program_of(extension), L"");
  ComPtr<IExplorerCommand> root;
  *root.put() = extension.root();
  auto* archives = new FakeItemArray({L"C:\\p\\a.zip"});
  EXPECT_EQ(state_of(root.get(), archives), ECS_HIDDEN) << "no program, no menu";
  archives->Release();
}

// If Exe is unusable, the program is looked for beside the loaded DLL, then in that folder's
// parent. A folder named like the program is skipped. A valid Exe is used before any search.
TEST_F(MenuSettingsTest, ProgramBesideTheDllBeforeItsParent) {
  const std::wstring outer = folder_ / L"app";
  const std::wstring inner = outer + L"\\shell";
  testing::make_folder(outer);
  testing::make_folder(inner);
  testing::copy_file(testing::dll_path(), inner + L"\\varmo_shell.dll");
  testing::make_file(outer + L"\\varmo.exe");
  testing::make_file(inner + L"\\varmo.exe");
  testing::make_folder(folder_ / L"dir.exe");
  {
    // Loads the copy of the DLL, so the search starts from inner.
    Extension extension(inner + L"\\varmo_shell.dll");
    // A relative Exe or a folder is passed over for the search.
    testing::set_string(L"Exe", L"varmo.exe");
    EXPECT_EQ(program_of(extension), inner + L"\\varmo.exe");
    testing::set_string(L"Exe", folder_ / L"dir.exe");
    EXPECT_EQ(program_of(extension), inner + L"\\varmo.exe");
    DeleteFileW((inner + L"\\varmo.exe").c_str());
    EXPECT_EQ(program_of(extension), outer + L"\\varmo.exe");
    DeleteFileW((outer + L"\\varmo.exe").c_str());
    // A folder named like the program is no program.
    testing::make_folder(inner + L"\\varmo.exe");
    EXPECT_EQ(program_of(extension), L"");
    // A valid Exe still wins over the search.
    testing::make_file(outer + L"\\varmo.exe");
    testing::set_string(L"Exe", program_);
    EXPECT_EQ(program_of(extension), program_);
  }
}

// For a DLL at a drive root, the program is found beside it as "R:\varmo.exe". Exe is removed
// first so the search decides.
TEST_F(MenuSettingsTest, DllInADriveRoot) {
  // R: is linked to a folder of the build by the test runner.
  ASSERT_NE(GetFileAttributesW(L"R:\\"), INVALID_FILE_ATTRIBUTES);
  testing::copy_file(testing::dll_path(), L"R:\\varmo_shell.dll");
  testing::make_file(L"R:\\varmo.exe");
  RegDeleteKeyValueW(HKEY_CURRENT_USER, L"Software\\Brenmark\\Varmo\\ShellMenu", L"Exe");
  {
    Extension extension(L"R:\\varmo_shell.dll");
    EXPECT_EQ(program_of(extension), L"R:\\varmo.exe");
  }
  DeleteFileW(L"R:\\varmo_shell.dll");
  DeleteFileW(L"R:\\varmo.exe");
}

// Needs the Korean UI language 0x0412. A blank Open value falls back to the Korean default, not to
// the English one.
TEST(KoreanMenu, DefaultsInKorean) {
  ASSERT_EQ(GetUserDefaultUILanguage(), 0x0412) << "run with LC_ALL=ko_KR.UTF-8";
  ASSERT_HRESULT_SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  testing::clear_settings();
  {
    TempFolder folder;
    testing::make_file(folder / L"varmo.exe");
    testing::set_string(L"Exe", folder / L"varmo.exe");
    testing::set_string(L"Open", L"\u3000");  // blank: the Korean default stays
    Extension extension;
    ComPtr<IExplorerCommand> root;
    *root.put() = extension.root();
    auto* one = new FakeItemArray({L"C:\\p\\Photos.ZIP"});
    auto* two = new FakeItemArray({L"C:\\p\\a.zip", L"C:\\p\\b.zip"});
    EXPECT_EQ(title_of(root.get(), one), L"\uBC14\uBAA8");
    EXPECT_EQ(sub_titles(root.get(), one),
              (std::vector<std::wstring>{L"\uC5EC\uAE30\uC5D0 \uD480\uAE30", L"'Photos\\'\uC5D0 \uD480\uAE30",
                                         L"\uBC14\uBAA8\uB85C \uC5F4\uAE30", L"ZIP\uC73C\uB85C \uC555\uCD95",
                                         L"7Z\uB85C \uC555\uCD95", L"\uC555\uCD95\uD558\uAE30\u2026"}));
    // With two items, the Korean text for extracting each to its own folder is used.
    EXPECT_EQ(sub_titles(root.get(), two)[1], L"\uAC01\uAC01\uC758 \uD3F4\uB354\uC5D0 \uD480\uAE30");
    one->Release();
    two->Release();
  }
  testing::clear_settings();
  CoUninitialize();
}

}  // namespace
}  // namespace varmo::shell
