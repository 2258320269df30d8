// The camera-presence property and the virtual device actions.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Action.h"
#include "ltsdkCA2/ltsdkCA2.h"
#include "platform/setupapi.h"
#include "platform/strings.h"
#include "platform/wcautil.h"

namespace ltsdk {
namespace {

// These ids tie the actions together: a device is created under one, its driver is updated by the
// same one, and removal looks for it in lower case.
constexpr char16_t kCameraId[] = u"ROOT\\TAVRIXVD";
constexpr char16_t kBusId[] = u"ROOT\\TAVRIXVBD";
// GetDriverNum compares these texts exactly, case included, to tell whether the device already
// exists. A changed text would no longer find devices installed under the old one.
constexpr char16_t kCameraDescription[] = u"Quorin(R) Tavrix(TM) 3D Camera Virtual Driver";
constexpr char16_t kBusDescription[] = u"Quorin(R) Tavrix(TM) 3D Camera Virtual Bus Driver";
constexpr char16_t kPresenceProperty[] = u"_50A0E8B7_115D_44DA_A9BE_329990124DFB";

// Changes only the letters A to Z, which keeps the comparison independent of the locale; other
// characters stay as they are.
std::u16string lower(std::u16string text) {
    for (auto& c : text)
        if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
    return text;
}

// A device list that cannot be opened counts as no camera, so the property then becomes "0".
bool HasKnownUsbCamera() {
    // The search below is case-sensitive, so each id stands here in upper and in lower case.
    static const char16_t* const kKnown[] = {u"VID_2F6A&PID_4096", u"vid_2f6a&pid_4096", u"VID_2F6B&PID_0145",
                                             u"vid_2f6b&pid_0145"};
    // Without DIGCF_PRESENT the list also holds devices of the current hardware profile that are
    // not plugged in now.
    HDEVINFO set = SetupDiGetClassDevsW(nullptr, u"USB", nullptr, DIGCF_ALLCLASSES | DIGCF_PROFILE);
    if (set == INVALID_HANDLE_VALUE) return false;
    bool found = false;
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof data;
    for (DWORD i = 0; !found && SetupDiEnumDeviceInfo(set, i, &data); ++i) {
        std::vector<BYTE> buffer(8192, 0);
        DWORD size = 0;
        // A device without hardware ids, or with more than the buffer holds, is passed over and
        // the search goes on.
        if (!SetupDiGetDeviceRegistryPropertyW(set, &data, SPDRP_HARDWAREID, nullptr, buffer.data(),
                                               DWORD(buffer.size()), &size))
            continue;
        // The ids are searched for as part of an entry, so USB\VID_2F6A&PID_4096&REV_0100 matches
        // too. The smaller of the two sizes keeps the reading inside the buffer.
        for (const auto& entry :
             platform::multiStringEntries(buffer.data(), std::min<DWORD>(size, DWORD(buffer.size()))))
            for (const char16_t* known : kKnown)
                if (entry.find(known) != std::u16string::npos) found = true;
    }
    SetupDiDestroyDeviceInfoList(set);
    return found;
}

// The failure that ends a device list's use: its error, read before the list is destroyed, then logged.
UINT destroyAndLog(HDEVINFO set, const char* text) {
    UINT er = Win32Result(GetLastError());
    SetupDiDestroyDeviceInfoList(set);
    WcaLogError(HRESULT(er), text);
    return er;
}

// Counts the devices whose description equals the given text. A blank text returns
// ERROR_INSTALL_FAILURE in place of a count; that is 1603, so AddRootDevice takes its branch for
// more than one device and stops.
DWORD GetDriverNum(const std::u16string& description) {
    WcaLog(LOGMSG_VERBOSE, " Call GetDriverNum function");
    if (description.empty()) {
        WcaLogError(HRESULT(ERROR_INSTALL_FAILURE), "To function GetDriverNum passed blank 'driver_name' argument");
        return ERROR_INSTALL_FAILURE;
    }
    // Devices that are installed but not present are counted as well, since DIGCF_PRESENT is not
    // given.
    HDEVINFO set = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
    // With no list the count is 0, and AddRootDevice goes on to create the device.
    if (set == INVALID_HANDLE_VALUE) return 0;
    DWORD count = 0;
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof data;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &data); ++i) {
        std::vector<BYTE> buffer(4096, 0);
        DEVPROPTYPE type = 0;
        DWORD size = 0;
        if (!SetupDiGetDevicePropertyW(set, &data, &DEVPKEY_Device_DeviceDesc, &type, buffer.data(),
                                       DWORD(buffer.size()), &size, 0))
            continue;
        // size is in bytes and a character takes two, hence the division.
        std::u16string text(std::min<DWORD>(size, DWORD(buffer.size())) / 2, u'\0');
        std::memcpy(text.data(), buffer.data(), text.size() * 2);
        // Cuts the text at its first terminator, which the property's size includes and which
        // would make the comparison fail. "AB" arrives as 6 bytes, becomes 3 characters and is cut
        // to 2.
        text.resize(std::u16string_view(text.c_str()).size());
        if (text == description) ++count;
    }
    SetupDiDestroyDeviceInfoList(set);
    return count;
}

