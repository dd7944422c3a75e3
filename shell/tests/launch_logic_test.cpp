/*
 * Unit tests for the launch logic that needs no shell host: argument quoting, command-line
 * building, batching of paths under a length budget, grouping extract-to-folder jobs by parent
 * folder, and invoke_command. parsed round-trips a quoted argument through the system's
 * CommandLineToArgvW, so each quoting case is checked against the real parser. RecordedStarts
 * stands in for process creation: it records each command line and can fail a chosen start, so
 * invoke_command is tested with no process started. Only the last test calls start_program for
 * real.
 */
#include "launch.h"

#include "test_support.h"

#include <shellapi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varmo::shell {
namespace {

using testing::FakeItemArray;

// The arguments the C runtime's rules give back for a command line (without argv[0]).
std::vector<std::wstring> parsed(const std::wstring& command_line) {
  // CommandLineToArgvW gives back one block holding every argument string, so a single LocalFree
  // releases it after the strings are copied out.
  int count = 0;
  LPWSTR* arguments = CommandLineToArgvW(command_line.c_str(), &count);
  std::vector<std::wstring> out;
  // Index 0 is the dummy program token that callers put first, so only the real arguments are
  // returned.
  for (int i = 1; i < count; ++i) out.emplace_back(arguments[i]);
  LocalFree(arguments);
  return out;
}

TEST(QuoteArg, QuotedOnlyWhenNeededAndParsedBackWhole) {
  const std::pair<std::wstring, std::wstring> cases[] = {
      {L"C:\\a\\x.zip", L"C:\\a\\x.zip"},
      {L"C:\\a b\\x.zip", L"\"C:\\a b\\x.zip\""},
      {L"a\tb", L"\"a\tb\""},
      {L"C:\\a b\\", L"\"C:\\a b\\\\\""},
      {L"a\"b", L"\"a\\\"b\""},
      {L"x\\\"y", L"\"x\\\\\\\"y\""},
      {L"", L"\"\""},
      {L"a\\\\b c", L"\"a\\\\b c\""},           // backslashes before other characters stay single
      {L"a\\b\\\\", L"a\\b\\\\"},                 // no blank or quote: unchanged
      {L"\"", L"\"\\\"\""},
      {L"\\\\srv\\sh x\\\\", L"\"\\\\srv\\sh x\\\\\\\\\""},
      {L"\xD55C\xAE00 \xD83D\xDE00", L"\"\xD55C\xAE00 \xD83D\xDE00\""},
  };
  for (const auto& [text, quoted] : cases) {
    EXPECT_EQ(quote_arg(text), quoted);
    // The trailing " next" shows that the quoted argument ends exactly where it should and
    // swallows no following token; the streamed size tells which case failed.
    EXPECT_EQ(parsed(L"prog " + quote_arg(text) + L" next"), (std::vector<std::wstring>{text, L"next"}))
        << quoted.size();
  }
}

TEST(BuildCommandLine, ProgramQuotedThenEachArgument) {
  // The program path is quoted by the same rule as the arguments, here because of its blank.
  EXPECT_EQ(build_command_line(L"C:\\Program Files\\app\\varmo.exe", {L"--extract-here", L"--", L"C:\\a\\x.zip"}),
            L"\"C:\\Program Files\\app\\varmo.exe\" --extract-here -- C:\\a\\x.zip");
  EXPECT_EQ(build_command_line(L"C:\\app\\varmo.exe", {L"--", L"C:\\a b\\"}), L"C:\\app\\varmo.exe -- \"C:\\a b\\\\\"");
  // job_arguments always puts "--" between the options and the paths, even when both are empty.
  EXPECT_EQ(job_arguments({L"--compress-7z"}, std::vector<std::wstring>{L"a", L"b"}),
            (Arguments{L"--compress-7z", L"--", L"a", L"b"}));
  EXPECT_EQ(job_arguments({}, std::vector<std::wstring>{}), (Arguments{L"--"}));
}

// Builds paths that are each exactly `units` characters long. For i = 7, "C:\d\7_" has 7
// characters, 89 'p' bring it to 96, and ".zip" makes 100. units must exceed the prefix length
// plus 4.
std::vector<std::wstring> paths_of_length(std::size_t count, std::size_t units) {
  std::vector<std::wstring> paths;
  for (std::size_t i = 0; i < count; ++i) {
    std::wstring path = L"C:\\d\\" + std::to_wstring(i) + L"_";
    path.append(units - path.size() - 4, L'p');
    paths.push_back(path + L".zip");
  }
  return paths;
}

TEST(BatchPaths, BatchesStayWithinTheBudget) {
  const std::vector<std::wstring> paths = paths_of_length(700, 100);
  const std::vector<Arguments> batches = batch_paths({L"--compress-zip"}, paths);
  ASSERT_EQ(batches.size(), 3u);
  // 300 + 15 + 293 x 101 = 29908; one more path would cost 30009.
  EXPECT_EQ(batches[0].size(), 2u + 293u);
  EXPECT_EQ(batches[1].size(), 2u + 293u);
  // 700 - 2 x 293 = 114 paths are left for the last batch.
  EXPECT_EQ(batches[2].size(), 2u + 114u);
  std::vector<std::wstring> joined;
  for (const Arguments& batch : batches) {
    EXPECT_EQ(batch[0], L"--compress-zip");
    EXPECT_EQ(batch[1], L"--");
    joined.insert(joined.end(), batch.begin() + 2, batch.end());
  }
  // Joining the batches in order gives back the input, so batching neither reorders nor drops
  // paths.
  EXPECT_EQ(joined, paths);

  // An empty list gives no batch at all, not one holding only the options.
  EXPECT_TRUE(batch_paths({L"--compress-zip"}, {}).empty());

  // A path over the budget alone gets a start of its own, between the short ones.
  const std::wstring huge = L"C:\\" + std::wstring(30997, L'h');
  const std::vector<Arguments> split = batch_paths({}, {L"C:\\a.zip", huge, L"C:\\b.zip"});
  ASSERT_EQ(split.size(), 3u);
  EXPECT_EQ(split[0], (Arguments{L"--", L"C:\\a.zip"}));
  EXPECT_EQ(split[1], (Arguments{L"--", huge}));
  EXPECT_EQ(split[2], (Arguments{L"--", L"C:\\b.zip"}));

  // Exactly at the budget still fits; the quotes a blank brings tip it over.
  std::vector<std::wstring> exact = paths_of_length(294, 100);
  exact[0] += L"123456";  // 300 + 293 x 101 + 107 = 30000
  EXPECT_EQ(batch_paths({}, exact).size(), 1u);
  // Position 10 lies in the 'p' padding. The blank makes that path need two quote characters, so
  // 30000 becomes 30002 and one path moves into a second batch.
  exact[0][10] = L' ';
  EXPECT_EQ(batch_paths({}, exact).size(), 2u);
}

TEST(BuildJobs, ExtractToFolderGroupsByParentFolder) {
  // Groups follow the order in which their folders first appear, so 3.zip joins the C:\a group
  // even though D:\b comes between.
  EXPECT_EQ(build_jobs(MenuItemKind::ExtractToFolder, {L"C:\\a\\1.zip", L"D:\\b\\2.zip", L"C:\\a\\3.zip"}),
            (std::vector<Arguments>{{L"--extract-to-dir", L"C:\\a", L"--", L"C:\\a\\1.zip", L"C:\\a\\3.zip"},
                                    {L"--extract-to-dir", L"D:\\b", L"--", L"D:\\b\\2.zip"}}));
  // Letter case counts; separators do not.
  EXPECT_EQ(build_jobs(MenuItemKind::ExtractToFolder, {L"C:\\A\\x.zip", L"C:\\a\\y.zip", L"C:/A/z.zip"}),
            (std::vector<Arguments>{{L"--extract-to-dir", L"C:\\A", L"--", L"C:\\A\\x.zip", L"C:/A/z.zip"},
                                    {L"--extract-to-dir", L"C:\\a", L"--", L"C:\\a\\y.zip"}}));
  // A drive root keeps its backslash as the folder. A bare name and a root path have no parent, so
  // both fall into one group whose folder argument is empty.
  EXPECT_EQ(build_jobs(MenuItemKind::ExtractToFolder, {L"C:\\x.zip", L"x.zip", L"C:\\"}),
            (std::vector<Arguments>{{L"--extract-to-dir", L"C:\\", L"--", L"C:\\x.zip"},
                                    {L"--extract-to-dir", L"", L"--", L"x.zip", L"C:\\"}}));

  const std::vector<std::wstring> two = {L"C:\\a\\x.zip", L"C:\\b c\\y"};
  // The other kinds make a single job holding all paths. Arguments stay unquoted here, since
  // quoting happens only in build_command_line.
  EXPECT_EQ(build_jobs(MenuItemKind::ExtractHere, two),
            (std::vector<Arguments>{{L"--extract-here", L"--", two[0], two[1]}}));
  EXPECT_EQ(build_jobs(MenuItemKind::Open, two), (std::vector<Arguments>{{L"--", two[0], two[1]}}));
  EXPECT_EQ(build_jobs(MenuItemKind::CompressZip, two)[0][0], L"--compress-zip");
  EXPECT_EQ(build_jobs(MenuItemKind::Compress7z, two)[0][0], L"--compress-7z");
  EXPECT_EQ(build_jobs(MenuItemKind::CompressDialog, two)[0][0], L"--compress-dialog");
  EXPECT_TRUE(build_jobs(MenuItemKind::ExtractToFolder, {}).empty());

  // Each folder's group is batched on its own.
  std::vector<std::wstring> many = paths_of_length(400, 100);
  // The C:\d group of 400 paths is over the budget and splits into two jobs; the lone D:\e path
  // forms its own job.
  many.insert(many.begin() + 1, L"D:\\e\\one.zip");
  const std::vector<Arguments> jobs = build_jobs(MenuItemKind::ExtractToFolder, many);
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[0][1], L"C:\\d");
  EXPECT_EQ(jobs[1][1], L"C:\\d");
  EXPECT_EQ(jobs[2], (Arguments{L"--extract-to-dir", L"D:\\e", L"--", L"D:\\e\\one.zip"}));
  // Each job has three non-path arguments (option, folder, "--"), hence 6 for the two jobs.
  EXPECT_EQ(jobs[0].size() + jobs[1].size() - 6, 400u);
}

