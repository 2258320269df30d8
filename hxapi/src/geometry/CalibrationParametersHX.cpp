/*
 * Turns the packed calibration of a stereo pair and a rectification mode into the rectified camera
 * both sides share, and packs the result into a flat array. computeModeRectification checks the
 * input, unpacks it and calls computeRectFLAndPPMode, which sets a starting camera, finds the
 * largest usable rectangle in it and has adjustFLandPP scale that rectangle to the output size.
 * The StereoCalibration record is changed in place along the way, so the rectangle must be
 * measured before the focal lengths are rescaled. adjustFLandPPSimple does a similar rescale on
 * four plain numbers, without field-of-view limits.
 */
#include "geometry/CalibrationParametersHX.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "geometry/FieldOfView.h"
#include "maths/Check.h"
#include "maths/MatrixTools.h"
#include "solver/CalibrationData.h"
#include "solver/StereoParameterFiles.h"

namespace {

constexpr double kPi = 3.141592653589793;

double deg(double radians) { return radians * 180 / kPi; }

// Matrix indices start at 1. The inverse is computed in place, so K is copied into Kinv first; a
// singular K, for instance with fx 0, fails the requirement.
void setRectifiedCamera(double fx, double fy, double cx, double cy, double skew, Matrix& K, Matrix& Kinv) {
    K.setZero();
    K[1][1] = fx;
    K[1][2] = skew * fx;
    K[1][3] = cx;
    K[2][2] = fy;
    K[2][3] = cy;
    K[3][3] = 1;
    Kinv = K;
    hx::maths::require(matInverse(Kinv), "CalibrationParametersHX",
                       "the rectified camera matrix is invertible");
}

// The format must hold exactly two floating-point conversions, horizontal angle first. Without a
// log the angles are not computed at all.
void logFOV(FILE* log, const char* format, const StereoCalibration& stereo, double xmin, double xmax,
            double ymin, double ymax) {
    if (!log) return;
    std::fprintf(log, format, deg(rectifiedFOVOfRange(stereo, true, xmin, xmax)),
                 deg(rectifiedFOVOfRange(stereo, false, ymin, ymax)));
}

// Half-extents about (W/2, H/2) that keep the rectangle inside itself.
void centreRectangle(const RectificationMode& mode, double& xmin, double& xmax, double& ymin, double& ymax,
                     double& dx, double& dy, FILE* log) {
    // Bounds are inclusive pixel positions, hence the -1 below. With a raw width of 640 and x from
    // 10 to 600, hw is min(280, 310) = 280, so x becomes 40 to 599 and dx 560. The rectangle has
    // to contain the image centre, or a half-extent comes out negative.
    const double W2 = mode.rawSourceImageWidth / 2.0, H2 = mode.rawSourceImageHeight / 2.0;
    const double hw = std::min(xmax - W2, W2 - xmin), hh = std::min(ymax - H2, H2 - ymin);
    if (log) std::fprintf(log, "CenteredRectHalf w,h (%f, %f)\n", hw, hh);
    xmin = W2 - hw;
    xmax = 2 * hw + xmin - 1;
    ymin = H2 - hh;
    ymax = 2 * hh + ymin - 1;
    dx = 2 * hw;
    dy = 2 * hh;
    if (log)
        std::fprintf(log, "PP in Center - adjusted maximal rectangle: x) %f %f y) %f %f\n", xmin, xmax, ymin,
                     ymax);
}

// Both ends of the index range are included.
bool finiteEntries(const double* values, int from, int to) {
    for (int i = from; i <= to; ++i)
        if (!std::isfinite(values[i])) return false;
    return true;
}

// The lower limit of 1 also keeps later divisions by a width or height away from zero.
bool sizeOk(int v) { return v >= 1 && v <= kMaxModeSize; }

// A negative margin means that the rectified image reaches outside the raw one; the sign is turned
// for the message. Margins are rounded before the test, so -1.4 becomes -1 and stays silent, while
// -1.5 becomes -2 and is reported as 1.50.
void reportStickingOut(const char* caller, double mL, double mR, const char* textL, const char* textR) {
    long rL = 0, rR = 0;
    const bool okL = roundMargin(mL, rL), okR = roundMargin(mR, rR);
    if (!okL || !okR) {
        std::fprintf(stderr, "%s: rectified image bounds could not be computed:\nLeft: %s\nRight: %s", caller,
                     textL, textR);
        return;
    }
    const bool outL = rL < -1, outR = rR < -1;
    if (outL && outR)
        std::fprintf(
            stderr,
            "%s: rectified images stick out of raw image by %5.2f (left) and %5.2f (right) pixels:\nLeft: "
            "%s\nRight: %s",
            caller, -mL, -mR, textL, textR);
    else if (outL)
        std::fprintf(stderr, "%s: rectified left  image sticks out of raw image by %5.2f pixels:\n%s", caller,
                     -mL, textL);
    else if (outR)
        std::fprintf(stderr, "%s: rectified right image sticks out of raw image by %5.2f pixels:\n%s", caller,
                     -mR, textR);
}

}  // namespace

