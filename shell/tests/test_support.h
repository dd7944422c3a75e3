// Helpers of the extension's tests: paths under wine, temporary folders, registry
// values, and shell item arrays (real ones and one of the tests' own).
#pragma once

#include <windows.h>
#include <shobjidl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace varmo::shell::testing {

// A path of the build folder as the Windows programs see it (wine's Z: drive).
std::wstring windows_path(const char* unix_path);
std::wstring dll_path();

// A fresh folder for one test, removed with everything in it at the end.
class TempFolder {
 public:
  TempFolder();
  explicit TempFolder(std::wstring path);  // takes over an existing or new folder
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder();
  const std::wstring& path() const { return path_; }
  std::wstring operator/(const std::wstring& name) const { return path_ + L"\\" + name; }

 private:
  std::wstring path_;
};

void make_file(const std::wstring& path, const std::string& content = "x");
void make_folder(const std::wstring& path);
void copy_file(const std::wstring& from, const std::wstring& to);
void remove_tree(const std::wstring& path);

// The extension's settings key of the current user.
void clear_settings();
void set_string(const wchar_t* name, const std::wstring& value);
void set_raw(const wchar_t* name, DWORD type, const void* bytes, DWORD size);
void set_dword(const wchar_t* name, DWORD value);

// One loaded copy of the extension's DLL.
class Extension {
 public:
  explicit Extension(const std::wstring& dll = dll_path());
  Extension(const Extension&) = delete;
  Extension& operator=(const Extension&) = delete;
  ~Extension();
  // A root command with the settings as they are now.
  IExplorerCommand* root() const;

 private:
  using GetClassObjectFn = HRESULT(STDAPICALLTYPE*)(const CLSID*, const IID*, void**);
  HMODULE module_;
  GetClassObjectFn get_class_object_ = nullptr;
};

// A real shell item array over existing files and folders.
IShellItemArray* real_item_array(const std::vector<std::wstring>& paths);

// An IShellItemArray of the tests' own: items with given display paths (nullopt: no
// file-system path), a failing GetCount on request, and a record of what was asked.
class FakeItemArray final : public IShellItemArray {
 public:
  explicit FakeItemArray(std::vector<std::optional<std::wstring>> paths, bool streams = true);
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE BindToHandler(IBindCtx*, REFGUID, REFIID, void**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetPropertyStore(GETPROPERTYSTOREFLAGS, REFIID, void**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetPropertyDescriptionList(REFPROPERTYKEY, REFIID, void**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetAttributes(SIATTRIBFLAGS flags, SFGAOF mask, SFGAOF* attributes) override;
  HRESULT STDMETHODCALLTYPE GetCount(DWORD* count) override;
  HRESULT STDMETHODCALLTYPE GetItemAt(DWORD index, IShellItem** item) override;
  HRESULT STDMETHODCALLTYPE EnumItems(IEnumShellItems**) override { return E_NOTIMPL; }

  bool fail_count = false;
  // The highest index asked of GetItemAt, or -1.
  std::atomic<long> highest_index{-1};
  std::atomic<int> attribute_calls{0};

 private:
  std::atomic<ULONG> refs_{1};
  std::vector<std::optional<std::wstring>> paths_;
  bool streams_;
};

}  // namespace varmo::shell::testing
