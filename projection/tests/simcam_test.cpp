// The stereo projection on the simulated camera, checked independently with OpenCV: the blob is
// the one the camera adapter builds from the camera (in-process over the camera library), the
// ground truth is the camera's factory calibration and its rendered scene.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <vector>

#include "CameraBlob.h"
#include "HX7Projection.h"
#include "StereoSupport.h"
#include "kzt/KZTSession.h"
#include "simcam/VideoModes.h"
#include "simcam/VideoScene.h"

// The AddressSanitizer runtime looks this function up by name at start-up and takes its return
// value as default options, which ASAN_OPTIONS can still override. Default visibility keeps the
// symbol findable and the used attribute stops it being dropped for having no caller here. In a
// build without the sanitizer nothing calls it.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
    return "new_delete_type_mismatch=0";  // the library's log set-up, as in the adapter's own tests
}

namespace {

using kzt::projection::HX7Projection;

class OpenCvSession final : public KZTSession {
public:
    void* QueryInstance(uint32_t) override { return nullptr; }
    void Release() override {}
    ImplVersion QueryVersion() override { return {}; }
    kztStatus QueryImpl(const ImplDesc*, int32_t, ImplDesc*) override { return -1; }
    kztStatus CreateImpl(const ImplDesc*, uint32_t, uint32_t, void**) override { return -1; }
    kztStatus QueryModuleDesc(void*, ImplDesc*) override { return -1; }
    KZTImage* CreateImage(KZTImage::ImageInfo*, KZTImage::ImageData*) override { return nullptr; }
    KZTAudio* CreateAudio(KZTAudio::AudioInfo*, KZTAudio::AudioData*) override { return nullptr; }
    kztStatus LoadImplFromFile(const char16_t*) override { return -1; }
    kztStatus UnloadImplFromFile(const char16_t*) override { return -1; }
    kztStatus SetCoordinateSystem(CoordinateSystem) override { return -1; }
    CoordinateSystem QueryCoordinateSystem() override { return COORDINATE_SYSTEM_REAR_OPENCV | 1; }
};

// A failed assertion in SetUp skips the test body, so the tests may use the camera without
// checking it again. The projection objects are locals of the test bodies and are destroyed before
// the fixture's session, whose address they are given.
class SimulatedCamera : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(camera_.Opened()); }
    std::vector<uint8_t> Blob(bool colourRectified) { return camera_.Blob(colourRectified); }

    projtest::SimulatedCameraBlob camera_;
    OpenCvSession session_;
};

std::vector<cv::Point3d> Points(const std::vector<KZTPoint3DF32>& p) {
    std::vector<cv::Point3d> out;
    for (const auto& q : p) out.push_back({q.x, q.y, q.z});
    return out;
}

