/*
 * Tests for reading a shell selection and judging it. get_selection turns an item array into a
 * MenuSelection of paths plus an all_archives flag. is_applicable and item_title then take that
 * selection together with MenuSettings. archive_stem and is_archive_path work on a single path,
 * the stem supplying the folder name that item titles show. Fake arrays count their calls, so
 * tests can check which items were read.
 */
#include "selection.h"

#include "com_object.h"
#include "test_support.h"

#include <gtest/gtest.h>

namespace varmo::shell {
namespace {

using testing::FakeItemArray;
using testing::TempFolder;

// Multi-part endings such as .tar.gz, .part1.rar, .7z.001 and .vol2.egg are stripped whole. part
// and vol count only with digits after them. A name that is only an extension is kept, a trailing
// separator is ignored, and no name at all gives "archive".
TEST(ArchiveStem, EndingsStrippedAsFolderNames) {
  const std::pair<const wchar_t*, const wchar_t*> cases[] = {
      {L"backup.tar.gz", L"backup"},     {L"data.part1.rar", L"data"},   {L"set.7z.001", L"set"},
      {L"x.vol2.egg", L"x"},             {L"setup.exe", L"setup"},       {L"a.b.c", L"a.b.c"},
      {L".zip", L".zip"},                {L"x.part", L"x.part"},         {L"x.vol", L"x.vol"},
      {L"x.vol1", L"x"},                 {L"Photos.ZIP", L"Photos"},     {L"x.TBZ2", L"x"},
      {L"x.part12", L"x"},               {L"x.partA", L"x.partA"},       {L"x.1234", L"x.1234"},
      {L"C:\\d\\a.zipx", L"a"},          {L"C:\\d\\tar.tar", L"tar"},    {L"a..zip", L"a."},
      {L"C:\\", L"archive"},             {L"", L"archive"},              {L"x.lzma.tzst", L"x"},
      {L"C:\\d\\Name.Of.zip\\", L"Name.Of"},
  };
  for (const auto& [path, stem] : cases) EXPECT_EQ(archive_stem(path), stem) << std::wstring(path).size();
  // An unpaired surrogate in the name is shown as U+FFFD.
  EXPECT_EQ(archive_stem(L"a\xD800.zip"), L"a\xFFFD");
}

TEST(IsArchivePath, ExtensionTableIgnoringAsciiCase) {
  // A .001 first volume counts while .002 and .z01 do not. A bare ".zip" has no name and is not an
  // archive. A non-ASCII character in the extension never matches.
  for (const wchar_t* yes : {L"C:\\a\\x.zip", L"x.7Z", L"x.RaR", L"x.egg", L"x.alz", L"x.tar", L"x.gz", L"x.TGZ",
                             L"x.bz2", L"x.xz", L"x.zst", L"x.lz4", L"x.cab", L"x.iso", L"x.001", L"..x.zip"}) {
    EXPECT_TRUE(is_archive_path(yes)) << std::wstring(yes).size();
  }
  for (const wchar_t* no : {L"x.tbz2", L"x.z01", L"x.002", L"x", L".zip", L"x.", L"C:\\", L"x.zip.txt", L"x.\x017Fip"}) {
    EXPECT_FALSE(is_archive_path(no)) << std::wstring(no).size();
  }
}

MenuSelection selection_of(std::vector<std::wstring> paths, bool all_archives) {
  return MenuSelection{std::move(paths), all_archives};
}

// One archive gives a title naming its stem with a trailing backslash; two archives or none give
// the generic text.
TEST(ItemTitle, ExtractToFolderNamesTheOneArchive) {
  const MenuSettings english = default_menu_texts(false);
  EXPECT_EQ(item_title(english, MenuItemKind::ExtractToFolder, selection_of({L"C:\\p\\Photos.ZIP"}, true)),
            L"Extract to \"Photos\\\"");
  EXPECT_EQ(item_title(english, MenuItemKind::ExtractToFolder, selection_of({L"C:\\a.zip", L"C:\\b.zip"}, true)),
            L"Extract each to its own folder");
  EXPECT_EQ(item_title(english, MenuItemKind::ExtractToFolder, selection_of({}, false)),
            L"Extract each to its own folder");
  EXPECT_EQ(item_title(english, MenuItemKind::CompressDialog, selection_of({L"C:\\a"}, false)), L"Compress\u2026");
  EXPECT_EQ(item_title(english, MenuItemKind::Open, selection_of({L"C:\\a.zip"}, true)), L"Open with Varmo");

  const MenuSettings korean = default_menu_texts(true);
  EXPECT_EQ(item_title(korean, MenuItemKind::ExtractToFolder, selection_of({L"C:\\p\\Photos.ZIP"}, true)),
            L"'Photos\\'\uC5D0 \uD480\uAE30");

  MenuSettings twice = english;
  // Every "{}" is replaced by the stem, and the unmatched "{" is left as it is.
  twice.texts[static_cast<std::size_t>(MenuText::ExtractFolder)] = L"{} and {}{";
  EXPECT_EQ(item_title(twice, MenuItemKind::ExtractToFolder, selection_of({L"x.tar.gz"}, true)), L"x and x{");
}

// The cut counts code points, not UTF-16 units: 40 surrogate pairs (80 units) stay whole, while 41
// keep 39 pairs (78 units) plus the ellipsis.
TEST(ItemTitle, LongStemsCutAtFortyScalars) {
  MenuSettings settings = default_menu_texts(false);
  settings.texts[static_cast<std::size_t>(MenuText::ExtractFolder)] = L"{}";
  const std::wstring forty(40, L'a');
  EXPECT_EQ(item_title(settings, MenuItemKind::ExtractToFolder, selection_of({forty + L".zip"}, true)), forty);
  EXPECT_EQ(item_title(settings, MenuItemKind::ExtractToFolder, selection_of({forty + L"b.zip"}, true)),
            std::wstring(39, L'a') + L"\u2026");
  // A pair is one character: 40 of them stay whole, 41 keep 39 whole pairs.
  std::wstring pairs;
  for (int i = 0; i < 40; ++i) pairs += L"\xD83D\xDE00";
  EXPECT_EQ(item_title(settings, MenuItemKind::ExtractToFolder, selection_of({pairs + L".7z"}, true)), pairs);
  EXPECT_EQ(item_title(settings, MenuItemKind::ExtractToFolder, selection_of({pairs + L"\xD83D\xDE00.7z"}, true)),
            pairs.substr(0, 78) + L"\u2026");
}

TEST(IsApplicable, ExtractAndOpenNeedArchivesOnly) {
  MenuSettings settings = default_menu_texts(false);
  const MenuSelection archives = selection_of({L"C:\\a.zip"}, true);
  const MenuSelection mixed = selection_of({L"C:\\a.zip", L"C:\\dir"}, false);
  // Kinds 0 to 2 (extract here, extract to folder, open) need an all-archive selection; kinds 3
  // and up also take mixed ones; an empty selection takes none.
  for (int k = 0; k < kItemKindCount; ++k) {
    const auto kind = static_cast<MenuItemKind>(k);
    EXPECT_TRUE(is_applicable(settings, kind, archives)) << k;
    EXPECT_EQ(is_applicable(settings, kind, mixed), k >= 3) << k;
    EXPECT_FALSE(is_applicable(settings, kind, selection_of({}, false))) << k;
  }
  EXPECT_FALSE(is_applicable(settings, MenuItemKind::Root, archives));
  // items is a bit mask by kind: 5 sets bits 0 and 2, enabling extract-here and open only.
  settings.items = 5;
  EXPECT_TRUE(is_applicable(settings, MenuItemKind::ExtractHere, archives));
  EXPECT_FALSE(is_applicable(settings, MenuItemKind::ExtractToFolder, archives));
  EXPECT_TRUE(is_applicable(settings, MenuItemKind::Open, archives));
  EXPECT_FALSE(is_applicable(settings, MenuItemKind::CompressZip, archives));
  settings.items = 63;
  // 63 enables all six kinds, yet enabled = false still hides every item.
  settings.enabled = false;
  EXPECT_FALSE(is_applicable(settings, MenuItemKind::CompressZip, archives));
}

TEST(GetSelection, JudgedByTheFirstPathsOnly) {
  std::vector<std::optional<std::wstring>> paths;
  for (int i = 0; i < 5000; ++i) paths.push_back(L"C:\\files\\" + std::to_wstring(i) + L".zip");
  // Past the limit nothing is asked, so even a broken item there changes nothing.
  paths[4096] = std::nullopt;
  auto* array = new FakeItemArray(paths);
  const MenuSelection judged = get_selection(array, kStateSelectionLimit);
  EXPECT_EQ(judged.paths.size(), 4096u);
  EXPECT_EQ(judged.paths[4095], L"C:\\files\\4095.zip");
  EXPECT_TRUE(judged.all_archives);
  // Index 4095 is the highest item read and the attributes are asked for once, so items past the
  // limit are never touched.
  EXPECT_EQ(array->highest_index.load(), 4095);
  EXPECT_EQ(array->attribute_calls.load(), 1);
  EXPECT_EQ(get_selection(array, 2).paths.size(), 2u);
  EXPECT_TRUE(get_selection(array, kNoSelectionLimit).paths.empty());
  array->Release();
}

TEST(GetSelection, AnyBadItemEmptiesTheSelection) {
  // Any bad item empties the whole selection and clears all_archives.
  const std::vector<std::vector<std::optional<std::wstring>>> bad = {
      {L"C:\\a.zip", std::nullopt},           // no file-system path
      {L"C:\\a\xD800.zip", L"C:\\b.zip"},      // unpaired surrogate
      {L"C:\\a.zip", L""},                    // empty path
  };
  for (const auto& paths : bad) {
    auto* array = new FakeItemArray(paths);
    const MenuSelection selection = get_selection(array, kNoSelectionLimit);
    EXPECT_TRUE(selection.paths.empty());
    EXPECT_FALSE(selection.all_archives);
    array->Release();
  }
  auto* failing = new FakeItemArray({L"C:\\a.zip"});
  failing->fail_count = true;
  EXPECT_TRUE(get_selection(failing, kNoSelectionLimit).paths.empty());
  // A failing count stops the call before any item is read.
  EXPECT_EQ(failing->highest_index.load(), -1);
  failing->Release();
  EXPECT_TRUE(get_selection(nullptr, kNoSelectionLimit).paths.empty());

  // A pair is fine; no stream attribute means no archives.
  auto* no_streams = new FakeItemArray({L"C:\\\xD83D\xDE00.zip"}, false);
  const MenuSelection kept = get_selection(no_streams, kNoSelectionLimit);
  ASSERT_EQ(kept.paths.size(), 1u);
  EXPECT_FALSE(kept.all_archives);
  no_streams->Release();
}

TEST(GetSelection, RealArraysOfFilesAndFolders) {
  // Real shell items are made in a single-threaded apartment, which is released once the
  // TempFolder scope has closed.
  ASSERT_HRESULT_SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
  {
    TempFolder folder;
    testing::make_file(folder / L"a.zip");
    testing::make_file(folder / L"b b.7z");
    testing::make_file(folder / L"notes.txt");
    // A folder whose name ends in .zip, to show that the extension alone does not make an archive.
    testing::make_folder(folder / L"sub.zip");

    ComPtr<IShellItemArray> archives;
    *archives.put() = testing::real_item_array({folder / L"a.zip", folder / L"b b.7z"});
    const MenuSelection both = get_selection(archives.get(), kNoSelectionLimit);
    EXPECT_EQ(both.paths, (std::vector<std::wstring>{folder / L"a.zip", folder / L"b b.7z"}));
    EXPECT_TRUE(both.all_archives);

    // A folder named like an archive is no stream; a text file is no archive.
    ComPtr<IShellItemArray> with_folder;
    *with_folder.put() = testing::real_item_array({folder / L"a.zip", folder / L"sub.zip"});
    EXPECT_FALSE(get_selection(with_folder.get(), kNoSelectionLimit).all_archives);
    ComPtr<IShellItemArray> with_text;
    *with_text.put() = testing::real_item_array({folder / L"a.zip", folder / L"notes.txt"});
    const MenuSelection text = get_selection(with_text.get(), kNoSelectionLimit);
    EXPECT_EQ(text.paths.size(), 2u);
    EXPECT_FALSE(text.all_archives);
  }
  CoUninitialize();
}

}  // namespace
}  // namespace varmo::shell
