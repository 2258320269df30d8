// Rectified left/right modes against OpenCV's stereoRectify on the same rig: the same baseline
// direction, rectified focal lengths that agree, and rectified rows that agree between the images.

#include <gtest/gtest.h>

#ifdef HX_HAVE_OPENCV

#include <cmath>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <vector>

#include "ModesTestSupport.h"
#include "maths/MatrixTools.h"
#include "modes/StreamModes.h"

namespace {

struct Camera {
    double fx, fy, px, py, k1, k2, k3;
};

// The third radial term goes to index 4 because the five coefficients follow OpenCV's order k1,
// k2, p1, p2, k3; the tangential terms at 2 and 3 stay zero. The size matches the cv::Size given
// to stereoRectify, without which the two results could not be compared.
IntrinsicsD intrinsicsOf(const Camera& c) {
    IntrinsicsD d{};
    d.k[0] = c.k1;
    d.k[1] = c.k2;
    d.k[4] = c.k3;
    d.fx = c.fx;
    d.fy = c.fy;
    d.px = c.px;
    d.py = c.py;
    d.w = 640;
    d.h = 480;
    return d;
}

cv::Mat cameraMatrix(const Camera& c) {
    return (cv::Mat_<double>(3, 3) << c.fx, 0, c.px, 0, c.fy, c.py, 0, 0, 1);
}
cv::Mat distortion(const Camera& c) { return (cv::Mat_<double>(1, 5) << c.k1, c.k2, 0, 0, c.k3); }

// The rectified camera of one side of a record's mode 0.
RectParams rectifiedSide(const CalibRectParameters& rec, bool right) {
    // Both sides share the one rectified mode; only the raw intrinsics and the rotation depend on
    // the side.
    RectParams rp;
    rp.setFromIntrinsics(right ? rec.intrinsicsRight[0] : rec.intrinsicsLeft);
    const float* R = right ? rec.Rright[0] : rec.Rleft[0];
    Matrix Rm(3, 3), K(3, 3);
    // The record stores rotations column by column, while Matrix is indexed from 1: R[1] lands in
    // row 2, column 1. Swapping the indexes would load the transpose, which is the inverse
    // rotation.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) Rm[i + 1][j + 1] = R[3 * j + i];
    const HXCalibIntrinsicsRectified& m = rec.modesLR[0][0];
    K.setIdentity();
    K[1][1] = m.rfx;
    K[2][2] = m.rfy;
    K[1][3] = m.rpx;
    K[2][3] = m.rpy;
    rp.cameraMatrix.setR(Rm);
    rp.cameraMatrix.setK(K);
    return rp;
}

// One stereo rig. The rotation vector and T take a point from the left camera's frame to the right
// one's, as stereoRectify expects.
struct RigCase {
    const char* name;
    Camera left, right;
    double rotation[3];
    double T[3];
};

class ModesOpenCVStereo : public testing::TestWithParam<RigCase> {};

// Builds the modes of one rig, lets OpenCV rectify the same rig, and compares baseline, focal
// length and rows. The row check projects known scene points into both raw images with OpenCV, so
// the input of both rectifications is independent of the code under test.
TEST_P(ModesOpenCVStereo, AgreesWithStereoRectify) {
    const RigCase& k = GetParam();
    CalibRectParameters rec;
    initCalibRecord(rec);
    {
        // The inner scope ends the capture before the comparisons; its destructor discards
        // whatever was printed.
        modes_test::StdoutCapture out;
        ASSERT_TRUE(setModesLR(rec, intrinsicsOf(k.left), intrinsicsOf(k.right), k.rotation, k.T));
    }
    ASSERT_TRUE(hx::modes::isLRModeValid(rec, 0, 0));

    Matrix Rm(3, 3);
    rotationFromVector(Rm, k.rotation[0], k.rotation[1], k.rotation[2]);
    cv::Mat R(3, 3, CV_64F), T = (cv::Mat_<double>(3, 1) << k.T[0], k.T[1], k.T[2]);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) R.at<double>(i, j) = Rm[i + 1][j + 1];
    cv::Mat R1, R2, P1, P2, Q;
    // The final 0 is OpenCV's alpha: the rectified images are scaled so that they contain valid
    // pixels only, which makes the focal lengths comparable.
    cv::stereoRectify(cameraMatrix(k.left), distortion(k.left), cameraMatrix(k.right), distortion(k.right),
                      cv::Size(640, 480), R, T, R1, R2, P1, P2, Q, cv::CALIB_ZERO_DISPARITY, 0);

    // Same baseline direction: the rectified baseline has the sign and length OpenCV gives.
    const double cvBaseline = P2.at<double>(0, 3) / P2.at<double>(0, 0);
    EXPECT_NEAR(rec.B[0], cvBaseline, 1e-3 * std::fabs(cvBaseline));