// Depth pixels go to camera space through the class, and those points then go through
// cv::projectPoints with the factory's raw colour values. The direct depth-to-colour mapping must
// land on the same pixels. The depth half is therefore taken from the class here; the
// rendered-scene test checks it on its own.
TEST_F(SimulatedCamera, DepthToColourMatchesProjectPointsWithTheRawColourCalibration) {
    const std::vector<uint8_t> blob = Blob(false);
    ASSERT_EQ(blob.size(), 2424u);
    HX7Projection p(&session_, false);
    ASSERT_EQ(projtest::Load(p, blob), 0);
    const simcam::CalibrationValues truth = simcam::factoryCalibration();
    const simcam::IntrinsicsRaw& c = truth.intrinsicsThird[0];
    std::vector<KZTPoint3DF32> uvz;
    // 36 rows by 37 columns give 1332 points, with depths from 500 to 3403 (u = 612, v = 455), so
    // the parallax between the cameras varies across the grid.
    for (float v = 0; v < 468; v += 13) for (float u = 0; u < 628; u += 17) uvz.push_back({u, v, 500 + 4 * u + v});
    std::vector<KZTPoint3DF32> camera(uvz.size());
    std::vector<KZTPointF32> pixels(uvz.size());
    ASSERT_EQ(p.ProjectDepthToCamera(int32_t(uvz.size()), uvz.data(), camera.data()), 0);
    // The status is not asserted, because points that fall off the colour image are expected; the
    // loop below recognises them by their negative x.
    p.MapDepthToColor(int32_t(uvz.size()), uvz.data(), pixels.data());
    // The nine values are row-major, so index 5 is row 1, column 2. cv::projectPoints takes a
    // rotation vector, hence the conversion by Rodrigues.
    cv::Matx33d R;
    for (int i = 0; i < 9; ++i) R(i / 3, i % 3) = truth.Rthird[0][i];
    cv::Vec3d rvec;
    cv::Rodrigues(R, rvec);
    const cv::Vec3d tvec(truth.T[0][0], truth.T[0][1], truth.T[0][2]);
    const cv::Matx33d K(c.fx, 0, c.px, 0, c.fy, c.py, 0, 0, 1);
    // OpenCV reads five coefficients as k1, k2, p1, p2, k3, the order in which the calibration
    // holds them, so they pass through without reordering.
    const std::vector<double> dist{c.k[0], c.k[1], c.k[2], c.k[3], c.k[4]};
    std::vector<cv::Point2d> want;
    cv::projectPoints(Points(camera), rvec, tvec, K, dist, want);
    int inside = 0;
    for (size_t k = 0; k < uvz.size(); ++k) {
        // A point marked as outside must also be outside by OpenCV's answer, give or take 0.01
        // pixel. The margin is for points on the border, where single and double precision may
        // decide differently: a wanted x of 1919.995 may be marked or not.
        if (pixels[k].x < 0) {
            EXPECT_TRUE(want[k].x < 0.01 || want[k].x > 1919.99 || want[k].y < 0.01 || want[k].y > 1079.99) << k;
            continue;
        }
        ++inside;
        ASSERT_NEAR(pixels[k].x, want[k].x, 2e-3) << k;
        ASSERT_NEAR(pixels[k].y, want[k].y, 2e-3) << k;
    }
    // Keeps the comparison from becoming nearly empty: more than 500 of the 1332 points must have
    // been compared inside the image.
    EXPECT_GT(inside, 500);
}