// The starts an invocation asked for, with a failure to give on one of them.
struct RecordedStarts {
  std::vector<std::wstring> command_lines;
  std::size_t fail_at = SIZE_MAX;
  HRESULT failure = HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);

  StartProgram start() {
    // The lambda captures this, so the RecordedStarts must outlive the StartProgram it returns.
    return [this](const std::wstring& program, const std::wstring& line) {
      EXPECT_EQ(program, L"C:\\Program Files\\app\\varmo.exe");
      command_lines.push_back(line);
      // The line is recorded before the check, so the failing start shows up in command_lines too.
      return command_lines.size() - 1 == fail_at ? failure : S_OK;
    };
  }
};

MenuSettings settings_with_program() {
  MenuSettings settings = default_menu_texts(false);
  settings.program = L"C:\\Program Files\\app\\varmo.exe";
  return settings;
}

TEST(InvokeCommand, AFailedStartEndsTheJobs) {
  const MenuSettings settings = settings_with_program();
  // The test drops its reference with Release at the end; invoke_command is given the raw pointer.
  auto* three = new FakeItemArray({L"C:\\a\\1.zip", L"D:\\b\\2.zip", L"E:\\c\\3.zip"});
  RecordedStarts starts;
  // The second start (D:\b) fails. invoke_command returns that HRESULT and does not try the E:\c
  // start.
  starts.fail_at = 1;
  EXPECT_EQ(invoke_command(settings, MenuItemKind::ExtractToFolder, three, starts.start()), starts.failure);
  ASSERT_EQ(starts.command_lines.size(), 2u) << "the third start is never tried";
  EXPECT_EQ(starts.command_lines[0],
            L"\"C:\\Program Files\\app\\varmo.exe\" --extract-to-dir C:\\a -- C:\\a\\1.zip");
  EXPECT_EQ(starts.command_lines[1],
            L"\"C:\\Program Files\\app\\varmo.exe\" --extract-to-dir D:\\b -- D:\\b\\2.zip");

  RecordedStarts all;
  // The same array is used again: each call reads the items anew, and all three starts succeed.
  EXPECT_EQ(invoke_command(settings, MenuItemKind::ExtractToFolder, three, all.start()), S_OK);
  EXPECT_EQ(all.command_lines.size(), 3u);
  three->Release();
}

