// The library's exported entry points.

#include <stdexcept>

#include "core/HXLog.h"
#include "hxapi/HXAPI.h"
#include "hxdevice/HXDeviceMgr.h"
#include "live/HX7Impl.h"
#include "playback/HX7FileImpl.h"

HXAPI* HXCreate(HXPlatform platform) {
    switch (platform) {
        case HX_PLATFORM_LIVE:
            return new HX7Impl();
        case HX_PLATFORM_FILE:
            return new HX7FileImpl();
        default:
            return nullptr;
    }
}

void HXDestroy(HXAPI* object) {
    if (auto* live = dynamic_cast<HX7Impl*>(object)) {
        delete live;
    } else if (auto* playback = dynamic_cast<HX7FileImpl*>(object)) {
        // Its destructor stops a running capture first.
        delete playback;
    }
}

int HXGetNumberOfCameras(bool rescan) {
    HXDeviceMgr& cameras = HXDeviceMgr::instance();
    if (rescan) {
        cameras.rescan();
    }
    return cameras.getNumberOfCameras();
}

uint32_t HXGetCameraSerialNumber(int index) {
    try {
        return static_cast<uint32_t>(HXDeviceMgr::instance().getCameraSerialNumber(index));
    } catch (const std::logic_error& error) {
        // An index beyond the camera list: no exception leaves the library, the caller gets the
        // value of an unlisted camera.
        LOG4CXX_WARN(hxLogger(), "HXGetCameraSerialNumber(" << index << "): " << error.what());
        return 0xFFFFFFFFu;
    }
}