// Creates and registers one root device with the given hardware id, unless its description is
// already found. No driver is installed here: UpdateRootDeviceDriver does that later and finds the
// device by the same id.
UINT AddRootDevice(MSIHANDLE install, const char16_t* hardwareId, const char* logName, const char16_t* description) {
    return RunAction(install, logName, [&]() -> UINT {
        WcaLog(LOGMSG_VERBOSE, "Starting Custom Action AddDeviceCA...");
        // The count comes before CustomActionData is read, so an existing device gives success
        // even when the data is missing or too long.
        DWORD n = GetDriverNum(description);
        if (n == 1) {
            static const char kSkip[] =
                "Quorin(R) Tavrix(TM) 3D Camera Virtual Driver count = 1. AddDevice step will be skipped.";
            WcaLog(LOGMSG_VERBOSE, kSkip);
            WcaLogError(0, kSkip);
            return 0;
        }
        if (n > 1) {
            static const char kTooMany[] =
                "Quorin(R) Tavrix(TM) 3D Camera Virtual Driver count > 1. Installation can`t be proceeded.";
            WcaLog(LOGMSG_VERBOSE, kTooMany);
            WcaLogError(HRESULT(ERROR_INSTALL_FAILURE), kTooMany);
            return ERROR_INSTALL_FAILURE;
        }
        // The id followed by two terminators: a multi-string of one entry.
        WCHAR ids[256] = {};
        platform::copyString(ids, 254, hardwareId);
        std::u16string inf;
        if (UINT er = ReadCustomActionData(inf)) return er;

        GUID classGuid{};
        WCHAR className[32];
        // The INF supplies the class for both the list and the device; SetupDiCreateDeviceInfoW
        // fails when the two differ.
        if (!SetupDiGetINFClassW(inf.c_str(), &classGuid, className, 32, nullptr)) {
            UINT er = Win32Result(GetLastError());
            WcaLogError(HRESULT(er), "SetupDiGetINFClass('%ls') failed", inf.c_str());
            return er;
        }
        WcaLog(LOGMSG_VERBOSE, "SetupDiGetINFClass success...");
        HDEVINFO set = SetupDiCreateDeviceInfoList(&classGuid, nullptr);
        if (set == INVALID_HANDLE_VALUE) {
            UINT er = Win32Result(GetLastError());
            WcaLogError(HRESULT(er), "SetupDiCreateDeviceInfoList failed");
            return er;
        }
        WcaLog(LOGMSG_VERBOSE, "SetupDiCreateDeviceInfoList success...");
        // Each failure from here on destroys the list before its line is logged.
        auto failed = [&](const char* text) { return destroyAndLog(set, text); };
        SP_DEVINFO_DATA data{};
        data.cbSize = sizeof data;
        // DICD_GENERATE_ID makes a unique instance id from the class name, so no free number has
        // to be searched for.
        if (!SetupDiCreateDeviceInfoW(set, className, &classGuid, nullptr, nullptr, DICD_GENERATE_ID, &data))
            return failed("SetupDiCreateDeviceInfo failed");
        WcaLog(LOGMSG_VERBOSE, "SetupDiCreateDeviceInfo success...");
        // Bytes of the id plus its two terminators: ROOT\TAVRIXVD has 13 characters, so 13 * 2 + 4
        // = 30.
        DWORD length = DWORD(platform::wcslen(hardwareId) * 2 + 4);
        if (!SetupDiSetDeviceRegistryPropertyW(set, &data, SPDRP_HARDWAREID, reinterpret_cast<const BYTE*>(ids), length))
            return failed("Set HWID failed");
        WcaLog(LOGMSG_VERBOSE, "SetupDiSetDeviceRegistryProperty HWID success...");
        // Until this call the device exists only in the list. The hardware id has to be set before
        // it, so that the registered device can be matched to a driver.
        if (!SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set, &data))
            return failed("Class installer failed to create devnode");
        WcaLog(LOGMSG_VERBOSE, "SetupDiCallClassInstaller HWID success...");
        SP_DEVINSTALL_PARAMS_W params{};
        params.cbSize = sizeof params;
        // The flags are read after the registration because the installers set them while handling
        // it.
        if (!SetupDiGetDeviceInstallParamsW(set, &data, &params)) return failed("SetupDiGetDeviceInstallParams() failed.");
        WcaLog(LOGMSG_VERBOSE, "SetupDiGetDeviceInstallParams Reboot Required Check success...");
        WcaLog(LOGMSG_STANDARD, "Checking if reboot required...");
        // Either flag writes the marker, and the action still returns 0; the restart itself is
        // left to others.
        if (params.Flags & (DI_NEEDREBOOT | DI_NEEDRESTART)) SetRebootRequired();
        else WcaLog(LOGMSG_STANDARD, "Reboot is not required. Continuing installation...");
        SetupDiDestroyDeviceInfoList(set);
        return 0;
    });
}

