// The common field of view of one or more calibrations and the logger base.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "ModesTestSupport.h"
#include "modes/CommonFOV.h"

namespace {

using modes_test::StdoutCapture;

// Builds a camera whose principal point is off centre by +3 and -2 pixels: for 640 x 480 it is
// (322.5, 237.5). The unequal distances to opposite borders let a test notice swapped sides or a
// symmetric result where none was asked for. k1 is the only distortion term that can be set.
RectParams rawCamera(double f, int w, int h, int recW, int recH, double k1 = 0) {
    IntrinsicsD d{};
    d.k[0] = k1;
    d.fx = d.fy = f;
    d.px = (w - 1) / 2.0 + 3;
    d.py = (h - 1) / 2.0 - 2;
    d.w = static_cast<uint32_t>(w);
    d.h = static_cast<uint32_t>(h);
    RectParams rp(d);
    rp.recImSz[0] = recW;
    rp.recImSz[1] = recH;
    return rp;
}

TEST(ModesCommonFOV, SingleCameraReachesTheRawBorders) {
    CommonFOV fov;
    fov.forceRectAspectRatioFloats = 1;
    fov.addRectParams(rawCamera(500, 640, 480, 640, 480));
    fov.computeBounds();
    // Within maxDistanceToBorder of every raw border: bounds are the raw image's extents over f.
    EXPECT_NEAR(fov.boundsX[0], -322.5 / 500, 0.002);
    // The last pixel column is 639, so the right extent is 639 - 322.5 = 316.5; likewise the lower
    // one is 479 - 237.5 = 241.5.
    EXPECT_NEAR(fov.boundsX[1], 316.5 / 500, 0.002);
    EXPECT_NEAR(fov.boundsY[0], -237.5 / 500, 0.002);
    EXPECT_NEAR(fov.boundsY[1], 241.5 / 500, 0.002);
    RectParams out;
    StdoutCapture cap;
    fov.getRectParams(0, out);
    cap.take();
    // The huge start value makes sure that a margin below one pixel was really computed by
    // checkValidity.
    float d = 1e9f;
    EXPECT_TRUE(out.checkValidity(0, &d));
    EXPECT_LT(d, 1.0f);
}

// Each block sets FOVProperties differently: the first argument asks for bounds symmetric about
// the axis, the second for the aspect ratio of the rectified image, and the last two limit the
// horizontal and vertical angle in degrees. A value of 180 leaves the angle unlimited.
TEST(ModesCommonFOV, ConstraintsShapeTheRectangle) {
    {
        CommonFOV fov(FOVProperties(1, 0, 180, 180));
        fov.addRectParams(rawCamera(500, 640, 480, 640, 480));
        fov.computeBounds();
        EXPECT_FLOAT_EQ(fov.boundsX[0], -fov.boundsX[1]);
        EXPECT_FLOAT_EQ(fov.boundsY[0], -fov.boundsY[1]);
    }
    {
        CommonFOV fov(FOVProperties(0, 1, 180, 180));
        fov.addRectParams(rawCamera(500, 640, 480, 640, 480, -0.1));
        fov.computeBounds();
        // The extents are measured between the centres of the first and last pixels, hence 639 /
        // 479 and not 640 / 480. With this ratio both focal lengths come out equal.
        EXPECT_FLOAT_EQ((fov.boundsX[1] - fov.boundsX[0]) / (fov.boundsY[1] - fov.boundsY[0]),
                        639.0f / 479.0f);
    }
    {
        CommonFOV fov(FOVProperties(1, 1, 40, 30));
        // At a focal length of 300 the raw image spans about 93 degrees across, so the limits of
        // 40 and 30 degrees are what ends the bounds here.
        fov.addRectParams(rawCamera(300, 640, 480, 640, 480));
        fov.computeBounds();
        float h = 0, v = 0;
        fov.getFOV(&h, &v);
        EXPECT_NEAR(h, 40, 1e-3);
        EXPECT_NEAR(v, 30, 1e-3);
    }
}

TEST(ModesCommonFOV, RestrictFOV) {
    CommonFOV fov;
    // The interval holds tangents: atan(2) = 63.4 and atan(1) = 45 degrees, 108.4 in all, which a
    // limit of 180 leaves untouched.
    float b[2] = {-2, 1};
    EXPECT_FALSE(fov.restrictFOV(b, 180));
    EXPECT_FLOAT_EQ(b[0], -2);
    ASSERT_TRUE(fov.restrictFOV(b, 100));
    EXPECT_FLOAT_EQ(b[1], 1);
    EXPECT_NEAR(intervalFOVDeg(b[0], b[1]), 100, 1e-4);
    // Half of 100 is 50, more than the 45 degrees of the right side, so that side stays whole and
    // the left one is cut to 100 - 45 = 55.
    EXPECT_NEAR(std::atan(-b[0]) * 180 / M_PI, 55, 1e-3);

    float c[2] = {-2, 1};
    ASSERT_TRUE(fov.restrictFOV(c, 60));
    // Half of 60 is 30, less than either side has, so both are cut and the interval becomes
    // symmetric.
    EXPECT_NEAR(c[0], -std::tan(M_PI / 6), 1e-6);
    EXPECT_NEAR(c[1], std::tan(M_PI / 6), 1e-6);
}

// Broken preconditions raise std::logic_error, which a caller can catch: no camera added, no
// bounds computed yet, an index past the single camera, and a border distance of 0.
TEST(ModesCommonFOV, PreconditionsAreReportedNotFatal) {
    CommonFOV fov;
    EXPECT_THROW(fov.computeBounds(), std::logic_error);
    float h = 0;
    EXPECT_THROW(fov.getFOV(&h, nullptr), std::logic_error);
    fov.addRectParams(rawCamera(500, 640, 480, 640, 480));
    RectParams out;
    EXPECT_THROW(fov.getRectParams(1, out), std::logic_error);
    fov.maxDistanceToBorder = 0;
    EXPECT_THROW(fov.computeBounds(), std::logic_error);
}

TEST(ModesCommonFOV, StereoFormGivesBothHalvesOneRectifiedCamera) {
    IntrinsicsD l{}, r{};
    l.fx = l.fy = 560;
    r.fx = r.fy = 575;
    l.px = r.px = 319.5;
    l.py = 239.5;
    r.py = 236;
    l.w = r.w = 640;
    l.h = r.h = 480;
    Matrix RL(3, 3), RR(3, 3);
    RL.setIdentity();
    RR.setIdentity();
    const double T[3] = {-70, 0, 0};
    StdoutCapture out;
    StereoRectParams s(l, r, RL, RR, T, 640, 480, FOVProperties(0, 1, 180, 180));
    out.take();
    const Matrix& KL = s.recL.cameraMatrix.getK();
    const Matrix& KR = s.recR.cameraMatrix.getK();
    // Equal vertical focal length and principal point are what put a scene point on the same row
    // in both rectified images.
    EXPECT_DOUBLE_EQ(KL[1][1], KR[1][1]);
    EXPECT_DOUBLE_EQ(KL[2][3], KR[2][3]);
    EXPECT_DOUBLE_EQ(KL[1][1], KL[2][2]);
    // The right camera sees the smaller field, 639 / 575 = 1.111 wide against 639 / 560 = 1.141.
    // Fitting 639 pixels into 1.111 gives a focal length of 575, so a clearly smaller value would
    // reach outside the right raw image.
    EXPECT_GE(KL[1][1], 575.0 * (1 - 1e-5));
    EXPECT_DOUBLE_EQ(s.fullPars[43], KL[1][1]);
    EXPECT_DOUBLE_EQ(s.fullPars[23], -70);
    EXPECT_DOUBLE_EQ(s.fullPars[35], 560);
    float d = 1e9f;
    EXPECT_TRUE(s.recL.checkValidity(0, &d));
    EXPECT_TRUE(s.recR.checkValidity(0, &d));
}

TEST(ModesLogger, LevelsFilesAndEcho) {
    CommonFOV fov;
    fov.setVerbosity(2);
    StdoutCapture out;
    // A message is printed only if its level is below the verbosity: level 2 is dropped at
    // verbosity 2 and appears at 3. A dropped message returns 0.
    EXPECT_EQ(fov.logAt(2, "hidden %d\n", 1), 0);
    EXPECT_GT(fov.log("shown %d\n", 2), 0);
    fov.setVerbosity(3);
    EXPECT_GT(fov.logAt(2, "level %d\n", 2), 0);
    EXPECT_EQ(out.take(), "shown 2\nlevel 2\n");

    const std::string path = modes_test::tempPath("log.txt").string();
    ASSERT_TRUE(fov.openLogFile(path.c_str()));
    fov.echoToStdout = false;
    // The return value counts the characters written: 8 for "to file ", 4 for "only" and 1 for the
    // newline.
    EXPECT_EQ(fov.log("to file %s\n", "only"), 13);
    EXPECT_TRUE(fov.closeLogFile());
    EXPECT_FALSE(fov.closeLogFile());
    FILE* f = std::fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char line[64] = {};
    ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
    std::fclose(f);
    EXPECT_STREQ(line, "to file only\n");
    std::filesystem::remove(path);

    // GoogleTest allows one capture of standard output at a time; this one can start because
    // take() has already ended the first.
    StdoutCapture out2;
    EXPECT_FALSE(fov.openLogFile("/nonexistent-dir/x.log"));
    // The failure message reaches standard output even though echoToStdout is still false.
    EXPECT_EQ(out2.take(), "Couldn't open log file '/nonexistent-dir/x.log'\n");
}

}  // namespace

