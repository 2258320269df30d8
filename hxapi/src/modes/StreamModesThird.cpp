/*
 * Fills, checks and exports the third-camera and platform-camera parts of a calibration record,
 * and builds a complete synthetic record. setModesThird stores the raw intrinsics, then the
 * extrinsics, then fits the rectified modes through CommonFOV; setPerfectModesThird writes the
 * same fields directly for a camera that needs no rotation. The left/right part must be set first,
 * because the extrinsics are chained onto Rleft. The platform flag picks which arrays and counts
 * of the record a call works on. Extrinsics are stored per left/right set, so the cameras of one
 * kind share them.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "calib/CalibPlausibility.h"
#include "calib/CalibRectValidation.h"
#include "calib/IntrinsicConversion.h"
#include "maths/Check.h"
#include "maths/MatrixTools.h"
#include "modes/CommonFOV.h"
#include "modes/StreamModes.h"

namespace hx::modes::detail {
// Both are defined in StreamModesLR.cpp; a signature changed on one side only no longer links.
void rotationVectorOf(const Matrix& R, double* out);
void fillModeProjection(const HXCalibIntrinsicsNonRectified& ref, const HXCalibIntrinsicsNonRectified& other,
                        double Z, double W, double H, const HXCalibIntrinsicsRectified& mode, double* v);
}  // namespace hx::modes::detail

namespace {

using hx::maths::require;

struct ModeSize {
    int w, h;
};

// The default Third modes by raw width, or the platform entry's own size.
int modeList(const HXCalibIntrinsicsNonRectified& in, bool platform, ModeSize out[2]) {
    // One mode of the camera's own raw size. out[1] stays unwritten, so callers must go by the
    // returned count.
    if (platform) {
        out[0] = {static_cast<int>(in.w), static_cast<int>(in.h)};
        return 1;
    }
    // Only the width decides: a 1920 wide camera gets the two 16:9 sizes, and any other width,
    // 2592 included, gets the two 4:3 sizes.
    if (in.w == 1920) {
        out[0] = {1920, 1080};
        out[1] = {1280, 720};
    } else {
        out[0] = {640, 480};
        out[1] = {320, 240};
    }
    return 2;
}

Matrix toMatrix(const float r[9], bool transpose) {
    Matrix m(3, 3);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) m[i + 1][j + 1] = transpose ? r[3 * j + i] : r[3 * i + j];
    return m;
}

void setIdentity9(float r[9]) {
    for (int i = 0; i < 9; ++i) r[i] = i % 4 == 0 ? 1.0f : 0.0f;
}

bool anyNaN(const float* v, int n) {
    for (int i = 0; i < n; ++i)
        if (std::isnan(v[i])) return true;
    return false;
}

// Gives a writable reference into the record without a range test, so callers check t first.
HXCalibIntrinsicsNonRectified& entry(CalibRectParameters& c, int t, bool platform) {
    return platform ? c.intrinsicsPlatform[t] : c.intrinsicsThird[t];
}

}  // namespace

bool setIntrinsicsThird(CalibRectParameters& c, int i, bool platform, const IntrinsicsD& in) {
    if (i < 0 || i >= (platform ? 4 : 3)) return false;
    uint16_t& count = platform ? c.numIntrinsicsPlatform : c.numIntrinsicsThird;
    // A gap is reported but accepted: with no entries set, i = 1 prints the note and the count
    // becomes 2, which includes the unset entry 0.
    if (count < i)
        std::printf(
            "setIntrinsicsThird(platform=%s): Setting %i'th third-camera intrinsics, but %i'th is not set. "
            "YMMV\n",
            platform ? "true" : "false", i, count);
    HXCalibIntrinsicsNonRectified& e = entry(c, i, platform);
    for (int k = 0; k < 5; ++k) e.k[k] = static_cast<float>(in.k[k]);
    e.fx = static_cast<float>(in.fx);
    e.fy = static_cast<float>(in.fy);
    e.px = static_cast<float>(in.px);
    e.py = static_cast<float>(in.py);
    e.w = in.w;
    e.h = in.h;
    if (count < i + 1) count = static_cast<uint16_t>(i + 1);
    return true;
}

// Chains the given rotation onto the left rectification: Q = Rv * Rleft leads from the rectified
// left frame to this camera's raw frame. Rleft[0] must therefore be final; if it changes later,
// this has to run again. The result goes to set 0 and replaces the extrinsics of every camera of
// the same kind, so modes already fitted for another t keep the old rotation until they are
// recomputed.
void setThirdExtrinsics(CalibRectParameters& c, bool platform, const double rotation[3],
                        const double translation[3]) {
    Matrix Rv(3, 3), Q(3, 3);
    rotationFromVector(Rv, rotation[0], rotation[1], rotation[2]);
    matMultiply(Rv, toMatrix(c.Rleft[0], false), Q);
    float* R = platform ? c.Rplatform[0] : c.Rthird[0];
    float* T = platform ? c.Tplatform[0] : c.T[0];
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) R[3 * i + j] = static_cast<float>(Q[i + 1][j + 1]);
        // Reading Q by columns multiplies by its transpose, which turns the translation into the
        // rectified frame. exportThirdModeParameters multiplies by Q again and so gets the
        // caller's translation back.
        T[i] = static_cast<float>(Q[1][i + 1] * translation[0] + Q[2][i + 1] * translation[1] +
                                  Q[3][i + 1] * translation[2]);
    }
}

bool computeThirdMode(CalibRectParameters& c, int s, int t, int i, bool platform, int width, int height,
                      const FOVProperties& properties) {
    // Indices and sizes outside the record's arrays are refused rather than written past them.
    if (s < 0 || s >= 2 || t < 0 || t >= (platform ? 4 : 3) || i < 0 || i >= (platform ? 1 : 3) ||
        width < 2 || height < 2)
        return false;
    const HXCalibIntrinsicsNonRectified& raw = entry(c, t, platform);
    RectParams rp(toIntrinsicsD(raw));
    // The record stores the transpose of what the camera matrix takes, hence the transposed read.
    const Matrix R = toMatrix(platform ? c.Rplatform[s] : c.Rthird[s], true);
    require(R.rows() == 3 && R.cols() == 3, "computeThirdMode", "R.rows() == 3 && R.cols() == 3");
    // Rotation and both image sizes have to be in rp before addRectParams, and the bounds have to
    // be computed before getRectParams. rp then comes back with the fitted camera matrix that is
    // read below.
    rp.cameraMatrix.setR(R);
    rp.setRawImSz(static_cast<int>(raw.w), static_cast<int>(raw.h), width, height);
    CommonFOV fov(properties);
    fov.addRectParams(rp);
    fov.computeBounds();
    fov.getRectParams(0, rp);
    require(fov.boundsSet(), "computeThirdMode", "bounds set");
    const Matrix& K = rp.cameraMatrix.getK();
    HXCalibIntrinsicsRectified& m = platform ? c.modesPlatform[s][t][0] : c.modesThird[s][t][i];
    m.rfx = static_cast<float>(K[1][1]);
    m.rfy = static_cast<float>(K[2][2]);
    m.rpx = static_cast<float>(K[1][3]);
    m.rpy = static_cast<float>(K[2][3]);
    m.rw = static_cast<uint32_t>(width);
    m.rh = static_cast<uint32_t>(height);
    uint16_t& count = platform ? c.numRectifiedModesPlatform : c.numRectifiedModesThird;
    // The mode count is shared by all cameras of a kind, so it only grows: a camera with fewer
    // modes does not hide those of another.
    if (count < i + 1) count = static_cast<uint16_t>(i + 1);
    return true;
}

bool computeModesThird(CalibRectParameters& c, int s, int t, bool platform) {
    // Must come before modeList, which reads the entry's size; this test also keeps t inside the
    // arrays.
    if (!isThirdEntryValid(c, t, platform)) {
        std::printf("setModesThird(): Setting modes for third intrinsics %i, which are not set.\n", t);
        return false;
    }
    ModeSize modes[2];
    const int n = modeList(entry(c, t, platform), platform, modes);
    const FOVProperties properties(0, 1, 180.0f, 180.0f);
    for (int i = 0; i < n; ++i)
        if (!computeThirdMode(c, s, t, i, platform, modes[i].w, modes[i].h, properties)) {
            std::printf("setModesThird(): Failed to set %i'th mode\n", i);
            return false;
        }
    return true;
}

bool setModesThird(CalibRectParameters& c, int t, bool platform, const IntrinsicsD& intrinsics,
                   const double rotation[3], const double translation[3]) {
    // setThirdExtrinsics multiplies by Rleft[0], so without a valid left/right set the stored
    // rotation would be meaningless.
    if (!hx::modes::isLRSetValid(c, 0)) {
        std::printf("setModesThird(): Attempting to set third before left-right\n");
        return false;
    }
    if (t < 0 || !setIntrinsicsThird(c, t, platform, intrinsics)) {
        std::printf("setModesThird(): failed to set intrinsics\n");
        return false;
    }
    setThirdExtrinsics(c, platform, rotation, translation);
    // Modes are computed for set 0 only, matching the extrinsics stored just before.
    return computeModesThird(c, 0, t, platform);
}

bool setModesThirdFromFloatIntrinsics(CalibRectParameters& c, int t, bool platform,
                                      const HXCalibIntrinsicsNonRectified& intrinsics,
                                      const double rotation[3], const double translation[3]) {
    return setModesThird(c, t, platform, toIntrinsicsD(intrinsics), rotation, translation);
}

bool setPerfectModesThird(CalibRectParameters& c, int t, bool platform,
                          const HXCalibIntrinsicsNonRectified& in, const double translation[3]) {
    if (t < 0 || t >= (platform ? 4 : 3)) return false;
    ModeSize modes[2];
    const int n = modeList(in, platform, modes);
    uint16_t& count = platform ? c.numIntrinsicsPlatform : c.numIntrinsicsThird;
    // These fixed counts match what modeList returns: one size for a platform camera, two for a
    // third camera.
    if (platform)
        c.numRectifiedModesPlatform = 1;
    else
        c.numRectifiedModesThird = 2;
    if (count < t + 1) count = static_cast<uint16_t>(t + 1);
    entry(c, t, platform) = in;
    setIdentity9(platform ? c.Rplatform[0] : c.Rthird[0]);
    float* T = platform ? c.Tplatform[0] : c.T[0];
    // With an identity rotation the raw and rectified frames agree, so the translation is stored
    // as given.
    for (int i = 0; i < 3; ++i) T[i] = static_cast<float>(translation[i]);
    const float f = std::max(in.fx, in.fy);
    for (int i = 0; i < n; ++i) {
        const float wt = static_cast<float>(modes[i].w), ht = static_cast<float>(modes[i].h);
        // The larger ratio keeps both axes inside a centred, undistorted raw image. From 1920 x
        // 1080 to 1280 x 720 the ratios are 719 / 1079 = 0.6664 and 1279 / 1919 = 0.6665, so f =
        // 1410 becomes about 939.8. A platform mode has the raw size, so its scale is 1.
        const float s =
            std::max((ht - 1) / (static_cast<float>(in.h) - 1), (wt - 1) / (static_cast<float>(in.w) - 1));
        // The principal point is the centre of the mode, whatever in.px and in.py hold.
        const HXCalibIntrinsicsRectified m{f * s,
                                           f * s,
                                           (wt - 1) * 0.5f,
                                           (ht - 1) * 0.5f,
                                           static_cast<uint32_t>(modes[i].w),
                                           static_cast<uint32_t>(modes[i].h)};
        (platform ? c.modesPlatform[0][t][0] : c.modesThird[0][t][i]) = m;
    }
    return true;
}

bool isThirdEntryValid(const CalibRectParameters& c, int i, bool platform) {
    const bool inRange = platform ? (i >= 0 && i < c.numIntrinsicsPlatform && i <= 3)
                                  : (i >= 0 && i < c.numIntrinsicsThird && i <= 2);
    // inRange is evaluated first, so an index outside the arrays is never used.
    return inRange && isIntrinsicsPlausible(platform ? c.intrinsicsPlatform[i] : c.intrinsicsThird[i]);
}

double thirdBorderMargin(const CalibRectParameters& c, int s, int t, int m) {
    // Takes its indices unchecked; isThirdModeValid tests all three before calling it.
    return coverageMargin(c.modesThird[s][t][m], c.intrinsicsThird[t], c.Rthird[s]);
}

bool isThirdModeValid(const CalibRectParameters& c, int s, int t, int m) {
    if (!isThirdEntryValid(c, t, false)) return false;
    if (!(s >= 0 && s < c.numIntrinsicsRight && s < 2)) return false;
    if (!(m >= 0 && m < c.numRectifiedModesThird && m < 3)) return false;
    // Rotation and translation are looked up by set s, while the intrinsics are looked up by
    // camera t.
    if (!isRotationPlausible(c.Rthird[s]) || anyNaN(c.T[s], 3)) return false;
    const HXCalibIntrinsicsRectified& mode = c.modesThird[s][t][m];
    if (!(mode.rw > 15) || !isRectifiedModePlausible(mode)) return false;
    // As for the left/right modes, up to one raw pixel of overhang is accepted.
    return thirdBorderMargin(c, s, t, m) >= -1.0;  // NaN fails
}

bool exportThirdModeParameters(const CalibRectParameters& c, int s, int t, int m,
                               ModeProjectionParameters& out) {
    using namespace hx::modes::detail;
    if (!isThirdModeValid(c, s, t, m)) return false;
    double* v = out.values;
    const HXCalibIntrinsicsNonRectified& third = c.intrinsicsThird[t];
    // The third camera alone gives the plane depth and the image size here, whereas the left/right
    // export takes the smallest focal length of both cameras and the left image size.
    fillModeProjection(c.intrinsicsLeft, third, std::min(third.fx, third.fy), third.w, third.h,
                       c.modesThird[s][t][m], v);
    const Matrix Rt = toMatrix(c.Rthird[s], false), Rl = toMatrix(c.Rleft[s], false);
    Matrix rel(3, 3);
    matMultiplyTransposed(Rt, Rl, rel);
    rotationVectorOf(rel, v + 20);
    const double T[3] = {c.T[s][0], c.T[s][1], c.T[s][2]};
    // Slots 23 to 25 get the translation in the third camera's raw frame, and slots 32 to 34 get
    // it as stored, in the rectified frame.
    matVecMultiply(Rt, T, v + 23);
    rotationVectorOf(toMatrix(c.Rleft[s], true), v + 26);
    rotationVectorOf(toMatrix(c.Rthird[s], true), v + 29);
    std::copy(T, T + 3, v + 32);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Synthetic record

HXCalibIntrinsicsNonRectified syntheticIntrinsics(uint32_t w, uint32_t h) {
    HXCalibIntrinsicsNonRectified c{};
    // The focal length follows from the width alone, and an unlisted width gets 570. The
    // distortion stays zero from the initialiser, and the principal point is the image centre,
    // 319.5 for a width of 640.
    const float f = w == 2592 ? 2130.0f : w == 1920 ? 1410.0f : 570.0f;
    c.fx = c.fy = f;
    c.px = (static_cast<float>(w) - 1) / 2;
    c.py = (static_cast<float>(h) - 1) / 2;
    c.w = w;
    c.h = h;
    return c;
}

// Zeroed counts mark the record as empty, so the validity tests reject it until it is filled. The
// byte-wise clear requires the record to stay a plain data type.
void clearCalibRecord(CalibRectParameters& c) { std::memset(&c, 0, sizeof c); }

void initCalibRecord(CalibRectParameters& c) {
    clearCalibRecord(c);
    c.versionNumber = 2;
}

void buildSyntheticCalibration(CalibRectParameters& c, bool perfect) {
    initCalibRecord(c);
    const HXCalibIntrinsicsNonRectified lr = syntheticIntrinsics(640, 480);
    const HXCalibIntrinsicsNonRectified third = syntheticIntrinsics(1920, 1080);
    const HXCalibIntrinsicsNonRectified platform0 = syntheticIntrinsics(2592, 1944);
    HXCalibIntrinsicsNonRectified vga = third;
    convertIntrinsics(third, third1080pToVGACentred, vga);
    const double thirdT[3] = {-59, 0, 0};
    const double platformT[3] = {-10, -20, 0};
    struct Entry {
        int t;
        bool platform;
        const HXCalibIntrinsicsNonRectified* intrinsics;
        const double* translation;
    };
    // Index 0 of each kind comes before index 1, so no gap is reported. Entries of one kind use
    // the same translation, which they must, since the record holds one per kind and set.
    const Entry entries[4] = {{0, false, &third, thirdT},
                              {0, true, &platform0, platformT},
                              {1, false, &vga, thirdT},
                              {1, true, &third, platformT}};
    if (perfect) {
        setPerfectModesLR(lr, lr, -70, c);
        for (const Entry& e : entries) setPerfectModesThird(c, e.t, e.platform, *e.intrinsics, e.translation);
        return;
    }
    const double zero[3] = {0, 0, 0};
    const double lrT[3] = {-70, 0, 0};
    setModesLRFromFloatIntrinsics(c, lr, lr, zero, lrT);
    // The same steps as setModesThird, taken one by one. A failing entry is skipped and the others
    // are still built; the caller gets no result to test.
    for (const Entry& e : entries) {
        if (!hx::modes::isLRSetValid(c, 0)) {
            std::printf("setModesThird(): Attempting to set third before left-right\n");
            continue;
        }
        if (!setIntrinsicsThird(c, e.t, e.platform, toIntrinsicsD(*e.intrinsics))) {
            std::printf("setModesThird(): failed to set intrinsics\n");
            continue;
        }
        setThirdExtrinsics(c, e.platform, zero, e.translation);
        computeModesThird(c, 0, e.t, e.platform);
    }
}

// Clears the arrays as well as the counts, so no stale values remain behind a count of 0.
// isCalibRectValid accepts such a record as far as the platform part is concerned.
void clearPlatformEntries(CalibRectParameters& c) {
    c.numIntrinsicsPlatform = 0;
    c.numRectifiedModesPlatform = 0;
    std::memset(c.intrinsicsPlatform, 0, sizeof c.intrinsicsPlatform);
    std::memset(c.modesPlatform, 0, sizeof c.modesPlatform);
    std::memset(c.Rplatform, 0, sizeof c.Rplatform);
    std::memset(c.Tplatform, 0, sizeof c.Tplatform);
}

void copySyntheticPlatformEntries(CalibRectParameters& c, bool perfect) {
    CalibRectParameters s;
    // s is declared without initial values; the build clears the whole record before filling it.
    buildSyntheticCalibration(s, perfect);
    c.numIntrinsicsPlatform = s.numIntrinsicsPlatform;
    c.numRectifiedModesPlatform = s.numRectifiedModesPlatform;
    // Whole arrays are copied, not just the counted entries, so nothing of the old platform data
    // in c survives. The left/right and third parts of c stay as they are.
    std::memcpy(c.intrinsicsPlatform, s.intrinsicsPlatform, sizeof c.intrinsicsPlatform);
    std::memcpy(c.modesPlatform, s.modesPlatform, sizeof c.modesPlatform);
    std::memcpy(c.Rplatform, s.Rplatform, sizeof c.Rplatform);
    std::memcpy(c.Tplatform, s.Tplatform, sizeof c.Tplatform);
}