    // Focal lengths: both keep only pixels seen by both cameras; OpenCV centres the principal point
    // where this code lets it float, so they agree to a few percent, never more.
    const HXCalibIntrinsicsRectified& m = rec.modesLR[0][0];
    EXPECT_NEAR(m.rfx, P1.at<double>(0, 0), 0.03 * P1.at<double>(0, 0));
    EXPECT_FLOAT_EQ(m.rfx, m.rfy);

    // Rows: a scene point lands on the same rectified row in both images, for this code and for OpenCV.
    std::vector<cv::Point3d> scene;
    // A 5 x 5 grid on a slanted plane, with depths from 1260 to 1740, so that rows are compared at
    // more than one disparity.
    for (double x = -800; x <= 800; x += 400)
        for (double y = -600; y <= 600; y += 300) scene.emplace_back(x, y, 1500 + 0.3 * x);
    std::vector<cv::Point2d> rawL, rawR;
    // The zero rotation and translation make the left camera the frame of the scene; the right
    // projection below applies R and T.
    cv::projectPoints(scene, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), cameraMatrix(k.left), distortion(k.left),
                      rawL);
    cv::Mat rv;
    cv::Rodrigues(R, rv);
    cv::projectPoints(scene, rv, T, cameraMatrix(k.right), distortion(k.right), rawR);
    std::vector<cv::Point2d> cvL, cvR;
    cv::undistortPoints(rawL, cvL, cameraMatrix(k.left), distortion(k.left), R1, P1);
    cv::undistortPoints(rawR, cvR, cameraMatrix(k.right), distortion(k.right), R2, P2);
    RectParams left = rectifiedSide(rec, false), right = rectifiedSide(rec, true);
    int compared = 0;
    for (size_t i = 0; i < scene.size(); ++i) {
        // Points outside either raw image are skipped, as the cameras would not see them. In the
        // aligned rig the column x = -800 drops out: 570 * 800 / 1260 = 362 pixels left of a
        // centre at 319.5.
        const bool inside = rawL[i].x > 0 && rawL[i].x < 639 && rawL[i].y > 0 && rawL[i].y < 479 &&
                            rawR[i].x > 0 && rawR[i].x < 639 && rawR[i].y > 0 && rawR[i].y < 479;
        if (!inside) continue;
        PointF l, r;
        ASSERT_EQ(left.rawToRect(PointF{float(rawL[i].x), float(rawL[i].y)}, l), 0);
        ASSERT_EQ(right.rawToRect(PointF{float(rawR[i].x), float(rawR[i].y)}, r), 0);
        EXPECT_NEAR(l.y, r.y, 0.05) << k.name << " point " << i;
        EXPECT_NEAR(cvL[i].y, cvR[i].y, 0.05) << k.name << " point " << i;
        ++compared;
    }
    // Guards against a loop that skips nearly every point and so passes without testing much.
    EXPECT_GE(compared, 10);
}

// The rigs grow harder: no rotation or distortion at all, then a small turn with slightly
// different cameras, then short focal lengths with stronger distortion. T is negative in x because
// the right camera's centre lies on the positive side.
const RigCase kRigs[] = {
    {"aligned", {570, 570, 319.5, 239.5, 0, 0, 0}, {570, 570, 319.5, 239.5, 0, 0, 0}, {0, 0, 0}, {-70, 0, 0}},
    {"toed and shifted",
     {580, 580.5, 319.2, 240.6, -0.05, 0.02, 0},
     {578.6, 579.1, 321.4, 238.9, -0.048, 0.019, 0},
     {0.002, -0.0105, 0.001},
     {-69.9, 0.4, -0.3}},
    {"wide lens",
     {420, 421, 322, 236, -0.12, 0.03, -0.002},
     {418, 418.5, 317, 242, -0.11, 0.025, 0},
     {-0.004, 0.006, -0.002},
     {-55, -0.5, 0.8}},
};

INSTANTIATE_TEST_SUITE_P(Rigs, ModesOpenCVStereo, testing::ValuesIn(kRigs),
                         [](const testing::TestParamInfo<RigCase>& info) {
                             // GoogleTest accepts only letters, digits and underscores in
                             // parameter names, so "toed and shifted" becomes "toed_and_shifted".
                             // The cast matters because std::isalnum is undefined for negative
                             // char values.
                             std::string n = info.param.name;
                             for (char& ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

}  // namespace

#else

// Built when HX_HAVE_OPENCV is not defined, so that the run reports the comparison as skipped
// instead of leaving it out silently.
TEST(ModesOpenCVStereo, NeedsOpenCV) {
    GTEST_SKIP() << "OpenCV (core, calib3d) was not found at configure time";
}

#endif
