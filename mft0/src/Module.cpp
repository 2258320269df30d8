// The plug-in's in-process server: its exports, the class factory and the registration from the
// module's registry scripts and type library.

#include <new>
#include <string>

#include "CMft0.h"
#include "platform/comregistrar.h"
#include "platform/process.h"
#include "platform/strings.h"
#include "platform/typelib.h"

using ATL::CComPtr;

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

std::u16string modulePath() {
    WCHAR path[4096] = {};
    const DWORD length = GetModuleFileNameW(mft0::ResourceInstance(), path, 4096);
    return length > 0 && length < 4096 ? std::u16string(path, length) : std::u16string();
}

HRESULT script(WORD number, std::u16string& text) {
    HMODULE module = mft0::ResourceInstance();
    HRSRC found = FindResourceExW(module, u"REGISTRY", MAKEINTRESOURCEW(number), 0);
    if (!found) return HRESULT_FROM_WIN32(GetLastError());
    const auto* data = static_cast<const char*>(LockResource(LoadResource(module, found)));
    text = platform::toUtf16(std::string_view(data, SizeofResource(module, found)));
    return S_OK;
}

HRESULT runScript(WORD number, bool doRegister) {
    const std::u16string path = modulePath();
    if (path.empty()) return E_FAIL;
    std::u16string text;
    if (HRESULT hr = script(number, text); FAILED(hr)) return hr;
    platform::com::Registrar registrar;
    registrar.AddReplacement(u"MODULE", path);
    return doRegister ? registrar.StringRegister(text) : registrar.StringUnregister(text);
}

HRESULT registerTypeLibrary() {
    const std::u16string path = modulePath();
    CComPtr<ITypeLib> library;
    std::u16string from = path;
    HRESULT hr = LoadTypeLibEx(path.c_str(), REGKIND_NONE, &library);
    if (FAILED(hr)) {
        // A type-library file beside the module, with the module's name.
        const size_t slash = path.rfind(u'/'), dot = path.rfind(u'.');
        from = (dot != std::u16string::npos && (slash == std::u16string::npos || dot > slash) ? path.substr(0, dot) : path) +
               u".tlb";
        hr = LoadTypeLibEx(from.c_str(), REGKIND_NONE, &library);
        if (FAILED(hr)) return hr;
    }
    return RegisterTypeLib(library, from.c_str(), nullptr);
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
    if (SUCCEEDED(hr)) hr = registerTypeLibrary();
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
