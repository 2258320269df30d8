// The class registration of the service contract.
#include "platform/guid.h"
#include "platform/hresult.h"
#include "platform/registry.h"
#include "service/ZtServiceMavo.h"

namespace {

// An open key, closed when the holder goes.
struct Key {
    // Null means that no key was opened, and the destructor then does nothing.
    HKEY handle = nullptr;
    ~Key() {
        if (handle) RegCloseKey(handle);
    }
};

// Opens the key if it exists and creates it otherwise. Pass an empty holder, because the handle is
// overwritten without closing an earlier one.
LSTATUS create(HKEY parent, const char16_t* path, Key& key) {
    return RegCreateKeyExW(parent, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key.handle,
                           nullptr);
}

// The registry wants the size in bytes with the terminating null included: "1.0" gives (3 + 1) * 2
// = 8. A null `name` sets the key's default value.
LSTATUS setText(HKEY key, const char16_t* name, const std::u16string& text) {
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
}

// ERROR_ACCESS_DENIED, 5, becomes 0x80070005.
HRESULT fromStatus(LSTATUS status) {
    return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(status));
}

// Registering and unregistering both take the name from here, so they address the same key.
const std::u16string& classKeyName() {
    static const std::u16string name = platform::guidToU16String(CLSID_Zt3dCameraM710);
    return name;
}

}  // namespace

// The first failure ends the work and leaves the keys written so far; the next registration
// deletes them before it starts.
HRESULT RegisterZt3dCameraM710(const std::u16string& modulePath) {
    if (modulePath.empty()) return E_INVALIDARG;
    // The default value of LocalServer32 is a command line, where an unquoted space could end the
    // program's path early.
    const std::u16string quoted =
        modulePath.find(u' ') == std::u16string::npos ? modulePath : u"\"" + modulePath + u"\"";
    Key clsid;
    if (LSTATUS st = create(HKEY_CLASSES_ROOT, u"CLSID", clsid)) return fromStatus(st);
    // An earlier registration goes whole, so nothing stale stays below the class key.
    if (LSTATUS st = RegDeleteTreeW(clsid.handle, classKeyName().c_str()); st != ERROR_SUCCESS && st != ERROR_FILE_NOT_FOUND)
        return fromStatus(st);
    Key cls;
    if (LSTATUS st = create(clsid.handle, classKeyName().c_str(), cls)) return fromStatus(st);
    if (LSTATUS st = setText(cls.handle, nullptr, u"Zt3dCameraM710 Class")) return fromStatus(st);
    if (LSTATUS st = setText(cls.handle, u"AppID", platform::guidToU16String(APPID_TavrixKIVM710))) return fromStatus(st);
    {
        Key server;
        if (LSTATUS st = create(cls.handle, u"LocalServer32", server)) return fromStatus(st);
        if (LSTATUS st = setText(server.handle, nullptr, quoted)) return fromStatus(st);
        // This value is a plain path and not a command line, so it goes without quotes.
        if (LSTATUS st = setText(server.handle, u"ServerExecutable", modulePath)) return fromStatus(st);
    }
    {
        Key typeLib;
        if (LSTATUS st = create(cls.handle, u"TypeLib", typeLib)) return fromStatus(st);
        if (LSTATUS st = setText(typeLib.handle, nullptr, platform::guidToU16String(LIBID_ZtServiceMavoLib)))
            return fromStatus(st);
    }
    Key version;
    if (LSTATUS st = create(cls.handle, u"Version", version)) return fromStatus(st);
    return fromStatus(setText(version.handle, nullptr, u"1.0"));
}

// Can be repeated: a missing CLSID key or class key counts as success, since nothing is left to
// remove.
HRESULT UnregisterZt3dCameraM710() {
    Key clsid;
    const LSTATUS open = RegOpenKeyExW(HKEY_CLASSES_ROOT, u"CLSID", 0, KEY_ALL_ACCESS, &clsid.handle);
    if (open == ERROR_FILE_NOT_FOUND) return S_OK;
    if (open != ERROR_SUCCESS) return fromStatus(open);
    const LSTATUS st = RegDeleteTreeW(clsid.handle, classKeyName().c_str());
    return st == ERROR_FILE_NOT_FOUND ? S_OK : fromStatus(st);
}
