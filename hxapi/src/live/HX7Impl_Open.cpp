// Opening, closing, probing and resetting the camera; version texts and the serial number.

#include "live/HX7Impl.h"

#include "hxdevice/HXDevice.h"
#include "live/CameraOpen.h"

bool HX7Impl::openDevice(int serialNumber) {
    return HXTry(lastError, [&] { openCameraDevice(device, serialNumber, state.firmwareVersion); });
}

bool HX7Impl::closeDevice() {
    return HXTry(lastError, [this] {
        // Its own trapped slot: a failed stop is overwritten by this operation's outcome.
        stopCapture();
        device.reset();
    });
}

bool HX7Impl::probeConfiguration() {
    return HXTry(lastError, [this] {
        // The stream defaults go through the object's own trapped operations.
        ProbeTarget target{device,
                           state,
                           modeTables,
                           stage,
                           [this](int serial) { return openDevice(serial); },
                           [this](bool on) { return enableZ(on); },
                           [this](bool on) { return enableLeft(on); },
                           [this](bool on) { return enableRight(on); },
                           [this](bool on) { return enableThird(on); },
                           [this](bool on) { return enableLRCrop(on); },
                           [this] { return lastError.text; },
                           [this](HXLoggingLevel level, const char* text) { logCustomMessage(level, text); }};
        probeCamera(target);
    });
}

bool HX7Impl::reset() {
    return HXTry(lastError, [this] { checkDevice("reset", requireDevice("reset").Reset()); });
}

const char* HX7Impl::getFirmwareVersionString() { return state.firmwareVersion.c_str(); }

// No trap: a malformed text reaches the caller as std::runtime_error.
void HX7Impl::getFirmwareVersion(int& a, int& b, int& c, int& d) { parseFirmwareVersion(state.firmwareVersion, a, b, c, d); }

const char* HX7Impl::getSoftwareVersionString() { return state.softwareVersion.c_str(); }

bool HX7Impl::getCameraSerialNumber(uint32_t& serialNumber) {
    // Whatever the cached head holds: meaningful after probing.
    return getCameraHeadField(offsetof(HXCameraHeadContents, serialNumber), &serialNumber);
}
