#pragma once
// The M710's part of the multi-camera service: which cameras the camera module library finds, by
// serial number, and whether a capture device is the camera of a serial number. No state; both run
// on the service's enumeration thread, the matcher under the device list's mutex (the serial list
// reads the device list, so it is never called under that mutex).

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kiv {
class CaptureDevice;
}

namespace hx7 {

class MultiCamServicePlugin {
  public:
    using EventCallback = std::function<void(std::u16string, unsigned short)>;
    using Matcher = std::function<bool(std::shared_ptr<kiv::CaptureDevice>, const unsigned int&)>;

    // The library's cameras after a rescan, last index first; a serial number of 0 or 0xFFFFFFFF
    // (none readable) is left out, duplicates are kept. The library keeps the number of a camera this
    // process holds open; one that streams elsewhere reads as 0xFFFFFFFF:
    // while there is such a reading, the process's listed devices whose number was not read are
    // appended, each one with a stream and, one for each further such reading, those without. The
    // reporter is not used. What the library throws passes on.
    std::vector<unsigned int> CameraSerialNumbers(const EventCallback& callback);
    // True when the device's serial text is exactly the number in unsigned decimal ("%u"); false for
    // a null device.
    Matcher SerialNumberMatcher();
};

}  // namespace hx7