// lround has no defined result for a value that does not fit a long, which is 32 bits on Windows,
// so NaN, infinities and magnitudes above 1e9 are refused. On false, rounded is left as it was.
bool roundMargin(double margin, long& rounded) {
    if (!std::isfinite(margin) || std::fabs(margin) > 1e9) return false;
    rounded = std::lround(margin);
    return true;
}

// Narrows the rectangle to the wanted centring, aspect ratio and field of view, then rescales the
// stereo record so that this rectangle fills the rectified image. The bounds are by-value copies;
// the result is in stereo alone. Its rectified matrices and focal lengths must already describe
// the camera the rectangle was measured in.
void adjustFLandPP(StereoCalibration& stereo, const RectificationMode& mode, double xmin, double xmax,
                   double ymin, double ymax, FILE* log, int forceRectAspectRatioFloats,
                   int forcePrincPointFloats, double maxHFOVDeg, double maxVFOVDeg) {
    hx::maths::require(maxHFOVDeg > 0, "CalibrationParametersHX", "fovProp.maxHFOVDeg > 0");
    hx::maths::require(maxVFOVDeg > 0, "CalibrationParametersHX", "fovProp.maxVFOVDeg > 0");
    const double Wr = mode.rectImageWidth, Hr = mode.rectImageHeight;
    logFOV(log, "adjustFLandPP: Initial FOV is %6.2f x %6.2f degs\n", stereo, xmin, xmax, ymin, ymax);
    bool aspectFloats = mode.RectAspectRatioFloats;
    // A negative value keeps the mode's choice, 0 fixes the ratio and a positive one lets it
    // float.
    if (forceRectAspectRatioFloats >= 0) {
        aspectFloats = forceRectAspectRatioFloats > 0;
        if (log) std::fprintf(log, "forcing RectAspectRatioFloats %d\n", forceRectAspectRatioFloats);
    }
    bool ppFloats = !mode.rectPPInCenter;
    // Same three-way override: negative keeps the mode's choice, 0 centres the rectangle, positive
    // leaves it where it was found.
    if (forcePrincPointFloats >= 0) {
        ppFloats = forcePrincPointFloats > 0;
        if (log) std::fprintf(log, "forcing princPointFloats %d\n", forcePrincPointFloats);
    }
    double dx, dy;
    if (ppFloats) {
        dx = xmax - xmin + 1;
        dy = ymax - ymin + 1;
    } else {
        centreRectangle(mode, xmin, xmax, ymin, ymax, dx, dy, log);
        logFOV(log, "adjustFLandPP: PP in center brings FOV to %6.2f x %6.2f degs\n", stereo, xmin, xmax,
               ymin, ymax);
    }
    if (!aspectFloats) {
        // r is the width-to-height ratio the rectangle must have. The longer direction is cut
        // about its middle and the other is kept, so the rectangle never grows here. For a 640 x
        // 480 output with pixel ratio 1, r is 1.333; a rectangle of 800 x 480 with x from 0 to 799
        // is cut to 640, giving x from 80 to 719.
        const double r = mode.pixelAspectRatio * Wr / Hr;
        if (r <= dx / dy) {
            xmin = (xmin + xmax) / 2 - (r * dy - 1) / 2;
            xmax = r * dy + xmin - 1;
        } else {
            ymin = (ymin + ymax) / 2 - (dx / r - 1) / 2;
            ymax = dx / r + ymin - 1;
        }
        if (log)
            std::fprintf(log, "using fixed pixel aspect ratio (%f) modified max rect: x) %f %f y) %f %f\n", r,
                         xmin, xmax, ymin, ymax);
        logFOV(log, "adjustFLandPP: Fixed AR brings FOV to %6.2f x %6.2f degs\n", stereo, xmin, xmax, ymin,
               ymax);
    }
    // The field-of-view limit works on the bounds between the shrink and the grow, so these calls
    // must keep their order. The limits arrive in degrees and are passed on in radians.
    shrinkByMargin(mode.rectImageWidth, xmin, xmax);
    shrinkByMargin(mode.rectImageHeight, ymin, ymax);
    restrictRectFOV(stereo, xmin, xmax, ymin, ymax, maxHFOVDeg * kPi / 180, maxVFOVDeg * kPi / 180,
                    aspectFloats);
    growByMargin(mode.rectImageWidth, xmin, xmax);
    growByMargin(mode.rectImageHeight, ymin, ymax);
    // The aspect and field-of-view steps moved the bounds without updating the extents, which are
    // divisors below.
    dx = xmax - xmin + 1;
    dy = ymax - ymin + 1;
    logFOV(log, "adjustFLandPP: Adjusted FOV is %6.2f x %6.2f degs\n", stereo, xmin, xmax, ymin, ymax);

    // These point into the left record, so the scaling changes it directly; the right side is
    // copied from it afterwards and both rectified cameras end up equal.
    double* fc = stereo.fcRectLeft;
    double* cc = stereo.ccRectLeft;
    // Fitting 800 columns into an output 640 wide scales a focal length of 500 to 400.
    fc[0] *= Wr / dx;
    fc[1] *= Hr / dy;
    if (mode.rectPPInCenter) {
        cc[0] = Wr / 2;
        cc[1] = Hr / 2;
    } else {
        // Shift to the rectangle's origin first, then scale: a centre at 420 with xmin 20, dx 800
        // and an output width of 640 lands at 320.
        cc[0] = (cc[0] - xmin) * Wr / dx;
        cc[1] = (cc[1] - ymin) * Hr / dy;
    }
    for (int i = 0; i < 2; ++i) {
        stereo.fcRectRight[i] = fc[i];
        stereo.ccRectRight[i] = cc[i];
    }
    Matrix* Ks[2] = {&stereo.KrectLeft, &stereo.KrectRight};
    Matrix* Kinvs[2] = {&stereo.KinvRectLeft, &stereo.KinvRectRight};
    for (int side = 0; side < 2; ++side) {
        // Only focal lengths and principal point are replaced. The remaining entries, such as the
        // 1 in K[3][3], must have been filled in before.
        Matrix& K = *Ks[side];
        K[1][1] = fc[0];
        K[1][3] = cc[0];
        K[2][2] = fc[1];
        K[2][3] = cc[1];
        *Kinvs[side] = K;
        hx::maths::require(matInverse(*Kinvs[side]), "CalibrationParametersHX",
                           "the rectified camera matrix is invertible");
    }
    // Derived from the rescaled focal lengths, so this has to follow the scaling. The absolute
    // value makes Cz positive whichever sign the x translation has: 55 at a focal length of 400
    // gives 22000.
    stereo.Cx = 1 / fc[0];
    stereo.Cy = 1 / fc[1];
    stereo.Cz = std::fabs(stereo.translationRect[0]) * fc[0];
    logFOV(log, "adjustFLandPP: FOV of scal is %6.2f x %6.2f degs\n", stereo, 0, Wr - 1, 0, Hr - 1);
}

