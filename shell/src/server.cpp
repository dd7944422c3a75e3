// The DLL's COM entry points and its one class factory.
#include "class_id.h"
#include "com_object.h"
#include "commands.h"
#include "settings.h"

namespace varmo::shell {

// LockServer raises and lowers this count, and DllCanUnloadNow reports S_OK only when it is zero.
std::atomic<std::int64_t> MODULE_OBJECTS{0};

namespace {

class MenuClassFactory final : public ComObject<MenuClassFactory, IClassFactory> {
 public:
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** out) noexcept override {
    if (is_null_iid(riid) || out == nullptr) return E_POINTER;
    *out = nullptr;
    // *out is already cleared, so the caller sees null on this failure too.
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    // Each instance gets freshly read settings, so a registry change shows in the next created
    // menu.
    return guarded([&] { return create_root_command(build_menu_settings(), riid, out); });
  }

  HRESULT STDMETHODCALLTYPE LockServer(WINBOOL lock) noexcept override {
    if (lock) {
      MODULE_OBJECTS.fetch_add(1);
    } else {
      MODULE_OBJECTS.fetch_sub(1);
    }
    return S_OK;
  }
};

}  // namespace

}  // namespace varmo::shell

STDAPI DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* out) {
  using namespace varmo::shell;
  if (is_null_iid(clsid) || is_null_iid(riid) || out == nullptr) return E_POINTER;
  *out = nullptr;
  if (clsid != kMenuClassId) return CLASS_E_CLASSNOTAVAILABLE;
  auto* factory = new (std::nothrow) MenuClassFactory();
  if (factory == nullptr) return E_OUTOFMEMORY;
  const HRESULT hr = factory->QueryInterface(riid, out);
  // Drops the creation reference once QueryInterface has added the caller's, so a failed query
  // keeps no factory.
  factory->Release();
  return hr;
}

STDAPI DllCanUnloadNow() { return varmo::shell::MODULE_OBJECTS.load() == 0 ? S_OK : S_FALSE; }
