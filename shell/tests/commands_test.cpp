/*
 * Tests MenuCommand through IExplorerCommand and its sub-command enumerator. It covers visibility
 * against selections, settings and the program path, as well as titles, icons, flags and argument
 * checks. It also covers enumeration under Next, Skip, Reset, Clone and concurrent use. Selections
 * come from FakeItemArray, which records the highest index read and the attribute calls, or from
 * real shell items over files in a temporary folder. settings_with starts from the English
 * defaults, so titles compare against the English texts.
 */
#include "commands.h"

#include "com_object.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <string>

namespace varmo::shell {
namespace {

using testing::FakeItemArray;

// The defaults give every item, the menu enabled and a program path; each argument turns one of
// these off for a case.
std::shared_ptr<const MenuSettings> settings_with(std::uint32_t items = kAllItems, bool enabled = true,
                                                  bool program = true) {
  auto settings = std::make_shared<MenuSettings>(default_menu_texts(false));
  settings->items = items;
  settings->enabled = enabled;
  if (program) settings->program = L"C:\\Program Files\\app\\varmo.exe";
  return settings;
}

// A command of the given kind, owned by the test.
struct Command {
  // The object is made with new and given back by the single Release in the destructor, so each
  // Command holds the creation reference.
  Command(std::shared_ptr<const MenuSettings> settings, MenuItemKind kind)
      : object(new MenuCommand(std::move(settings), kind)) {}
  ~Command() { object->Release(); }
  // Returns the raw interface, which the tests pass as item.operator->() where a plain pointer is
  // needed.
  IExplorerCommand* operator->() const { return object->class_interface(); }
  MenuCommand* object;
};

std::wstring title(IExplorerCommand* command, IShellItemArray* items) {
  LPWSTR text = nullptr;
  EXPECT_EQ(command->GetTitle(items, &text), S_OK);
  // "<null>" lets a missing title show up in the failed comparison instead of crashing.
  std::wstring out = text != nullptr ? text : L"<null>";
  CoTaskMemFree(text);
  return out;
}

EXPCMDSTATE state(IExplorerCommand* command, IShellItemArray* items) {
  // 99 is none of the states compared against, so an output left untouched fails the check.
  EXPCMDSTATE result = static_cast<EXPCMDSTATE>(99);
  EXPECT_EQ(command->GetState(items, FALSE, &result), S_OK);
  return result;
}

// The kinds of the commands an enumeration hands out, by their flags and titles.
std::vector<std::wstring> titles_of(IEnumExplorerCommand* commands) {
  std::vector<std::wstring> out;
  IExplorerCommand* command = nullptr;
  ULONG fetched = 0;
  // Fetches one command at a time until Next stops returning S_OK, and releases each one after
  // reading its title.
  while (commands->Next(1, &command, &fetched) == S_OK) {
    out.push_back(title(command, nullptr));
    command->Release();
  }
  return out;
}

TEST(MenuCommandState, VisibilityFollowsSelectionSettingsAndProgram) {
  FakeItemArray* archives = new FakeItemArray({L"C:\\a\\x.zip", L"C:\\a\\y.7z"});
  // A folder lacks the stream attribute, so the array as a whole has none.
  FakeItemArray* with_folder = new FakeItemArray({L"C:\\a\\x.zip", L"C:\\a\\dir"}, false);
  FakeItemArray* odd_archives = new FakeItemArray({L"C:\\a\\x.tbz2", L"C:\\a\\x.z01"});

  const auto all = settings_with();
  // Kinds 0 to 2 (extract here, extract to folder, open) need all archives, while 3 to 5 are the
  // compress kinds.
  for (int k = 0; k < kItemKindCount; ++k) {
    Command item(all, static_cast<MenuItemKind>(k));
    EXPECT_EQ(state(item.operator->(), archives), ECS_ENABLED) << k;
    EXPECT_EQ(state(item.operator->(), with_folder), k >= 3 ? ECS_ENABLED : ECS_HIDDEN) << k;
    // "tbz2" is an ending that archive_stem strips but not an archive extension, and "z01" is
    // neither, so both paths count as non-archives.
    EXPECT_EQ(state(item.operator->(), odd_archives), k >= 3 ? ECS_ENABLED : ECS_HIDDEN) << k;
    // Without an array only the settings decide.
    EXPECT_EQ(state(item.operator->(), nullptr), ECS_ENABLED) << k;
    // Mask 5 sets bits 0 and 2, which are extract here and open.
    Command masked(settings_with(5), static_cast<MenuItemKind>(k));
    EXPECT_EQ(state(masked.operator->(), nullptr), (k == 0 || k == 2) ? ECS_ENABLED : ECS_HIDDEN) << k;
    Command disabled(settings_with(kAllItems, false), static_cast<MenuItemKind>(k));
    EXPECT_EQ(state(disabled.operator->(), archives), ECS_HIDDEN) << k;
    EXPECT_EQ(state(disabled.operator->(), nullptr), ECS_HIDDEN) << k;
  }

  // The root follows its sub-commands, so with_folder still shows it because the compress kinds
  // apply.
  EXPECT_EQ(state(Command(all, MenuItemKind::Root).operator->(), archives), ECS_ENABLED);
  EXPECT_EQ(state(Command(all, MenuItemKind::Root).operator->(), with_folder), ECS_ENABLED);
  // Unlike its items, the root is hidden when there is no array.
  EXPECT_EQ(state(Command(all, MenuItemKind::Root).operator->(), nullptr), ECS_HIDDEN);
  // Without a program path the root is hidden even over archives.
  EXPECT_EQ(state(Command(settings_with(kAllItems, true, false), MenuItemKind::Root).operator->(), archives),
            ECS_HIDDEN);
  EXPECT_EQ(state(Command(settings_with(0), MenuItemKind::Root).operator->(), archives), ECS_HIDDEN);
  EXPECT_EQ(state(Command(settings_with(kAllItems, false), MenuItemKind::Root).operator->(), archives), ECS_HIDDEN);
  // Only extract items left, and the selection holds a folder: nothing applies.
  EXPECT_EQ(state(Command(settings_with(3), MenuItemKind::Root).operator->(), with_folder), ECS_HIDDEN);

  archives->Release();
  with_folder->Release();
  odd_archives->Release();
}

TEST(MenuCommandState, RealSelectionsOfFilesAndAFolder) {
  // Real shell items need COM, which is set up here and undone after the inner scope has released
  // them.
  ASSERT_HRESULT_SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
  {
    testing::TempFolder folder;
    testing::make_file(folder / L"a.zip");
    // The upper-case "TAR" checks that extensions compare without case.
    testing::make_file(folder / L"b.TAR");
    testing::make_file(folder / L"c.tbz2");
    testing::make_folder(folder / L"photos");
    ComPtr<IShellItemArray> archives;
    *archives.put() = testing::real_item_array({folder / L"a.zip", folder / L"b.TAR"});
    ComPtr<IShellItemArray> with_folder;
    *with_folder.put() = testing::real_item_array({folder / L"a.zip", folder / L"photos"});
    ComPtr<IShellItemArray> with_tbz2;
    *with_tbz2.put() = testing::real_item_array({folder / L"a.zip", folder / L"c.tbz2"});
    const auto settings = settings_with();
    for (int k = 0; k < kItemKindCount; ++k) {
      Command item(settings, static_cast<MenuItemKind>(k));
      EXPECT_EQ(state(item.operator->(), archives.get()), ECS_ENABLED) << k;
      EXPECT_EQ(state(item.operator->(), with_folder.get()), k >= 3 ? ECS_ENABLED : ECS_HIDDEN) << k;
      EXPECT_EQ(state(item.operator->(), with_tbz2.get()), k >= 3 ? ECS_ENABLED : ECS_HIDDEN) << k;
    }
    Command folder_item(settings, MenuItemKind::ExtractToFolder);
    ComPtr<IShellItemArray> one;
    *one.put() = testing::real_item_array({folder / L"b.TAR"});
    // "b.TAR" loses its ending, so the title carries "b".
    EXPECT_EQ(title(folder_item.operator->(), one.get()), L"Extract to \"b\\\"");
  }
  CoUninitialize();
}

TEST(MenuCommandState, HugeSelectionJudgedByItsFirst4096Paths) {
  std::vector<std::optional<std::wstring>> paths;
  // Paths 0 to 4095 are .zip files and the rest are .txt, so the result depends on reading no
  // further than 4096 items.
  for (int i = 0; i < 5000; ++i) paths.push_back(L"C:\\f\\" + std::to_wstring(i) + (i < 4096 ? L".zip" : L".txt"));
  auto* array = new FakeItemArray(paths);
  Command extract(settings_with(), MenuItemKind::ExtractHere);
  EXPECT_EQ(state(extract.operator->(), array), ECS_ENABLED);
  // Index 4095 is the last one read, which is the 4096-item state limit and not the 5000 items in
  // the array.
  EXPECT_EQ(array->highest_index.load(), 4095);
  // The stream attribute is asked once, for the whole array.
  EXPECT_EQ(array->attribute_calls.load(), 1);
  array->Release();
}

TEST(MenuCommandText, TitlesIconsAndFlags) {
  const auto settings = settings_with();
  Command root(settings, MenuItemKind::Root);
  Command folder(settings, MenuItemKind::ExtractToFolder);
  auto* one = new FakeItemArray({L"C:\\p\\Photos.ZIP"});
  auto* two = new FakeItemArray({L"C:\\p\\a.zip", L"C:\\p\\b.zip", L"C:\\p\\c.zip"});
  EXPECT_EQ(title(root.operator->(), one), L"Varmo");
  // "Photos.ZIP" gives the stem "Photos" in its original case.
  EXPECT_EQ(title(folder.operator->(), one), L"Extract to \"Photos\\\"");
  // Three archives take the plural title.
  EXPECT_EQ(title(folder.operator->(), two), L"Extract each to its own folder");
  // Titles need only two paths.
  EXPECT_EQ(two->highest_index.load(), 1);

  LPWSTR icon = nullptr;
  ASSERT_EQ(root->GetIcon(one, &icon), S_OK);
  // The icon is the program path with icon index 0.
  EXPECT_STREQ(icon, L"C:\\Program Files\\app\\varmo.exe,0");
  CoTaskMemFree(icon);
  // Only the root has an icon, and only when a program path is set; on failure icon stays null.
  EXPECT_EQ(folder->GetIcon(one, &icon), E_NOTIMPL);
  EXPECT_EQ(Command(settings_with(kAllItems, true, false), MenuItemKind::Root)->GetIcon(one, &icon), E_NOTIMPL);
  EXPECT_EQ(icon, nullptr);
  EXPECT_EQ(root->GetToolTip(one, &icon), E_NOTIMPL);
  GUID name{};
  EXPECT_EQ(root->GetCanonicalName(&name), E_NOTIMPL);

  EXPCMDFLAGS flags = 99;
  EXPECT_EQ(root->GetFlags(&flags), S_OK);
  EXPECT_EQ(flags, ECF_HASSUBCOMMANDS);
  EXPECT_EQ(folder->GetFlags(&flags), S_OK);
  EXPECT_EQ(flags, ECF_DEFAULT);
  // A non-null start value shows that EnumSubCommands clears the output even when it fails.
  IEnumExplorerCommand* none = reinterpret_cast<IEnumExplorerCommand*>(1);
  EXPECT_EQ(folder->EnumSubCommands(&none), E_NOTIMPL);
  EXPECT_EQ(none, nullptr);

  EXPECT_EQ(root->GetTitle(one, nullptr), E_POINTER);
  EXPECT_EQ(root->GetState(one, FALSE, nullptr), E_POINTER);
  EXPECT_EQ(root->GetFlags(nullptr), E_POINTER);
  EXPECT_EQ(root->EnumSubCommands(nullptr), E_POINTER);
  // The root does nothing on Invoke and accepts a null bind context.
  EXPECT_EQ(root->Invoke(one, nullptr), S_OK);
  one->Release();
  two->Release();
}

TEST(MenuCommandEnum, SubCommandsFollowTheItemMask) {
  Command root(settings_with(), MenuItemKind::Root);
  IEnumExplorerCommand* commands = nullptr;
  ASSERT_EQ(root->EnumSubCommands(&commands), S_OK);
  EXPECT_EQ(titles_of(commands),
            (std::vector<std::wstring>{L"Extract here", L"Extract each to its own folder", L"Open with Varmo",
                                       L"Compress to ZIP", L"Compress to 7Z", L"Compress\u2026"}));
  commands->Release();

  // The mask alone decides what is enumerated; state hides the rest.
  Command masked(settings_with(5 | 64, false), MenuItemKind::Root);
  // Bit 6 matches no kind, and disabling the menu leaves the list unchanged, so only the kind bits
  // of the mask decide what is enumerated.
  ASSERT_EQ(masked->EnumSubCommands(&commands), S_OK);
  EXPECT_EQ(titles_of(commands), (std::vector<std::wstring>{L"Extract here", L"Open with Varmo"}));
  commands->Release();

  // An empty mask gives an enumerator that yields nothing, not a failure.
  Command empty(settings_with(0), MenuItemKind::Root);
  ASSERT_EQ(empty->EnumSubCommands(&commands), S_OK);
  EXPECT_TRUE(titles_of(commands).empty());
  commands->Release();
}

TEST(MenuCommandEnum, NextSkipResetClone) {
  // Mask 5 leaves two sub-commands to walk.
  Command root(settings_with(5), MenuItemKind::Root);
  IEnumExplorerCommand* commands = nullptr;
  ASSERT_EQ(root->EnumSubCommands(&commands), S_OK);

  IExplorerCommand* got[3] = {};
  ULONG fetched = 99;
  // Asking for three with only two left fills two slots and returns S_FALSE.
  EXPECT_EQ(commands->Next(3, got, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 2u);
  EXPECT_EQ(title(got[0], nullptr), L"Extract here");
  EXPECT_EQ(title(got[1], nullptr), L"Open with Varmo");
  got[0]->Release();
  got[1]->Release();
  EXPECT_EQ(commands->Next(1, got, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 0u);
  // Asking for zero returns S_OK and hands out nothing.
  EXPECT_EQ(commands->Next(0, got, &fetched), S_OK);
  EXPECT_EQ(commands->Next(1, nullptr, &fetched), E_POINTER);

  // Skipping past the end still succeeds, even by the largest count.
  EXPECT_EQ(commands->Skip(5), S_OK);
  EXPECT_EQ(commands->Skip(0xFFFFFFFFu), S_OK);
  EXPECT_EQ(commands->Reset(), S_OK);
  // When one element is asked for, fetched may be null.
  EXPECT_EQ(commands->Next(1, got, nullptr), S_OK);
  EXPECT_EQ(title(got[0], nullptr), L"Extract here");
  got[0]->Release();

  // A clone starts where its original stands, and moves on its own.
  IEnumExplorerCommand* copy = nullptr;
  ASSERT_EQ(commands->Clone(&copy), S_OK);
  EXPECT_EQ(copy->Next(1, got, &fetched), S_OK);
  EXPECT_EQ(title(got[0], nullptr), L"Open with Varmo");
  got[0]->Release();
  commands->Release();
  // The shared list outlives the original.
  EXPECT_EQ(copy->Reset(), S_OK);
  EXPECT_EQ(titles_of(copy).size(), 2u);
  copy->Release();
}

TEST(MenuCommandEnum, ConcurrentNextHandsEachCommandOutOnce) {
  Command root(settings_with(), MenuItemKind::Root);
  // In each of 50 rounds, four threads race on one enumerator; a total of six shows every command
  // is handed out exactly once, with none lost or duplicated.
  for (int round = 0; round < 50; ++round) {
    IEnumExplorerCommand* commands = nullptr;
    ASSERT_EQ(root->EnumSubCommands(&commands), S_OK);
    std::atomic<int> handed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        IExplorerCommand* command = nullptr;
        while (commands->Next(1, &command, nullptr) == S_OK) {
          ++handed;
          command->Release();
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(handed.load(), kItemKindCount);
    commands->Release();
  }
}

}  // namespace
}  // namespace varmo::shell
