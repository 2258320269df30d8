// Construction, destruction, the interface facets, the last-error record and logging.

#include "live/HX7Impl.h"

#include "core/HXLog.h"
#include "frame/HXMemoryAllocator.h"

HX7Impl::HX7Impl() {
    // The members start with their own defaults; nothing touches a camera and nothing is logged.
    // Every new live camera returns the process to the library's own heap pool, even while
    // another object uses a client's callbacks.
    HXMemoryAllocator::instance().setDefaultMode();
}

HX7Impl::~HX7Impl() {
    // Stops a running capture and drops this object's share of the device; trapped, never throws.
    closeDevice();
}

HXDevice& HX7Impl::requireDevice(const char* operation) {
    if (!device) {
        throw HXError(HX_INVALID_CALL, "Must call openDevice() before calling %s()", operation);
    }
    return *device;
}

HXPlatform HX7Impl::getPlatform() { return HX_PLATFORM_LIVE; }

HXHardware* HX7Impl::getHardwareInterface() { return this; }
HXThird* HX7Impl::getThirdInterface() { return this; }
HXEmitter* HX7Impl::getEmitterInterface() { return this; }
HXFile* HX7Impl::getFileInterface() { return nullptr; }

HXPlatformCamera* HX7Impl::getPlatformCameraInterface() {
    // Zero until probing reads the head block from the camera.
    return state.cameraInfo.platformCameraSupport != 0 ? this : nullptr;
}

HXStatus HX7Impl::getLastErrorStatus() { return lastError.status; }
const char* HX7Impl::getLastErrorText() { return lastError.text.c_str(); }

void HX7Impl::setLastErrorStatus(HXStatus status) {
    lastError.set(status, std::string("User specified error"));
}

void HX7Impl::setLoggingLevel(HXLoggingLevel level, const char* logFile) {
    applyLoggingLevel(level, logFile);
}

void HX7Impl::logCustomMessage(HXLoggingLevel level, const char* message) {
    ::logCustomMessage(level, message, LOG4CXX_LOCATION);
}