// The bounds are copies, so the caller gets back only the four camera numbers; no matrix is
// updated here.
void adjustFLandPPSimple(double& fx, double& fy, double& cx, double& cy, const RectificationMode& mode,
                         double xmin, double xmax, double ymin, double ymax, FILE* log, bool zoom,
                         int forceRectAspectRatioFloats) {
    const double Wr = mode.rectImageWidth, Hr = mode.rectImageHeight;
    const bool aspectFloats = forceRectAspectRatioFloats < 0 ? mode.RectAspectRatioFloats : true;
    double dx = xmax - xmin + 1, dy = ymax - ymin + 1;
    // Centring replaces dx and dy together with the bounds, keeping them in step.
    if (mode.rectPPInCenter) centreRectangle(mode, xmin, xmax, ymin, ymax, dx, dy, log);
    // Cuts 5 percent off each side, which raises the final focal length by 1/0.9. With x from 0 to
    // 799 the result is 40 to 759 and dx goes from 800 to 720. dx is refreshed only after both
    // sides have moved, so both cuts are equal.
    if (zoom && fx < 0.95 * mode.rawSourceImageWidth) {
        xmin += 0.05 * dx;
        xmax -= 0.05 * dx;
        ymin += 0.05 * dy;
        ymax -= 0.05 * dy;
        dx = xmax - xmin + 1;
        dy = ymax - ymin + 1;
        if (log) std::fprintf(log, "zoomed maximal rectangle: x) %f %f y) %f %f\n", xmin, xmax, ymin, ymax);
    }
    if (!aspectFloats) {
        const double r = mode.pixelAspectRatio * Wr / Hr;
        // The same trimming as in adjustFLandPP with the test reversed. dx and dy are updated in
        // each branch because nothing recomputes them before the scaling.
        if (r > dx / dy) {
            ymin = (ymin + ymax) / 2 - (dx / r - 1) / 2;
            ymax = dx / r + ymin - 1;
            dy = dx / r;
        } else {
            xmin = (xmin + xmax) / 2 - (r * dy - 1) / 2;
            xmax = r * dy + xmin - 1;
            dx = r * dy;
        }
        if (log)
            std::fprintf(log, "using fixed pixel aspect ratio (%f) modified max rect: x) %f %f y) %f %f\n", r,
                         xmin, xmax, ymin, ymax);
    }
    fx *= Wr / dx;
    fy *= Hr / dy;
    if (mode.rectPPInCenter) {
        cx = Wr / 2;
        cy = Hr / 2;
    } else {
        cx = (cx - xmin) * Wr / dx;
        cy = (cy - ymin) * Hr / dy;
    }
}

