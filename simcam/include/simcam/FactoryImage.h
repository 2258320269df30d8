#pragma once
// The flash contents of a module as it leaves the factory, and the factory calibration of the
// simulated rig. The values below are the one reference: tests elsewhere may compare decoded
// records against them.
//
// Factory calibration record (layout version 2, stored packed big-endian in slot 0 bytes 0-1663):
//   counts: numIntrinsicsRight 1, numIntrinsicsThird 2, numIntrinsicsPlatform 0,
//           numRectifiedModesLR 3, numRectifiedModesThird 1, numRectifiedModesPlatform 0
//   intrinsicsLeft      fx 580.0  fy 580.5  px 319.2  py 240.6  k {-0.05, 0.02, 0.0005, -0.0003, 0}  640 x 480
//   intrinsicsRight[0]  fx 578.6  fy 579.1  px 321.4  py 238.9  k {-0.048, 0.019, -0.0004, 0.0002, 0} 640 x 480
//   intrinsicsThird[0]  fx 1390.0 fy 1391.0 px 962.3  py 538.7  k {0.08, -0.15, 0.0006, 0.0004, 0.05} 1920 x 1080
//   intrinsicsThird[1]  fx 463.3  fy 463.7  px 320.8  py 239.6  k {0.08, -0.15, 0.0006, 0.0004, 0.05} 640 x 480
//   modes: the rectified modes of this rig (largest common field of view), as the library computes them
//   modesLR[0][0]  rfx = rfy 580.938721  rpx 319.988068 rpy 239.5         640 x 480
//   modesLR[0][1]  rfx = rfy 448.025299  rpx 245.5      rpy 186.012283    492 x 372
//   modesLR[0][2]  rfx = rfy 303.11145   rpx 165.5      rpy 125.846581    332 x 252
//   modesThird[0][0][0]  rfx = rfy 1412.22632  rpx 959.5       rpy 533.800903  1920 x 1080
//   modesThird[0][1][0]  rfx = rfy 469.760193  rpx 319.790894  rpy 237.875702  640 x 480
//   Rleft[0]  rotation of +0.3 degrees about y: {c, 0, -s, 0, 1, 0, s, 0, c}, c 0.99998629, s 0.00523596
//   Rright[0] rotation of -0.3 degrees about y: {c, 0, s, 0, 1, 0, -s, 0, c}
//   Rthird[0] rotation of 0.2 degrees about x:  {1, 0, 0, 0, c3, -s3, 0, s3, c3}, c3 0.99999391, s3 0.00349065
//   B[0] -70.0 (millimetres; the right imager at +70 along the rectified x axis, T = B Rright e_x)
//   T[0] {-25.0, 0.1, 0.2}   Rworld identity   Tworld {0, 0, 0}
//   every other entry (set 1, Third entry 2, platform, Rplatform, Tplatform) zero.
// Each mode is the widest its raw images cover: its border maps onto the raw image of the imager
// that limits it, so the record passes the library's plausibility and coverage checks.
//
// Camera-head block (slot 0 bytes 2048-4095, little-endian): serialNumber = the camera's serial,
// imagerModelNumber 710, moduleRevisionNumber 3, nominalBaselineThird 25, moduleModelNumber
// {1, 0, 3, 2}, lensTypeThird 0, oemId 0, lensCoatingTypeThird 0, platformCameraSupport 0, prq 0,
// emitterType 2, platformCameraFocus 0, calibrationDate 1700000000.0, headVersion 12,
// nominalBaseline 70, lensType 0, lensCoatingType 0, platform fields 0; other bytes 0 and the
// slot's erase counter (0) in its last four bytes.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "simcam/Flash.h"

namespace simcam {

struct IntrinsicsRaw {
    float fx, fy, px, py;
    float k[5];
    uint32_t w, h;
};
struct IntrinsicsRectified {
    float rfx, rfy, rpx, rpy;
    uint32_t rw, rh;
};

// The version-2 record, field for field (entries beyond the counts zero).
struct CalibrationValues {
    uint32_t versionNumber = 2;
    uint16_t numIntrinsicsRight = 0, numIntrinsicsThird = 0, numIntrinsicsPlatform = 0;
    uint16_t numRectifiedModesLR = 0, numRectifiedModesThird = 0, numRectifiedModesPlatform = 0;
    IntrinsicsRaw intrinsicsLeft{};
    IntrinsicsRaw intrinsicsRight[2]{};
    IntrinsicsRaw intrinsicsThird[3]{};
    IntrinsicsRaw intrinsicsPlatform[4]{};
    IntrinsicsRectified modesLR[2][4]{};
    IntrinsicsRectified modesThird[2][3][3]{};
    IntrinsicsRectified modesPlatform[2][4][1]{};
    float Rleft[2][9]{}, Rright[2][9]{}, Rthird[2][9]{}, Rplatform[2][9]{};
    float B[2]{};
    float T[2][3]{}, Tplatform[2][3]{};
    float Rworld[9]{};
    float Tworld[3]{};
};

constexpr size_t kPackedCalibrationSize = 1664;

// The focus value a module with a platform camera carries in its head block.
constexpr int32_t kPlatformCameraFocus = 120;

// The factory calibration listed above. With a platform camera: numIntrinsicsPlatform 3, the raw
// intrinsics of its 1280 x 720, 640 x 480 and 1920 x 1080 images, Rplatform identity, Tplatform
// {-45, 0, 0}.
CalibrationValues factoryCalibration(bool platformCamera = false);
// The packed big-endian form (1664 bytes).
std::vector<uint8_t> packCalibration(const CalibrationValues& values);
// The 2048-byte camera-head block listed above; with a platform camera platformCameraSupport 1 and
// platformCameraFocus kPlatformCameraFocus.
std::array<uint8_t, 2048> factoryHeadBlock(uint32_t serial, bool platformCamera = false);

struct FactorySettings {
    uint32_t serial = 1000001;
    uint32_t companionVersion = 0x01000300;  // directory word 6, shown as 1.0.3.0
    std::string firmwareVersion = "1.0.72.0";          // named by the main partition's firmware
    std::string recoveryFirmwareVersion = "2.0.72.0";  // named by the recovery partition's firmware
    bool platformCamera = false;                       // a module fitted with the host's colour camera
};

// The camera routine that loads the hardware rectification registers of left/right format f
// (0, 1, 2) from a calibration: routine 11 + f, 78 words (start, 36 register writes for the left
// block at 0x100004 and the right block at 0x100050, two closing writes, end).
std::vector<uint32_t> rectificationRoutine(const CalibrationValues& values, int format);

// Fills flash with a consistent module: both boot partitions with valid manifests and digests (each
// image naming its firmware's version),
// the file-system directory, calibration slots 0 and 7, the rectification set-up of the factory
// calibration (routines 11, 12, 13 in pages 0-1, 2-3 and 4-5 of the first routine-store sector,
// the routine-table record naming them, one set-up record in slot 2), the companion-image status
// and an otherwise empty routine store.
void buildFactoryImage(Flash& flash, const FactorySettings& settings);

// SHA-256 of data, used for the boot-partition manifests.
std::array<uint8_t, 32> sha256(const uint8_t* data, size_t length);

}  // namespace simcam
