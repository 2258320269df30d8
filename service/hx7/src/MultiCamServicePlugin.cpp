#include "hx7/MultiCamServicePlugin.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

#include "hxapi/HXAPI.h"
#include "kiv/CaptureDevice.h"
#include "kiv/Platform.h"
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

struct Listed {
    unsigned int serial;
    bool streaming;  // a client of this process holds a stream of it
};

// The process's listed devices with a plain decimal serial text, in list order.
std::vector<Listed> ListedDevices() {
    std::vector<Listed> out;
    kiv::Platform& platform = kiv::GetPlatform();
    try {
        for (int i = 0; i < platform.DeviceCount(0); ++i) {
            const std::shared_ptr<kiv::CaptureDeviceBase> device = platform.GetCaptureDevice(unsigned(i), 0);
            if (!device) continue;
            const _DeviceBaseInfo info = device->GetDeviceInfo(kiv::ClientType{1});
            const std::u16string_view text(info.serial,
                                           platform::wcsnlen(info.serial, std::size(info.serial)));
            if (text.empty() || text.size() > 10) continue;
            unsigned long long value = 0;
            bool digits = true;
            for (const char16_t c : text) {
                if (c < u'0' || c > u'9') digits = false;
                value = value * 10 + static_cast<unsigned>(c - u'0');
            }
            if (!digits || value > 0xFFFFFFFFull) continue;
            const kiv::ClientsNotification::DeviceStreamingInfo streaming =
                device->QueryDeviceStreamingInfo();
            bool clients = false;
            for (int s = 0; s < streaming.numOfStreams && s < int(std::size(streaming.streams)); ++s)
                clients = clients || streaming.streams[s].numOfClients > 0;
            out.push_back({static_cast<unsigned int>(value), clients});
        }
    } catch (const std::out_of_range&) {
        // The list shrank while it was read: what was read so far stands.
    }
    return out;
}

}  // namespace

std::vector<unsigned int> MultiCamServicePlugin::CameraSerialNumbers(const EventCallback&) {
    std::vector<unsigned int> serials;
    int unreadable = 0;
    for (int index = HXGetNumberOfCameras(true) - 1; index >= 0; --index) {
        const unsigned int serial = HXGetCameraSerialNumber(index);
        if (serial == kNoSerial)
            ++unreadable;
        else if (serial != 0)
            serials.push_back(serial);
    }
    // A camera streaming elsewhere has no readable serial number (the library keeps the numbers of
    // those this process holds): a listed camera that was not read stays when it streams and some camera could not be read, or
    // every device event would take the streaming cameras away. The other unreadable readings keep
    // the listed cameras that do not stream, in list order (another process may stream them).
    if (unreadable > 0) {
        const std::vector<Listed> listed = ListedDevices();
        const auto unread = [&](const Listed& device) {
            return std::find(serials.begin(), serials.end(), device.serial) == serials.end();
        };
        std::vector<unsigned int> kept;
        for (const Listed& device : listed)
            if (device.streaming && unread(device)) kept.push_back(device.serial);
        int left = unreadable - static_cast<int>(kept.size());
        for (const Listed& device : listed)
            if (left > 0 && !device.streaming && unread(device)) {
                kept.push_back(device.serial);
                --left;
            }
        serials.insert(serials.end(), kept.begin(), kept.end());
    }
    return serials;
}

MultiCamServicePlugin::Matcher MultiCamServicePlugin::SerialNumberMatcher() { return &HasSerialNumber; }

}  // namespace hx7
