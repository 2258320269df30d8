#include "service/common/DeviceEnumerator.h"

#include "service/common/Win32Exception.h"

namespace quorin::win32 {

DeviceEnumerator::DeviceEnumerator(const GUID* classGuid, PCWSTR enumerator, DWORD flags)
    : m_set(SetupDiGetClassDevsW(classGuid, enumerator, nullptr, flags)) {
    if (m_set == INVALID_HANDLE_VALUE) throw Win32Exception("SetupDiGetClassDevs", GetLastError());
}

DeviceEnumerator::~DeviceEnumerator() { SetupDiDestroyDeviceInfoList(m_set); }

std::optional<DeviceEnumerator::Device> DeviceEnumerator::Next() {
    Device device{};
    device.data.cbSize = sizeof device.data;
    device.set = m_set;
    // The index moves on before a failure is thrown, so one bad member does not stop the walk.
    if (SetupDiEnumDeviceInfo(m_set, m_index++, &device.data)) return device;
    DWORD error = GetLastError();
    if (error == ERROR_NO_MORE_ITEMS) {
        --m_index;
        return std::nullopt;
    }
    throw Win32Exception("SetupDiEnumDeviceInfo", error);
}

}  // namespace quorin::win32
