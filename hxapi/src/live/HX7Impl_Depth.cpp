// Depth output settings: each setter sends its value to the camera and keeps it only once the
// camera took it; the accessors answer from the camera state, and the depth-control parameters
// live in the camera alone.

#include "core/HXError.h"
#include "core/HXStage.h"
#include "hxdevice/HXDevice.h"
#include "live/HX7Impl.h"

namespace {
// The parameters travel as ten 32-bit words: a field added to the struct stops the build here
// instead of being left out of the copies below.
static_assert(sizeof(HXDepthControlParameters) == 10 * sizeof(uint32_t));

// The order of this list is the order of the words sent, and fromValues must match it index by
// index: medianThreshold is word 2 in both.
void toValues(const HXDepthControlParameters& p, uint32_t v[10]) {
    const uint32_t fields[10] = {
        p.robinsMunroeMinusIncrement, p.robinsMunroePlusIncrement, p.medianThreshold,
        p.scoreMinThreshold,          p.scoreMaxThreshold,         p.textureCountThreshold,
        p.textureDifferenceThreshold, p.secondPeakThreshold,       p.neighborThreshold,
        p.leftRightThreshold};
    for (int i = 0; i < 10; ++i) v[i] = fields[i];
}

// Exact inverse of toValues; swapping two indices here alone would make a read followed by a write
// exchange those settings in the camera.
void fromValues(const uint32_t v[10], HXDepthControlParameters& p) {
    p.robinsMunroeMinusIncrement = v[0];
    p.robinsMunroePlusIncrement = v[1];
    p.medianThreshold = v[2];
    p.scoreMinThreshold = v[3];
    p.scoreMaxThreshold = v[4];
    p.textureCountThreshold = v[5];
    p.textureDifferenceThreshold = v[6];
    p.secondPeakThreshold = v[7];
    p.neighborThreshold = v[8];
    p.leftRightThreshold = v[9];
}
}  // namespace

int HX7Impl::getDisparityShift() { return state.disparityShift; }
// The output flag and the multiplier travel in one control: each setter sends the other's kept value.
bool HX7Impl::enableDisparityOutput(bool on) {
    return HXTry(lastError, [&] {
        stage.requireCalled(HX_STAGE_PROBED, "enableDisparityOutput");
        HXDevice& device = requireDevice("enableDisparityOutput");
        checkDevice("enableDisparityOutput",
                    device.setDisparityOutputMode(on, state.disparityMultiplier));
        state.disparityOutputEnabled = on;
    });
}

bool HX7Impl::isDisparityOutputEnabled() { return state.disparityOutputEnabled; }
// The multiplier is sent at once even while the output is off: with the flag off and 16.0 given,
// the camera receives (false, 16.0).
bool HX7Impl::setDisparityMultiplier(double multiplier) {
    return HXTry(lastError, [&] {
        stage.requireCalled(HX_STAGE_PROBED, "setDisparityMultiplier");
        HXDevice& device = requireDevice("setDisparityMultiplier");
        checkDevice("setDisparityMultiplier",
                    device.setDisparityOutputMode(state.disparityOutputEnabled, multiplier));
        state.disparityMultiplier = multiplier;
    });
}

double HX7Impl::getDisparityMultiplier() { return state.disparityMultiplier; }
bool HX7Impl::setMinMaxZ(uint16_t minZ, uint16_t maxZ) {
    return HXTry(lastError, [&] {
        stage.requireCalled(HX_STAGE_PROBED, "setMinMaxZ");
        // The camera decides what a minimum above the maximum means.
        checkDevice("setMinMaxZ", requireDevice("setMinMaxZ").setMinMaxZ(minZ, maxZ));
        // Both bounds are stored together after one accepted request, so the state does not mix an
        // old bound with a new one. startCapture sends them again unless they are 0 and 65535.
        state.minZ = minZ;
        state.maxZ = maxZ;
    });
}

// Answers from the state, so it needs no device and records no error.
void HX7Impl::getMinMaxZ(uint16_t& minZ, uint16_t& maxZ) {
    minZ = state.minZ;
    maxZ = state.maxZ;
}

int HX7Impl::getZUnits() { return state.zUnits; }
bool HX7Impl::setZUnits(int units) {
    return HXTry(lastError, [&] {
        stage.requireCalled(HX_STAGE_PROBED, "setZUnits");
        checkDevice("setZUnits", requireDevice("setZUnits").setZUnits(static_cast<uint32_t>(units)));
        // startCapture repeats this value unless it is 1000.
        state.zUnits = units;
    });
}

// Needs a device but, unlike the setters above, makes no stage check of its own. Nothing is kept
// in the state, so startCapture does not send these values again.
bool HX7Impl::setDepthControlParameters(const HXDepthControlParameters& parameters) {
    return HXTry(lastError, [&] {
        uint32_t values[10];
        toValues(parameters, values);
        checkDevice("setDepthControlParameters",
                    requireDevice("setDepthControlParameters").setDepthControlParameters(values));
    });
}

// Each call asks the camera, because the object holds no copy to answer from.
bool HX7Impl::getDepthControlParameters(HXDepthControlParameters& parameters) {
    return HXTry(lastError, [&] {
        uint32_t values[10] = {};
        checkDevice("getDepthControlParameters",
                    requireDevice("getDepthControlParameters").getDepthControlParameters(values));
        // The caller's record is written only after a successful read.
        fromValues(values, parameters);
    });
}

bool HX7Impl::setDisparityShift(int shift) {
    return HXTry(lastError, [&] {
        stage.requireCalled(HX_STAGE_PROBED, "setDisparityShift");
        HXDevice& device = requireDevice("setDisparityShift");
        checkDevice("setDisparityShift", device.setDisParityShift(static_cast<uint32_t>(shift)));
        // startCapture repeats a non-zero shift; a return to 0 reaches the camera only through the
        // request above.
        state.disparityShift = shift;
    });
}
