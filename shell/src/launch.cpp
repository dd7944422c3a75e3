/*
 * Turns a menu command and the selected paths into starts of the configured program. build_jobs
 * picks the fixed arguments for the kind. For ExtractToFolder it first groups the paths by parent
 * folder and gives each group an --extract-to-dir option naming that folder. batch_paths then
 * splits each path list so that the quoted lengths stay within kCommandLineBudget, and each batch
 * becomes the fixed arguments, --, and the paths. invoke_command quotes each job into one command
 * line and passes it to the starter it is given, one start per job, in order.
 */
#include "launch.h"

#include "selection.h"
#include "text.h"

#include <algorithm>
#include <optional>

namespace varmo::shell {

namespace {

constexpr std::wstring_view kEndOfOptions = L"--";
constexpr std::wstring_view kExtractToDir = L"--extract-to-dir";
// Where a program without a parent folder is started.
constexpr const wchar_t* kFallbackFolder = L"C:\\";

// The fixed arguments of every kind but ExtractToFolder, whose folder varies per group.
Arguments fixed_arguments(MenuItemKind kind) {
  switch (kind) {
    case MenuItemKind::ExtractHere:
      return {L"--extract-here"};
    case MenuItemKind::CompressZip:
      return {L"--compress-zip"};
    case MenuItemKind::Compress7z:
      return {L"--compress-7z"};
    case MenuItemKind::CompressDialog:
      return {L"--compress-dialog"};
    case MenuItemKind::ExtractToFolder:
    case MenuItemKind::Open:
    case MenuItemKind::Root:
      break;
  }
  return {};
}

// What an argument adds to a command line: its quoted length plus one separating space.
std::size_t cost(std::wstring_view text) { return quote_arg(text).size() + 1; }

}  // namespace

std::wstring quote_arg(std::wstring_view text) {
  if (!text.empty() && text.find_first_of(L" \t\"") == std::wstring_view::npos) return std::wstring(text);
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : text) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows: then each needs its own escape.
    out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    out += c;
    backslashes = 0;
  }
  // Trailing backslashes are doubled so that the closing quote stays a quote.
  out.append(2 * backslashes, L'\\');
  out += L'"';
  return out;
}

std::wstring build_command_line(std::wstring_view program, const Arguments& arguments) {
  std::wstring line = quote_arg(program);
  for (const std::wstring& argument : arguments) {
    line += L' ';
    line += quote_arg(argument);
  }
  return line;
}

Arguments job_arguments(const Arguments& fixed, std::span<const std::wstring> paths) {
  Arguments arguments = fixed;
  arguments.reserve(fixed.size() + 1 + paths.size());
  // The paths always follow this marker, after all fixed arguments.
  arguments.emplace_back(kEndOfOptions);
  arguments.insert(arguments.end(), paths.begin(), paths.end());
  return arguments;
}

// Packs paths greedily. With a base of 40, a budget of 100 and three paths costing 30 each: 70,
// then 100 still fits, then 130 would not, so the batches hold two paths and one. An empty list
// gives no batches and so no starts.
std::vector<Arguments> batch_paths(const Arguments& fixed, const std::vector<std::wstring>& paths) {
  std::size_t base = kCommandLineBase;
  for (const std::wstring& argument : fixed) base += cost(argument);
  std::vector<Arguments> batches;
  std::size_t first = 0;
  std::size_t running = base;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::size_t path_cost = cost(paths[i]);
    // A path that alone exceeds the budget still gets a start of its own.
    if (i > first && running + path_cost > kCommandLineBudget) {
      batches.push_back(job_arguments(fixed, std::span(paths).subspan(first, i - first)));
      first = i;
      running = base;
    }
    running += path_cost;
  }
  if (first < paths.size()) batches.push_back(job_arguments(fixed, std::span(paths).subspan(first)));
  return batches;
}

std::vector<Arguments> build_jobs(MenuItemKind kind, const std::vector<std::wstring>& paths) {
  if (kind != MenuItemKind::ExtractToFolder) return batch_paths(fixed_arguments(kind), paths);

  // One group per parent folder, in order of first appearance.
  struct Group {
    std::wstring folder;
    std::vector<std::wstring> paths;
  };
  std::vector<Group> groups;
  for (const std::wstring& path : paths) {
    // A path with no parent is grouped under an empty folder; folders are matched with same_path.
    const std::wstring_view folder = parent_path(path).value_or(std::wstring_view());
    auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return same_path(g.folder, folder); });
    if (group == groups.end()) {
      groups.push_back({std::wstring(folder), {}});
      group = groups.end() - 1;
    }
    group->paths.push_back(path);
  }
  std::vector<Arguments> jobs;
  for (const Group& group : groups) {
    // Only the folder argument goes through replace_unpaired_surrogates; the paths are passed as
    // they are.
    const Arguments fixed = {std::wstring(kExtractToDir), replace_unpaired_surrogates(group.folder)};
    for (Arguments& batch : batch_paths(fixed, group.paths)) jobs.push_back(std::move(batch));
  }
  return jobs;
}

HRESULT start_program(const std::wstring& program, const std::wstring& command_line) {
  // CreateProcessW may write into the command line, so it gets a copy of its own.
  std::vector<wchar_t> line(command_line.begin(), command_line.end());
  line.push_back(L'\0');
  const std::optional<std::wstring_view> parent = parent_path(program);
  // Runs in the program's own folder, or in the fallback when the program has no parent folder or
  // an empty one.
  const std::wstring folder = parent && !parent->empty() ? std::wstring(*parent) : std::wstring(kFallbackFolder);
  // Stops the build unless STARTUPINFOW is 104 bytes, the size that cb is set to.
  static_assert(sizeof(STARTUPINFOW) == 104);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  // No handles are inherited, and CREATE_DEFAULT_ERROR_MODE keeps the child from taking Explorer's
  // error mode.
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_DEFAULT_ERROR_MODE, nullptr,
                      folder.c_str(), &startup, &process)) {
    return HRESULT_FROM_WIN32(GetLastError());
  }
  // Never waited for.
  CloseHandle(process.hThread);
  // Closing the handles does not stop the process; it just leaves it unwatched.
  CloseHandle(process.hProcess);
  return S_OK;
}

HRESULT invoke_command(const MenuSettings& settings, MenuItemKind kind, IShellItemArray* items,
                       const StartProgram& start) {
  // The root opens a submenu and starts nothing; without a program set, every item fails with
  // E_FAIL.
  if (kind == MenuItemKind::Root) return S_OK;
  if (!settings.program) return E_FAIL;
  // The whole selection is taken, with no limit, so batching alone decides how many starts there
  // are.
  const MenuSelection selection = get_selection(items, kNoSelectionLimit);
  for (const Arguments& job : build_jobs(kind, selection.paths)) {
    // Starts made so far keep running; the rest are not made.
    const HRESULT hr = start(*settings.program, build_command_line(*settings.program, job));
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

}  // namespace varmo::shell
