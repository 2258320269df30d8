// The plug-in's in-process server: its exports, the class factory and the registration from the
// module's registry scripts and type library.

#include <new>
#include <string>

#include "CMft0.h"
#include "platform/comregistrar.h"
#include "platform/process.h"
#include "platform/typelib.h"

namespace {

constexpr WORD kModuleScript = 101;
constexpr WORD kClassScript = 106;

class CMft0ClassFactory final : public platform::com::Object<IClassFactory> {
public:
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        auto* made = new (std::nothrow) mft0::CMft0();
        if (!made) return E_OUTOFMEMORY;
        const HRESULT hr = made->QueryInterface(riid, object);
        made->Release();  // the query's reference, if any, keeps it
        return hr;
    }
    HRESULT LockServer(BOOL lock) override {
        if (lock) mft0::LockModule();
        else mft0::UnlockModule();
        return S_OK;
    }
};

HRESULT runScript(WORD number, bool doRegister) {
    return platform::com::RunModuleScript(mft0::ResourceInstance(), number, doRegister, false);
}

}  // namespace

#define MFT0_EXPORT extern "C" __attribute__((visibility("default")))

MFT0_EXPORT HRESULT DllCanUnloadNow() { return mft0::ModuleLockCount() == 0 ? S_OK : S_FALSE; }

MFT0_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (clsid != CLSID_Mft0) return CLASS_E_CLASSNOTAVAILABLE;
    // Made once and shared; it lives as long as the module is loaded.
    static CMft0ClassFactory factory;
    return factory.QueryInterface(riid, object);
}

MFT0_EXPORT HRESULT DllRegisterServer() {
    HRESULT hr = runScript(kModuleScript, true);
    if (SUCCEEDED(hr)) hr = runScript(kClassScript, true);
    if (SUCCEEDED(hr)) hr = platform::com::RegisterModuleTypeLib(mft0::ResourceInstance(), false);
    return hr;
}

MFT0_EXPORT HRESULT DllUnregisterServer() {
    HRESULT hr = runScript(kClassScript, false);
    const HRESULT typelib = UnRegisterTypeLib(LIBID_QuorinTavrix3DcameraPluginLib, 1, 0, 0, SYS_WIN64);
    const HRESULT module = runScript(kModuleScript, false);
    if (SUCCEEDED(hr)) hr = typelib;
    if (SUCCEEDED(hr)) hr = module;
    return hr;
}

MFT0_EXPORT HRESULT DllInstall(BOOL install, LPCWSTR) {
    if (!install) return DllUnregisterServer();
    const HRESULT hr = DllRegisterServer();
    if (FAILED(hr)) DllUnregisterServer();  // leaves nothing of a broken registration behind
    return hr;
}
