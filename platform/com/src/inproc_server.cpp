// In-process servers: the library named in the registry is loaded once and stays loaded for the life
// of the process, so objects it made never outlive their code.

#include "inproc_server.h"

#include <dlfcn.h>

#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/errors.h"
#include "platform/guid.h"
#include "platform/registry.h"
#include "platform/strings.h"

namespace platform::com::detail {
namespace {

std::u16string ClassKey(REFCLSID rclsid, std::u16string_view sub) {
    std::u16string key = u"CLSID\\" + platform::guidToU16String(rclsid);
    key += u"\\";
    key += sub;
    return key;
}

// The default value of HKCR\CLSID\{clsid}\<sub>, expanded; empty when there is none.
std::u16string ServerValue(REFCLSID rclsid, std::u16string_view sub) {
    const std::u16string key = ClassKey(rclsid, sub);
    DWORD bytes = 0;
    const DWORD flags = RRF_RT_REG_SZ;  // REG_EXPAND_SZ comes expanded as REG_SZ
    if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, flags, nullptr, nullptr, &bytes) != ERROR_SUCCESS)
        return {};
    std::u16string value(bytes / sizeof(WCHAR) + 1, u'\0');
    for (int attempt = 0; attempt < 3; ++attempt) {
        bytes = static_cast<DWORD>(value.size() * sizeof(WCHAR));
        LSTATUS st = RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, flags, nullptr, value.data(), &bytes);
        if (st == ERROR_SUCCESS) {
            value.resize(platform::wcsnlen(value.data(), value.size()));
            return value;
        }
        if (st != ERROR_MORE_DATA) return {};
        value.assign(bytes / sizeof(WCHAR) + 1, u'\0');  // changed between the two reads
    }
    return {};
}

class ServerLibraries {
public:
    // The library's DllGetClassObject, loading the library on first use.
    HRESULT Entry(const std::string& path, LPFNGETCLASSOBJECT* entry) {
        {
            std::lock_guard lock(mutex_);
            if (auto it = entries_.find(path); it != entries_.end()) {
                *entry = it->second;
                return S_OK;
            }
        }
        // Loaded outside the lock: the library's initialisers may use COM themselves.
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) return CO_E_DLLNOTFOUND;
        auto found = reinterpret_cast<LPFNGETCLASSOBJECT>(dlsym(handle, "DllGetClassObject"));
        if (!found) return CO_E_ERRORINDLL;  // stays loaded: its code may already be referenced
        std::lock_guard lock(mutex_);
        *entry = entries_.emplace(path, found).first->second;
        return S_OK;
    }

private:
    std::mutex mutex_;
    std::unordered_map<std::string, LPFNGETCLASSOBJECT> entries_;  // guarded by mutex_
};

ServerLibraries& Libraries() {
    static auto* libraries = new ServerLibraries();  // never destroyed: loaded code outlives exit handlers
    return *libraries;
}

}  // namespace

HRESULT GetInprocServerClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
    const std::u16string library = ServerValue(rclsid, u"InprocServer32");
    if (library.empty()) return REGDB_E_CLASSNOTREG;
    LPFNGETCLASSOBJECT entry = nullptr;
    HRESULT hr = Libraries().Entry(platform::toUtf8(library), &entry);
    if (FAILED(hr)) return hr;
    *ppv = nullptr;
    hr = entry(rclsid, riid, ppv);
    if (SUCCEEDED(hr) && !*ppv) return E_UNEXPECTED;  // a success without an object
    return hr;
}

bool HasLocalServer(REFCLSID rclsid) { return !ServerValue(rclsid, u"LocalServer32").empty(); }

}  // namespace platform::com::detail
