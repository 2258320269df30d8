// Emitter switch and state, the temperature record and the status word: one extension-unit
// control each.

#include "core/HXError.h"
#include "core/HXStage.h"
#include "hxdevice/HXDevice.h"
#include "live/HX7Impl.h"

bool HX7Impl::isHardwareReady() { return device && device->isAcquired(); }

int HX7Impl::getHardwareConstant() { return 40; }

bool HX7Impl::enableEmitter(bool on) {
    return HXTry(lastError, [&] {
        checkDevice("enableEmitter", requireDevice("enableEmitter").setEmitterControl(on));
        // Kept only once the camera took it: capture start switches the emitter off by this flag.
        state.emitterEnabled = on;
    });
}

bool HX7Impl::getEmitterStatus(bool& on) {
    return HXTry(lastError, [&] {
        bool value = false;
        checkDevice("isEmitterEnabled", requireDevice("getEmitterStatus").getEmitterControl(value));
        on = value;
    });
}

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
    return HXTry(lastError, [&] {
        int8_t t[4] = {};
        checkDevice("getTemperature",
                    requireDevice("getTemperature").readTemperature(t[0], t[1], t[2], t[3]));
        t0 = t[0];
        t1 = t[1];
        t2 = t[2];
        t3 = t[3];
    });
}

bool HX7Impl::resetMinMaxRecordedTemperture() {
    return HXTry(lastError, [&] {
        checkDevice("resetMinMaxRecordedTemperture",
                    requireDevice("resetMinMaxRecordedTemperture").resetTemperatureMinMax());
    });
}

bool HX7Impl::getHardwareStatus(uint32_t& status) {
    return HXTry(lastError, [&] {
        uint32_t word = 0;
        checkDevice("getHardwareStatus", requireDevice("getHardwareStatus").GetStatus(word));
        status = word;
    });
}
