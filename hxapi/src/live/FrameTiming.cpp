// Frame times from frame numbers and the frame set configuration of a capture.

#include "live/FrameTiming.h"

#include <algorithm>

#include "state/HXCameraState.h"

double frameTimeFromNumber(const HXCameraState& state, int32_t frameNumber) {
    const bool lrzOn = state.zEnabled || state.leftEnabled || state.rightEnabled;
    int rate = 0;
    if (lrzOn) {
        // With LRZ at 30 and Third at 60 the rate is 60, so frame 120 of a capture started at 5.0
        // gets 120 / 60 + 5.0 = 7.0.
        rate = state.thirdEnabled ? std::max(state.lrzMode.framerate, state.thirdMode.framerate) : state.lrzMode.framerate;
    } else if (state.thirdEnabled) {
        rate = state.thirdMode.framerate;
    }
    // Also reached with no stream on, as rate keeps its initial 0; dividing by it would give
    // infinity or NaN.
    if (rate == 0) {
        return 0.0;
    }
    return static_cast<double>(frameNumber) / static_cast<double>(rate) + state.captureStartTime;
}

HXFrameSetConfig frameSetConfigOf(const HXCameraState& state) {
    HXFrameSetConfig config;
    config.zEnabled = state.zEnabled;
    config.leftEnabled = state.leftEnabled;
    config.rightEnabled = state.rightEnabled;
    config.thirdEnabled = state.thirdEnabled;
    config.lrOutput = state.lrShape();
    config.zOutput = state.lrzMode.zOutput;
    config.thirdDevice = state.thirdMode.thirdDevice;
    config.thirdOutput = state.thirdMode.thirdOutput;
    // While the Third is off, a rectified Third mode left in the state must not make calibration a
    // requirement.
    if (state.thirdEnabled && config.thirdOutput.isRectified()) {
        state.getCalibExtrinsicsRectThirdToNonRectThird(config.thirdRotation);
    }
    return config;
}
