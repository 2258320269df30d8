#pragma once
// The records that steer the rectified intrinsics of one stream mode: the mode itself and the
// user's field-of-view constraints.

#include <cstdint>

// One rectified stream mode over its raw images.
struct RectificationMode {
    RectificationMode() = default;

    int32_t kind = 4;  // not read by the geometry
    int32_t rawSourceImageWidth = 0;
    int32_t rawSourceImageHeight = 0;
    int32_t rectImageWidth = 0;
    int32_t rectImageHeight = 0;
    // Left image x offset, right image x offset, y offset (shared), width, height.
    int32_t rawROI[5] = {0, 0, 0, 0, 0};
    bool cropToROI = false;
    float pixelAspectRatio = 1.0f;
    bool RectAspectRatioFloats = false;
    bool rectPPInCenter = false;
};

// Field-of-view constraints. forceRectAspectRatioFloats: negative defers to the mode's
// RectAspectRatioFloats, otherwise > 0 lets the aspect ratio float. forcePrincPointFloats: negative
// defers to the opposite of the mode's rectPPInCenter, otherwise > 0 lets the principal point
// float. The angles are in degrees (0 to 180).
struct FOVProperties {
    FOVProperties() = default;
    FOVProperties(float maxH, float maxV) : maxHFOVDeg(maxH), maxVFOVDeg(maxV) {}
    FOVProperties(int aspectFloats, int ppFloats, float maxH, float maxV)
        : forceRectAspectRatioFloats(aspectFloats),
          forcePrincPointFloats(ppFloats),
          maxHFOVDeg(maxH),
          maxVFOVDeg(maxV) {}

    int32_t forceRectAspectRatioFloats = 0;
    int32_t forcePrincPointFloats = 1;
    float maxHFOVDeg = 180.0f;
    float maxVFOVDeg = 180.0f;
};
