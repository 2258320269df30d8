#pragma once
// The device code of an imager selector, shared by the imager and picture controls.

#include "hxapi/HXEnums.h"

// 1, 2, 3 and 16 unchanged, HX_ALL_IMAGERS -> the device's all-sensors code; anything else throws
// HXError HX_INVALID_ARG "Bad HXwhichImager".
int toDeviceImager(HXwhichImager imager);