// rectFL and rectPP are only the starting camera, given to both sides alike; the final values are
// left in stereo.
void computeRectFLAndPPMode(CalibrationData& left, CalibrationData& right, const CalibrationOptions& options,
                            StereoCalibration& stereo, const RectificationMode& mode, FOVProperties fovProp,
                            const double rectFL[2], const double rectPP[2]) {
    for (int i = 0; i < 2; ++i) {
        stereo.fcRectLeft[i] = stereo.fcRectRight[i] = rectFL[i];
        stereo.ccRectLeft[i] = stereo.ccRectRight[i] = rectPP[i];
    }
    setRectifiedCamera(stereo.fcRectLeft[0], stereo.fcRectLeft[1], stereo.ccRectLeft[0], stereo.ccRectLeft[1],
                       stereo.alphaRectLeft, stereo.KrectLeft, stereo.KinvRectLeft);
    setRectifiedCamera(stereo.fcRectRight[0], stereo.fcRectRight[1], stereo.ccRectRight[0],
                       stereo.ccRectRight[1], stereo.alphaRectRight, stereo.KrectRight, stereo.KinvRectRight);
    // The interior search and the bounds report below receive these records too, so they get the
    // starting matrices before either runs.
    left.K = stereo.KrectLeft;
    left.Kinv = stereo.KinvRectLeft;
    right.K = stereo.KrectRight;
    right.Kinv = stereo.KinvRectRight;

    double xmin = 0, xmax = 0, ymin = 0, ymax = 0;
    // A failed search prints a message and the computation goes on with the bounds as they stand.
    if (!findMaximalInteriorRect(stereo, mode, xmin, xmax, ymin, ymax, options.fovLimitDeg, nullptr,
                                 mode.rectImageWidth, mode.rectImageHeight, left, right))
        std::fputs("computeRectFLAndPPMode: interiorRect failed", stderr);
    adjustFLandPP(stereo, mode, xmin, xmax, ymin, ymax, nullptr, fovProp.forceRectAspectRatioFloats,
                  fovProp.forcePrincPointFloats, fovProp.maxHFOVDeg, fovProp.maxVFOVDeg);

    char textL[kBoundsTextSize] = "", textR[kBoundsTextSize] = "";
    // Measured after the adjustment, so the margins describe the final camera. The flag before the
    // text buffer is false for left and true for right.
    const double mL =
        reportRectifiedImageBounds(stereo, left, mode.rectImageWidth, mode.rectImageHeight, false, textL);
    const double mR =
        reportRectifiedImageBounds(stereo, right, mode.rectImageWidth, mode.rectImageHeight, true, textR);
    reportStickingOut("computeRectFLAndPPMode", mL, mR, textL, textR);
}

