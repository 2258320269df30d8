// The kit context, CustomActionData and the reboot marker.

#include "Action.h"

#include <cerrno>
#include <new>

#include "platform/registry.h"
#include "platform/strings.h"
#include "platform/wcautil.h"

namespace ltsdk {

// Running out of memory becomes an ordinary result here, so the context is still ended and the
// exception does not reach the installer through the C exports.
UINT RunAction(MSIHANDLE install, const char* logName, const std::function<UINT()>& body) {
    HRESULT hr = WcaInitialize(install, logName);
    if (FAILED(hr)) return UINT(hr);
    UINT result;
    try {
        result = body();
    } catch (const std::bad_alloc&) {
        WcaLogError(E_OUTOFMEMORY, "Out of memory");
        result = UINT(E_OUTOFMEMORY);
    }
    WcaFinalize(result);
    return result;
}

// On failure the caller's string keeps what it had.
UINT ReadCustomActionData(std::u16string& value) {
    LPWSTR data = nullptr;
    HRESULT hr = WcaGetProperty(u"CustomActionData", &data);
    if (FAILED(hr)) {
        WcaLogError(hr, "WcaGetProperty failed");
        return UINT(hr);
    }
    WcaLog(LOGMSG_VERBOSE, "WcaGetProperty success...");
    // The value goes into a buffer of 259 characters with its terminator.
    constexpr size_t kCapacity = 259;
    UINT result = 0;
    // 258 characters pass; 259 would leave no room for the terminator and give ERANGE.
    if (platform::wcslen(data) >= kCapacity) {
        result = ERANGE;
        WcaLogError(HRESULT(result), "wcsncpy_s('%ls') failed", data);
    } else {
        value = data;
    }
    // The assignment above copied the text, so the buffer can be released on both branches.
    ReleaseStr(data);
    return result;
}

// The device actions ignore this result, so a marker that cannot be written does not make them
// fail.
DWORD SetRebootRequired() {
    WcaLog(LOGMSG_STANDARD, "Reboot is required. Setting registry value RebootRequired=1");
    WcaLog(LOGMSG_STANDARD, "Creating registry key...");
    HKEY key = nullptr;
    DWORD disposition = 0;
    LSTATUS st = RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorin\\TQSDK2014", 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 KEY_WRITE, nullptr, &key, &disposition);
    if (st != ERROR_SUCCESS) {
        WcaLogError(HRESULT_FROM_WIN32(DWORD(st)), "RegCreateKeyEx failed");
        // The log line carries the HRESULT form, but the caller gets the plain Win32 code.
        return DWORD(st);
    }
    WcaLog(LOGMSG_VERBOSE, "RegCreateKeyEx success...");
    WcaLog(LOGMSG_STANDARD, disposition == REG_CREATED_NEW_KEY ? "No existing key -> created a new one."
                                                               : "The key already exists -> doing nothing.");
    WcaLog(LOGMSG_STANDARD, "Setting registry value...");
    static constexpr char16_t kOne[] = u"1";
    // sizeof counts the terminator, as a REG_SZ value needs: two characters, 4 bytes.
    st = RegSetValueExW(key, u"RebootRequired", 0, REG_SZ, reinterpret_cast<const BYTE*>(kOne), sizeof kOne);
    if (st != ERROR_SUCCESS) {
        WcaLogError(HRESULT_FROM_WIN32(DWORD(st)), "RegSetValueEx failed");
        // st still holds the write's error, because the result of this close is not kept.
        RegCloseKey(key);
        return DWORD(st);
    }
    WcaLog(LOGMSG_VERBOSE, "RegSetValueEx success...");
    WcaLog(LOGMSG_STANDARD, "Registry value set successfully.");
    // The value is already written here; a failed close is logged as a warning, yet its code is
    // still returned.
    st = RegCloseKey(key);
    if (st != ERROR_SUCCESS) WcaLog(LOGMSG_STANDARD, "Warning: RegCloseKey failed!");
    return DWORD(st);
}

}  // namespace ltsdk
