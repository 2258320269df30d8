#pragma once
// The version-0 layout. It exists only as a scratch record while a version-0 block is loaded
// and converted to the current layout.

#include <cstdint>

#include "hxapi/CalibRectParameters.h"

struct HXCalibIntrinsicsNonRectifiedV0 {
  float fx;
  float fy;
  float px;
  float py;
  double k[5];
  uint32_t w;
  uint32_t h;
};

struct CalibRectParametersV0 {
  uint32_t versionNumber;
  uint16_t numIntrinsicsRight;
  uint16_t numIntrinsicsThird;
  uint16_t numRectifiedModesLR;
  uint16_t numRectifiedModesThird;
  HXCalibIntrinsicsNonRectifiedV0 intrinsicsLeft;
  HXCalibIntrinsicsNonRectifiedV0 intrinsicsRight[2];
  HXCalibIntrinsicsNonRectifiedV0 intrinsicsThird[3];
  HXCalibIntrinsicsRectified modesLR[2][4];
  HXCalibIntrinsicsRectified modesThird[2][3][4];  // four modes per Third entry
  double Rleft[2][9];
  double Rright[2][9];
  double Rthird[2][9];
  float B[2];
  float T[2][3];
  double Rworld[9];
  float Tworld[3];
};
