// The COM plumbing every object of the extension shares: an identity shaped like
// IInspectable, one class interface, one atomic strong count, the free-threaded
// marshaler aggregated on the identity, and a weak-reference block made on first
// request. Written by hand because the extension links nothing but system DLLs.
#pragma once

#include <windows.h>
#include <inspectable.h>
#include <objbase.h>
#include <objidl.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <utility>

// mingw-w64 10 does not declare the weak-reference interfaces.
struct IWeakReference : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Resolve(REFIID riid, IInspectable** object) = 0;
};
__CRT_UUID_DECL(IWeakReference, 0x00000037, 0x0000, 0x0000, 0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)

struct IWeakReferenceSource : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetWeakReference(IWeakReference** weak) = 0;
};
__CRT_UUID_DECL(IWeakReferenceSource, 0x00000038, 0x0000, 0x0000, 0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                0x46)

namespace varmo::shell {

// Live COM objects, weak-reference blocks and server locks of this DLL. While it is
// above zero DllCanUnloadNow keeps the DLL loaded.
extern std::atomic<std::int64_t> MODULE_OBJECTS;

// A REFIID is a reference, so GCC assumes its address is never null and drops a plain
// check. Callers may still pass null; hide the pointer from the optimiser first.
inline bool is_null_address(const void* p) noexcept {
  asm volatile("" : "+r"(p));
  return p == nullptr;
}
inline bool is_null_iid(REFIID riid) noexcept { return is_null_address(&riid); }

// Runs a COM method body so that no exception leaves it.
template <class F>
HRESULT guarded(F&& body) noexcept {
  try {
    return std::forward<F>(body)();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

// An owning interface pointer.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ~ComPtr() { reset(); }
  void reset() noexcept {
    if (p_ != nullptr) p_->Release();
    p_ = nullptr;
  }
  T** put() noexcept {
    reset();
    return &p_;
  }
  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  T* detach() noexcept { return std::exchange(p_, nullptr); }

 private:
  T* p_ = nullptr;
};

// The weak reference handed out by IWeakReferenceSource. Once it exists it holds the
// object's strong count, so Resolve can tell a live object from a dead one without
// touching the object's memory. It is DLL code a caller may hold after the object is
// gone, so it counts as a module object until its last reference goes.
class WeakReferenceBlock final : public IWeakReference {
 public:
  WeakReferenceBlock(IInspectable* target, ULONG strong) noexcept : strong_(strong), target_(target) {
    MODULE_OBJECTS.fetch_add(1);
  }
  WeakReferenceBlock(const WeakReferenceBlock&) = delete;
  WeakReferenceBlock& operator=(const WeakReferenceBlock&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) noexcept override {
    if (is_null_iid(riid) || out == nullptr) return E_POINTER;
    *out = nullptr;
    if (riid == __uuidof(IUnknown) || riid == __uuidof(IWeakReference) || riid == __uuidof(IAgileObject)) {
      *out = static_cast<IWeakReference*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() noexcept override { return refs_.fetch_add(1) + 1; }
  ULONG STDMETHODCALLTYPE Release() noexcept override {
    const ULONG left = refs_.fetch_sub(1) - 1;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Resolve(REFIID riid, IInspectable** object) noexcept override {
    if (is_null_iid(riid) || object == nullptr) return E_POINTER;
    *object = nullptr;
    // A new strong reference only while another one still keeps the object alive.
    ULONG strong = strong_.load();
    do {
      if (strong == 0) return S_OK;
    } while (!strong_.compare_exchange_weak(strong, strong + 1));
    const HRESULT hr = target_->QueryInterface(riid, reinterpret_cast<void**>(object));
    target_->Release();
    return hr;
  }

  std::atomic<ULONG> strong_;

 private:
  ~WeakReferenceBlock() { MODULE_OBJECTS.fetch_sub(1); }

  std::atomic<ULONG> refs_{1};
  IInspectable* const target_;
};

// Base of every COM object: `Derived` implements `ClassInterface`'s own methods.
template <class Derived, class ClassInterface>
class ComObject : public IInspectable, public ClassInterface, public IWeakReferenceSource {
 public:
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

  IInspectable* identity() noexcept { return static_cast<IInspectable*>(this); }
  ClassInterface* class_interface() noexcept { return static_cast<ClassInterface*>(this); }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) noexcept override {
    if (is_null_iid(riid) || out == nullptr) return E_POINTER;
    *out = nullptr;
    if (riid == __uuidof(IUnknown) || riid == __uuidof(IInspectable) || riid == __uuidof(IAgileObject)) {
      *out = identity();
    } else if (riid == __uuidof(ClassInterface)) {
      *out = class_interface();
    } else if (riid == __uuidof(IWeakReferenceSource)) {
      *out = static_cast<IWeakReferenceSource*>(this);
    } else if (riid == __uuidof(IMarshal)) {
      return query_marshaler(out);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }

  ULONG STDMETHODCALLTYPE AddRef() noexcept override {
    std::uintptr_t state = state_.load();
    for (;;) {
      if (WeakReferenceBlock* block = block_of(state)) return block->strong_.fetch_add(1) + 1;
      if (state_.compare_exchange_weak(state, state + kCountStep)) return count_of(state) + 1;
    }
  }

  ULONG STDMETHODCALLTYPE Release() noexcept override {
    std::uintptr_t state = state_.load();
    ULONG left = 0;
    for (;;) {
      if (WeakReferenceBlock* block = block_of(state)) {
        left = block->strong_.fetch_sub(1) - 1;
        break;
      }
      if (state_.compare_exchange_weak(state, state - kCountStep)) {
        left = count_of(state) - 1;
        break;
      }
    }
    if (left == 0) delete static_cast<Derived*>(this);
    return left;
  }

  HRESULT STDMETHODCALLTYPE GetIids(ULONG* count, IID** iids) noexcept override {
    if (count == nullptr || iids == nullptr) return E_POINTER;
    *count = 0;
    *iids = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING* name) noexcept override {
    if (name == nullptr) return E_POINTER;
    *name = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTrustLevel(TrustLevel* level) noexcept override {
    if (level == nullptr) return E_POINTER;
    *level = BaseTrust;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE GetWeakReference(IWeakReference** weak) noexcept override {
    if (weak == nullptr) return E_POINTER;
    *weak = nullptr;
    std::uintptr_t state = state_.load();
    if (block_of(state) == nullptr) {
      // Made without a lock: the loser of a race drops its own block.
      auto* made = new (std::nothrow) WeakReferenceBlock(identity(), 0);
      if (made == nullptr) return E_OUTOFMEMORY;
      for (;;) {
        if (block_of(state) != nullptr) {
          made->Release();
          break;
        }
        made->strong_.store(count_of(state));
        if (state_.compare_exchange_weak(state, reinterpret_cast<std::uintptr_t>(made))) break;
      }
    }
    WeakReferenceBlock* block = block_of(state_.load());
    block->AddRef();
    *weak = block;
    return S_OK;
  }

 protected:
  ComObject() noexcept { MODULE_OBJECTS.fetch_add(1); }
  virtual ~ComObject() {
    if (IUnknown* marshaler = marshaler_.load()) marshaler->Release();
    if (WeakReferenceBlock* block = block_of(state_.load())) block->Release();
    MODULE_OBJECTS.fetch_sub(1);
  }

 private:
  // The strong count lives here, shifted left with the low bit set, until a weak
  // reference is asked for; then the field holds the (aligned) block that holds it.
  static constexpr std::uintptr_t kCountStep = 2;
  static WeakReferenceBlock* block_of(std::uintptr_t state) noexcept {
    return (state & 1) != 0 ? nullptr : reinterpret_cast<WeakReferenceBlock*>(state);
  }
  static ULONG count_of(std::uintptr_t state) noexcept { return static_cast<ULONG>(state >> 1); }

  HRESULT query_marshaler(void** out) noexcept {
    IUnknown* marshaler = marshaler_.load();
    if (marshaler == nullptr) {
      IUnknown* made = nullptr;
      const HRESULT hr = CoCreateFreeThreadedMarshaler(identity(), &made);
      if (FAILED(hr)) return hr;
      if (marshaler_.compare_exchange_strong(marshaler, made)) {
        marshaler = made;
      } else {
        made->Release();
      }
    }
    return marshaler->QueryInterface(__uuidof(IMarshal), out);
  }

  std::atomic<std::uintptr_t> state_{kCountStep | 1};
  std::atomic<IUnknown*> marshaler_{nullptr};
};

}  // namespace varmo::shell
