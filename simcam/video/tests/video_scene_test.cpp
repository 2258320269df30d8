// The synthetic scene agrees with the calibration and the ground truth, and is deterministic.

#include <gtest/gtest.h>

#include <cmath>
#include <array>
#include <cstring>

#include "simcam/FactoryImage.h"
#include "simcam/VideoScene.h"

using namespace simcam;

namespace {

// Reads one 16-bit depth at column u, row v, by memcpy since the bytes need not be aligned. For
// width 320, pixel (60, 130) starts at byte (130 * 320 + 60) * 2 = 83320. The caller must keep u
// and v inside the image.
uint16_t depthAt(const std::vector<uint8_t>& image, uint32_t width, uint32_t u, uint32_t v) {
    uint16_t z = 0;
    std::memcpy(&z, &image[(size_t(v) * width + u) * 2], 2);
    return z;
}

TEST(VideoScene, DepthPixelsAreTheGroundTruthOfTheRectifiedLeftImager) {
    Scene scene = Scene::standard();
    CalibrationValues cal = factoryCalibration();
    VideoMode mode{PixelFormat::Z16, 320, 242};
    auto image = renderImage(scene, cal, Stream::Depth, mode);
    // The mode counts 242 rows, but the last one is not picture, so the renderer returns 241 rows
    // of two bytes per pixel.
    ASSERT_EQ(image.size(), 2u * 320 * 241);
    const IntrinsicsRectified& rect = cal.modesLR[0][2];  // 332 x 252
    ASSERT_EQ(rect.rw, 332u);
    struct Case {
        uint32_t u, v;
    } cases[] = {{0, 0}, {319, 240}, {160, 120}, {60, 130}, {250, 60}};
    for (auto& c : cases) {
        // The depth image is the rectified one with a 6 pixel margin cut off: its pixel (0, 0) is
        // rectified (6, 6), and 320 + 2 * 6 gives the width of 332. Half a unit of tolerance
        // covers rounding to whole depths.
        double truth = groundTruthDepth(scene, c.u + 6.0, c.v + 6.0, rect);
        EXPECT_NEAR(depthAt(image, 320, c.u, c.v), truth, 0.5) << c.u << "," << c.v;
    }
    // The back wall fills the corners, the left sphere lies nearer.
    EXPECT_NEAR(depthAt(image, 320, 2, 2), 2500, 1);
    // Projects the point (-250, 100, 1200) into the rectified image and takes off the margin. The
    // expected 1000 lies nearer than that point because the sphere's front surface hides its
    // middle.
    double centreX = rect.rpx + rect.rfx * -250.0 / 1200.0 - 6, centreY = rect.rpy + rect.rfy * 100.0 / 1200.0 - 6;
    EXPECT_NEAR(depthAt(image, 320, uint32_t(centreX), uint32_t(centreY)), 1000, 15);
}

// The library's rectified-to-raw model: rectified pixel, mode, rotation, raw intrinsics.
std::array<double, 2> rectifiedToRaw(double x, double y, const IntrinsicsRectified& m, const float R[9],
                                     const IntrinsicsRaw& c) {
    // Back from the pixel to a ray at depth 1, which the row-major R then turns into the raw
    // imager's frame.
    double X = (x - m.rpx) / m.rfx, Y = (y - m.rpy) / m.rfy;
    double a = R[0] * X + R[1] * Y + R[2], b = R[3] * X + R[4] * Y + R[5], w = R[6] * X + R[7] * Y + R[8];
    double xp = a / w, yp = b / w, r2 = xp * xp + yp * yp;
    // k[0], k[1] and k[4] scale radially, k[2] and k[3] shift tangentially. The tangential terms
    // use the scaled xr and yr but the r2 from before scaling; mixing these up would move the
    // result.
    double rho = 1 + c.k[0] * r2 + c.k[1] * r2 * r2 + c.k[4] * r2 * r2 * r2;
    double xr = rho * xp, yr = rho * yp;
    return {c.fx * (xr + 2 * c.k[2] * xr * yr + c.k[3] * (r2 + 2 * xr * xr)) + c.px,
            c.fy * (yr + c.k[2] * (r2 + 2 * yr * yr) + 2 * c.k[3] * xr * yr) + c.py};
}

TEST(VideoScene, LeftAndRightAgreeWithTheRectificationModel) {
    Scene scene = Scene::standard();
    CalibrationValues cal = factoryCalibration();
    const IntrinsicsRectified& m = cal.modesLR[0][0];
    struct Case {
        double x, y;
    } cases[] = {{100, 80}, {320, 240}, {200, 300}, {500, 400}};
    for (auto& c : cases) {
        double z = groundTruthDepth(scene, c.x, c.y, m);
        // The depth is a divisor further down, so a ray that hits nothing must stop the test.
        ASSERT_GT(z, 0);
        // The 3D point seen at this rectified pixel. Projecting it directly and mapping the pixel
        // through the model must end at the same raw position.
        Vec3 p{(c.x - m.rpx) / m.rfx * z, (c.y - m.rpy) / m.rfy * z, z};
        auto left = projectRaw(p, {0, 0, 0}, cal.Rleft[0], cal.intrinsicsLeft);
        auto expectLeft = rectifiedToRaw(c.x, c.y, m, cal.Rleft[0], cal.intrinsicsLeft);
        EXPECT_NEAR(left[0], expectLeft[0], 1e-3);
        EXPECT_NEAR(left[1], expectLeft[1], 1e-3);
        // The right imager, at (-B, 0, 0), sees the point at the rectified disparity -f B / z (positive)
        // on the same row.
        const double disparity = -m.rfx * cal.B[0] / z;
        // With positive focal length and depth this holds only if B[0] is negative, which puts the
        // right imager at positive x.
        EXPECT_GT(disparity, 0);
        auto right = projectRaw(p, {-cal.B[0], 0, 0}, cal.Rright[0], cal.intrinsicsRight[0]);
        auto expectRight = rectifiedToRaw(c.x - disparity, c.y, m, cal.Rright[0], cal.intrinsicsRight[0]);
        EXPECT_NEAR(right[0], expectRight[0], 1e-3);
        EXPECT_NEAR(right[1], expectRight[1], 1e-3);
    }
}

TEST(VideoScene, PicturesAreDeterministicPerSeed) {
    CalibrationValues cal = factoryCalibration();
    VideoMode lr{PixelFormat::Y8i, 332, 254};
    auto a = renderImage(Scene::standard(1), cal, Stream::LeftRight, lr);
    auto b = renderImage(Scene::standard(1), cal, Stream::LeftRight, lr);
    auto c = renderImage(Scene::standard(2), cal, Stream::LeftRight, lr);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    // Both imagers see texture.
    size_t differentPairs = 0;
    // Y8i alternates one left and one right byte, so each step compares one pixel pair. An eighth
    // of the bytes is a quarter of the pairs.
    for (size_t i = 0; i + 1 < a.size(); i += 2) differentPairs += a[i] != a[i + 1];
    EXPECT_GT(differentPairs, a.size() / 8);
}

TEST(VideoScene, ColourFormatsPackTheSameScene) {
    CalibrationValues cal = factoryCalibration();
    auto yuy2 = renderImage(Scene::standard(), cal, Stream::Third, {PixelFormat::YUY2, 640, 480});
    // The RAW10 width is given in bytes: 800 bytes hold 640 pixels of 10 bits. Its 481st row is no
    // picture and is left out, whereas all 480 rows of the YUY2 mode are.
    auto raw = renderImage(Scene::standard(), cal, Stream::Third, {PixelFormat::RAW10, 800, 481});
    ASSERT_EQ(yuy2.size(), 640u * 2 * 480);
    ASSERT_EQ(raw.size(), 800u * 480);
    // Rows of RAW10 hold 5-byte groups whose fifth byte carries the low bits (all zero here).
    for (size_t g = 4; g < 800; g += 5) EXPECT_EQ(raw[g], 0);
    // YUY2 keeps brightness in the even bytes, so this is the brightness of the pixel at column
    // 320, row 240.
    EXPECT_GT(yuy2[2 * (240 * 640 + 320)], 16);
}

}  // namespace
