#pragma once
// The projection parameter blob the projection module reads (2424 bytes, little-endian), and the
// platform camera's list of resolutions.

#include <cstddef>
#include <cstdint>

#include "hxapi/CalibRectParameters.h"
#include "service/ZtServiceMavo.h"
#include "kiv/SdkTypes.h"

class HXAPI;
class HXPlatformCamera;

namespace hx7 {

// One camera's calibration as seen from the depth camera: the platform camera's and the colour
// camera's sections have the same layout.
struct CameraSection {
    HXCalibIntrinsicsRectified rectified;
    HXCalibIntrinsicsNonRectified nonRectified;
    uint32_t reserved0;
    double zToRectifiedTranslation[3];
    double zToNonRectifiedTranslation[3];
    double zToNonRectifiedRotation[9];
    double rectifiedToNonRectifiedRotation[9];
    uint8_t isRectified;
    uint8_t reserved1[3];
    int32_t width;
    int32_t height;
    uint32_t reserved2;
};
static_assert(sizeof(CameraSection) == 280);
static_assert(offsetof(CameraSection, nonRectified) == 24);
static_assert(offsetof(CameraSection, zToRectifiedTranslation) == 72);
static_assert(offsetof(CameraSection, zToNonRectifiedTranslation) == 96);
static_assert(offsetof(CameraSection, zToNonRectifiedRotation) == 120);
static_assert(offsetof(CameraSection, rectifiedToNonRectifiedRotation) == 192);
static_assert(offsetof(CameraSection, isRectified) == 264);
static_assert(offsetof(CameraSection, width) == 268);
static_assert(offsetof(CameraSection, height) == 272);

struct ProjectionData {
    uint32_t version;
    uint32_t calibrationSize;  // 1664 with depth enabled, else 0
    uint8_t calibration[1664];  // the library's calibration record, as it hands it out
    HXCalibIntrinsicsRectified depth;
    HXCalibIntrinsicsRectified leftRight;
    uint8_t reserved0[132];
    int32_t depthWidth;
    int32_t depthHeight;
    uint8_t lrzRectified;
    uint8_t projectionFlag;  // set by the SDK projection object that serves the blob; 0 here
    uint8_t reserved1[2];
    CameraSection platform;
    CameraSection color;
};
static_assert(sizeof(ProjectionData) == 2424);
static_assert(sizeof(CalibRectParameters) == sizeof(ProjectionData::calibration));
static_assert(offsetof(ProjectionData, calibration) == 8);
static_assert(offsetof(ProjectionData, depth) == 1672);
static_assert(offsetof(ProjectionData, leftRight) == 1696);
static_assert(offsetof(ProjectionData, depthWidth) == 1852);
static_assert(offsetof(ProjectionData, depthHeight) == 1856);
static_assert(offsetof(ProjectionData, lrzRectified) == 1860);
static_assert(offsetof(ProjectionData, projectionFlag) == 1861);
static_assert(offsetof(ProjectionData, platform) == 1864);
static_assert(offsetof(ProjectionData, color) == 2144);

// The platform camera's mode counts, focus and resolutions into `info`: 0, or -3 when either count
// is above 10 (the counts are written, nothing else). Failed reads are logged and leave the values
// the library left. `camera` gives the failure records.
kztStatus FillPlatformCameraInfo(HXAPI* camera, HXPlatformCamera& platform, _ZtPlatformCameraInfo& info);

}  // namespace hx7
