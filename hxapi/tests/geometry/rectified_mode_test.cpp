/*
 * Exercises the choice of the rectified camera: focal length and principal point from a stereo
 * pair, their adjustment to a wanted rectangle or field of view, the packed record for a mode, and
 * the logged report. Pair supplies undistorted, unrotated cameras, so the expected numbers follow
 * from scaling a focal length and shifting a principal point. Tests of adjustFLandPP first set a
 * rectified camera in the stereo parameters and then read the same parameters back, because the
 * call changes them in place.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "GeometryTestSupport.h"
#include "geometry/CalibrationParametersHX.h"
#include "geometry/FieldOfView.h"
#include "geometry/RectifiedIntrinsics.h"
#include "maths/RectArray.h"
#include "solver/StereoParameterFiles.h"

namespace {

const double kNoDistortion[5] = {0, 0, 0, 0, 0};

// Rewinds first, since the stream has just been written; closing it stays with the caller.
std::string readAll(FILE* f) {
    std::rewind(f);
    std::string text;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, f)) text += buffer;
    return text;
}

struct Pair : hxtest::Rig {
    // The last focal length is f scaled to the rectified width: 400 * 320 / 640 = 200 for a
    // 320-column image.
    Pair(int recW, int recH, double f = 400)
        : Rig(640, 480, f, kNoDistortion, hxtest::rotation(0, 0, 0), hxtest::rotation(0, 0, 0),
              f * recW / 640.0, recW, recH) {}
};

TEST(GeometryRectifiedMode, SolverChoosesTheSmallestFocalLengthScaled) {
    Pair p(320, 240);
    // The smallest of the four values is the right camera's fc[1], 598, and the half-size output
    // scales it to 598 * 320 / 640 = 299 for both axes.
    p.left->fc[0] = 600;
    p.left->fc[1] = 610;
    p.right->fc[0] = 605;
    p.right->fc[1] = 598;
    double fl[2], pp[2], rect[4];
    testing::internal::CaptureStderr();
    computeRectFLAndPP(*p.left, *p.right, *p.stereo, p.mode, FOVProperties(), fl, pp, rect, 0, 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(fl[0], 299);
    EXPECT_EQ(fl[1], 299);
    EXPECT_EQ(pp[0], 159.5);
    EXPECT_EQ(pp[1], 119.5);

    Pair q(640, 480);
    computeRectFLAndPP(*q.left, *q.right, *q.stereo, q.mode, FOVProperties(), fl, pp, rect, 0, 0);
    EXPECT_EQ(pp[0], 319.5);
    EXPECT_EQ(pp[1], 239.5);
    // No distortion, no rotation: the whole raw image is the interior rectangle.
    EXPECT_NEAR(rect[0], 0, 1e-9);
    EXPECT_NEAR(rect[1], 639, 1e-9);
    EXPECT_NEAR(rect[2], 0, 1e-9);
    EXPECT_NEAR(rect[3], 479, 1e-9);
}

// A rectified focal length of 0 has no inverse camera: refused instead of going on with the
// uninverted matrix.
TEST(GeometryRectifiedMode, RectifiedCameraWithoutInverseIsRefused) {
    Pair p(320, 240);
    // The smallest focal length wins, so one zero in the left camera is enough to make the
    // rectified camera matrix singular.
    p.left->fc[0] = 0;
    double fl[2], pp[2], rect[4];
    testing::internal::CaptureStderr();
    EXPECT_THROW(
        computeRectFLAndPP(*p.left, *p.right, *p.stereo, p.mode, FOVProperties(), fl, pp, rect, 0, 0),
        std::logic_error);
    Pair q(320, 240);
    CalibrationOptions options;
    initCalibrationOptions(options, 0, 0, 180.0);
    // On this route the zero focal length comes from the caller, while the cameras themselves are
    // usable.
    const double zeroFL[2] = {0, 0}, centre[2] = {159.5, 119.5};
    EXPECT_THROW(computeRectFLAndPPMode(*q.left, *q.right, options, *q.stereo, q.mode, FOVProperties(),
                                        zeroFL, centre),
                 std::logic_error);
    testing::internal::GetCapturedStderr();
}

TEST(GeometryRectifiedMode, ReportGoesToTheSolverLog) {
    Pair p(640, 480);
    p.stereo->translationRect[0] = -30;
    FILE* log = std::tmpfile();
    ASSERT_NE(log, nullptr);
    setLogFile(log);
    double fl[2], pp[2], rect[4];
    computeAndReportRectification(FOVProperties(), *p.stereo, p.mode, fl, pp, rect, 0, 0, 0, *p.left,
                                  *p.right);
    // The solver log is shared state, so it must be detached before the file is closed; otherwise
    // later output could go to a closed stream.
    setLogFile(nullptr);
    const std::string text = readAll(log);
    std::fclose(log);
    EXPECT_NE(text.find("computeRectFLAndPP: initial fc: 400.000000   initial pp: 319.500000 239.500000\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Final FOV of rectified image:\nHorizontal FOV: "), std::string::npos);
    EXPECT_NE(text.find("Distortion: 0.000000 0.000000 0.000000 0.000000 0.000000 (should be 0)\n"),
              std::string::npos);
    // With focal length 400 and baseline 30, Cx = 1 / 400 = 0.0025 and Cz = 30 * 400 = 12000.
    EXPECT_NE(text.find("\nCx: 0.002500,  Cy: 0.002500,  Cz: 12000.000000\n"), std::string::npos) << text;
}

TEST(GeometryRectifiedMode, FixedAspectRectangleKeepsTheIntrinsics) {
    Pair p(320, 240, 400);
    p.setRectified(200, 160, 120);
    // The rectangle is already the whole 320 x 240 image, so the scale is 320 / 320 = 1, and
    // limits of 180 degrees do not bind.
    adjustFLandPP(*p.stereo, p.mode, 0, 319, 0, 239, nullptr, 0, 1, 180, 180);
    EXPECT_NEAR(p.stereo->fcRectLeft[0], 200, 1e-9);
    EXPECT_NEAR(p.stereo->fcRectLeft[1], 200, 1e-9);
    EXPECT_NEAR(p.stereo->ccRectLeft[0], 160, 1e-9);
    EXPECT_NEAR(p.stereo->KrectRight[1][1], 200, 1e-9);
    EXPECT_NEAR(p.stereo->Cx, 1 / 200.0, 1e-15);
    EXPECT_NEAR(p.stereo->Cz, 30 * 200, 1e-9);
}

TEST(GeometryRectifiedMode, HalfRectangleDoublesTheFocalLength) {
    Pair p(320, 240, 400);
    p.setRectified(200, 160, 120);
    // Width 160 at the fixed aspect 4:3 leaves height 120, centred on rows 60 .. 179.
    adjustFLandPP(*p.stereo, p.mode, 80, 239, 0, 239, nullptr, 0, 1, 180, 180);
    // The scale is 320 / 160 = 2, so 200 becomes 400. The principal point is first moved by the
    // rectangle's corner (80, 60) and then scaled, which gives (160, 120).
    EXPECT_NEAR(p.stereo->fcRectLeft[0], 400, 1e-9);
    EXPECT_NEAR(p.stereo->fcRectLeft[1], 400, 1e-9);
    EXPECT_NEAR(p.stereo->ccRectLeft[0], (160 - 80) * 2.0, 1e-9);
    EXPECT_NEAR(p.stereo->ccRectLeft[1], (120 - 60) * 2.0, 1e-9);
    EXPECT_NEAR(p.stereo->KinvRectLeft[1][1], 1 / 400.0, 1e-15);
}

TEST(GeometryRectifiedMode, CentredModeWithFloatingPrincipalPoint) {
    Pair p(320, 240, 400);
    p.setRectified(200, 150, 110);
    p.mode.rectPPInCenter = true;
    // The principal point floats (forced), so the rectangle is not centred; the mode still puts
    // the principal point in the middle of the rectified image.
    adjustFLandPP(*p.stereo, p.mode, 0, 319, 0, 239, nullptr, 0, 1, 180, 180);
    EXPECT_NEAR(p.stereo->fcRectLeft[0], 200, 1e-9);
    // The middle is taken as half the size, 320 / 2 and 240 / 2, not as the centre of the pixel
    // range at 159.5 and 119.5.
    EXPECT_EQ(p.stereo->ccRectLeft[0], 160);
    EXPECT_EQ(p.stereo->ccRectLeft[1], 120);
}

TEST(GeometryRectifiedMode, FieldOfViewLimitNarrowsTheImage) {
    Pair p(320, 240, 400);
    p.setRectified(200, 159.5, 119.5);
    // At focal length 200 the image spans 2 atan(159.5 / 200), about 77 degrees, so a horizontal
    // limit of 60 can only be met with a longer focal length.
    adjustFLandPP(*p.stereo, p.mode, 0, 319, 0, 239, nullptr, 0, 1, 60, 180);
    // 60 degrees inside the margins of 6 pixels a side, a little more over the whole image.
    EXPECT_NEAR(rectifiedFOVOfRange(*p.stereo, true, 6, 313) * 180 / 3.141592653589793, 60, 0.2);
    EXPECT_GT(p.stereo->fcRectLeft[0], 200);
}

TEST(GeometryRectifiedMode, SimpleAdjustment) {
    RectificationMode mode;
    mode.rawSourceImageWidth = 640;
    mode.rawSourceImageHeight = 480;
    mode.rectImageWidth = 320;
    mode.rectImageHeight = 240;
    double fx = 400, fy = 400, cx = 319.5, cy = 239.5;
    // Columns 0..639 shrink to 320, a factor of 0.5: 400 becomes 200 and 319.5 becomes 159.75.
    adjustFLandPPSimple(fx, fy, cx, cy, mode, 0, 639, 0, 479, nullptr, false, 0);
    EXPECT_NEAR(fx, 200, 1e-9);
    EXPECT_NEAR(cx, 159.75, 1e-9);
    // Zoom: 5% off each side when the focal length is below 95% of the raw width.
    fx = fy = 400;
    // The first call changed fx, fy and cx in place, so they are put back before the second.
    cx = 319.5;
    adjustFLandPPSimple(fx, fy, cx, cy, mode, 0, 639, 0, 479, nullptr, true, 0);
    // 400 is below 0.95 * 640 = 608, so 32 columns go from each side and 576 remain: 400 * 320 /
    // 576 = 222.2.
    EXPECT_NEAR(fx, 400 * 320 / (639 - 64 + 1.0), 1e-9);
}

TEST(GeometryRectifiedMode, MarginRounding) {
    long r = 9;
    EXPECT_TRUE(roundMargin(-0.4, r));
    EXPECT_EQ(r, 0);
    // Halves round away from zero: -0.5 gives -1, where adding 0.5 and taking the floor would give
    // 0.
    EXPECT_TRUE(roundMargin(-0.5, r));
    EXPECT_EQ(r, -1);
    EXPECT_TRUE(roundMargin(-1.4, r));
    EXPECT_EQ(r, -1);
    EXPECT_TRUE(roundMargin(-1.6, r));
    EXPECT_EQ(r, -2);
    r = 9;
    // Neither NaN nor 1e300 has a value as a long, so the call fails and r keeps its 9.
    EXPECT_FALSE(roundMargin(std::numeric_limits<double>::quiet_NaN(), r));
    EXPECT_FALSE(roundMargin(1e300, r));
    EXPECT_EQ(r, 9);
}

TEST(GeometryRectifiedMode, ModeRectificationOfTheDefaultRecord) {
    double full[kFullParsSize];
    setDefaultFullPars(full);
    RectificationMode mode;
    mode.rawSourceImageWidth = mode.rectImageWidth = 640;
    mode.rawSourceImageHeight = mode.rectImageHeight = 480;
    mode.rawROI[3] = 640;
    mode.rawROI[4] = 480;
    double rect[kRectArraySize], invFx = 0, invFy = 0, bFx = 0;
    ASSERT_TRUE(computeModeRectification(full, mode, FOVProperties(), rect, invFx, invFy, bFx));
    // Distortion-free, unrotated pair: the rectified camera keeps focal length 740 and the raw image.
    EXPECT_NEAR(1 / invFx, 740, 1e-6);
    EXPECT_NEAR(1 / invFy, 740, 1e-6);
    EXPECT_NEAR(bFx, 30 * 740, 1e-6);
    // The array holds two halves of 27 values, left camera first. Within each half the inverse
    // rotation starts at 0, the inverse camera matrix at 9, the raw focal length at 23 and the raw
    // principal point at 25.
    for (int half : {0, 27}) {
        EXPECT_NEAR(rect[half + 0], 1, 1e-12);          // invR identity
        EXPECT_NEAR(rect[half + 9], 1 / 740.0, 1e-12);  // invK
        EXPECT_NEAR(rect[half + 11], -319.5 / 740, 1e-9);
        EXPECT_EQ(rect[half + 23], 740);  // raw focal length
        EXPECT_EQ(rect[half + 25], 319.5);
    }

    mode.cropToROI = true;
    mode.rawROI[0] = 8;
    mode.rawROI[1] = 2;
    mode.rawROI[2] = 4;
    mode.rawROI[3] = 620;
    mode.rawROI[4] = 470;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(computeModeRectification(full, mode, FOVProperties(), rect, invFx, invFy, bFx));
    testing::internal::GetCapturedStderr();
    // Cropping moves the raw origin to the region's corner, so the principal point drops by 8 on
    // the left, 2 on the right and 4 in the shared row: 311.5, 317.5 and 235.5.
    EXPECT_EQ(rect[25], 319.5 - 8);
    EXPECT_EQ(rect[27 + 25], 319.5 - 2);
    EXPECT_EQ(rect[26], 239.5 - 4);
}

TEST(GeometryRectifiedMode, UnusableRecordIsRefused) {
    double full[kFullParsSize];
    setDefaultFullPars(full);
    RectificationMode mode;
    mode.rawSourceImageWidth = mode.rectImageWidth = 640;
    mode.rawSourceImageHeight = mode.rectImageHeight = 480;
    // The starting values 5 and 0 let the last checks see whether a refused call wrote anything.
    double rect[kRectArraySize] = {}, invFx = 5, invFy = 5, bFx = 5;
    full[6] = std::numeric_limits<double>::quiet_NaN();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(computeModeRectification(full, mode, FOVProperties(), rect, invFx, invFy, bFx));
    // Restores the record so that the next call fails on its own bad value alone.
    setDefaultFullPars(full);
    full[36] = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(computeModeRectification(full, mode, FOVProperties(), rect, invFx, invFy, bFx));
    setDefaultFullPars(full);
    mode.rectImageHeight = 0;
    EXPECT_FALSE(computeModeRectification(full, mode, FOVProperties(), rect, invFx, invFy, bFx));
    // Back to a valid height, so that the next refusal comes from the raw width.
    mode.rectImageHeight = 480;
    mode.rawSourceImageWidth = 1 << 20;
    EXPECT_FALSE(computeModeRectification(full, mode, FOVProperties(), rect, invFx, invFy, bFx));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("computeModeRectification: calibration parameters are not finite\n"),
              std::string::npos);
    EXPECT_NE(err.find("are not usable"), std::string::npos);
    EXPECT_EQ(invFx, 5);
    EXPECT_EQ(rect[0], 0);
}

TEST(GeometryRectifiedMode, BorderMapsIntoBothRawImages) {
    Pair p(640, 480);
    p.stereo->RrectRightT = hxtest::rotation(0, 0, 0);
    // Two runs of 8 and two of 6 give 28 points, each with an x and a y; a corner belongs to two
    // runs and so appears twice.
    std::vector<double> l(2 * (2 * 8 + 2 * 6)), r(l.size());
    int nl = -1, nr = -1;
    rectifiedBorderToRaw(*p.left, *p.right, *p.stereo, 8, 6, l.data(), nl, r.data(), nr);
    EXPECT_EQ(nl, 28);
    EXPECT_EQ(nr, 28);
    EXPECT_NEAR(l[0], 0, 1e-9);          // (0, 0)
    EXPECT_NEAR(l[2 * 8 + 1], 5, 1e-9);  // (0, h - 1) starts the second run
    EXPECT_NEAR(r[2 * 27], 7, 1e-9);     // (w - 1, h - 1) ends the fourth
    EXPECT_NEAR(r[2 * 27 + 1], 5, 1e-9);
    getModeDescription();
}

}  // namespace