// Root starts nothing. A null, empty, pathless or count-failing array gives S_OK with no start. A
// missing program gives E_FAIL before any start.
TEST(InvokeCommand, NothingToStart) {
  const MenuSettings settings = settings_with_program();
  RecordedStarts starts;
  auto* archives = new FakeItemArray({L"C:\\a\\x.zip"});
  auto* empty = new FakeItemArray({});
  auto* unreadable = new FakeItemArray({L"C:\\a\\x.zip", std::nullopt});
  auto* failing = new FakeItemArray({L"C:\\a\\x.zip"});
  failing->fail_count = true;
  EXPECT_EQ(invoke_command(settings, MenuItemKind::Root, archives, starts.start()), S_OK);
  for (IShellItemArray* items : {static_cast<IShellItemArray*>(nullptr), static_cast<IShellItemArray*>(empty),
                                 static_cast<IShellItemArray*>(unreadable), static_cast<IShellItemArray*>(failing)}) {
    EXPECT_EQ(invoke_command(settings, MenuItemKind::Open, items, starts.start()), S_OK);
  }
  EXPECT_TRUE(starts.command_lines.empty());

  MenuSettings no_program = settings;
  no_program.program.reset();
  EXPECT_EQ(invoke_command(no_program, MenuItemKind::Open, archives, starts.start()), E_FAIL);
  EXPECT_TRUE(starts.command_lines.empty());

  archives->Release();
  empty->Release();
  unreadable->Release();
  failing->Release();
}

// A real process creation: the failure comes back as the Win32 error wrapped by
// HRESULT_FROM_WIN32, whether the file is missing or its bytes are not a program.
TEST(StartProgram, FailureIsTheSystemError) {
  testing::TempFolder folder;
  EXPECT_EQ(start_program(folder / L"missing.exe", L"missing.exe"), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  testing::make_file(folder / L"text.exe", "not a program");
  EXPECT_EQ(start_program(folder / L"text.exe", L"text.exe"), HRESULT_FROM_WIN32(ERROR_BAD_EXE_FORMAT));
}

}  // namespace
}  // namespace varmo::shell
