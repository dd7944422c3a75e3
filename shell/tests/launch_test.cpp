// Invoke end to end: sub-commands from the loaded DLL start a stand-in program, which
// reports what it was started with.
#include "com_object.h"
#include "test_support.h"

#include <shobjidl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace varmo::shell {
namespace {

using testing::FakeItemArray;
using testing::TempFolder;

// SetUp deletes and rebuilds this folder for each test, so the stub copied there is always fresh.
constexpr const wchar_t* kAppFolder = L"C:\\Program Files\\app";
constexpr const wchar_t* kProgram = L"C:\\Program Files\\app\\varmo.exe";
// A bound for waiting on the started programs; never reached when things work.
constexpr DWORD kPatienceMs = 120000;

// What one started program reported.
struct StartedProgram {
  std::wstring command_line;
  std::wstring folder;
  std::wstring own_path;
  std::vector<std::wstring> arguments;  // without argv[0]
};

// Reads the whole file as UTF-16 code units; a trailing odd byte is dropped by the division. It
// throws only when the file cannot be opened.
std::wstring read_utf16(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open a stub log");
  std::wstring text(GetFileSize(file, nullptr) / sizeof(wchar_t), L'\0');
  DWORD read = 0;
  ReadFile(file, text.data(), static_cast<DWORD>(text.size() * sizeof(wchar_t)), &read, nullptr);
  CloseHandle(file);
  return text;
}

// Gives full paths of the .log files in the folder, or an empty list when FindFirstFileW finds
// none.
std::vector<std::wstring> logs_in(const std::wstring& folder) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((folder + L"\\*.log").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    names.push_back(folder + L"\\" + found.cFileName);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return names;
}

// Each test gets a clean settings store, a fresh program folder holding the stub, and its own log
// folder.
class Launch : public ::testing::Test {
 protected:
  void SetUp() override {
    // Multithreaded COM; TearDown pairs this with CoUninitialize.
    ASSERT_HRESULT_SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    testing::clear_settings();
    testing::remove_tree(kAppFolder);
    testing::make_folder(kAppFolder);
    testing::copy_file(testing::windows_path(VARMO_STUB_PROGRAM), kProgram);
    // The "Exe" setting is how the extension finds the program to start.
    testing::set_string(L"Exe", kProgram);
    // The programs inherit the environment of the caller of Invoke.
    SetEnvironmentVariableW(L"VARMO_STUB_LOG_DIR", logs_.path().c_str());
    // Clears any wait file left by an earlier test, so the stub reports at once.
    SetEnvironmentVariableW(L"VARMO_STUB_WAIT_FOR", nullptr);
  }
  void TearDown() override {
    testing::clear_settings();
    testing::remove_tree(kAppFolder);
    CoUninitialize();
  }

  // The sub-command of a kind (all six are enumerated, in kind order).
  IExplorerCommand* command(const testing::Extension& extension, int kind) {
    ComPtr<IExplorerCommand> root;
    *root.put() = extension.root();
    ComPtr<IEnumExplorerCommand> commands;
    if (root->EnumSubCommands(commands.put()) != S_OK) throw std::runtime_error("no sub-commands");
    commands->Skip(static_cast<ULONG>(kind));
    IExplorerCommand* found = nullptr;
    if (commands->Next(1, &found, nullptr) != S_OK) throw std::runtime_error("no such sub-command");
    return found;
  }

  // A new Extension is made per call, so each invoke sees the settings as they stand at that
  // moment.
  HRESULT invoke(int kind, const std::vector<std::wstring>& paths) {
    testing::Extension extension;
    ComPtr<IExplorerCommand> item;
    *item.put() = command(extension, kind);
    std::vector<std::optional<std::wstring>> items(paths.begin(), paths.end());
    auto* array = new FakeItemArray(items);
    const HRESULT hr = item->Invoke(array, nullptr);
    array->Release();
    return hr;
  }

