#pragma once
// The camera-head block: the module's identity and optics description, the second half of a
// calibration slot in the camera's flash. 2048 bytes, little-endian, packed (some fields stand at
// odd offsets); bytes not named here are carried through unchanged.

#include <cstddef>
#include <cstdint>

#include "hxapi/HXEnums.h"

#pragma pack(push, 1)
struct HXCameraHeadContents {
    uint32_t serialNumber;          // 0
    uint32_t imagerModelNumber;     // 4
    uint32_t moduleRevisionNumber;  // 8
    uint8_t reserved12[88];
    int32_t nominalBaselineThird;            // 100, millimetres
    uint8_t moduleModelNumber[4];            // 104, shown as a.b.c.d
    HXLensType lensTypeThird;                // 108
    int32_t oemId;                           // 112
    HXLensCoatingType lensCoatingTypeThird;  // 116
    uint8_t platformCameraSupport;           // 120, nonzero when a platform camera is fitted
    uint8_t prq;                             // 121, 1 marks a PRQ camera
    uint8_t reserved122[2];
    HXEmitterType emitterType;  // 124
    uint8_t reserved128[8];
    int32_t platformCameraFocus;  // 136
    double calibrationDate;       // 140, seconds since 1970-01-01 00:00 UTC
    uint8_t reserved148[700];
    uint32_t headVersion;  // 848
    uint8_t reserved852[1123];
    int32_t nominalBaseline;                  // 1975, millimetres
    HXLensType lensType;                      // 1979
    HXLensCoatingType lensCoatingType;        // 1983
    int32_t nominalBaselinePlatform[3];       // 1987, millimetres
    HXLensType lensTypePlatform;              // 1999
    HXPlatformImagerType imagerTypePlatform;  // 2003
    uint8_t reserved2007[37];
    uint32_t slotWriteCount;  // 2044, written by the flash file system only
};
#pragma pack(pop)

static_assert(sizeof(HXCameraHeadContents) == 2048);
static_assert(offsetof(HXCameraHeadContents, nominalBaselineThird) == 100);
static_assert(offsetof(HXCameraHeadContents, platformCameraSupport) == 120);
static_assert(offsetof(HXCameraHeadContents, emitterType) == 124);
static_assert(offsetof(HXCameraHeadContents, platformCameraFocus) == 136);
static_assert(offsetof(HXCameraHeadContents, calibrationDate) == 140);
static_assert(offsetof(HXCameraHeadContents, headVersion) == 848);
static_assert(offsetof(HXCameraHeadContents, nominalBaseline) == 1975);
static_assert(offsetof(HXCameraHeadContents, nominalBaselinePlatform) == 1987);
static_assert(offsetof(HXCameraHeadContents, imagerTypePlatform) == 2003);
static_assert(offsetof(HXCameraHeadContents, slotWriteCount) == 2044);

// The newest head layout this library knows.
constexpr uint32_t HX_LATEST_CAMERA_HEAD_VERSION = 12;
