// Power broadcasts and device changes into events.

#include "platformcam/WinEventsNotifier.h"

#include <cstring>

namespace {

// The broadcast and device-change codes and records, as the window receives them.
constexpr uintptr_t kApmSuspend = 0x0004;
constexpr uintptr_t kApmResumeAutomatic = 0x0012;
constexpr uintptr_t kPowerSettingChange = 0x8013;
constexpr uintptr_t kDeviceArrival = 0x8000;
constexpr uintptr_t kDeviceRemoveComplete = 0x8004;
constexpr DWORD kDeviceInterfaceType = 5;
constexpr size_t kSettingDataOffset = 20;      // POWERBROADCAST_SETTING: GUID, length, data
constexpr size_t kInterfaceNameOffset = 28;    // DEV_BROADCAST_DEVICEINTERFACE: size, type, reserved, GUID, name

}  // namespace

intptr_t BaseWinEventsNotifier::OnPowerBroadcast(uintptr_t event, intptr_t data) {
    switch (event) {
        case kApmSuspend: PowerSubscribers().Notify({0}); return 0;
        case kApmResumeAutomatic: PowerSubscribers().Notify({1}); return 0;
        case kPowerSettingChange: {
            const auto* setting = reinterpret_cast<const uint8_t*>(data);
            if (!setting) return 0;
            DWORD length = 0;
            std::memcpy(&length, setting + 16, sizeof length);
            if (length < 1) return 0;
            const uint8_t state = setting[kSettingDataOffset];
            if (state == 0) PowerSubscribers().Notify({0});
            else if (state == 1) PowerSubscribers().Notify({1});
            return 0;  // dimmed (2) changes nothing
        }
        default: return 1;
    }
}

intptr_t BaseWinEventsNotifier::OnDeviceChange(uintptr_t event, intptr_t header) {
    if (event != kDeviceArrival && event != kDeviceRemoveComplete) return 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(header);
    if (!bytes) return 0;
    DWORD size = 0, type = 0;
    std::memcpy(&size, bytes, sizeof size);
    std::memcpy(&type, bytes + 4, sizeof type);
    if (type != kDeviceInterfaceType || size < kInterfaceNameOffset) return 0;
    // The name runs to its terminator within the record.
    std::u16string path;
    for (size_t at = kInterfaceNameOffset; at + 1 < size; at += 2) {
        char16_t c;
        std::memcpy(&c, bytes + at, sizeof c);
        if (c == 0) break;
        path += c;
    }
    DeviceChangeSubscribers().Notify({std::move(path), event == kDeviceRemoveComplete});
    return 0;
}