// The class undoes lens distortion with fitted coefficients, so it cannot match an exact
// undistortion closely everywhere. The test first measures how far the same fit strays over the
// image, then uses that worst error to set the tolerance for the points that ProjectColorToCamera
// returns.
TEST_F(SimulatedCamera, ColourToCameraMatchesUndistortPointsWithinTheFitsResidual) {
    HX7Projection p(&session_, false);
    ASSERT_EQ(projtest::Load(p, Blob(false)), 0);
    const simcam::CalibrationValues truth = simcam::factoryCalibration();
    const simcam::IntrinsicsRaw& c = truth.intrinsicsThird[0];
    // The distortion fit's own residual on its sample ring, in normalised units.
    const ZpkProjDistortion d{c.k[0], c.k[1], c.k[2], c.k[3], c.k[4]};
    // Scale and offset from normalised camera coordinates to image coordinates in -1 to 1, as s =
    // a[0] * x + a[1]. At pixel 0, x is -px / fx, the two px terms cancel and s is -1.
    const float a[4] = {2 * c.fx / 1920, 2 * c.px / 1920 - 1, 2 * c.fy / 1080, 2 * c.py / 1080 - 1};
    ZpkProjDistortion inv{};
    ASSERT_EQ(kzt::projection::FitInverseDistortion(d, a, inv), 0);
    double residual = 0;
    // Widened to double, 0.1f is slightly more than 0.1, so the twenty-first value lands just
    // above 1 and is left out. That gives 20 samples on each axis.
    for (double t = -1; t < 1; t += double(0.1f))
        for (double s = -1; s < 1; s += double(0.1f)) {
            std::vector<cv::Point2d> pix{{(s + 1) * 960, (t + 1) * 540}}, exact;
            // The tight stopping rule keeps the iteration's own error out of the measured
            // residual. With no rectification or new camera matrix given, the results stay in
            // normalised coordinates, like x and y below.
            cv::undistortPoints(pix, exact, cv::Matx33d(c.fx, 0, c.px, 0, c.fy, c.py, 0, 0, 1),
                                std::vector<double>{c.k[0], c.k[1], c.k[2], c.k[3], c.k[4]}, cv::noArray(),
                                cv::noArray(), cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 100, 1e-14));
            // The fitted coefficients go into the ordinary distortion polynomial, but are applied
            // to the distorted point; the result should be the undistorted one. The worst error of
            // either coordinate is kept.
            const double xd = (pix[0].x - c.px) / c.fx, yd = (pix[0].y - c.py) / c.fy, r = xd * xd + yd * yd;
            const double radial = 1 + inv.k1 * r + inv.k2 * r * r + inv.k3 * r * r * r;
            const double x = xd * radial + 2 * inv.p1 * xd * yd + inv.p2 * (r + 2 * xd * xd);
            const double y = yd * radial + inv.p1 * (r + 2 * yd * yd) + 2 * inv.p2 * xd * yd;
            residual = std::max({residual, std::fabs(x - exact[0].x), std::fabs(y - exact[0].y)});
        }
    // The residual widens the tolerance further down, so it needs its own limit: otherwise a poor
    // fit would excuse itself.
    ASSERT_LT(residual, 5e-3);

    std::vector<KZTPoint3DF32> ijz;
    std::vector<cv::Point2d> pix;
    for (float j = 10; j < 1080; j += 41)
        for (float i = 10; i < 1920; i += 57) ijz.push_back({i, j, 700 + i / 2}), pix.push_back({i, j});
    std::vector<KZTPoint3DF32> got(ijz.size());
    ASSERT_EQ(p.ProjectColorToCamera(int32_t(ijz.size()), ijz.data(), got.data()), 0);
    std::vector<cv::Point2d> rays;
    cv::undistortPoints(pix, rays, cv::Matx33d(c.fx, 0, c.px, 0, c.fy, c.py, 0, 0, 1),
                        std::vector<double>{c.k[0], c.k[1], c.k[2], c.k[3], c.k[4]}, cv::noArray(), cv::noArray(),
                        cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 100, 1e-14));
    cv::Matx33d R;
    for (int i = 0; i < 9; ++i) R(i / 3, i % 3) = truth.Rthird[0][i];
    const cv::Vec3d t(truth.T[0][0], truth.T[0][1], truth.T[0][2]);
    for (size_t k = 0; k < ijz.size(); ++k) {
        const double z = ijz[k].z;
        // Colour space is R * p + t, so the way back subtracts t first and then applies the
        // transposed rotation, which is its inverse. The ray is scaled by z before that, since z
        // is depth as seen from the colour camera.
        const cv::Vec3d want = R.t() * (cv::Vec3d(rays[k].x * z, rays[k].y * z, z) - t);
        // An error in normalised units grows with depth. With a residual of 0.002 and z = 1000 the
        // allowance is 0.002 * 1000 * 1.5 + 0.05 = 3.05.
        const double tol = residual * z * 1.5 + 0.05;
        ASSERT_NEAR(got[k].x, want[0], tol) << k;
        ASSERT_NEAR(got[k].y, want[1], tol) << k;
        ASSERT_NEAR(got[k].z, want[2], tol) << k;
    }
}

