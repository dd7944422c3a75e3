// The DLL as COM and Explorer use it: its exports, class factory, object identities,
// marshaling, weak references and unloading.
#include "class_id.h"
#include "test_support.h"

#include <inspectable.h>
#include <objbase.h>
#include <shobjidl.h>

#include <gtest/gtest.h>

#include <thread>

// The weak-reference interfaces, declared as the DLL declares them.
#include "com_object.h"

namespace varmo::shell {
namespace {

// The exports with their reference parameters as the pointers they are, so that the
// tests can pass null.
using GetClassObjectFn = HRESULT(STDAPICALLTYPE*)(const CLSID*, const IID*, void**);
using CanUnloadNowFn = HRESULT(STDAPICALLTYPE*)();
using CreateInstanceFn = HRESULT(STDMETHODCALLTYPE*)(IClassFactory*, IUnknown*, const IID*, void**);
using QueryInterfaceFn = HRESULT(STDMETHODCALLTYPE*)(IUnknown*, const IID*, void**);

// The free-threaded marshaler's unmarshal class (mingw's import library holds another value).
constexpr CLSID kInProcFreeMarshaler = {0x0000033a, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// A class id that is not the extension's.
constexpr GUID kOtherClassId = {0x4ee8df54, 0x9ae5, 0x4029, {0xb6, 0xc5, 0xa6, 0xa2, 0x18, 0xf6, 0xef, 0x96}};

// Fixture that loads the DLL with LoadLibraryW and calls its exports directly, without going
// through COM. Each test starts with cleared settings in a multithreaded apartment. TearDown then
// requires DllCanUnloadNow to answer S_OK, so a test that leaves any object of the DLL alive fails
// there.
class LoadedServer : public ::testing::Test {
 protected:
  // The exports are fetched by name and checked before any test body runs. A failed ASSERT here
  // ends SetUp early, which is why TearDown checks module_ before using it.
  void SetUp() override {
    testing::clear_settings();
    ASSERT_HRESULT_SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    module_ = LoadLibraryW(testing::dll_path().c_str());
    ASSERT_NE(module_, nullptr);
    get_class_object_ = reinterpret_cast<GetClassObjectFn>(
        reinterpret_cast<void*>(GetProcAddress(module_, "DllGetClassObject")));
    can_unload_now_ =
        reinterpret_cast<CanUnloadNowFn>(reinterpret_cast<void*>(GetProcAddress(module_, "DllCanUnloadNow")));
    ASSERT_NE(get_class_object_, nullptr);
    ASSERT_NE(can_unload_now_, nullptr);
  }
  // DllCanUnloadNow is asked before FreeLibrary because the function pointer lives inside the
  // module and is gone once it is freed.
  void TearDown() override {
    if (module_ != nullptr) {
      EXPECT_EQ(can_unload_now_(), S_OK) << "objects of the DLL left alive";
      FreeLibrary(module_);
    }
    CoUninitialize();
  }

  // Returns an owned reference, or null after a recorded failure. The caller releases it.
  IClassFactory* factory() {
    IClassFactory* factory = nullptr;
    EXPECT_EQ(get_class_object_(&kMenuClassId, &__uuidof(IClassFactory), reinterpret_cast<void**>(&factory)), S_OK);
    return factory;
  }
  // The factory is released when made goes out of scope, so only the returned command, which the
  // caller owns, stays alive.
  IExplorerCommand* root() {
    ComPtr<IClassFactory> made;
    *made.put() = factory();
    IExplorerCommand* command = nullptr;
    EXPECT_EQ(made->CreateInstance(nullptr, __uuidof(IExplorerCommand), reinterpret_cast<void**>(&command)), S_OK);
    return command;
  }

  HMODULE module_ = nullptr;
  GetClassObjectFn get_class_object_ = nullptr;
  CanUnloadNowFn can_unload_now_ = nullptr;
};

// A wrong class or any null argument fails without leaving an object behind. A factory that is
// created but refused for the asked interface is released again, so the module can unload. A
// factory handed out as IUnknown keeps the module loaded until it is released.
TEST_F(LoadedServer, GetClassObjectChecksItsArguments) {
  // Starting from a non-null value proves that the export writes null on failure rather than
  // leaving the variable untouched.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(get_class_object_(&kOtherClassId, &__uuidof(IClassFactory), &out), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(get_class_object_(&kMenuClassId, &__uuidof(IClassFactory), nullptr), E_POINTER);
  EXPECT_EQ(get_class_object_(nullptr, &__uuidof(IClassFactory), &out), E_POINTER);
  EXPECT_EQ(get_class_object_(&kMenuClassId, nullptr, &out), E_POINTER);
  // The factory made for a refused interface is gone again.
  out = reinterpret_cast<void*>(1);
  EXPECT_EQ(get_class_object_(&kMenuClassId, &__uuidof(IExplorerCommand), &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(can_unload_now_(), S_OK);

  IUnknown* unknown = nullptr;
  ASSERT_EQ(get_class_object_(&kMenuClassId, &__uuidof(IUnknown), reinterpret_cast<void**>(&unknown)), S_OK);
  EXPECT_EQ(can_unload_now_(), S_FALSE);
  unknown->Release();
}

TEST_F(LoadedServer, CreateInstanceRefusesAggregationAndOtherInterfaces) {
  ComPtr<IClassFactory> made;
  *made.put() = factory();
  // IUnknown takes vtable slots 0 to 2, so slot 3 of an IClassFactory is CreateInstance. Calling
  // through the pointer signature lets the test pass a null IID pointer, which REFIID cannot
  // express.
  auto create = reinterpret_cast<CreateInstanceFn>((*reinterpret_cast<void***>(made.get()))[3]);
  void* out = reinterpret_cast<void*>(1);
  // Any non-null outer unknown asks for aggregation; the factory itself serves as one here.
  EXPECT_EQ(made->CreateInstance(made.get(), __uuidof(IExplorerCommand), &out), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(out, nullptr);
  out = reinterpret_cast<void*>(1);
  EXPECT_EQ(made->CreateInstance(nullptr, __uuidof(IEnumExplorerCommand), &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(create(made.get(), nullptr, nullptr, &out), E_POINTER);
  EXPECT_EQ(create(made.get(), nullptr, &__uuidof(IExplorerCommand), nullptr), E_POINTER);

  // Only the factory lives.
  made.reset();
  // Once its last reference is gone, the factory counts for nothing toward unloading.
  EXPECT_EQ(can_unload_now_(), S_OK);
}

// The lock outlives the factory that took it. A second factory object releases it, so the lock
// count belongs to the module, not to one factory.
TEST_F(LoadedServer, LockServerHoldsTheModule) {
  ComPtr<IClassFactory> made;
  *made.put() = factory();
  EXPECT_EQ(made->LockServer(TRUE), S_OK);
  made.reset();
  EXPECT_EQ(can_unload_now_(), S_FALSE);
  *made.put() = factory();
  EXPECT_EQ(made->LockServer(FALSE), S_OK);
  made.reset();
  EXPECT_EQ(can_unload_now_(), S_OK);
}

// For the command, its enumerator and the factory alike: IUnknown, IInspectable and IAgileObject
// all return one identity pointer. That pointer differs from the pointer the test holds, and
// asking the identity for the class interface gives back the held pointer. The identity's
// IInspectable methods report no IIDs, no class name and BaseTrust.
TEST_F(LoadedServer, OneIdentityPerObject) {
  ComPtr<IExplorerCommand> command;
  *command.put() = root();
  IEnumExplorerCommand* enumerator = nullptr;
  ASSERT_EQ(command->EnumSubCommands(&enumerator), S_OK);
  ComPtr<IClassFactory> made;
  *made.put() = factory();

  for (IUnknown* object : {static_cast<IUnknown*>(command.get()), static_cast<IUnknown*>(enumerator),
                           static_cast<IUnknown*>(made.get())}) {
    void* unknown = nullptr;
    void* inspectable = nullptr;
    void* agile = nullptr;
    ASSERT_EQ(object->QueryInterface(__uuidof(IUnknown), &unknown), S_OK);
    ASSERT_EQ(object->QueryInterface(__uuidof(IInspectable), &inspectable), S_OK);
    ASSERT_EQ(object->QueryInterface(__uuidof(IAgileObject), &agile), S_OK);
    EXPECT_EQ(unknown, inspectable);
    EXPECT_EQ(unknown, agile);
    EXPECT_NE(unknown, static_cast<void*>(object)) << "the class interface is not the identity";

    // Asked from the identity, the class interface comes back.
    void* again = nullptr;
    // Chooses the interface under which the loop's current object was obtained, so the query from
    // the identity can be compared with the held pointer.
    const IID& own = object == static_cast<IUnknown*>(command.get())  ? __uuidof(IExplorerCommand)
                     : object == static_cast<IUnknown*>(enumerator) ? __uuidof(IEnumExplorerCommand)
                                                                     : __uuidof(IClassFactory);
    ASSERT_EQ(static_cast<IUnknown*>(unknown)->QueryInterface(own, &again), S_OK);
    EXPECT_EQ(again, static_cast<void*>(object));

    auto* identity = static_cast<IInspectable*>(inspectable);
    // Each out value starts non-empty, so the checks show that the method really wrote zero, null
    // or BaseTrust.
    ULONG count = 9;
    IID* iids = reinterpret_cast<IID*>(1);
    EXPECT_EQ(identity->GetIids(&count, &iids), S_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(iids, nullptr);
    HSTRING name = reinterpret_cast<HSTRING>(1);
    EXPECT_EQ(identity->GetRuntimeClassName(&name), S_OK);
    EXPECT_EQ(name, nullptr);
    TrustLevel level = FullTrust;
    EXPECT_EQ(identity->GetTrustLevel(&level), S_OK);
    EXPECT_EQ(level, BaseTrust);
    EXPECT_EQ(identity->GetIids(nullptr, &iids), E_POINTER);
    EXPECT_EQ(identity->GetRuntimeClassName(nullptr), E_POINTER);
    EXPECT_EQ(identity->GetTrustLevel(nullptr), E_POINTER);

    void* other = reinterpret_cast<void*>(1);
    EXPECT_EQ(object->QueryInterface(__uuidof(IShellItem), &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(object->QueryInterface(__uuidof(IUnknown), nullptr), E_POINTER);
    // Slot 0 is QueryInterface; calling it raw allows a null IID pointer.
    auto query = reinterpret_cast<QueryInterfaceFn>((*reinterpret_cast<void***>(object))[0]);
    EXPECT_EQ(query(object, nullptr, &other), E_POINTER);

    // Four references were added in this round (three queries and again), and all four are
    // released so the count is back where it started.
    static_cast<IUnknown*>(unknown)->Release();
    identity->Release();
    static_cast<IUnknown*>(agile)->Release();
    static_cast<IUnknown*>(again)->Release();
  }
  // The enumerator is a raw pointer and is released by hand. command and made are released by
  // their ComPtrs before TearDown checks unloading.
  enumerator->Release();
}

// The command aggregates the free-threaded marshaler. Its IMarshal reports the in-process
// free-threaded unmarshal class, and asking that IMarshal for IUnknown returns the command's own
// identity.
TEST_F(LoadedServer, FreeThreadedMarshaler) {
  ComPtr<IExplorerCommand> command;
  *command.put() = root();
  ComPtr<IMarshal> marshal;
  ASSERT_EQ(command->QueryInterface(__uuidof(IMarshal), reinterpret_cast<void**>(marshal.put())), S_OK);
  CLSID unmarshal_class{};
  ASSERT_EQ(marshal->GetUnmarshalClass(__uuidof(IExplorerCommand), command.get(), MSHCTX_INPROC, nullptr,
                                       MSHLFLAGS_NORMAL, &unmarshal_class),
            S_OK);
  EXPECT_EQ(unmarshal_class, kInProcFreeMarshaler);
  // The marshaler is aggregated: asked back, it gives the command's identity.
  void* identity = nullptr;
  void* through_marshal = nullptr;
  ASSERT_EQ(command->QueryInterface(__uuidof(IUnknown), &identity), S_OK);
  ASSERT_EQ(marshal->QueryInterface(__uuidof(IUnknown), &through_marshal), S_OK);
  EXPECT_EQ(identity, through_marshal);
  static_cast<IUnknown*>(identity)->Release();
  static_cast<IUnknown*>(through_marshal)->Release();
}

// Repeated GetWeakReference calls return a single shared block. Resolve returns the command while
// it lives; after the last Release it returns S_OK with null. Each held weak reference keeps DLL
// code in use, so the module cannot unload until it is released.
TEST_F(LoadedServer, WeakReferenceResolvesOnlyWhileTheObjectLives) {
  // Held raw with exactly one reference, so the Release on 222 is the last one.
  IExplorerCommand* command = root();
  ComPtr<IWeakReferenceSource> source;
  ASSERT_EQ(command->QueryInterface(__uuidof(IWeakReferenceSource), reinterpret_cast<void**>(source.put())), S_OK);
  ComPtr<IWeakReference> weak;
  ASSERT_EQ(source->GetWeakReference(weak.put()), S_OK);
  ComPtr<IWeakReference> same;
  ASSERT_EQ(source->GetWeakReference(same.put()), S_OK);
  EXPECT_EQ(weak.get(), same.get()) << "one block per object";
  same.reset();
  source.reset();

  IInspectable* resolved = nullptr;
  ASSERT_EQ(weak->Resolve(__uuidof(IExplorerCommand), &resolved), S_OK);
  EXPECT_EQ(static_cast<void*>(resolved), static_cast<void*>(command));
  resolved->Release();

  // The command counts the same before and after its count moved into the block.
  command->AddRef();
  // 1 here means the test's own reference is still counted correctly after the weak reference took
  // over the count.
  EXPECT_EQ(command->Release(), 1u);
  command->Release();
  resolved = reinterpret_cast<IInspectable*>(1);
  EXPECT_EQ(weak->Resolve(__uuidof(IExplorerCommand), &resolved), S_OK);
  // S_OK with a null result, not an error code, is how a dead object is reported.
  EXPECT_EQ(resolved, nullptr);
  EXPECT_EQ(weak->Resolve(__uuidof(IExplorerCommand), nullptr), E_POINTER);

  // The weak reference is code of the DLL: it must stay loaded while one is held.
  EXPECT_EQ(can_unload_now_(), S_FALSE);
  weak.reset();
  EXPECT_EQ(can_unload_now_(), S_OK);
}

// Over 20 rounds, four threads each create the weak reference of a fresh command at the same
// moment and also AddRef and Release it. Every thread must receive the same block, and the count
// must still reach zero afterwards.
TEST_F(LoadedServer, WeakReferencesRacingForTheFirstBlock) {
  for (int round = 0; round < 20; ++round) {
    IExplorerCommand* command = root();
    IWeakReference* got[4] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      // t is captured by value because the loop variable changes; each thread writes only its own
      // slot of got.
      threads.emplace_back([&, t] {
        ComPtr<IWeakReferenceSource> source;
        command->QueryInterface(__uuidof(IWeakReferenceSource), reinterpret_cast<void**>(source.put()));
        source->GetWeakReference(&got[t]);
        command->AddRef();
        command->Release();
      });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 1; t < 4; ++t) EXPECT_EQ(got[t], got[0]);
    // The threads' AddRef and Release pairs cancel out, so the reference from root() is the last
    // and the command dies here.
    EXPECT_EQ(command->Release(), 0u);
    for (IWeakReference* weak : got) {
      IInspectable* resolved = reinterpret_cast<IInspectable*>(1);
      EXPECT_EQ(weak->Resolve(__uuidof(IUnknown), &resolved), S_OK);
      EXPECT_EQ(resolved, nullptr);
      weak->Release();
    }
  }
}

// The class as COM creates it from its registration.
class RegisteredServer : public ::testing::Test {
 protected:
  // Class key removed whole in TearDown.
  static constexpr const wchar_t* kClassKey = L"CLSID\\{4EE8DF54-9AE5-4029-B6C5-A6A218F6EF95}";
  // Registers the DLL path as the InprocServer32 default value and sets ThreadingModel to Both, so
  // COM loads the object directly in either apartment type. Sizes include the terminating NUL: a
  // 10-character path is written as 22 bytes.
  void SetUp() override {
    testing::clear_settings();
    HKEY key = nullptr;
    const std::wstring server = std::wstring(kClassKey) + L"\\InprocServer32";
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, server.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const std::wstring dll = testing::dll_path();
    RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(dll.c_str()),
                   static_cast<DWORD>((dll.size() + 1) * sizeof(wchar_t)));
    const std::wstring model = L"Both";
    RegSetValueExW(key, L"ThreadingModel", 0, REG_SZ, reinterpret_cast<const BYTE*>(model.c_str()),
                   static_cast<DWORD>((model.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
  }
  // These tests initialize COM themselves, so this fixture only undoes the registration.
  void TearDown() override { RegDeleteTreeW(HKEY_CLASSES_ROOT, kClassKey); }

  // GetModuleHandleW adds no reference, so checking whether the module is loaded cannot keep it
  // loaded.
  static bool loaded() { return GetModuleHandleW(L"varmo_shell.dll") != nullptr; }
  // A delay of 0 asks COM to unload, at once, every DLL whose DllCanUnloadNow answers S_OK.
  static void free_unused() { CoFreeUnusedLibrariesEx(0, 0); }
};

// The command is created in a single-threaded apartment and marshaled to a thread in the
// multithreaded apartment. Because it aggregates the free-threaded marshaler, the pointer that
// arrives is the object itself, and calls on it work from the other apartment.
TEST_F(RegisteredServer, CommandFromAnStaIsUsedDirectlyOnAnMta) {
  ASSERT_HRESULT_SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
  {
    ComPtr<IExplorerCommand> command;
    ASSERT_EQ(CoCreateInstance(kMenuClassId, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IExplorerCommand),
                               reinterpret_cast<void**>(command.put())),
              S_OK);
    IStream* stream = nullptr;
    ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(__uuidof(IExplorerCommand), command.get(), &stream), S_OK);
    IExplorerCommand* unmarshalled = nullptr;
    HRESULT unmarshal_result = E_FAIL;
    std::wstring title;
    std::thread mta([&] {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      // CoGetInterfaceAndReleaseStream releases the stream whether it succeeds or not, so stream
      // is not touched afterwards.
      unmarshal_result = CoGetInterfaceAndReleaseStream(stream, __uuidof(IExplorerCommand),
                                                        reinterpret_cast<void**>(&unmarshalled));
      if (SUCCEEDED(unmarshal_result)) {
        LPWSTR text = nullptr;
        if (unmarshalled->GetTitle(nullptr, &text) == S_OK) title = text;
        // When GetTitle failed, text is still null, and CoTaskMemFree accepts null.
        CoTaskMemFree(text);
        unmarshalled->Release();
      }
      CoUninitialize();
    });
    mta.join();
    EXPECT_EQ(unmarshal_result, S_OK);
    // Only the pointer values are compared here; the reference taken in the thread was already
    // released.
    EXPECT_EQ(unmarshalled, command.get()) << "no proxy between the apartments";
    // With settings cleared, the default English title is expected.
    EXPECT_EQ(title, L"Varmo");
  }
  CoUninitialize();
}

// A live command, a server lock and a weak reference each keep the DLL loaded on their own. They
// are dropped in that order, and the DLL unloads only after the last of them is gone.
TEST_F(RegisteredServer, UnloadedOnlyWhenNothingOfItLives) {
  ASSERT_HRESULT_SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  {
    ComPtr<IExplorerCommand> command;
    ASSERT_EQ(CoCreateInstance(kMenuClassId, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IExplorerCommand),
                               reinterpret_cast<void**>(command.put())),
              S_OK);
    ASSERT_TRUE(loaded());
    free_unused();
    EXPECT_TRUE(loaded()) << "a command lives";

    ComPtr<IWeakReference> weak;
    {
      ComPtr<IWeakReferenceSource> source;
      ASSERT_EQ(command->QueryInterface(__uuidof(IWeakReferenceSource), reinterpret_cast<void**>(source.put())),
                S_OK);
      ASSERT_EQ(source->GetWeakReference(weak.put()), S_OK);
    }
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(CoGetClassObject(kMenuClassId, CLSCTX_INPROC_SERVER, nullptr, __uuidof(IClassFactory),
                               reinterpret_cast<void**>(factory.put())),
              S_OK);
    // The lock is taken and the factory released at once, so that afterwards only the lock stands
    // for it.
    ASSERT_EQ(factory->LockServer(TRUE), S_OK);
    factory.reset();

    command.reset();
    free_unused();
    EXPECT_TRUE(loaded()) << "a lock and a weak reference live";

    ASSERT_EQ(CoGetClassObject(kMenuClassId, CLSCTX_INPROC_SERVER, nullptr, __uuidof(IClassFactory),
                               reinterpret_cast<void**>(factory.put())),
              S_OK);
    ASSERT_EQ(factory->LockServer(FALSE), S_OK);
    factory.reset();
    free_unused();
    // ASSERT rather than EXPECT, because calling Resolve on a weak reference whose code was
    // unloaded would crash.
    ASSERT_TRUE(loaded()) << "a weak reference lives";
    IInspectable* resolved = reinterpret_cast<IInspectable*>(1);
    EXPECT_EQ(weak->Resolve(__uuidof(IUnknown), &resolved), S_OK);
    EXPECT_EQ(resolved, nullptr);

    weak.reset();
    free_unused();
    // Nothing of the DLL lives any more, so CoFreeUnusedLibrariesEx may unload it.
    EXPECT_FALSE(loaded());
  }
  CoUninitialize();
}

}  // namespace
}  // namespace varmo::shell
