// In-process servers: the library named in the registry is loaded once and stays loaded for the life
// of the process, so objects it made never outlive their code.

#include "inproc_server.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/errors.h"
#include "platform/guid.h"
#include "platform/registry.h"
#include "platform/comserver.h"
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

namespace platform::com {

namespace {
bool trustedOwner(const struct stat& st) { return st.st_uid == 0 || st.st_uid == geteuid(); }
}  // namespace

// A library the registry names runs inside every process that activates the class; a folder with
// the sticky bit, such as /tmp, may be writable: others cannot replace what is in it.
std::string UnsafeLibraryPath(const std::string& path) {
    if (path.empty() || path.front() != '/') return "not a full path";
    char* resolved = realpath(path.c_str(), nullptr);
    if (!resolved) return "not found";
    std::string real(resolved);
    std::free(resolved);
    struct stat st {};
    if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "not a regular file";
    if (!trustedOwner(st)) return "owned by another user";
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return "writable by other users";
    for (std::string folder = real.substr(0, real.rfind('/'));; folder = folder.substr(0, folder.rfind('/'))) {
        const std::string name = folder.empty() ? "/" : folder;
        if (::stat(name.c_str(), &st) != 0) return "its folder cannot be read";
        if (!trustedOwner(st)) return "in a folder owned by another user: " + name;
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))
            return "in a folder writable by other users: " + name;
        if (folder.empty()) break;
    }
    return {};
}

}  // namespace platform::com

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
        if (const std::string why = UnsafeLibraryPath(path); !why.empty()) {
            std::fprintf(stderr, "com: the in-process server %s is not loaded: %s\n", path.c_str(), why.c_str());
            return why == "not found" ? CO_E_DLLNOTFOUND : E_ACCESSDENIED;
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
