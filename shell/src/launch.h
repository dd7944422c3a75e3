// Carrying a command out: the desktop program is started with the operation and the
// selected paths, in as many starts as the command-line budget needs. The extension
// never waits for it.
#pragma once

#include "settings.h"

#include <shobjidl.h>

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varmo::shell {

using Arguments = std::vector<std::wstring>;

// What one start's command line may cost, in UTF-16 units, and the share set aside
// for the program path and the "--" separator.
inline constexpr std::size_t kCommandLineBudget = 30000;
inline constexpr std::size_t kCommandLineBase = 300;

// Quoted for the Microsoft C runtime's command-line parsing, when it needs to be.
std::wstring quote_arg(std::wstring_view text);
std::wstring build_command_line(std::wstring_view program, const Arguments& arguments);
Arguments job_arguments(const Arguments& fixed, std::span<const std::wstring> paths);
// The argument lists of one group of paths, cut to the budget.
std::vector<Arguments> batch_paths(const Arguments& fixed, const std::vector<std::wstring>& paths);
// The argument lists of every start, in start order.
std::vector<Arguments> build_jobs(MenuItemKind kind, const std::vector<std::wstring>& paths);

// Starts the program with a command line; S_OK or the failure.
using StartProgram = std::function<HRESULT(const std::wstring& program, const std::wstring& command_line)>;
HRESULT start_program(const std::wstring& program, const std::wstring& command_line);

// Invoke of a command of `kind` on the selection, starting through `start`.
HRESULT invoke_command(const MenuSettings& settings, MenuItemKind kind, IShellItemArray* items,
                       const StartProgram& start);

}  // namespace varmo::shell
