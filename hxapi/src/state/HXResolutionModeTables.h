#pragma once
// The stream modes a camera object can offer: three lists, empty until the camera is probed.
// Called from the object's one calling thread; no lock.

#include <vector>

#include "state/HXResolutionMode.h"

struct HXResolutionModeTables {
    std::vector<HXLRZResolutionMode> lrzModes;
    std::vector<HXThirdResolutionMode> thirdModes;
    std::vector<HXPlatformResolutionMode> platformModes;
};
