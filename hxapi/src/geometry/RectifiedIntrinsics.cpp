/*
 * Sets the common focal length and principal point of a rectified stereo pair and reports the
 * result. Starting values come from the smallest raw focal length and the image centre; a search
 * for the largest interior rectangle follows, and its bounds are used to adjust them. The entry
 * that wraps this first prepares the rotation and clears skew and distortion, because the camera
 * matrices are built from the stereo record. Mapping the rectified border back to raw reads the
 * rotations and inverse matrices from that same record, so they must be filled beforehand.
 */
#include "geometry/RectifiedIntrinsics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "geometry/CalibrationParametersHX.h"
#include "geometry/FieldOfView.h"
#include "geometry/RectifyPt.h"
#include "maths/Check.h"
#include "maths/MatrixTools.h"
#include "solver/CalibrationData.h"
#include "solver/StereoRectification.h"

namespace {

constexpr double kPi = 3.141592653589793;

// Builds the 1-based upper triangular camera matrix, with alpha giving the skew as a fraction of
// fc[0], and its inverse. The inversion works in place, so it runs on a copy. A focal length of
// zero makes the matrix singular and trips the check.
void rectifiedCamera(const double fc[2], const double cc[2], double alpha, Matrix& K, Matrix& Kinv) {
    K.setZero();
    K[1][1] = fc[0];
    K[1][2] = alpha * fc[0];
    K[1][3] = cc[0];
    K[2][2] = fc[1];
    K[2][3] = cc[1];
    K[3][3] = 1;
    Kinv = K;
    hx::maths::require(matInverse(Kinv), "RectifiedIntrinsics", "the rectified camera matrix is invertible");
}

// Angle between the rays through the outer edges of the first and last pixel, which lie half a
// pixel beyond their centres. For f = 320, size = 640, c = 319.5 both distances are 320, the
// numerator is 0 and the angle is 90 degrees. The clamp measures from the principal point itself
// when that lies beyond an edge.
double edgeFOVDeg(double f, double c, int size) {
    const double m = std::max(c + 0.5, 0.0), l = std::max(size - 1 - c + 0.5, 0.0);
    return std::acos((f * f - l * m) / std::sqrt((l * l + f * f) * (m * m + f * f))) * 180 / kPi;
}

void logIntrinsics(FILE* log, const char* title, const double fc[2], const double cc[2], const double kc[5]) {
    std::fprintf(log, "%s", title);
    std::fprintf(log, "Focal length: %f %f\n", fc[0], fc[1]);
    std::fprintf(log, "Principal pt: %f %f\n", cc[0], cc[1]);
    std::fprintf(log, "Distortion: %f %f %f %f %f (should be 0)\n", kc[0], kc[1], kc[2], kc[3], kc[4]);
}

}  // namespace

void computeRectFLAndPP(CalibrationData& left, CalibrationData& right, StereoCalibration& stereo,
                        const RectificationMode& mode, FOVProperties fovProp, double initialFL[2],
                        double initialPP[2], double maxRect[4], int width, int height) {
    FILE* log = getLogFile();
    // Takes the smallest of the four focal lengths, so that both cameras and both axes share one
    // value.
    double f = left.fc[0];
    for (double candidate : {right.fc[0], left.fc[1], right.fc[1]})
        if (candidate < f) f = candidate;
    // Scales from raw to rectified pixels by the ratio of the widths: 600 with a raw width of 640
    // and a rectified width of 320 becomes 300. The raw width must not be zero.
    const double fc = f * mode.rectImageWidth / mode.rawSourceImageWidth;
    // Pixel centres are whole numbers starting at 0, so the middle of 640 columns is 319.5.
    const double cx = (mode.rectImageWidth - 1) * 0.5, cy = (mode.rectImageHeight - 1) * 0.5;
    stereo.fcRectLeft[0] = stereo.fcRectLeft[1] = stereo.fcRectRight[0] = stereo.fcRectRight[1] = fc;
    stereo.ccRectLeft[0] = stereo.ccRectRight[0] = cx;
    stereo.ccRectLeft[1] = stereo.ccRectRight[1] = cy;
    // Handed out here because adjustFLandPP later works on the stereo record; the caller gets the
    // values from before that.
    initialFL[0] = initialFL[1] = fc;
    initialPP[0] = cx;
    initialPP[1] = cy;
    if (log) std::fprintf(log, "computeRectFLAndPP: initial fc: %f   initial pp: %f %f\n", fc, cx, cy);
    // The matrices must match the new focal length and centre before the rectangle search, which
    // receives them through stereo.
    rectifiedCamera(stereo.fcRectLeft, stereo.ccRectLeft, stereo.alphaRectLeft, stereo.KrectLeft,
                    stereo.KinvRectLeft);
    rectifiedCamera(stereo.fcRectRight, stereo.ccRectRight, stereo.alphaRectRight, stereo.KrectRight,
                    stereo.KinvRectRight);

    // Zeros are what gets passed on if the search ends without writing its bounds. A failed search
    // is reported, and the adjustment still runs.
    double xmin = 0, xmax = 0, ymin = 0, ymax = 0;
    if (!findMaximalInteriorRect(stereo, mode, xmin, xmax, ymin, ymax, fovProp.maxHFOVDeg, log, width, height,
                                 left, right)) {
        std::fputs("computeRectFLAndPP: interiorRect failed", stderr);
        if (log) std::fputs("computeRectFLAndPP: interiorRect failed\n", log);
    }
    if (log) std::fprintf(log, "maximal rectangle: x) %f %f y) %f %f\n", xmin, xmax, ymin, ymax);
    maxRect[0] = xmin;
    maxRect[1] = xmax;
    maxRect[2] = ymin;
    maxRect[3] = ymax;
    adjustFLandPP(stereo, mode, xmin, xmax, ymin, ymax, log, fovProp.forceRectAspectRatioFloats,
                  fovProp.forcePrincPointFloats, fovProp.maxHFOVDeg, fovProp.maxVFOVDeg);

    // Empty strings to begin with, so the log can print them whatever the report writes.
    char textL[kBoundsTextSize] = "", textR[kBoundsTextSize] = "";
    const double mL =
        reportRectifiedImageBounds(stereo, left, mode.rectImageWidth, mode.rectImageHeight, false, textL);
    const double mR =
        reportRectifiedImageBounds(stereo, right, mode.rectImageWidth, mode.rectImageHeight, true, textR);
    if (log) {
        std::fprintf(log, "%s", textL);
        std::fprintf(log, "%s", textR);
    }
    // A negative margin means the rectified image reaches beyond the raw one. The rounded value
    // decides whether to warn, while the message prints the unrounded one with its sign turned.
    long rL = 0, rR = 0;
    if (!roundMargin(mL, rL) || !roundMargin(mR, rR)) {
        std::fputs("computeRectFLAndPP: rectified image bounds could not be computed", stderr);
        return;
    }
    if (rL < 0 && rR < 0)
        std::fprintf(stderr,
                     "computeRectFLAndPP: rectified images stick out of raw image by %5.2f (left) and %5.2f "
                     "(right) pixels",
                     -mL, -mR);
    else if (rL < 0)
        std::fprintf(
            stderr, "computeRectFLAndPP: rectified left  image sticks out of raw image by %5.2f pixels", -mL);
    else if (rR < 0)
        std::fprintf(
            stderr, "computeRectFLAndPP: rectified right image sticks out of raw image by %5.2f pixels", -mR);
}