  // Waits until `count` programs reported, and gives their reports in no set order.
  std::vector<StartedProgram> wait_for_starts(std::size_t count) {
    // Polls every 20 ms until `count` logs exist or the deadline passes, then parses whatever is
    // there. Callers assert the size, because fewer reports may come back.
    const ULONGLONG give_up = GetTickCount64() + kPatienceMs;
    std::vector<std::wstring> names = logs_in(logs_.path());
    while (names.size() < count && GetTickCount64() < give_up) {
      Sleep(20);
      names = logs_in(logs_.path());
    }
    std::vector<StartedProgram> started;
    for (const std::wstring& name : names) {
      const std::wstring text = read_utf16(name);
      std::vector<std::wstring> fields;
      std::size_t start = 0;
      // Fields are split on NUL characters; the text after the last NUL is kept as the final
      // field.
      for (std::size_t end; (end = text.find(L'\0', start)) != std::wstring::npos; start = end + 1) {
        fields.push_back(text.substr(start, end - start));
      }
      fields.push_back(text.substr(start));
      // Fewer than four fields cannot hold the command line, folder and own path plus the skipped
      // field.
      if (fields.size() < 4) throw std::runtime_error("short stub log");
      started.push_back({fields[0], fields[1], fields[2], {fields.begin() + 4, fields.end()}});
    }
    return started;
  }

  // Its path reaches every started stub through VARMO_STUB_LOG_DIR.
  TempFolder logs_;
};

TEST_F(Launch, ExtractHereStartsTheProgramInItsFolder) {
  // Kind 0 is extract-here; the checks show the program runs from its own folder, not the
  // archive's.
  ASSERT_EQ(invoke(0, {L"C:\\a\\x.zip"}), S_OK);
  const std::vector<StartedProgram> started = wait_for_starts(1);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].command_line, L"\"C:\\Program Files\\app\\varmo.exe\" --extract-here -- C:\\a\\x.zip");
  EXPECT_EQ(started[0].own_path, kProgram);
  EXPECT_EQ(started[0].folder, kAppFolder);
}

TEST_F(Launch, ExtractToFolderStartsOncePerFolderAndOpenTakesNoOption) {
  // Kind 1 is extract-to-folder and kind 2 is open. The three programs may report in any order, so
  // the lines are sorted before comparing.
  ASSERT_EQ(invoke(1, {L"C:\\a\\1.zip", L"D:\\b\\2.zip", L"C:\\a\\3.zip"}), S_OK);
  ASSERT_EQ(invoke(2, {L"C:\\a\\x.zip"}), S_OK);
  std::vector<std::wstring> lines;
  for (const StartedProgram& program : wait_for_starts(3)) lines.push_back(program.command_line);
  std::sort(lines.begin(), lines.end());
  const std::wstring program = L"\"C:\\Program Files\\app\\varmo.exe\"";
  EXPECT_EQ(lines, (std::vector<std::wstring>{program + L" -- C:\\a\\x.zip",
                                              program + L" --extract-to-dir C:\\a -- C:\\a\\1.zip C:\\a\\3.zip",
                                              program + L" --extract-to-dir D:\\b -- D:\\b\\2.zip"}));
}

TEST_F(Launch, AwkwardPathsArriveAsGiven) {
  // Blanks, a tab, quotes, trailing backslashes, backslashes before a quote and a surrogate pair
  // must all survive quoting and the started program's own parsing unchanged.
  const std::vector<std::wstring> paths = {
      L"C:\\a b\\x y.zip", L"C:\\tab\there.7z", L"C:\\q\"uote\".zip", L"C:\\dir\\",
      L"C:\\blank dir\\",  L"C:\\x\\\\\"y",      L"C:\\\xD55C\xAE00\\\xD83D\xDE00.zip",
  };
  ASSERT_EQ(invoke(3, paths), S_OK);
  const std::vector<StartedProgram> started = wait_for_starts(1);
  ASSERT_EQ(started.size(), 1u);
  std::vector<std::wstring> expected = {L"--compress-zip", L"--"};
  expected.insert(expected.end(), paths.begin(), paths.end());
  EXPECT_EQ(started[0].arguments, expected);
}

