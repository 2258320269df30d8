// Emitter, temperature and hardware status.

#include "hxdevice/HXDevice.h"
#include "live/HX7Impl.h"
#include "live/LiveControls.h"

bool HX7Impl::isHardwareReady() { return device && device->isAcquired(); }

int HX7Impl::getHardwareConstant() { return 40; }

bool HX7Impl::enableEmitter(bool on) { return hxlive::enableEmitter(*this, on); }
bool HX7Impl::getEmitterStatus(bool& on) { return hxlive::getEmitterStatus(*this, on); }

bool HX7Impl::getEmitterType(HXEmitterType& type) {
    // Heads before version 9 carry no emitter field: they all have the LD2 emitter.
    if (state.cameraInfo.headVersion < 9) {
        return HXTry(lastError, [&] {
            requireCameraInfo();
            type = HX_EMITTER_LD2;
        });
    }
    return getCameraHeadField(offsetof(HXCameraHeadContents, emitterType), &type);
}

bool HX7Impl::getTemperature(int8_t& t0, int8_t& t1, int8_t& t2, int8_t& t3) {
    return hxlive::getTemperature(*this, t0, t1, t2, t3);
}
bool HX7Impl::resetMinMaxRecordedTemperture() { return hxlive::resetMinMaxRecordedTemperture(*this); }
bool HX7Impl::getHardwareStatus(uint32_t& status) { return hxlive::getHardwareStatus(*this, status); }
