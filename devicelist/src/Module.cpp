// The server's module: its exports, the class factory of TQDevices, and the registration from the
// module's registry scripts and type library, for all users or per user.

#include <atomic>
#include <cctype>
#include <new>
#include <string>

#include "TQDevices.h"
#include "platform/comregistrar.h"
#include "platform/locale.h"
#include "platform/process.h"
#include "platform/typelib.h"

namespace tqkiv {

namespace {

constexpr WORD kModuleScript = 101;
constexpr WORD kClassScript = 106;
constexpr char16_t kAppId[] = u"{0EA1632B-A32C-4E58-8C10-D78E934231D5}";

std::atomic<long> g_locks{0};
std::atomic<bool> g_perUser{false};

void moduleMarker() {}

HMODULE ThisModule() {
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&moduleMarker), &module);
    return module;
}

class CTQDevicesFactory final : public platform::com::Object<IClassFactory> {
  public:
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        CTQDevices* made = nullptr;
        try {
            made = new CTQDevices();
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        const HRESULT hr = made->QueryInterface(riid, object);
        made->Release();  // a failed query destroys it
        return hr;
    }
    HRESULT LockServer(BOOL lock) override {
        if (lock)
            LockModule();
        else
            UnlockModule();
        return S_OK;
    }
};

// The thread's locale is the system default while the scripts run, as for every registration.
class SystemLocale {
  public:
    SystemLocale() : m_previous(GetThreadLocale()) { SetThreadLocale(LOCALE_SYSTEM_DEFAULT); }
    ~SystemLocale() { SetThreadLocale(m_previous); }
    SystemLocale(const SystemLocale&) = delete;
    SystemLocale& operator=(const SystemLocale&) = delete;

  private:
    LCID m_previous;
};

HRESULT RunScript(WORD number, bool doRegister) {
    return platform::com::RunModuleScript(ThisModule(), number, doRegister, g_perUser.load(),
                                          {{u"APPID", kAppId}});
}

}  // namespace

void LockModule() { g_locks.fetch_add(1, std::memory_order_relaxed); }
void UnlockModule() { g_locks.fetch_sub(1, std::memory_order_acq_rel); }
long ModuleLockCount() { return g_locks.load(std::memory_order_acquire); }

}  // namespace tqkiv

#define TQKIV_EXPORT extern "C" __attribute__((visibility("default")))

TQKIV_EXPORT HRESULT DllCanUnloadNow() { return tqkiv::ModuleLockCount() == 0 ? S_OK : S_FALSE; }

TQKIV_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (clsid != CLSID_TQDevices) return CLASS_E_CLASSNOTAVAILABLE;
    // Made on the first request (the initialisation is the lock) and kept while the module is loaded.
    static tqkiv::CTQDevicesFactory factory;
    return factory.QueryInterface(riid, object);
}

TQKIV_EXPORT HRESULT DllRegisterServer() {
    tqkiv::SystemLocale locale;
    HRESULT hr = tqkiv::RunScript(tqkiv::kModuleScript, true);
    if (SUCCEEDED(hr)) hr = tqkiv::RunScript(tqkiv::kClassScript, true);
    if (SUCCEEDED(hr))
        hr = platform::com::RegisterModuleTypeLib(tqkiv::ThisModule(), tqkiv::g_perUser.load());
    return hr;
}

TQKIV_EXPORT HRESULT DllUnregisterServer() {
    tqkiv::SystemLocale locale;
    HRESULT hr = tqkiv::RunScript(tqkiv::kClassScript, false);
    const HRESULT typelib = tqkiv::g_perUser.load()
                                ? UnRegisterTypeLibForUser(LIBID_TQKIVLib, 1, 0, 0, SYS_WIN64)
                                : UnRegisterTypeLib(LIBID_TQKIVLib, 1, 0, 0, SYS_WIN64);
    const HRESULT module = tqkiv::RunScript(tqkiv::kModuleScript, false);
    if (SUCCEEDED(hr)) hr = typelib;
    if (SUCCEEDED(hr)) hr = module;
    return hr;
}

// "user" in any letter case, and nothing longer, switches to per-user registration.
TQKIV_EXPORT HRESULT DllInstall(BOOL install, LPCWSTR commandLine) {
    if (commandLine) {
        const char16_t user[] = u"user";
        size_t i = 0;
        while (i < 4 && commandLine[i] < 128 && std::tolower(static_cast<int>(commandLine[i])) == user[i])
            ++i;
        if (i == 4 && commandLine[4] == 0) tqkiv::g_perUser.store(true);
    }
    if (!install) return DllUnregisterServer();
    const HRESULT hr = DllRegisterServer();
    if (FAILED(hr)) DllUnregisterServer();  // leaves nothing of a broken registration behind
    return hr;
}

// The exports' ordinals 1 to 5, as the loader finds an ordinal: the symbol named with the suffix.
#define TQKIV_ORDINAL(name, number) \
    TQKIV_EXPORT decltype(name) name##_##number __attribute__((alias(#name)))
TQKIV_ORDINAL(DllCanUnloadNow, 1);
TQKIV_ORDINAL(DllGetClassObject, 2);
TQKIV_ORDINAL(DllInstall, 3);
TQKIV_ORDINAL(DllRegisterServer, 4);
TQKIV_ORDINAL(DllUnregisterServer, 5);