// Rectified colour differs from camera space by the translation alone: the expected pixels use a
// zero rotation vector, the rectified intrinsics and no distortion coefficients.
TEST_F(SimulatedCamera, RectifiedColourFollowsTheStereoGeometry) {
    const std::vector<uint8_t> blob = Blob(true);
    HX7Projection p(&session_, false);
    ASSERT_EQ(projtest::Load(p, blob), 0);
    const simcam::CalibrationValues truth = simcam::factoryCalibration();
    const simcam::IntrinsicsRectified& m = truth.modesThird[0][0][0];
    std::vector<KZTPoint3DF32> points;
    for (float y = -600; y <= 600; y += 150)
        for (float x = -900; x <= 900; x += 150) points.push_back({x, y, 1800 + x / 3});
    std::vector<KZTPointF32> got(points.size());
    // The status is left unchecked, but the coordinates of each point are compared, whether or not
    // it falls within the image.
    p.ProjectCameraToColor(int32_t(points.size()), points.data(), got.data());
    std::vector<cv::Point2d> want;
    cv::projectPoints(Points(points), cv::Vec3d(0, 0, 0), cv::Vec3d(truth.T[0][0], truth.T[0][1], truth.T[0][2]),
                      cv::Matx33d(m.rfx, 0, m.rpx, 0, m.rfy, m.rpy, 0, 0, 1), cv::noArray(), want);
    for (size_t k = 0; k < points.size(); ++k) {
        ASSERT_NEAR(got[k].x, want[k].x, 2e-3) << k;
        ASSERT_NEAR(got[k].y, want[k].y, 2e-3) << k;
    }
}

// The expected points come from the scene and the rectified left intrinsics, not from the class,
// so this checks the path from a rendered depth pixel to camera space from end to end.
TEST_F(SimulatedCamera, RenderedDepthPixelsLandOnTheScenesPoints) {
    HX7Projection p(&session_, false);
    ASSERT_EQ(projtest::Load(p, Blob(false)), 0);
    const simcam::CalibrationValues truth = simcam::factoryCalibration();
    const simcam::Scene scene = simcam::Scene::standard();
    simcam::VideoMode mode{};
    mode.format = simcam::PixelFormat::Z16;
    mode.width = 628;
    mode.height = 469;
    const std::vector<uint8_t> frame = simcam::renderImage(scene, truth, simcam::Stream::Depth, mode);
    // Guards the reads below: they cover rows 0 to 467 of a tightly packed image with two bytes a
    // pixel.
    ASSERT_GE(frame.size(), size_t(628 * 468 * 2));
    const simcam::IntrinsicsRectified& rect = truth.modesLR[0][0];
    std::vector<KZTPoint3DF32> uvz, want;
    for (int32_t v = 0; v < 468; v += 3)
        for (int32_t u = 0; u < 628; u += 3) {
            uint16_t d = 0;
            std::memcpy(&d, frame.data() + (size_t(v) * 628 + u) * 2, 2);
            // A zero means no depth was rendered at this pixel, so there is no scene point to
            // compare with.
            if (d == 0) continue;
            uvz.push_back({float(u), float(v), float(d)});
            // The scene's point along the ray of rectified left pixel (u + 6, v + 6).
            const double z = simcam::groundTruthDepth(scene, u + 6.0, v + 6.0, rect);
            want.push_back({float((u + 6.0 - rect.rpx) / rect.rfx * z), float((v + 6.0 - rect.rpy) / rect.rfy * z),
                            float(z)});
        }
    // The loops visit 156 rows of 210 pixels, 32760 in all; more than 20000 of them must carry
    // depth.
    ASSERT_GT(uvz.size(), 20000u);
    std::vector<KZTPoint3DF32> got(uvz.size());
    ASSERT_EQ(p.ProjectDepthToCamera(int32_t(uvz.size()), uvz.data(), got.data()), 0);
    for (size_t k = 0; k < uvz.size(); ++k) {
        // Depth is rounded to whole millimetres: the point moves along its ray by at most half of one.
        const double scale = 0.5 / want[k].z;
        ASSERT_NEAR(got[k].z, want[k].z, 0.5 + 1e-3) << k;
        ASSERT_NEAR(got[k].x, want[k].x, std::fabs(want[k].x) * scale + 0.02) << k;
        ASSERT_NEAR(got[k].y, want[k].y, std::fabs(want[k].y) * scale + 0.02) << k;
    }
}

}  // namespace
