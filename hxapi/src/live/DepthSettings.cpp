// Depth output settings: each setter sends its value to the camera and keeps it only once the
// camera took it; the depth-control parameters live in the camera alone.

#include "core/HXError.h"
#include "core/HXStage.h"
#include "hxdevice/HXDevice.h"
#include "live/HX7Impl.h"
#include "live/LiveControls.h"

namespace hxlive {

bool setZUnits(HX7Impl& camera, int units) {
    return HXTry(camera.lastError, [&] {
        // The stage check comes first, so a call made too early fails before a device is asked for
        // or a value sent.
        camera.stage.requireCalled(HX_STAGE_PROBED, "setZUnits");
        checkDevice("setZUnits", camera.requireDevice("setZUnits").setZUnits(static_cast<uint32_t>(units)));
        camera.state.zUnits = units;
    });
}

bool setMinMaxZ(HX7Impl& camera, uint16_t minZ, uint16_t maxZ) {
    return HXTry(camera.lastError, [&] {
        camera.stage.requireCalled(HX_STAGE_PROBED, "setMinMaxZ");
        // The camera decides what a minimum above the maximum means.
        checkDevice("setMinMaxZ", camera.requireDevice("setMinMaxZ").setMinMaxZ(minZ, maxZ));
        // Both limits go out in one call and are stored together after it, so the state never
        // pairs a new minimum with an old maximum.
        camera.state.minZ = minZ;
        camera.state.maxZ = maxZ;
    });
}

// The output flag and the multiplier travel in one control: each setter sends the other's kept value.
bool enableDisparityOutput(HX7Impl& camera, bool on) {
    return HXTry(camera.lastError, [&] {
        camera.stage.requireCalled(HX_STAGE_PROBED, "enableDisparityOutput");
        HXDevice& device = camera.requireDevice("enableDisparityOutput");
        // With a kept multiplier of 32, switching on sends (true, 32); the multiplier in the state
        // is not touched.
        checkDevice("enableDisparityOutput",
                    device.setDisparityOutputMode(on, camera.state.disparityMultiplier));
        camera.state.disparityOutputEnabled = on;
    });
}

bool setDisparityMultiplier(HX7Impl& camera, double multiplier) {
    return HXTry(camera.lastError, [&] {
        camera.stage.requireCalled(HX_STAGE_PROBED, "setDisparityMultiplier");
        HXDevice& device = camera.requireDevice("setDisparityMultiplier");
        // While output is off this sends the off flag with the new multiplier, so setting it does
        // not switch output on. The value is kept and goes out again with the next
        // enableDisparityOutput.
        checkDevice("setDisparityMultiplier",
                    device.setDisparityOutputMode(camera.state.disparityOutputEnabled, multiplier));
        camera.state.disparityMultiplier = multiplier;
    });
}

bool setDisparityShift(HX7Impl& camera, int shift) {
    return HXTry(camera.lastError, [&] {
        camera.stage.requireCalled(HX_STAGE_PROBED, "setDisparityShift");
        HXDevice& device = camera.requireDevice("setDisparityShift");
        // The control takes an unsigned word: a shift of -2 travels as 4294967294, while the state
        // keeps -2.
        checkDevice("setDisparityShift", device.setDisParityShift(static_cast<uint32_t>(shift)));
        camera.state.disparityShift = shift;
    });
}

namespace {
// Stops the build when a field is added, removed or widened without the two converters and their
// arrays of ten following. It cannot notice two fields changing places, which is harmless as they
// copy by name.
static_assert(sizeof(HXDepthControlParameters) == 10 * sizeof(uint32_t));

// The index alone tells the camera call which value is which, so this order and the one in
// fromValues must stay the same: medianThreshold, for example, is index 2 in both.
void toValues(const HXDepthControlParameters& p, uint32_t v[10]) {
    const uint32_t fields[10] = {
        p.robinsMunroeMinusIncrement, p.robinsMunroePlusIncrement, p.medianThreshold,
        p.scoreMinThreshold,          p.scoreMaxThreshold,         p.textureCountThreshold,
        p.textureDifferenceThreshold, p.secondPeakThreshold,       p.neighborThreshold,
        p.leftRightThreshold};
    for (int i = 0; i < 10; ++i) v[i] = fields[i];
}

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

// Makes no stage check, unlike the setters above; requireDevice is the one gate before the values
// are sent. All ten go out together, so to change a single one, read the current record first and
// alter that.
bool setDepthControlParameters(HX7Impl& camera, const HXDepthControlParameters& parameters) {
    return HXTry(camera.lastError, [&] {
        uint32_t values[10];
        toValues(parameters, values);
        checkDevice("setDepthControlParameters",
                    camera.requireDevice("setDepthControlParameters").setDepthControlParameters(values));
    });
}

bool getDepthControlParameters(HX7Impl& camera, HXDepthControlParameters& parameters) {
    return HXTry(camera.lastError, [&] {
        // Read into a local array so that a failure part way cannot leave the caller with a mix of
        // old and new values.
        uint32_t values[10] = {};
        checkDevice("getDepthControlParameters",
                    camera.requireDevice("getDepthControlParameters").getDepthControlParameters(values));
        // The caller's record is written only after a successful read.
        fromValues(values, parameters);
    });
}

}  // namespace hxlive