// Returns false, with rectArray and the three numbers untouched, when the input is refused. True
// does not say that the rectified images lie inside the raw ones; that is only reported on stderr.
bool computeModeRectification(const double fullPars[kFullParsSize], const RectificationMode& mode,
                              FOVProperties fovProp, double rectArray[kRectArraySize], double& invFx,
                              double& invFy, double& baselineFx) {
    // The record's values steer sizes, allocations and roundings below: refuse what cannot be used.
    if (!finiteEntries(fullPars, 0, 19) || !finiteEntries(fullPars, 23, 38) ||
        !finiteEntries(fullPars, 43, 46)) {
        std::fputs("computeModeRectification: calibration parameters are not finite\n", stderr);
        return false;
    }
    if (!sizeOk(mode.rawSourceImageWidth) || !sizeOk(mode.rawSourceImageHeight) ||
        !sizeOk(mode.rectImageWidth) || !sizeOk(mode.rectImageHeight)) {
        std::fprintf(
            stderr,
            "computeModeRectification: mode sizes %d x %d (raw), %d x %d (rectified) are not usable\n",
            mode.rawSourceImageWidth, mode.rawSourceImageHeight, mode.rectImageWidth, mode.rectImageHeight);
        return false;
    }
    CalibrationOptions options;
    initCalibrationOptions(options, 0, 0, 180.0);
    // Set before the two records are built, because their constructors take the options.
    for (bool& flag : options.estDist) flag = true;
    // The solver's records are several megabytes each.
    auto left =
        std::make_unique<CalibrationData>(options, mode.rawSourceImageWidth, mode.rawSourceImageHeight);
    auto right =
        std::make_unique<CalibrationData>(options, mode.rawSourceImageWidth, mode.rawSourceImageHeight);
    auto stereo = std::make_unique<StereoCalibration>();
    unpackCalibrationParameters(fullPars, *left, *right, *stereo);

    // Entries 35 and 36 are the starting focal lengths, 37 and 38 the starting principal point.
    computeRectFLAndPPMode(*left, *right, options, *stereo, mode, fovProp, fullPars + 35, fullPars + 37);
    if (mode.cropToROI) {
        // The rectification above works in full raw image coordinates, so the crop offset is taken
        // off only now, before the centres are packed. rawROI holds a left x, a right x and one y
        // for both: a centre at 320 with offset 40 becomes 280.
        left->cc[0] -= mode.rawROI[0];
        right->cc[0] -= mode.rawROI[1];
        left->cc[1] -= mode.rawROI[2];
        right->cc[1] -= mode.rawROI[2];
    }
    makeFullPars(stereo->RrectLeftT, stereo->KinvRectLeft, left->kc, left->fc, left->cc, stereo->RrectRightT,
                 stereo->KinvRectRight, right->kc, right->fc, right->cc, rectArray);
    // The first two are reciprocals, so a focal length of 400 gives 0.0025.
    invFx = stereo->Cx;
    invFy = stereo->Cy;
    baselineFx = stereo->Cz;
    return true;
}

void getModeDescription() { std::fputs("getModeDescription(): Windows build seems broken too!\n", stderr); }
