// In-process servers: the library named in the registry is loaded once and stays loaded for the life
// of the process, so objects it made never outlive their code.

#include "inproc_server.h"

#include <cstdio>

#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/errors.h"
#include "platform/guid.h"
#include "platform/registry.h"
#include "platform/process.h"
#include "platform/strings.h"

namespace platform::com::detail {

HRESULT ClassesRootText(std::u16string_view key, const WCHAR* name, std::u16string* value) {
    const std::u16string path(key);
    const DWORD flags = RRF_RT_REG_SZ;  // REG_EXPAND_SZ comes expanded as REG_SZ
    auto failure = [](LSTATUS st) { return st == ERROR_FILE_NOT_FOUND ? REGDB_E_CLASSNOTREG : REGDB_E_READREGDB; };
    DWORD bytes = 0;
    LSTATUS st = RegGetValueW(HKEY_CLASSES_ROOT, path.c_str(), name, flags, nullptr, nullptr, &bytes);
    for (int attempt = 0; st == ERROR_SUCCESS || st == ERROR_MORE_DATA; ++attempt) {
        if (attempt == 3) break;  // changing faster than it can be read
        value->assign(bytes / sizeof(WCHAR) + 1, u'\0');
        bytes = static_cast<DWORD>(value->size() * sizeof(WCHAR));
        st = RegGetValueW(HKEY_CLASSES_ROOT, path.c_str(), name, flags, nullptr, value->data(), &bytes);
        if (st == ERROR_SUCCESS) {
            value->resize(platform::wcsnlen(value->data(), value->size()));
            return value->empty() ? REGDB_E_CLASSNOTREG : S_OK;
        }
    }
    return failure(st);
}

}  // namespace platform::com::detail

namespace platform::com::detail {
namespace {

// The default value of HKCR\CLSID\{clsid}\<sub>.
HRESULT ServerValue(REFCLSID rclsid, std::u16string_view sub, std::u16string* value) {
    std::u16string key = u"CLSID\\" + platform::guidToU16String(rclsid);
    key += u"\\";
    key += sub;
    return ClassesRootText(key, nullptr, value);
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
        // A library the registry names runs inside every process that activates the class: only
        // one no other user can change is loaded. Outside the lock: its initialisers may use COM.
        if (!path.starts_with('/')) {
            std::fprintf(stderr, "com: the in-process server %s is not loaded: not a full path\n", path.c_str());
            return E_ACCESSDENIED;
        }
        HMODULE module = platform::LoadTrustedLibrary(path);
        if (!module) {
            const DWORD error = GetLastError();
            std::fprintf(stderr, "com: the in-process server %s is not loaded: %s\n", path.c_str(),
                         platform::lastLoadErrorText().c_str());
            return error == ERROR_ACCESS_DENIED ? E_ACCESSDENIED : CO_E_DLLNOTFOUND;
        }
        auto found = reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(module, "DllGetClassObject"));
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
    std::u16string library;
    HRESULT hr = ServerValue(rclsid, u"InprocServer32", &library);
    if (FAILED(hr)) return hr;
    LPFNGETCLASSOBJECT entry = nullptr;
    hr = Libraries().Entry(platform::toUtf8(library), &entry);
    if (FAILED(hr)) return hr;
    *ppv = nullptr;
    try {
        hr = entry(rclsid, riid, ppv);
    } catch (...) {
        return E_UNEXPECTED;  // a module that lets an exception out of its entry point
    }
    if (SUCCEEDED(hr) && !*ppv) return E_UNEXPECTED;  // a success without an object
    return hr;
}

}  // namespace platform::com::detail
