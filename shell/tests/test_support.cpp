/*
 * Helpers shared by the shell tests. Build paths given in Unix form are turned into Z: drive
 * paths. Temporary folders are emptied when made and removed on destruction, and values are
 * written to or cleared from the menu's settings key under HKEY_CURRENT_USER. Extension loads a
 * copy of the DLL and creates root commands through its class factory. Selections come either from
 * real item ID lists or from FakeItemArray, whose items only report file system paths and which
 * records how it was queried. Failures to set anything up throw std::runtime_error.
 */
#include "test_support.h"

#include "class_id.h"
#include "com_object.h"

#include <shlobj.h>
#include <shellapi.h>
#include <shlwapi.h>

#include <gtest/gtest.h>

#include <stdexcept>

namespace varmo::shell::testing {

namespace {

// The key that clear_settings deletes and set_raw writes into.
constexpr const wchar_t* kSettingsKey = L"Software\\Brenmark\\Varmo\\ShellMenu";

// The first call measures, the second converts. An empty input gives n = 0 and thus an empty
// result.
std::wstring widen(const std::string& text) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// A display-name-only shell item for FakeItemArray.
class FakeItem final : public IShellItem {
 public:
  // Without a path, the item has no file system name at all.
  explicit FakeItem(std::optional<std::wstring> path) : path_(std::move(path)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (riid == __uuidof(IUnknown) || riid == __uuidof(IShellItem)) {
      *out = static_cast<IShellItem*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The count is atomic, so items can be shared across threads.
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE BindToHandler(IBindCtx*, REFGUID, REFIID, void**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetParent(IShellItem**) override { return E_NOTIMPL; }
  // Only SIGDN_FILESYSPATH is answered; name is nulled first so a failure never leaves an old
  // pointer. The copy comes from SHStrDupW and is freed by the caller with CoTaskMemFree.
  HRESULT STDMETHODCALLTYPE GetDisplayName(SIGDN sigdn, LPWSTR* name) override {
    *name = nullptr;
    if (sigdn != SIGDN_FILESYSPATH || !path_) return E_INVALIDARG;
    return SHStrDupW(path_->c_str(), name);
  }
  HRESULT STDMETHODCALLTYPE GetAttributes(SFGAOF, SFGAOF*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Compare(IShellItem*, SICHINTF, int*) override { return E_NOTIMPL; }

 private:
  // Starts at 1, the reference of whoever created the item.
  std::atomic<ULONG> refs_{1};
  std::optional<std::wstring> path_;
};

}  // namespace

// "/tmp/a" becomes "Z:\tmp\a".
std::wstring windows_path(const char* unix_path) {
  std::wstring path = L"Z:" + widen(unix_path);
  for (wchar_t& c : path) {
    if (c == L'/') c = L'\\';
  }
  return path;
}

std::wstring dll_path() { return windows_path(VARMO_SHELL_DLL); }

// Named "<suite>.<test>-<process id>", with '/' replaced because parameterized test names contain
// it. A leftover folder of that name is removed first.
TempFolder::TempFolder() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = test != nullptr ? std::string(test->test_suite_name()) + "." + test->name() : "test";
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  make_folder(windows_path(VARMO_TEST_TEMP));
  path_ = windows_path(VARMO_TEST_TEMP) + L"\\" + widen(name) + L"-" + std::to_wstring(GetCurrentProcessId());
  remove_tree(path_);
  make_folder(path_);
}

TempFolder::TempFolder(std::wstring path) : path_(std::move(path)) {
  remove_tree(path_);
  make_folder(path_);
}

// Removes the whole folder with everything the test left in it.
TempFolder::~TempFolder() { remove_tree(path_); }

// CREATE_ALWAYS empties an existing file of that name.
void make_file(const std::wstring& path, const std::string& content) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot create a test file");
  DWORD written = 0;
  WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
  CloseHandle(file);
}

// An existing entry of that name is accepted without error.
void make_folder(const std::wstring& path) {
  if (!CreateDirectoryW(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    throw std::runtime_error("cannot create a test folder");
  }
}

// FALSE lets the copy overwrite an existing target.
void copy_file(const std::wstring& from, const std::wstring& to) {
  if (!CopyFileW(from.c_str(), to.c_str(), FALSE)) throw std::runtime_error("cannot copy a test file");
}

// Depth first: contents are removed before their folder. Failures are not reported.
void remove_tree(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    DeleteFileW(path.c_str());
    return;
  }
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = found.cFileName;
      if (name != L"." && name != L"..") remove_tree(path + L"\\" + name);
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  RemoveDirectoryW(path.c_str());
}

// Deletes the key with all its values; a missing key is fine.
void clear_settings() { RegDeleteTreeW(HKEY_CURRENT_USER, kSettingsKey); }

// Creates the key if needed and writes the bytes exactly as given. Because type and size are
// independent, tests can store malformed values.
void set_raw(const wchar_t* name, DWORD type, const void* bytes, DWORD size) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, kSettingsKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
      ERROR_SUCCESS) {
    throw std::runtime_error("cannot create the settings key");
  }
  const LSTATUS status = RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(bytes), size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) throw std::runtime_error("cannot write a settings value");
}

