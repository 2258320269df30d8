#pragma once
// A frame's fallback time when the camera sent none.

#include <cstdint>

struct HXCameraState;

// number / rate + capture start on the capture-start clock, 0.0 at rate 0. The rate is the LRZ
// rate (the larger of LRZ and Third when both run), or the Third rate when only the Third runs.
double frameTimeFromNumber(const HXCameraState& state, int32_t frameNumber);
