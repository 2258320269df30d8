// Emitter, temperature and hardware status.

#include "hxdevice/HXDevice.h"
#include "live/HX7Impl.h"

bool HX7Impl::isHardwareReady() { return device && device->isAcquired(); }

int HX7Impl::getHardwareConstant() { return 40; }

bool HX7Impl::enableEmitter(bool /*on*/) { return notBuilt("enableEmitter"); }
bool HX7Impl::getEmitterStatus(bool& /*on*/) { return notBuilt("getEmitterStatus"); }

bool HX7Impl::getEmitterType(HXEmitterType& type) {
    // Heads before version 9 carry no emitter field: they all have the LD2 emitter.
    if (state.cameraInfo.headVersion < 9) {
        return HXTry(lastError, [&] { type = HX_EMITTER_LD2; });
    }
    return getCameraHeadField(offsetof(HXCameraHeadContents, emitterType), &type);
}

bool HX7Impl::getTemperature(int8_t&, int8_t&, int8_t&, int8_t&) { return notBuilt("getTemperature"); }
bool HX7Impl::resetMinMaxRecordedTemperture() { return notBuilt("resetMinMaxRecordedTemperture"); }
bool HX7Impl::getHardwareStatus(uint32_t& /*status*/) { return notBuilt("getHardwareStatus"); }
