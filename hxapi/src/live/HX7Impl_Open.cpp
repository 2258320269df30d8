// Opening, closing, probing and resetting the camera; version texts and the serial number.

#include "live/HX7Impl.h"

bool HX7Impl::openDevice(int /*serialNumber*/) { return notBuilt("openDevice"); }

bool HX7Impl::closeDevice() {
    return HXTry(lastError, [this] {
        // Its own trapped slot: a failed stop is overwritten by this operation's outcome.
        stopCapture();
        device.reset();
    });
}

bool HX7Impl::probeConfiguration() { return notBuilt("probeConfiguration"); }

bool HX7Impl::reset() { return notBuilt("reset"); }

const char* HX7Impl::getFirmwareVersionString() { return state.firmwareVersion.c_str(); }

void HX7Impl::getFirmwareVersion(int& /*a*/, int& /*b*/, int& /*c*/, int& /*d*/) {
    notBuilt("getFirmwareVersion");
}

const char* HX7Impl::getSoftwareVersionString() { return state.softwareVersion.c_str(); }

bool HX7Impl::getCameraSerialNumber(uint32_t& serialNumber) {
    // Whatever the cached head holds: meaningful after probing.
    return getCameraHeadField(offsetof(HXCameraHeadContents, serialNumber), &serialNumber);
}