TEST_F(Launch, ManyPathsInBatchesWithinTheCommandLineLimit) {
  std::vector<std::wstring> paths;
  // The same 700 paths of exactly 100 characters as in the batching unit test.
  for (int i = 0; i < 700; ++i) {
    std::wstring path = L"C:\\d\\" + std::to_wstring(i) + L"_";
    path.append(100 - path.size() - 4, L'p');
    paths.push_back(path + L".zip");
  }
  ASSERT_EQ(invoke(3, paths), S_OK);
  std::vector<StartedProgram> started = wait_for_starts(3);
  ASSERT_EQ(started.size(), 3u);
  // Started concurrently: put them in order by their first path.
  std::sort(started.begin(), started.end(), [&](const StartedProgram& a, const StartedProgram& b) {
    const auto at = [&](const StartedProgram& p) { return std::find(paths.begin(), paths.end(), p.arguments.at(2)); };
    return at(a) < at(b);
  });
  std::vector<std::wstring> seen;
  std::vector<std::size_t> sizes;
  for (const StartedProgram& program : started) {
    // 32767 characters is the command-line limit of CreateProcess.
    EXPECT_LE(program.command_line.size(), 32767u);
    ASSERT_GE(program.arguments.size(), 2u);
    EXPECT_EQ(program.arguments[0], L"--compress-zip");
    EXPECT_EQ(program.arguments[1], L"--");
    sizes.push_back(program.arguments.size() - 2);
    seen.insert(seen.end(), program.arguments.begin() + 2, program.arguments.end());
  }
  // The same 293/293/114 split that batch_paths gives in the unit test.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{293, 293, 114}));
  EXPECT_EQ(seen, paths);
}

TEST_F(Launch, NothingStartedWithoutASelectionOrProgram) {
  {
    testing::Extension extension;
    ComPtr<IExplorerCommand> root;
    *root.put() = extension.root();
    auto* array = new FakeItemArray({L"C:\\a\\x.zip"});
    EXPECT_EQ(root->Invoke(array, nullptr), S_OK);
    array->Release();
    ComPtr<IExplorerCommand> item;
    *item.put() = command(extension, 2);
    EXPECT_EQ(item->Invoke(nullptr, nullptr), S_OK);
  }
  EXPECT_EQ(invoke(2, {}), S_OK);

  // The program gone after the settings found it: the system's error.
  {
    testing::Extension extension;
    ComPtr<IExplorerCommand> item;
    *item.put() = command(extension, 2);
    // The sub-command was made while the program existed, and it is deleted just before Invoke.
    ASSERT_TRUE(DeleteFileW(kProgram));
    auto* array = new FakeItemArray({L"C:\\a\\x.zip"});
    EXPECT_EQ(item->Invoke(array, nullptr), static_cast<HRESULT>(0x80070002));
    array->Release();
  }
  // No program at all (nothing beside the build's DLL either).
  EXPECT_EQ(invoke(2, {L"C:\\a\\x.zip"}), E_FAIL);

  // One real start last: had any call above started a program, its report would be here too.
  testing::copy_file(testing::windows_path(VARMO_STUB_PROGRAM), kProgram);
  // Kind 4 is compress-7z. A single log afterwards proves that none of the earlier calls started
  // anything.
  ASSERT_EQ(invoke(4, {L"C:\\a\\last.zip"}), S_OK);
  const std::vector<StartedProgram> started = wait_for_starts(1);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].arguments, (std::vector<std::wstring>{L"--compress-7z", L"--", L"C:\\a\\last.zip"}));
}

TEST_F(Launch, InvokeDoesNotWaitForTheProgram) {
  // The program waits for a file that is made only after Invoke returned.
  const std::wstring go = logs_ / L"go";
  SetEnvironmentVariableW(L"VARMO_STUB_WAIT_FOR", go.c_str());
  ASSERT_EQ(invoke(5, {L"C:\\a\\x"}), S_OK);
  // No log yet shows that Invoke returned while the program was still waiting for the go file.
  EXPECT_TRUE(logs_in(logs_.path()).empty());
  testing::make_file(go);
  const std::vector<StartedProgram> started = wait_for_starts(1);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].arguments, (std::vector<std::wstring>{L"--compress-dialog", L"--", L"C:\\a\\x"}));
}

}  // namespace
}  // namespace varmo::shell
