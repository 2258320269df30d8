#pragma once
// The camera's hardware rectification set-up derived from a calibration record: per left/right
// output format one block of 18 fixed-point registers per imager, either compiled into routines
// 11 to 13 and kept in the flash with a set-up record in file slot 2 (stored), or written to the
// registers at once (immediate). Also the plausibility test that decides whether a record's
// left/right part may be turned into a set-up, with the camera's distortion model it evaluates.
//
// Threads: built on the caller's stack for one call; no state of its own beyond the two borrowed
// references.

#include <cstdint>

#include "hxapi/CalibRectParameters.h"

class HXDevice;
class HXFlashFileSystem;
class RoutineCompiler;

namespace CalibParamQarlim {
class CalibQuantityStatistics;
}

class RectificationSetup {
  public:
    static constexpr uint32_t kLeftBlockBase = 0x100004;
    static constexpr uint32_t kRightBlockBase = 0x100050;
    static constexpr uint32_t kClosingRegister0 = 0x100148;
    static constexpr uint32_t kClosingRegister1 = 0x10014C;
    static constexpr int kFirstRoutine = 11;
    static constexpr int kSetupSlot = 2;
    static constexpr int kSetupRecordSize = 1024;
    static constexpr int kRegistersPerImager = 18;

    // Per-format offsets of the rectified image inside the format's frame.
    static constexpr int kColumnOffset[3] = {0, 0, 156};
    static constexpr int kRowOffset[3] = {0, 108, 114};

    // Fixed-point form of one imager's block: homography (2^30), distortion (2^23, 2^18, 2^25,
    // 2^25, 2^17), focal length (2^6) and principal point (2^8).
    struct ImagerBlock {
        int64_t h[9];
        int64_t k[5];
        int64_t focal[2];
        int64_t principal[2];
    };

    // Double-precision inputs of one imager for one format.
    struct ImagerGeometry {
        double h[9];  // rectified pixel to normalised ray, row by row, without the format's offsets
        double k[5];
        double focal[2];
        double principal[2];
    };

    RectificationSetup(HXFlashFileSystem* fileSystem, HXDevice* device)
        : fileSystem(fileSystem), device(device) {}

    // Stored way; the result is the success of the slot-2 record write. Throws on every other
    // failure.
    bool storeFullModes(const CalibRectParameters& record);
    // Immediate way; throws on failure.
    void applyFullModes(const CalibRectParameters& record);

    // Compiles and stores routine 11 + format; the value is -(B[0] x rfx). The result is the
    // routine store's. Throws "Bad image format" for a format other than 0 to 2.
    bool buildFormatRoutine(const CalibRectParameters& record, int format, double& value, int versionFlag);
    void writeFormatRegisters(const CalibRectParameters& record, int format, int columnOffset);

    // --- pure parts ---

    static bool isValidForRectification(const CalibRectParameters& record);
    static bool isLRSetValid(const CalibRectParameters& record, int set);
    static bool isLRModeValid(const CalibRectParameters& record, int set, int mode);
    static bool isIntrinsicsPlausible(const HXCalibIntrinsicsNonRectified& intrinsics);
    static bool isRectifiedModePlausible(const HXCalibIntrinsicsRectified& mode);
    // Smallest distance, in raw pixels, of the mapped rectified border from the raw image's edge
    // over both imagers; NaN when an imager got no number.
    static double rectifiedBorderMargin(const CalibRectParameters& record, int set, int mode);
    // Whether format f of LR set 0 is set up (the per-format conditions of both ways).
    static bool isFormatUsable(const CalibRectParameters& record, int format);

    // The camera's model: rectified pixel (x, y) of `mode` to the raw pixel (u, v) of one imager.
    static void rectifiedToRaw(double x, double y, const HXCalibIntrinsicsRectified& mode, const float R[9],
                               const HXCalibIntrinsicsNonRectified& intrinsics, float& u, float& v);
    // The same, adding u and v (when numbers) to the two accumulators.
    static void rectifiedToRaw(double x, double y, const HXCalibIntrinsicsRectified& mode, const float R[9],
                               const HXCalibIntrinsicsNonRectified& intrinsics,
                               CalibParamQarlim::CalibQuantityStatistics& us, CalibParamQarlim::CalibQuantityStatistics& vs);

    // The model with a precomputed homography H in place of R x K^-1; a NaN input gives NaN outputs.
    static void rectifiedToRawWithHomography(double x, double y, const double H[9],
                                             const HXCalibIntrinsicsNonRectified& intrinsics, float& u,
                                             float& v);
    // out = m x v.
    static void multiply(const double m[9], const double v[3], double out[3]);
    // A fixed-point value at scale 2^a converted to scale 2^b, rounded as toFixed.
    static int64_t convertFixedScale(double value, int a, int b);
    // Per-format numbers of formats 1 and 2 {column, row, width, flag}; format 0 leaves them.
    static void formatNumbers(int format, int out[4]);

    // LR set 0, format f, left or right imager.
    static ImagerGeometry imagerGeometry(const CalibRectParameters& record, int format, bool left);
    // Applies the offsets c, d to the homography and converts everything to fixed point. Throws
    // std::runtime_error "Invalid calib rect parameters" for a value that is not a number or does
    // not fit the register arithmetic.
    static ImagerBlock imagerFixedPoint(const double h[9], const double k[5], const double focal[2],
                                        const double principal[2], int c, int d);
    // floor(v x scale + 0.5); a negative value never becomes 0. The caller checks the range.
    static int64_t toFixed(double v, double scale);

    // The 18 register writes of one imager as routine instructions, and the same through the
    // device's WriteRegister, in the same order.
    static void emitImagerBlock(const ImagerBlock& block, uint32_t base, RoutineCompiler& compiler);
    void writeImagerBlock(const ImagerBlock& block, uint32_t base);

  private:
    HXFlashFileSystem* fileSystem;
    HXDevice* device;
};
