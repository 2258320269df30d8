/*
 * Runs two searches for the rectangle of rectified pixels whose raw positions lie inside the
 * regions of both cameras. The fixture holds both calibrations and the mode; SetUp starts from a
 * full-image region, and tests change the mode before they call orig or mine. Failure shows as
 * false with the sides at the limits of the searched area, as false with the outputs untouched, or
 * as an HXError when mine finds no pixel to start from.
 */
#include <gtest/gtest.h>

#include <string>

#include "GeometryTestSupport.h"
#include "core/HXError.h"
#include "geometry/InteriorRect.h"

namespace {

// Rectified pixel = raw pixel: identity factors, no distortion, focal length 1, principal point 0.
class GeometryInteriorRect : public ::testing::Test {
  protected:
    void SetUp() override {
        CalibrationOptions options;
        initCalibrationOptions(options, 0, 0, 180.0);
        for (auto* c : {&left, &right}) {
            *c = std::make_unique<CalibrationData>(options, kW, kH);
            (*c)->fc[0] = (*c)->fc[1] = 1;
        }
        I.setIdentity();
        mode.rawSourceImageWidth = kW;
        mode.rawSourceImageHeight = kH;
        setRoi(0, 0, 0, kW, kH);
    }
    // Both cameras share the first row, the width and the height; only the first column differs
    // between them.
    void setRoi(int xl, int xr, int y, int w, int h) {
        const int roi[5] = {xl, xr, y, w, h};
        for (int i = 0; i < 5; ++i) mode.rawROI[i] = roi[i];
    }
    // The matrices go in as inverse rotation and inverse camera matrix, left camera first and then
    // right.
    bool orig(double& l, double& r, double& t, double& b) {
        return InteriorRect(*left, *right, I, I, I, I, mode, l, r, t, b, nullptr);
    }
    bool mine(double& l, double& r, double& t, double& b) {
        return InteriorRect_mine(*left, *right, I, I, I, I, mode, l, r, t, b, nullptr);
    }