void computeAndReportRectification(FOVProperties fovProp, StereoCalibration& stereo,
                                   const RectificationMode& mode, double initialFL[2], double initialPP[2],
                                   double maxRect[4], int width, int height, int recompute,
                                   CalibrationData& left, CalibrationData& right) {
    Matrix R(3, 3);
    rotationFromVector(R, stereo.rotVect[0], stereo.rotVect[1], stereo.rotVect[2]);
    // With recompute zero, the rectifying rotations already in stereo are used as they stand.
    if (recompute) updateStereoRectification(left, right, R, stereo.translation, stereo, true);
    // Must come before computeRectFLAndPP, which puts alpha into the camera matrices, and after
    // the update, so that whatever skew or distortion the record holds by then is cleared.
    stereo.alphaRectLeft = stereo.alphaRectRight = 0;
    for (int i = 0; i < 5; ++i) stereo.kcRectLeft[i] = stereo.kcRectRight[i] = 0;
    computeRectFLAndPP(left, right, stereo, mode, fovProp, initialFL, initialPP, maxRect, width, height);

    // From here on there is nothing but logging; the results are complete without a log file.
    FILE* log = getLogFile();
    if (!log) return;
    const Matrix& K = stereo.KrectLeft;
    std::fprintf(log, "Final FOV of rectified image:\n");
    std::fprintf(log, "Horizontal FOV: %f degrees.\n", edgeFOVDeg(K[1][1], K[1][3], mode.rectImageWidth));
    std::fprintf(log, "Vertical FOV:   %f degrees.\n", edgeFOVDeg(K[2][2], K[2][3], mode.rectImageHeight));
    logIntrinsics(log, "\nPost Rectification Left intrinsic parameters:\n", stereo.fcRectLeft,
                  stereo.ccRectLeft, stereo.kcRectLeft);
    logIntrinsics(log, "\nPost Rectification Right intrinsic parameters:\n", stereo.fcRectRight,
                  stereo.ccRectRight, stereo.kcRectRight);
    std::fprintf(log, "\nPost Rectification Extrinsics:\n");
    std::fprintf(log, "Rotation Vector: %f %f %f\n", stereo.rotVectRect[0], stereo.rotVectRect[1],
                 stereo.rotVectRect[2]);
    std::fprintf(log, "Translation:     %f %f %f\n", stereo.translationRect[0], stereo.translationRect[1],
                 stereo.translationRect[2]);
    std::fprintf(log, "\nCx: %lf,  Cy: %lf,  Cz: %lf\n", stereo.Cx, stereo.Cy, stereo.Cz);
    std::fflush(log);
}

// Walks the top row, bottom row, left column and right column of a w x h rectified image and maps
// each pixel into both raw images. That makes 2 * (w + h) points per camera, with the corners met
// twice, so each buffer needs 4 * (w + h) doubles: 4480 for 640 x 480.
void rectifiedBorderToRaw(const CalibrationData& left, const CalibrationData& right,
                          const StereoCalibration& stereo, int w, int h, double* leftPoints, int& leftCount,
                          double* rightPoints, int& rightCount) {
    // The counts double as write positions in map, so they must start at 0.
    leftCount = rightCount = 0;
    auto map = [&](double x, double y) {
        rectifiedPtToRaw(x, y, stereo.RrectLeftT, stereo.KinvRectLeft, left.kc, left.fc, left.cc,
                         leftPoints[2 * leftCount], leftPoints[2 * leftCount + 1]);
        ++leftCount;
        rectifiedPtToRaw(x, y, stereo.RrectRightT, stereo.KinvRectRight, right.kc, right.fc, right.cc,
                         rightPoints[2 * rightCount], rightPoints[2 * rightCount + 1]);
        ++rightCount;
    };
    for (int i = 0; i < w; ++i) map(i, 0);
    for (int i = 0; i < w; ++i) map(i, h - 1);
    for (int i = 0; i < h; ++i) map(0, i);
    for (int i = 0; i < h; ++i) map(w - 1, i);
}
