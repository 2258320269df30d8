#pragma once
// Stream mode records: the shapes in which the camera transfers a stream and the shapes in which
// the library hands its images out. A default record (default shapes, frame rate 0) stands for no
// mode chosen. Plain values; no lock.

#include <cstdint>

#include "hxapi/HXEnums.h"
#include "hxapi/HXImageShape.h"
#include "hxapi/vec2.h"

// One left/right/Z mode. Its key values come from three different shapes: the rectified flag
// from lrDevicePair, the size from zOutput and the pixel format from lrOutput.
struct HXLRZResolutionMode {
    HXImageShape zDevice;          // depth as transferred: 16-bit, rectified, full camera line stride
    HXImageShape lrDevicePair;     // left/right as transferred while the right image is enabled
    HXImageShape lrDeviceSingle;   // left/right as transferred while the right image is disabled
    HXImageShape zOutput;          // zDevice unstrided: the depth image handed out
    HXImageShape lrOutput;         // each left or right image handed out without crop
    HXImageShape lrOutputCropped;  // the window of lrOutput that the depth image covers
    int32_t framerate = 0;

    bool isRectified() const { return lrDevicePair.isRectified(); }
    vec2<int> getDimensions() const { return zOutput.getDimensions(); }
    HXPixelFormat getPixelFormat() const { return lrOutput.getPixelFormat(); }
};

// One Third mode; its key values are those of thirdOutput.
struct HXThirdResolutionMode {
    HXImageShape thirdDevice;  // as transferred: YUY2 or RAW10, not rectified, unstrided
    HXImageShape thirdOutput;  // the Third image handed out
    int32_t framerate = 0;

    bool isRectified() const { return thirdOutput.isRectified(); }
    vec2<int> getDimensions() const { return thirdOutput.getDimensions(); }
    HXPixelFormat getPixelFormat() const { return thirdOutput.getPixelFormat(); }
};

// A platform-camera mode is one HX_LUMINANCE8 shape; its frames do not pass through the library.
using HXPlatformResolutionMode = HXImageShape;
