// A stand-in for the desktop program in the launch tests. It writes what it was started
// with to <pid>.log in the folder named by VARMO_STUB_LOG_DIR: its command line, its
// current folder, its own path and its arguments as CommandLineToArgvW parses them,
// separated by NULs (UTF-16). With VARMO_STUB_WAIT_FOR it first waits for that file.
#include <windows.h>
#include <shellapi.h>

#include <string>

namespace {

std::wstring environment(const wchar_t* name) {
  wchar_t value[32768];
  const DWORD n = GetEnvironmentVariableW(name, value, 32768);
  return n > 0 && n < 32768 ? std::wstring(value, n) : std::wstring();
}

}  // namespace

int main() {
  const std::wstring folder = environment(L"VARMO_STUB_LOG_DIR");
  if (folder.empty()) return 2;
  const std::wstring wait_for = environment(L"VARMO_STUB_WAIT_FOR");
  if (!wait_for.empty()) {
    // Bounded, so that a test that never makes the file still ends; no log then.
    int tries = 0;
    while (GetFileAttributesW(wait_for.c_str()) == INVALID_FILE_ATTRIBUTES) {
      if (++tries > 6000) return 3;
      Sleep(10);
    }
  }

  std::wstring log = GetCommandLineW();
  log += L'\0';
  wchar_t buffer[32768];
  DWORD n = GetCurrentDirectoryW(32768, buffer);
  log.append(buffer, n < 32768 ? n : 0);
  log += L'\0';
  n = GetModuleFileNameW(nullptr, buffer, 32768);
  log.append(buffer, n < 32768 ? n : 0);
  int count = 0;
  if (LPWSTR* arguments = CommandLineToArgvW(GetCommandLineW(), &count)) {
    for (int i = 0; i < count; ++i) {
      log += L'\0';
      log += arguments[i];
    }
    LocalFree(arguments);
  }

  // Written whole under a temporary name, then renamed: a reader never sees half a log.
  const std::wstring name = folder + L"\\" + std::to_wstring(GetCurrentProcessId());
  HANDLE file = CreateFileW((name + L".tmp").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 4;
  DWORD written = 0;
  const BOOL ok = WriteFile(file, log.data(), static_cast<DWORD>(log.size() * sizeof(wchar_t)), &written, nullptr);
  CloseHandle(file);
  if (!ok || !MoveFileExW((name + L".tmp").c_str(), (name + L".log").c_str(), MOVEFILE_REPLACE_EXISTING)) return 5;
  return 0;
}