    static constexpr int kW = 64, kH = 48;
    std::unique_ptr<CalibrationData> left, right;
    Matrix I{3, 3};
    RectificationMode mode;
};

TEST_F(GeometryInteriorRect, IdentityMapGivesTheRawImage) {
    double l, r, t, b;
    EXPECT_TRUE(orig(l, r, t, b));
    EXPECT_EQ(l, 0);
    EXPECT_EQ(r, kW - 1);
    EXPECT_EQ(t, 0);
    EXPECT_EQ(b, kH - 1);
    double l2, r2, t2, b2;
    EXPECT_TRUE(mine(l2, r2, t2, b2));
    EXPECT_EQ(l2, 0);
    EXPECT_EQ(r2, kW - 1);
    EXPECT_EQ(t2, 0);
    EXPECT_EQ(b2, kH - 1);
}

TEST_F(GeometryInteriorRect, BothCamerasRegionsIntersect) {
    // The right camera's region starts 10 columns later; its raw image is the same.
    setRoi(3, 10, 5, 40, 30);
    double l, r, t, b;
    EXPECT_TRUE(orig(l, r, t, b));
    EXPECT_EQ(l, 10);
    EXPECT_EQ(r, 42);
    EXPECT_EQ(t, 5);
    EXPECT_EQ(b, 34);
    double l2, r2, t2, b2;
    EXPECT_TRUE(mine(l2, r2, t2, b2));
    EXPECT_EQ(l2, 10);
    EXPECT_EQ(r2, 42);
    EXPECT_EQ(t2, 5);
    EXPECT_EQ(b2, 34);
}

TEST_F(GeometryInteriorRect, RegionBeyondTheSearchedAreaFindsNoSide) {
    // The region spans -1000..3999, wider than the searched columns -32..95 and rows -24..71, so
    // no edge is met and each side ends at its search limit.
    setRoi(-1000, -1000, -1000, 5000, 5000);
    double l, r, t, b;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(orig(l, r, t, b));
    EXPECT_EQ(
        testing::internal::GetCapturedStdout(),
        "InteriorRect: Left side not within sample range\nInteriorRect: Right side not within sample range\n"
        "InteriorRect: Top side not within sample range\nInteriorRect: Bottom side not within sample "
        "range\n");
    EXPECT_EQ(l, -kW / 2);
    EXPECT_EQ(r, kW + kW / 2 - 1);
    EXPECT_EQ(t, -kH / 2);
    EXPECT_EQ(b, kH + kH / 2 - 1);
}

TEST_F(GeometryInteriorRect, GrowthToTheSearchedAreaEdgeIsNoResult) {
    setRoi(-1000, -1000, -1000, 5000, 5000);
    double l, r, t, b;
    // This search grows outward from a seed, and reaching the limit counts as failure because no
    // real edge stopped it.
    EXPECT_FALSE(mine(l, r, t, b));
    EXPECT_EQ(l, -kW / 2);
    EXPECT_EQ(r, kW + kW / 2 - 1);
    EXPECT_EQ(t, -kH / 2);
    EXPECT_EQ(b, kH + kH / 2 - 1);
}

TEST_F(GeometryInteriorRect, CentredGrowthIsSymmetric) {
    mode.rectPPInCenter = true;
    setRoi(5, 5, 2, 50, 40);  // columns 5..54, rows 2..41
    double l, r, t, b;
    // Columns take 54 - 32 = 22 steps, so the left side ends at 31 - 22 = 9; rows take 41 - 24 =
    // 17 steps, so the top ends at 23 - 17 = 6.
    EXPECT_TRUE(mine(l, r, t, b));
    // Seed columns 31, 32 and rows 23, 24: every step moves both sides of a pair.
    EXPECT_EQ(31 - l, r - 32);
    EXPECT_EQ(23 - t, b - 24);
    // The right side stops at 54 and the bottom at 41; their partners stop with them.
    EXPECT_EQ(l, 9);
    EXPECT_EQ(r, 54);
    EXPECT_EQ(t, 6);
    EXPECT_EQ(b, 41);
}

TEST_F(GeometryInteriorRect, OddWidthSeedIsOneColumnWide) {
    // An odd width has one middle column, (63 - 1) / 2 = 31, from which equal steps reach both 0
    // and 62.
    mode.rawSourceImageWidth = 63;
    mode.rectPPInCenter = true;
    setRoi(0, 0, 0, 63, kH);
    double l, r, t, b;
    EXPECT_TRUE(mine(l, r, t, b));
    EXPECT_EQ(l + r, 62);  // symmetric about column 31
    EXPECT_EQ(l, 0);
    EXPECT_EQ(r, 62);
}

TEST_F(GeometryInteriorRect, NoPixelInsideEitherCameraIsACalibrationError) {
    // Columns 10000..10063 lie far outside the searched area, so no pixel can serve as a start.
    setRoi(10000, 10000, 0, kW, kH);
    double l = 0, r = 0, t = 0, b = 0;
    testing::internal::CaptureStdout();
    try {
        mine(l, r, t, b);
        ADD_FAILURE() << "no error";
    } catch (const HXError& e) {
        EXPECT_EQ(e.status, HX_INVALID_CALIBRATION);
        EXPECT_NE(std::string(e.message).find("no pixel maps inside raw image"), std::string::npos);
    }
    testing::internal::GetCapturedStdout();
}

TEST_F(GeometryInteriorRect, UnusableSizesAreRefused) {
    mode.rawSourceImageWidth = 1;
    // The 7 shows whether a refused call wrote to its output.
    double l = 7, r = 7, t = 7, b = 7;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(orig(l, r, t, b));
    mode.rawSourceImageWidth = -4;
    EXPECT_FALSE(mine(l, r, t, b));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(l, 7);
}

TEST_F(GeometryInteriorRect, LogNamesTheFactorsAndTheRawFieldOfView) {
    left->fc[0] = left->fc[1] = right->fc[0] = right->fc[1] = 32;
    left->cc[0] = right->cc[0] = 31.5;
    left->cc[1] = right->cc[1] = 23.5;
    FILE* log = std::tmpfile();
    ASSERT_NE(log, nullptr);
    double l, r, t, b;
    // Rectified pixel = raw pixel again: kinv of the raw camera, raw intrinsics put it back.
    Matrix K = hxtest::cameraMatrix(32, 32, 31.5, 23.5);
    const Matrix kinv = hxtest::inverseOf(K);
    EXPECT_TRUE(InteriorRect(*left, *right, I, kinv, I, kinv, mode, l, r, t, b, log));
    // The stream has just been written, so it must be rewound before it is read.
    std::rewind(log);
    std::string text;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, log)) text += buffer;
    std::fclose(log);
    // rfind with position 0 can match only at the start, which pins the first lines of the log.
    EXPECT_EQ(text.rfind("InteriorRect (orig): image 64 48\ninvRotLeftMatrix\n", 0), 0u) << text;
    EXPECT_NE(text.find("rawROI: 0 (L) 0 (R) 0 64 48\n"), std::string::npos);
    // Columns 0 and 63 about 31.5 at f = 32: 2 atan(31.5 / 32) = 89.10 degrees.
    EXPECT_NE(text.find("Horizontal FOV of left raw imager:     89.10 degrees\n"), std::string::npos) << text;
    // Rows 0 and 47 about 23.5: 2 atan(23.5 / 32) = 72.59 degrees.
    EXPECT_NE(text.find("Vertical   FOV of right raw imager:    72.59 degrees\n"), std::string::npos) << text;
}

}  // namespace
