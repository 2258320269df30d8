// Emitter switch and state, the temperature record and the status word: one extension-unit
// control each.

#include "core/HXError.h"
#include "core/HXStage.h"
#include "hxdevice/HXDevice.h"
#include "live/HX7Impl.h"
#include "live/LiveControls.h"

namespace hxlive {

bool enableEmitter(HX7Impl& camera, bool on) {
    return HXTry(camera.lastError, [&] {
        checkDevice("enableEmitter", camera.requireDevice("enableEmitter").setEmitterControl(on));
        // Kept only once the camera took it: capture start switches the emitter off by this flag.
        camera.state.emitterEnabled = on;
    });
}

bool getEmitterStatus(HX7Impl& camera, bool& on) {
    return HXTry(camera.lastError, [&] {
        bool value = false;
        checkDevice("isEmitterEnabled", camera.requireDevice("getEmitterStatus").getEmitterControl(value));
        on = value;
    });
}

bool getTemperature(HX7Impl& camera, int8_t& t0, int8_t& t1, int8_t& t2, int8_t& t3) {
    return HXTry(camera.lastError, [&] {
        int8_t t[4] = {};
        checkDevice("getTemperature",
                    camera.requireDevice("getTemperature").readTemperature(t[0], t[1], t[2], t[3]));
        t0 = t[0];
        t1 = t[1];
        t2 = t[2];
        t3 = t[3];
    });
}

bool resetMinMaxRecordedTemperture(HX7Impl& camera) {
    return HXTry(camera.lastError, [&] {
        checkDevice("resetMinMaxRecordedTemperture",
                    camera.requireDevice("resetMinMaxRecordedTemperture").resetTemperatureMinMax());
    });
}

bool getHardwareStatus(HX7Impl& camera, uint32_t& status) {
    return HXTry(camera.lastError, [&] {
        uint32_t word = 0;
        checkDevice("getHardwareStatus", camera.requireDevice("getHardwareStatus").GetStatus(word));
        status = word;
    });
}

}  // namespace hxlive
