#pragma once
// What a capture shares between the live camera and the playback object: a frame's time from its
// number and the frame set configuration taken from the camera state.

#include <cstdint>

#include "frame/HXFrameSet.h"

struct HXCameraState;

// number / rate + capture start on the capture-start clock, 0.0 at rate 0. The rate is the LRZ
// rate (the larger of LRZ and Third when both run), or the Third rate when only the Third runs.
double frameTimeFromNumber(const HXCameraState& state, int32_t frameNumber);

// What the frame set of a capture takes from the camera state; reads the Third rotation (and so
// throws without valid calibration) only for a rectified Third output.
HXFrameSetConfig frameSetConfigOf(const HXCameraState& state);