// Installs the driver from the INF on the devices with this hardware id. The device must exist
// already, as the call fails when no device matches, so the matching add action has to run first.
UINT UpdateRootDeviceDriver(MSIHANDLE install, const char* logName, const char16_t* hardwareId) {
    return RunAction(install, logName, [&]() -> UINT {
        WcaLog(LOGMSG_STANDARD, "Starting Custom Action UpdateDriverCA...");
        std::u16string inf;
        if (UINT er = ReadCustomActionData(inf)) return er;
        WcaLog(LOGMSG_STANDARD, "Driver path: %S", inf.c_str());
        // Because the call is given this variable, it reports a needed restart here and does not
        // prompt the user for one.
        BOOL reboot = FALSE;
        // With flags of 0 the INF's driver is installed only where it suits a device better than
        // the current one.
        if (!UpdateDriverForPlugAndPlayDevicesW(nullptr, hardwareId, inf.c_str(), 0, &reboot)) {
            UINT er = Win32Result(GetLastError());
            WcaLogError(HRESULT(er), "UpdateDriverForPlugAndPlayDevices() failed for  hwid %S", hardwareId);
            return er;
        }
        WcaLog(LOGMSG_STANDARD, "UpdateDriverForPlugAndPlayDevices success...");
        WcaLog(LOGMSG_STANDARD, "Driver updated successfully...");
        if (reboot) SetRebootRequired();
        else WcaLog(LOGMSG_STANDARD, "Reboot is not required. Continuing installation...");
        return 0;
    });
}

