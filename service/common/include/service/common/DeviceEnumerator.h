#pragma once
// The members of one SetupAPI device information set, walked in order.

#include <optional>

#include "platform/setupapi.h"

namespace quorin::win32 {

// One thread uses an enumerator at a time.
class DeviceEnumerator {
public:
    // One member: its device data and the set it belongs to (valid while the enumerator lives).
    struct Device {
        SP_DEVINFO_DATA data;
        HDEVINFO set;
    };

    // The set SetupDiGetClassDevsW gives for these arguments; throws Win32Exception
    // ("SetupDiGetClassDevs", last error) when there is none.
    DeviceEnumerator(const GUID* classGuid, PCWSTR enumerator, DWORD flags);
    // Destroys the set.
    virtual ~DeviceEnumerator();
    DeviceEnumerator(const DeviceEnumerator&) = delete;
    DeviceEnumerator& operator=(const DeviceEnumerator&) = delete;

    // The next member, or nothing past the last. Any other failure of SetupDiEnumDeviceInfo throws
    // Win32Exception("SetupDiEnumDeviceInfo", code); the walk can go on with the member after it.
    std::optional<Device> Next();

private:
    HDEVINFO m_set;
    DWORD m_index = 0;
};

}  // namespace quorin::win32
