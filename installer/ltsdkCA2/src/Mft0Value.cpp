// The driver-transform value on every registered depth interface of the camera.

#include <string>

#include "Action.h"
#include "ltsdkCA2/ltsdkCA2.h"
#include "platform/registry.h"
#include "platform/strings.h"
#include "platform/wcautil.h"

namespace {

// Each subkey stands for one registered device interface, and its name carries the device path
// with '#' as separator.
constexpr char16_t kClassKey[] =
    u"SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\{E5323777-F976-4f5b-9B55-B94699C46E44}";
constexpr char16_t kValueName[] = u"CameraPostProcessingPluginCLSID";
constexpr char16_t kTransformClsid[] = u"{590620BE-78DD-4D53-BF61-2B5754739790}";
// The camera's depth interface (MI_02). The first text names a product id no camera of this kind
// has; the second is the id the camera reports, so its interfaces are the ones found.
constexpr const char16_t* kDepthInterfaces[] = {u"#USB#VID_2F5E&PID_0A66&MI_02", u"#USB#VID_2F5E&PID_0A80&MI_02"};

// A plain substring test that respects case, so the vendor, product and interface ids must appear
// in upper case just as listed.
bool selected(const std::u16string& name) {
    for (const char16_t* text : kDepthInterfaces)
        if (name.find(text) != std::u16string::npos) return true;
    return false;
}

// Gives the log line and the return value of a failure the same converted code.
UINT result(LSTATUS st) { return ltsdk::Win32Result(DWORD(st)); }

}  // namespace

// Walks the subkeys of the class key and sets or deletes the value on those that `selected`
// accepts. The first failure ends the walk, and interfaces already handled keep their change. If
// no subkey matches, nothing is changed and the result is still 0.
uint32_t UpdateMFT0RegistryValue(RegistryAction action) {
    // The log formats take narrow text through %s, so the UTF-16 path is converted once for all
    // messages.
    const std::string classPath = platform::toUtf8(kClassKey);
    HKEY classKey = nullptr;
    LSTATUS st = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kClassKey, 0, KEY_ALL_ACCESS, &classKey);
    if (st != ERROR_SUCCESS) {
        WcaLogError(HRESULT(result(st)), "Failed to open key %s", classPath.c_str());
        return result(st);
    }
    // The count is taken once. The loop changes only values further down and adds or removes no
    // subkey of the class key itself, so its own work does not shift the indexes.
    DWORD count = 0;
    st = RegQueryInfoKeyW(classKey, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr, nullptr);
    if (st != ERROR_SUCCESS) {
        WcaLogError(HRESULT(result(st)), "Failed to Query Info key %s", classPath.c_str());
        RegCloseKey(classKey);
        return result(st);
    }
    if (count) WcaLog(LOGMSG_VERBOSE, "nNumber of sub keys: %d\n", int(count));
    for (DWORD i = 0; i < count; ++i) {
        WCHAR buffer[256];
        // Has to be set again on every pass, because the call replaces the capacity with the
        // length of the name it found. Key names have at most 255 characters, so 256 leaves room
        // for the terminator.
        DWORD length = 256;
        st = RegEnumKeyExW(classKey, i, buffer, &length, nullptr, nullptr, nullptr, nullptr);
        if (st != ERROR_SUCCESS) {
            WcaLogError(HRESULT(result(st)), "Failed to Enumerate key %s", classPath.c_str());
            RegCloseKey(classKey);
            return result(st);
        }
        std::u16string name(buffer, length);
        if (!selected(name)) continue;
        // The number is the position among all subkeys, starting at one, and not a count of
        // cameras.
        WcaLog(LOGMSG_VERBOSE, "detected Tavrix depth device (%d) %s\n", int(i + 1), platform::toUtf8(name).c_str());
        // This key is opened and never created, so a matching interface without it makes the whole
        // action fail.
        std::u16string path = std::u16string(kClassKey) + u"\\" + name + u"\\#GLOBAL\\Device Parameters";
        std::string pathText = platform::toUtf8(path);
        HKEY parameters = nullptr;
        st = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &parameters);
        if (st != ERROR_SUCCESS) {
            WcaLogError(HRESULT(result(st)), "Failed to open key %s", pathText.c_str());
            RegCloseKey(classKey);
            return result(st);
        }
        if (action == RegistryAction::Add) {
            WcaLog(LOGMSG_VERBOSE, "Adding MFT0 registry key");
            // The size is in bytes and must include the terminating zero: 38 characters and the
            // terminator make 39 units, or 78 bytes.
            st = RegSetValueExW(parameters, kValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(kTransformClsid),
                                sizeof kTransformClsid);
            if (st != ERROR_SUCCESS) {
                WcaLogError(HRESULT(result(st)), "Failed to SetStringValue path %s ValueName %s, Value %s",
                            pathText.c_str(), platform::toUtf8(kValueName).c_str(), platform::toUtf8(kTransformClsid).c_str());
                RegCloseKey(parameters);
                RegCloseKey(classKey);
                return result(st);
            }
        } else if (action == RegistryAction::Remove) {
            BYTE value[2048];
            DWORD size = sizeof value;
            // A missing value is not a failure, so the removal can run again or without an earlier
            // Add. The data read is not used; only the outcome of the query matters.
            if (RegQueryValueExW(parameters, kValueName, nullptr, nullptr, value, &size) != ERROR_SUCCESS) {
                WcaLog(LOGMSG_VERBOSE, "MFT0 registry value does not exist");
            } else {
                WcaLog(LOGMSG_VERBOSE, "MFT0 registry value exists trying to remove");
                st = RegDeleteValueW(parameters, kValueName);
                if (st != ERROR_SUCCESS) {
                    WcaLogError(HRESULT(result(st)), "Failed to DeleteValue path %s ValueName %s", pathText.c_str(),
                                platform::toUtf8(kValueName).c_str());
                    RegCloseKey(parameters);
                    RegCloseKey(classKey);
                    return result(st);
                }
            }
        }
        // From here on only the class key is left open, so the failure branch closes just that
        // one.
        st = RegCloseKey(parameters);
        if (st != ERROR_SUCCESS) {
            WcaLogError(HRESULT(result(st)), "Failed to Close tavrix depth device registry Key");
            RegCloseKey(classKey);
            return result(st);
        }
    }
    st = RegCloseKey(classKey);
    if (st != ERROR_SUCCESS) {
        WcaLogError(HRESULT(result(st)), "Failed to Close registry Key");
        return result(st);
    }
    WcaLog(LOGMSG_STANDARD, "Update MFT0 Registry Success...");
    return 0;
}

// Both entry points run the same walk and differ only in the action they pass.
UINT AddMFT0RegistryCA(MSIHANDLE install) {
    return ltsdk::RunAction(install, "AddMFT0RegistryCA action", [] {
        WcaLog(LOGMSG_VERBOSE, "Starting Custom Action AddMFT0RegistryCA...");
        return UINT(UpdateMFT0RegistryValue(RegistryAction::Add));
    });
}

UINT RemoveMFT0RegistryCA(MSIHANDLE install) {
    return ltsdk::RunAction(install, "RemoveMFT0RegistryCA action", [] {
        WcaLog(LOGMSG_VERBOSE, "Starting Custom Action RemoveMFT0RegistryCA...");
        return UINT(UpdateMFT0RegistryValue(RegistryAction::Remove));
    });
}