// Removes the present devices that carry either id. Finding none is success. The first removal
// that fails ends the action, and devices removed before it stay removed.
UINT RemoveDevicesByHardwareId(MSIHANDLE install, const char* logName, const char16_t* first, const char16_t* second) {
    return RunAction(install, logName, [&]() -> UINT {
        WcaLog(LOGMSG_STANDARD, "Starting Custom Action DelDeviceCA...");
        HDEVINFO set = SetupDiGetClassDevsExW(nullptr, nullptr, nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES, nullptr,
                                              nullptr, nullptr);
        if (set == INVALID_HANDLE_VALUE) {
            UINT er = Win32Result(GetLastError());
            WcaLogError(HRESULT(er), "SetupDiGetClassDevsEx failed.");
            return er;
        }
        WcaLog(LOGMSG_STANDARD, "SetupDiGetClassDevsEx success...");
        // Both sides are put in lower case, and here a whole entry must be equal; an id that only
        // begins with the wanted text does not match.
        const std::u16string wanted[] = {lower(first), lower(second)};
        SP_DEVINFO_DATA data{};
        data.cbSize = sizeof data;
        for (DWORD i = 0;; ++i) {
            // The end of the list and a real enumeration error both leave the loop, and the action
            // returns 0 after either; only the log tells them apart.
            if (!SetupDiEnumDeviceInfo(set, i, &data)) {
                DWORD error = GetLastError();
                if (error == ERROR_NO_MORE_ITEMS) WcaLog(LOGMSG_VERBOSE, "Device List loop finished...");
                else WcaLogError(HRESULT(Win32Result(error)), "SetupDiEnumDeviceInfo() failed.");
                break;
            }
            BYTE buffer[512] = {};
            DWORD size = 0;
            if (!SetupDiGetDeviceRegistryPropertyW(set, &data, SPDRP_HARDWAREID, nullptr, buffer, sizeof buffer, &size)) {
                DWORD error = GetLastError();
                // A device without hardware ids, or with more than 512 bytes of them, is an
                // ordinary case and is skipped without a log line.
                if (error != ERROR_INVALID_DATA && error != ERROR_INSUFFICIENT_BUFFER)
                    WcaLogError(HRESULT(Win32Result(error)), "SetupDiGetDeviceRegistryPropertyW SPDRP_HARDWAREID failed");
                continue;
            }
            bool match = false;
            // A device may list several ids; one equal entry is enough.
            for (const auto& entry : platform::multiStringEntries(buffer, std::min<DWORD>(size, sizeof buffer)))
                if (lower(entry) == wanted[0] || lower(entry) == wanted[1]) match = true;
            if (!match) continue;

            auto failed = [&](const char* text) { return destroyAndLog(set, text); };
            SP_REMOVEDEVICE_PARAMS params{};
            // cbSize is the size of the header alone, while the size of the whole structure goes
            // to the call below.
            params.ClassInstallHeader.cbSize = sizeof(SP_CLASSINSTALL_HEADER);
            params.ClassInstallHeader.InstallFunction = DIF_REMOVE;
            // Global scope removes the device from all hardware profiles, so HwProfile plays no
            // part.
            params.Scope = DI_REMOVEDEVICE_GLOBAL;
            params.HwProfile = 0;
            // The parameters have to be attached to the device first, since the removal request
            // reads its scope from them.
            if (!SetupDiSetClassInstallParamsW(set, &data, &params.ClassInstallHeader, sizeof params))
                return failed("SetupDiSetClassInstallParams() failed.");
            if (!SetupDiCallClassInstaller(DIF_REMOVE, set, &data)) return failed("SetupDiCallClassInstaller() failed.");
            WcaLog(LOGMSG_VERBOSE, "SetupDiCallClassInstaller success...");
            // Inside the loop this name hides the session handle, which the body does not use.
            SP_DEVINSTALL_PARAMS_W install{};
            install.cbSize = sizeof install;
            if (!SetupDiGetDeviceInstallParamsW(set, &data, &install))
                return failed("SetupDiGetDeviceInstallParams() failed.");
            WcaLog(LOGMSG_VERBOSE, "SetupDiGetDeviceInstallParams Reboot Required Check success...");
            WcaLog(LOGMSG_STANDARD, "Checking if reboot required...");
            // Checked after each removal, so one device that needs a restart is enough to set the
            // marker, whatever the later ones report.
            if (install.Flags & (DI_NEEDREBOOT | DI_NEEDRESTART)) SetRebootRequired();
            else WcaLog(LOGMSG_STANDARD, "Reboot is not required. Continuing installation...");
        }
        SetupDiDestroyDeviceInfoList(set);
        WcaLog(LOGMSG_STANDARD, "DelDeviceCA success...");
        return 0;
    });
}

}  // namespace
}  // namespace ltsdk

using namespace ltsdk;

// Runs without RunAction, so it opens no kit context. It returns 0 even if the property cannot be
// set.
UINT _50A0E8B7_115D_44DA_A9BE_329990124DFB(MSIHANDLE install) {
    MsiSetPropertyW(install, kPresenceProperty, HasKnownUsbCamera() ? u"1" : u"0");
    return 0;
}

// The add and update exports for one device must pass the same id, or the update would not find
// what the add created.
UINT AddDeviceCA(MSIHANDLE install) { return AddRootDevice(install, kCameraId, "AddDeviceCA", kCameraDescription); }
UINT AddDeviceM540CA(MSIHANDLE install) { return AddRootDevice(install, kBusId, "AddDeviceM540CA", kBusDescription); }
UINT UpdateDriverCA(MSIHANDLE install) { return UpdateRootDeviceDriver(install, "UpdateDriverCA", kCameraId); }
UINT UpdateDriverM540CA(MSIHANDLE install) { return UpdateRootDeviceDriver(install, "UpdateDriverM540CA", kBusId); }
// The second id is an alternative name that is removed as well; its case does not matter, since
// both are lowered before comparing.
UINT DelDeviceCA(MSIHANDLE install) { return RemoveDevicesByHardwareId(install, "DelDeviceCA", u"root\\tavrixvd", u"VQCamera"); }
UINT DelDeviceM540CA(MSIHANDLE install) {
    return RemoveDevicesByHardwareId(install, "DelDeviceM540CA", u"root\\tavrixvbd", u"TavrixKIVBus");
}
