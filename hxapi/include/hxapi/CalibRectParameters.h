#pragma once
// The camera's calibration and rectification record as the library's interfaces hand it out.
// The in-memory record is a flat 1664-byte block whose field order and widths equal the packed
// form kept in the camera's flash (only the byte order differs), so it is copied whole by value.

#include <cstddef>
#include <cstdint>

// Intrinsics of a raw, non-rectified image. k[0], k[1], k[4] are the radial coefficients of
// r^2, r^4, r^6; k[2], k[3] the tangential ones, applied to the radially scaled point.
struct HXCalibIntrinsicsNonRectified {
  float fx;
  float fy;
  float px;
  float py;
  float k[5];
  uint32_t w;
  uint32_t h;
};

// Intrinsics of a rectified mode.
struct HXCalibIntrinsicsRectified {
  float rfx;
  float rfy;
  float rpx;
  float rpy;
  uint32_t rw;
  uint32_t rh;
};

// Current layout, version 2. Index i of each leading dimension of 2 is the left/right
// calibration set, t the Third entry, p the platform-camera entry. Arrays are row-major.
struct CalibRectParameters {
  uint32_t versionNumber;
  uint16_t numIntrinsicsRight;        // at most 2
  uint16_t numIntrinsicsThird;        // at most 3
  uint16_t numIntrinsicsPlatform;     // at most 4
  uint16_t numRectifiedModesLR;       // at most 4
  uint16_t numRectifiedModesThird;    // at most 3
  uint16_t numRectifiedModesPlatform; // at most 1
  HXCalibIntrinsicsNonRectified intrinsicsLeft;
  HXCalibIntrinsicsNonRectified intrinsicsRight[2];
  HXCalibIntrinsicsNonRectified intrinsicsThird[3];
  HXCalibIntrinsicsNonRectified intrinsicsPlatform[4];
  HXCalibIntrinsicsRectified modesLR[2][4];
  HXCalibIntrinsicsRectified modesThird[2][3][3];
  HXCalibIntrinsicsRectified modesPlatform[2][4][1];
  float Rleft[2][9];
  float Rright[2][9];
  float Rthird[2][9];
  float Rplatform[2][9];
  float B[2];
  float T[2][3];
  float Tplatform[2][3];
  float Rworld[9];
  float Tworld[3];
};

static_assert(sizeof(HXCalibIntrinsicsNonRectified) == 44);
static_assert(sizeof(HXCalibIntrinsicsRectified) == 24);
static_assert(sizeof(CalibRectParameters) == 1664);
static_assert(offsetof(CalibRectParameters, intrinsicsLeft) == 16);
static_assert(offsetof(CalibRectParameters, modesLR) == 456);
static_assert(offsetof(CalibRectParameters, Rleft) == 1272);
static_assert(offsetof(CalibRectParameters, Tworld) == 1652);
