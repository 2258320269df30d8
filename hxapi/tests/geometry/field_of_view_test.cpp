/*
 * Checks the field-of-view and interior-rectangle functions against values that can be worked out
 * by hand. Most cases build a synthetic stereo pair, pass pixel limits or a raw region to a
 * function, and compare the changed limits with closed-form angles or offsets. Others shift the
 * rectified camera, fold the lens or break a coefficient to reach the reporting and error paths.
 * Printed text is part of what is checked, so stdout is captured around those calls, and each
 * capture has to be ended before the next begins.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "GeometryTestSupport.h"
#include "core/HXError.h"
#include "geometry/FieldOfView.h"

namespace {

constexpr double kPi = 3.141592653589793;
const double kNoDistortion[5] = {0, 0, 0, 0, 0};

// The stream was just written to, and C requires repositioning before reading from it; the rewind
// also makes the text start at the beginning.
std::string readAll(FILE* f) {
    std::rewind(f);
    std::string text;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, f)) text += buffer;
    return text;
}

// A distortion-free 640 x 480 pair rectified without rotation; the rectified camera equals the raw one.
struct Pair : hxtest::Rig {
    // f serves as both raw and rectified focal length, and both centres are (319.5, 239.5). With k
    // all zero the map between the two images is therefore the identity. A non-zero k bends the
    // raw side alone.
    explicit Pair(const double k[5] = kNoDistortion, double f = 400)
        : Rig(640, 480, f, k, hxtest::rotation(0, 0, 0), hxtest::rotation(0, 0, 0), f, 640, 480) {}
};

TEST(GeometryFieldOfView, IntervalAngles) {
    // The arguments are the two extents and the focal length, and the angles of both sides add up:
    // atan(1) twice gives 90 degrees, and an extent of 0 adds nothing.
    EXPECT_NEAR(fovFromExtents(100, 100, 100), kPi / 2, 1e-15);
    EXPECT_NEAR(fovFromExtents(0, 100, 100), kPi / 4, 1e-15);
    Pair p;
    // [0, 639] about 319.5 with half-pixel margins: 320 each side at f = 400.
    EXPECT_NEAR(rectifiedFOVOfRange(*p.stereo, true, 0, 639), 2 * std::atan(320.0 / 400), 1e-12);
    EXPECT_NEAR(rectifiedFOVOfRange(*p.stereo, false, 0, 479), 2 * std::atan(240.0 / 400), 1e-12);
    // Extents clamp at 0: an interval wholly right of the centre counts from the centre.
    EXPECT_NEAR(rectifiedFOVOfRange(*p.stereo, true, 400, 639), std::atan(320.0 / 400), 1e-12);
}

TEST(GeometryFieldOfView, RestrictRectFOV) {
    Pair p;
    double x0 = 0, x1 = 639, y0 = 0, y1 = 479;
    // The full width spans 2 * atan(0.8), about 77.3 degrees, which is below the 90 allowed. The
    // call returns false and leaves the limits as they were.
    EXPECT_FALSE(restrictRectFOV(*p.stereo, x0, x1, y0, y1, kPi / 2, kPi, true));
    EXPECT_EQ(x0, 0);
    EXPECT_EQ(x1, 639);

    // 60 degrees wide, vertical never limited with maxV = pi.
    const double maxH = 60 * kPi / 180;
    EXPECT_TRUE(restrictRectFOV(*p.stereo, x0, x1, y0, y1, maxH, kPi, true));
    EXPECT_NEAR(rectifiedFOVOfRange(*p.stereo, true, x0, x1), maxH, 1e-9);
    EXPECT_NEAR(x0 + x1, 639, 1e-9);  // symmetric about the centre
    EXPECT_EQ(y0, 0);
    EXPECT_EQ(y1, 479);

    // Not independent: the vertical takes the same scale.
    double a0 = 100, a1 = 639, b0 = 0, b1 = 479;
    EXPECT_TRUE(restrictRectFOV(*p.stereo, a0, a1, b0, b1, maxH, kPi, false));
    EXPECT_NEAR(rectifiedFOVOfRange(*p.stereo, true, a0, a1), maxH, 1e-9);
    // Both fractions say how much of an original extent is left: 240 from the centre to the top,
    // 320 to the right. They must agree although the angle limit applied to the width alone.
    EXPECT_NEAR((239.5 - b0 + 0.5) / 240, (a1 - 319.5 + 0.5) / 320, 1e-12);
}

TEST(GeometryFieldOfView, RestrictFOV2) {
    Pair p;
    const double maxH = 50 * kPi / 180;
    double x0 = 0, x1 = 639, y0 = 0, y1 = 479;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(restrictFOV2(*p.stereo, x0, x1, y0, y1, maxH, false, nullptr));
    // Half of 50 degrees gives t = 400 * tan(25), about 186.5. The half-pixel margin counts
    // towards the angle, so the limits lie half a pixel further in, near 133.5 and 505.5.
    const double t = 400 * std::tan(maxH / 2);
    EXPECT_NEAR(x0, 319.5 - t + 0.5, 1e-9);
    EXPECT_NEAR(x1, 319.5 + t - 0.5, 1e-9);

    // Off-centre: the longer (right) side is shortened, the left stays.
    double a0 = 219.5, a1 = 639, b0 = 0, b1 = 479;
    EXPECT_TRUE(restrictFOV2(*p.stereo, a0, a1, b0, b1, maxH, true, nullptr));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(a0, 219.5);
    EXPECT_LT(a1, 639);
    EXPECT_NEAR(rectifiedFOVOfRange(*p.stereo, true, a0, a1), maxH, 1e-9);
    EXPECT_NE(out.find("Shrinking to shortest side would yield"), std::string::npos);
    // Both calls print into this capture, but the first ends at an xmin near 133.5, so this line
    // can come from the second call alone.
    EXPECT_NE(out.find("restrictFOV2: After:  xmin=219.5"), std::string::npos) << out;
}

TEST(GeometryFieldOfView, RestrictHalfFOV) {
    Pair p;
    double x0 = 0, x1 = 639, y0 = 0, y1 = 479;
    const double maxHalf = 35 * kPi / 180;  // atan(319.5 / 400) is 38.62 degrees, atan(239.5 / 400) 30.91
    testing::internal::CaptureStdout();
    EXPECT_TRUE(RestrictHalfFOV(*p.stereo, x0, x1, y0, y1, maxHalf, true));
    const std::string out = testing::internal::GetCapturedStdout();
    // Angles here are measured to the pixel centre, without the half-pixel margin. At 35 degrees
    // the extent is about 280.1, so x0 becomes roughly 39.4. The vertical half angle of 30.91 is
    // under the limit and stays.
    EXPECT_NEAR(x0, 319.5 - std::tan(maxHalf) * 400, 1e-9);
    EXPECT_NEAR(x1, 319.5 + std::tan(maxHalf) * 400, 1e-9);
    EXPECT_EQ(y0, 0);
    EXPECT_EQ(y1, 479);
    EXPECT_NE(out.find("Left  field of view was  38.62 degs. Shrinking to  35.00.\n"), std::string::npos)
        << out;
    // The half angle is 35 degrees after the first call, so a limit of 40 changes nothing.
    EXPECT_FALSE(RestrictHalfFOV(*p.stereo, x0, x1, y0, y1, 40 * kPi / 180, false));
}

TEST(GeometryFieldOfView, MarginsRoundTrip) {
    for (int n : {13, 320, 480, 1920}) {
        double a = -3.25, b = 641.5;
        // For n = 13 the lower end moves in by 6/13 of 644.75, about 297.6. growByMargin has to
        // recover the old ends from the shrunken ones and n alone.
        shrinkByMargin(n, a, b);
        EXPECT_NEAR(a, -3.25 + 6.0 / n * (641.5 + 3.25), 1e-9);
        growByMargin(n, a, b);
        EXPECT_NEAR(a, -3.25, 1e-9) << n;
        EXPECT_NEAR(b, 641.5, 1e-9) << n;
    }
}

TEST(GeometryFieldOfView, ApproximateRawFieldOfView) {
    Pair p;
    // Starts true so that the check below proves the function clears it.
    bool flag = true;
    // Walks of 8 pixels from the centre stop at the first step outside the raw image.
    const double fov = approximateCalibrationDataFOV(*p.left, &flag);
    EXPECT_FALSE(flag);
    // The 8-pixel steps make the result coarse, hence a tolerance of 0.05 radians.
    EXPECT_NEAR(fov, 2 * std::atan(320.0 / 400), 0.05);

    // Barrel distortion that folds back within the image sets the flag.
    const double fold[5] = {-0.5, 0, 0, 0, 0};
    // With k1 = -0.5 the distorted radius r * (1 - 0.5 * r * r) peaks at r = 0.816. At f = 200
    // that is about 163 pixels from the centre, well short of the 320 to the side border.
    Pair wide(fold, 200);
    approximateCalibrationDataFOV(*wide.left, &flag);
    EXPECT_TRUE(flag);
}

TEST(GeometryFieldOfView, NoStartInsideTheRawImageIsACalibrationError) {
    Pair p;
    // Raw u becomes rectified u + 10319.5, far beyond the last column at 639.
    p.setRectified(400, -10000, 239.5);  // every rectified pixel lands far right of the raw image
    testing::internal::CaptureStdout();
    try {
        approximateCalibrationDataFOV(*p.left, nullptr);
        // Reached when nothing was thrown; without it the test would pass silently.
        ADD_FAILURE() << "no error";
    } catch (const HXError& e) {
        EXPECT_EQ(e.status, HX_INVALID_CALIBRATION);
        EXPECT_NE(std::string(e.message).find("Cannot find point that maps inside raw image"),
                  std::string::npos);
    }
    testing::internal::GetCapturedStdout();
}

TEST(GeometryFieldOfView, FoldingLensTakesTheSecureSearch) {
    const double fold[5] = {-0.5, 0, 0, 0, 0};
    Pair wide(fold, 200);
    FILE* log = std::tmpfile();
    ASSERT_NE(log, nullptr);
    double x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(findMaximalInteriorRect(*wide.stereo, wide.mode, x0, x1, y0, y1, 180, log, 0, 0, *wide.left,
                                        *wide.right));
    testing::internal::GetCapturedStdout();
    const std::string text = readAll(log);
    std::fclose(log);
    EXPECT_NE(text.find("Wide-angle lens detected. Using slow secure method for maximal rectangle\n"),
              std::string::npos);
    EXPECT_NE(text.find("InteriorRect (mine)"), std::string::npos);
    // The rectangle keeps clear of the fold.
    EXPECT_GT(x0, 0);
    EXPECT_LT(x1, 639);
    EXPECT_LT(x0, 319.5);
    EXPECT_GT(x1, 319.5);
}

TEST(GeometryFieldOfView, NarrowLensTakesTheLabelSearch) {
    // At f = 1200 the image spans about 30 degrees across and has no distortion. A null log is
    // accepted here.
    Pair p(kNoDistortion, 1200);
    double x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    EXPECT_TRUE(
        findMaximalInteriorRect(*p.stereo, p.mode, x0, x1, y0, y1, 180, nullptr, 0, 0, *p.left, *p.right));
    // The identity map up to rounding: a border pixel may land a hair outside the raw image.
    EXPECT_NEAR(x0, 0.5, 0.5 + 1e-9);
    EXPECT_NEAR(x1, 638.5, 0.5 + 1e-9);
    EXPECT_NEAR(y0, 0.5, 0.5 + 1e-9);
    EXPECT_NEAR(y1, 478.5, 0.5 + 1e-9);
}

TEST(GeometryFieldOfView, RectifiedImageSticksOutOnTheRight) {
    Pair p;
    p.setRectified(400, 314.5, 239.5);  // raw u = rectified u + 5
    char text[kBoundsTextSize];
    const double margin = reportRectifiedImageBounds(*p.stereo, *p.left, 640, 480, false, text);
    // Rectified column 639 lands on raw 644, five past the last raw column. The margin is negative
    // when the image sticks out and positive when it lies inside.
    EXPECT_NEAR(margin, -5, 1e-9);
    EXPECT_NE(std::string(text).find("Left : Right side sticks out by     5 (5) pixels, at (644.00, "),
              std::string::npos)
        << text;
    EXPECT_NE(std::string(text).find("Bounding box in raw image: [ 5.00,  644.00] x  [ 0.00,  479.00]; \n"),
              std::string::npos)
        << text;

    p.setRectified(400, 299.5, 199.5);  // a 600 x 400 image 20 and 40 pixels inside
    const double inside = reportRectifiedImageBounds(*p.stereo, *p.right, 600, 400, true, text);
    // Columns 0 to 599 land on 20 to 619, leaving 20 pixels on either side. Rows have 40 to spare,
    // and the smallest margin is reported.
    EXPECT_NEAR(inside, 20, 1e-9);
    EXPECT_NE(
        std::string(text).find("Right: Rectified image lies inside raw image, within    20 (20) pixels"),
        std::string::npos)
        << text;
}

TEST(GeometryFieldOfView, UnusableBorderIsRefusedBeforeRounding) {
    // A NaN coefficient spreads to every mapped point, even at radius 0, since 0 * NaN is NaN.
    const double broken[5] = {std::numeric_limits<double>::quiet_NaN(), 0, 0, 0, 0};
    Pair p(broken);
    char text[kBoundsTextSize];
    EXPECT_TRUE(std::isnan(reportRectifiedImageBounds(*p.stereo, *p.left, 640, 480, false, text)));
    EXPECT_NE(std::string(text).find("does not map to usable raw coordinates"), std::string::npos) << text;

    Pair huge;
    // Here the coordinates stay finite but are far too large for any integer type, and converting
    // them would be undefined. The null text buffer is allowed.
    huge.left->fc[0] = 1e300;
    EXPECT_TRUE(std::isnan(reportRectifiedImageBounds(*huge.stereo, *huge.left, 640, 480, false, nullptr)));
}

TEST(GeometryFieldOfView, EdgePreImagesBoundTheRegion) {
    Pair p;
    // The region starts at column 10 in both cameras and at row 4, and is 600 wide and 470 high.
    // Its last column is 10 + 600 - 1 = 609 and its last row 4 + 470 - 1 = 473.
    p.mode.rawROI[0] = p.mode.rawROI[1] = 10;
    p.mode.rawROI[2] = 4;
    p.mode.rawROI[3] = 600;
    p.mode.rawROI[4] = 470;
    double bound = 0;
    ASSERT_TRUE(edgePreImageBound(*p.left, *p.right, *p.stereo, p.mode, 0, 1, &bound));
    EXPECT_NEAR(bound, 609, 1e-4);
    double x0, x1, y0, y1;
    testing::internal::CaptureStdout();
    interiorRectFromEdges(*p.left, *p.right, *p.stereo, p.mode, x0, x1, y0, y1, nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NEAR(x0, 10, 1e-4);
    EXPECT_NEAR(x1, 609, 1e-4);
    EXPECT_NEAR(y0, 4, 1e-4);
    EXPECT_NEAR(y1, 473, 1e-4);
    EXPECT_NE(out.find("done interior rect\n"), std::string::npos);

    testing::internal::CaptureStdout();
    // Each call breaks one argument and keeps the other valid, so each prints just its own
    // complaint.
    EXPECT_FALSE(edgePreImageBound(*p.left, *p.right, *p.stereo, p.mode, 4, 0, &bound));
    EXPECT_FALSE(edgePreImageBound(*p.left, *p.right, *p.stereo, p.mode, 0, 2, &bound));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "whichEdge is 4. Can be 0 (right), 1 (top), 2 (left) or 3 (bot)\n"
              "whichSide is 2. Can be 0 (right) or 1 (left)\n");
}

TEST(GeometryFieldOfView, LabelGridBounds) {
    // W = H = 4: 8 x 8 cells, x and y from -2 to 5. Inside are columns 0..3 of rows 1..2.
    constexpr int W = 4, H = 4, G = 8;
    int32_t grid[G * G];
    for (int r = 0; r < G; ++r)
        for (int c = 0; c < G; ++c) {
            const int x = c - 2, y = r - 2;
            // Rows are tested before columns, so corner cells get the label for above (3) or below
            // (4) and not the one for left (1) or right (2).
            grid[r * G + c] = y < 1 ? 3 : y > 2 ? 4 : x < 0 ? 1 : x > 3 ? 2 : 5;
        }
    double x0, x1, y0, y1;
    scanLabelGridBounds(x0, x1, y0, y1, grid, W, H);
    EXPECT_EQ(x0, 0);
    EXPECT_EQ(x1, 3);
    EXPECT_EQ(y0, 1);
    EXPECT_EQ(y1, 2);
    for (int c = 0; c < G; ++c) grid[7 * G + c] = grid[3 * G + c] = 5;  // no 5 over 4 any more
    // Rows 3 to 7 now hold nothing but 5. The step from 3 to 5 between rows 2 and 3 remains, so y0
    // is still 3 - 2 = 1, while the lower bound has no step left and becomes NaN.
    for (int c = 0; c < G; ++c) grid[4 * G + c] = grid[5 * G + c] = grid[6 * G + c] = 5;
    scanLabelGridBounds(x0, x1, y0, y1, grid, W, H);
    EXPECT_TRUE(std::isnan(y1));
    EXPECT_EQ(y0, 1);
}

TEST(GeometryFieldOfView, PointFunctions) {
    const PointF a{1, 2}, b{4, -2};
    EXPECT_FLOAT_EQ(squaredNorm(a), 5);
    EXPECT_FLOAT_EQ(norm(b), std::sqrt(20.0f));
    // The difference is (3, -4): squared length 25, length 5, larger component 4.
    EXPECT_FLOAT_EQ(squaredDistance(a, b), 25);
    EXPECT_FLOAT_EQ(distance(a, b), 5);
    EXPECT_FLOAT_EQ(chebyshevDistance(a, b), 4);

    uint8_t image[5 * 4];
    std::memset(image, 7, sizeof image);
    markPoint(image, 5, 4, PointF{0.4f, 1.6f});          // block around (0, 2), clipped on the left
    // The block spans columns -1 to 1 and rows 1 to 3, and column -1 is dropped. The centre and
    // the diagonal cells become 255, the direct neighbours 0.
    const uint8_t expected[5 * 4] = {7,   7,   7, 7, 7,  //
                                     0,   255, 7, 7, 7,  //
                                     255, 0,   7, 7, 7,  //
                                     0,   255, 7, 7, 7};
    EXPECT_EQ(std::memcmp(image, expected, sizeof image), 0);
    const uint8_t before = image[0];
    markPoint(image, 5, 4, PointF{std::numeric_limits<float>::quiet_NaN(), 1});
    // 3e9 is above the 32-bit integer maximum of 2147483647. Like the NaN, it must leave the image
    // untouched.
    markPoint(image, 5, 4, PointF{3e9f, 1});
    EXPECT_EQ(image[0], before);
    EXPECT_EQ(std::memcmp(image, expected, sizeof image), 0);
}

}  // namespace