void set_string(const wchar_t* name, const std::wstring& value) {
  // The size counts the terminating NUL: "ab" is written as 6 bytes.
  set_raw(name, REG_SZ, value.c_str(), static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

void set_dword(const wchar_t* name, DWORD value) { set_raw(name, REG_DWORD, &value, sizeof(value)); }

Extension::Extension(const std::wstring& dll) : module_(LoadLibraryW(dll.c_str())) {
  if (module_ == nullptr) throw std::runtime_error("cannot load the extension");
  get_class_object_ =
      reinterpret_cast<GetClassObjectFn>(reinterpret_cast<void*>(GetProcAddress(module_, "DllGetClassObject")));
}

// Commands from root() must be released before this runs, because FreeLibrary may unmap the code
// they run.
Extension::~Extension() { FreeLibrary(module_); }

// The factory is released on return; the caller owns the returned command.
IExplorerCommand* Extension::root() const {
  ComPtr<IClassFactory> factory;
  if (get_class_object_(&kMenuClassId, &__uuidof(IClassFactory), reinterpret_cast<void**>(factory.put())) != S_OK) {
    throw std::runtime_error("no class factory");
  }
  IExplorerCommand* command = nullptr;
  if (factory->CreateInstance(nullptr, __uuidof(IExplorerCommand), reinterpret_cast<void**>(&command)) != S_OK) {
    throw std::runtime_error("no root command");
  }
  return command;
}

// One absolute ID list is built per path. All lists are freed after the array is made, whether or
// not that succeeded.
IShellItemArray* real_item_array(const std::vector<std::wstring>& paths) {
  std::vector<PIDLIST_ABSOLUTE> lists;
  for (const std::wstring& path : paths) {
    PIDLIST_ABSOLUTE list = ILCreateFromPathW(path.c_str());
    if (list == nullptr) throw std::runtime_error("no item id list for a test path");
    lists.push_back(list);
  }
  IShellItemArray* array = nullptr;
  const HRESULT hr = SHCreateShellItemArrayFromIDLists(static_cast<UINT>(lists.size()),
                                                       const_cast<PCIDLIST_ABSOLUTE_ARRAY>(lists.data()), &array);
  for (PIDLIST_ABSOLUTE list : lists) ILFree(list);
  if (FAILED(hr)) throw std::runtime_error("cannot make a shell item array");
  return array;
}

FakeItemArray::FakeItemArray(std::vector<std::optional<std::wstring>> paths, bool streams)
    : paths_(std::move(paths)), streams_(streams) {}

HRESULT FakeItemArray::QueryInterface(REFIID riid, void** out) {
  if (riid == __uuidof(IUnknown) || riid == __uuidof(IShellItemArray)) {
    *out = static_cast<IShellItemArray*>(this);
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

ULONG FakeItemArray::Release() {
  const ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

// Counts the call in attribute_calls. When streams_ is set, every item has SFGAO_STREAM, otherwise
// no attribute at all. S_OK only if every bit asked for is set: a mask of SFGAO_STREAM with
// streams_ false gives 0 and S_FALSE.
HRESULT FakeItemArray::GetAttributes(SIATTRIBFLAGS, SFGAOF mask, SFGAOF* attributes) {
  ++attribute_calls;
  *attributes = streams_ ? (mask & SFGAO_STREAM) : 0;
  return *attributes == mask ? S_OK : S_FALSE;
}

HRESULT FakeItemArray::GetCount(DWORD* count) {
  // fail_count lets a test exercise a failing GetCount.
  if (fail_count) return E_FAIL;
  *count = static_cast<DWORD>(paths_.size());
  return S_OK;
}

HRESULT FakeItemArray::GetItemAt(DWORD index, IShellItem** item) {
  // Keeps the largest index ever asked for, even across threads. On failure, compare_exchange_weak
  // reloads seen, and the loop stops once index is no longer above it: with seen at 2, index 5
  // stores 5, while index 1 changes nothing.
  long seen = highest_index.load();
  while (static_cast<long>(index) > seen && !highest_index.compare_exchange_weak(seen, static_cast<long>(index))) {
  }
  *item = nullptr;
  if (index >= paths_.size()) return E_INVALIDARG;
  *item = new FakeItem(paths_[index]);
  return S_OK;
}

}  // namespace varmo::shell::testing
