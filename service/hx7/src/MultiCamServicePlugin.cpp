#include "hx7/MultiCamServicePlugin.h"

#include <cstdio>
#include <string_view>

#include "hxapi/HXAPI.h"
#include "kiv/CaptureDevice.h"
#include "platform/strings.h"

namespace hx7 {

namespace {

constexpr unsigned int kNoSerial = 0xFFFFFFFFu;

bool HasSerialNumber(std::shared_ptr<kiv::CaptureDevice> device, const unsigned int& serial) {
    if (!device) return false;
    char digits[64];
    std::snprintf(digits, sizeof digits, "%u", serial);
    const std::u16string wanted = platform::toUtf16(digits);
    const _DeviceBaseInfo info = device->GetDeviceInfo(kiv::ClientType{1});
    const std::u16string_view listed(info.serial, platform::wcsnlen(info.serial, std::size(info.serial)));
    return listed == wanted;
}

}  // namespace

std::vector<unsigned int> MultiCamServicePlugin::CameraSerialNumbers(const EventCallback&) {
    std::vector<unsigned int> serials;
    for (int index = HXGetNumberOfCameras(true) - 1; index >= 0; --index) {
        const unsigned int serial = HXGetCameraSerialNumber(index);
        if (serial != kNoSerial && serial != 0) serials.push_back(serial);
    }
    return serials;
}

MultiCamServicePlugin::Matcher MultiCamServicePlugin::SerialNumberMatcher() { return &HasSerialNumber; }

}  // namespace hx7