namespace {

TEST(ModesCommonFOV, StereoRecordsShareTheFirstRecordsImagePlane) {
    StdoutCapture out;
    StereoRectParams first;
    StereoRectParams second = first;
    // The second pair sees the scene slightly turned about y.
    second.fullPars[21] = 0.01;
    CommonFOV fov;
    ASSERT_TRUE(fov.addStereoRectParams(first));
    ASSERT_TRUE(fov.addStereoRectParams(second));
    // Two stereo records make three entries, not four, so index 2 is the last valid one and 3
    // throws below.
    EXPECT_EQ(fov.size(), 3u);
    EXPECT_EQ(fov.stereoParams.size(), 2u);
    EXPECT_DOUBLE_EQ(fov.stereoParams[1].fullPars[26], first.fullPars[26]);
    fov.computeBounds();
    StereoRectParams result = fov.stereoParams[1];
    fov.getFullCalibration(2, result);
    out.take();
    EXPECT_DOUBLE_EQ(result.fullPars[35], 740);
    EXPECT_DOUBLE_EQ(result.recPP[0], 319.5);
    EXPECT_DOUBLE_EQ(result.recL.cameraMatrix.getK()[1][1], result.recR.cameraMatrix.getK()[1][1]);
    EXPECT_THROW(fov.getFullCalibration(3, result), std::logic_error);
}

// The default baseline (-30, 0, 0) becomes (0, -30, 0): its length is unchanged, so only the
// direction can be the cause of the exception.
TEST(ModesCommonFOV, BaselineThatDisagreesWithTheRightRotationIsFatal) {
    StdoutCapture out;
    StereoRectParams s;
    // Translation along y while the right rotation keeps x along the baseline.
    s.fullPars[23] = 0;
    s.fullPars[24] = -30;
    CommonFOV fov;
    EXPECT_ANY_THROW(fov.addStereoRectParams(s));
    out.take();
}

TEST(ModesStereoRectParams, RecomputedFullParametersStayConsistent) {
    StdoutCapture out;
    StereoRectParams s;
    ASSERT_TRUE(s.recomputeFullPars(0));
    out.take();
    // Recomputing goes through floating-point steps, so the default focal length and baseline are
    // expected back within 1e-9, not exactly.
    EXPECT_NEAR(s.fullPars[0], 740, 1e-9);
    EXPECT_NEAR(s.fullPars[23], -30, 1e-9);
    EXPECT_TRUE(std::isfinite(s.fullPars[35]));
}

}  // namespace
