#pragma once
// The writing side of the calibration record: the rectified left/right, Third and platform stream
// modes computed from raw intrinsics and extrinsics (or for an ideal camera), the validity test of a
// whole record, the export of one mode's projection parameters and the synthetic record. Failures are
// false results with a message on standard output; what was written before a failure stays.
// Functions of the record only; one thread at a time per record.

#include "geometry/RectificationMode.h"
#include "hxapi/CalibRectParameters.h"
#include "modes/RectParams.h"

// Rectified left/right sizes, in mode order.
inline constexpr uint32_t kLRModeSizes[3][2] = {{640, 480}, {492, 372}, {332, 252}};

// 47 doubles; see exportLRModeParameters.
struct ModeProjectionParameters {
    double values[47];
};

// Checks of the left/right part that the per-format rectification set-up applies as well.
namespace hx::modes {
bool isLRSetValid(const CalibRectParameters& c, int s);
bool isLRModeValid(const CalibRectParameters& c, int s, int m);
// Smaller margin of the two imagers, in raw pixels; negative when the border sticks out.
double rectifiedBorderMargin(const CalibRectParameters& c, int s, int m);
}  // namespace hx::modes

bool setIntrinsicsLRAndImagePlane(CalibRectParameters& c, const IntrinsicsD& left, const IntrinsicsD& right,
                                  const double rotation[3], const double T[3]);
bool setModeLR(CalibRectParameters& c, int i, int width, int height, const FOVProperties& properties);
bool setModesLR(CalibRectParameters& c, const IntrinsicsD& left, const IntrinsicsD& right,
                const double rotation[3], const double T[3]);
bool setModesLRFromFloatIntrinsics(CalibRectParameters& c, const HXCalibIntrinsicsNonRectified& left,
                                   const HXCalibIntrinsicsNonRectified& right, const double rotation[3],
                                   const double T[3]);
bool setPerfectModesLR(const HXCalibIntrinsicsNonRectified& left, const HXCalibIntrinsicsNonRectified& right,
                       double baseline, CalibRectParameters& c);
bool isCalibRectValid(const CalibRectParameters& c);
bool exportLRModeParameters(const CalibRectParameters& c, int s, int m, ModeProjectionParameters& out);

bool setIntrinsicsThird(CalibRectParameters& c, int i, bool platform, const IntrinsicsD& intrinsics);
void setThirdExtrinsics(CalibRectParameters& c, bool platform, const double rotation[3],
                        const double translation[3]);
bool computeModesThird(CalibRectParameters& c, int s, int t, bool platform);
bool computeThirdMode(CalibRectParameters& c, int s, int t, int i, bool platform, int width, int height,
                      const FOVProperties& properties);
bool setModesThird(CalibRectParameters& c, int t, bool platform, const IntrinsicsD& intrinsics,
                   const double rotation[3], const double translation[3]);
bool setModesThirdFromFloatIntrinsics(CalibRectParameters& c, int t, bool platform,
                                      const HXCalibIntrinsicsNonRectified& intrinsics,
                                      const double rotation[3], const double translation[3]);
bool setPerfectModesThird(CalibRectParameters& c, int t, bool platform,
                          const HXCalibIntrinsicsNonRectified& intrinsics, const double translation[3]);
bool isThirdEntryValid(const CalibRectParameters& c, int i, bool platform);
bool isThirdModeValid(const CalibRectParameters& c, int s, int t, int m);
double thirdBorderMargin(const CalibRectParameters& c, int s, int t, int m);
bool exportThirdModeParameters(const CalibRectParameters& c, int s, int t, int m,
                               ModeProjectionParameters& out);

// The default raw intrinsics of the synthetic record.
HXCalibIntrinsicsNonRectified syntheticIntrinsics(uint32_t w, uint32_t h);
void buildSyntheticCalibration(CalibRectParameters& c, bool perfect);
void copySyntheticPlatformEntries(CalibRectParameters& c, bool perfect);
void clearPlatformEntries(CalibRectParameters& c);
void clearCalibRecord(CalibRectParameters& c);
void initCalibRecord(CalibRectParameters& c);
