// The point maps against OpenCV's projectPoints and undistortPoints on the same intrinsics, where
// the two lens models agree: no tangential terms, or no radial ones.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "GeometryTestSupport.h"
#include "geometry/RectifyPt.h"

#ifdef HX_HAVE_OPENCV
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#endif

namespace {

using hxtest::Lens;

// The coefficients go to OpenCV unchanged, in its order k1, k2, p1, p2, k3: entries 0, 1 and 4 are
// radial, 2 and 3 tangential.
const Lens kAgreeing[] = {
    {"noDistortion", {0, 0, 0, 0, 0}},
    {"barrel", {-0.31, 0.11, 0, 0, -0.02}},
    {"pincushion", {0.08, 0.015, 0, 0, 0}},
    {"tangentialOnly", {0, 0, 0.0021, -0.0013, 0}},
};

// The two focal lengths differ, so mixing up the axes would show in the results.
const double kRawFL[2] = {612.5, 608.25};
const double kRawPP[2] = {327.25, 236.5};

class GeometryOpenCV : public ::testing::TestWithParam<Lens> {
  protected:
    // Skipping here reports the tests as skipped; without OpenCV their bodies are empty and would
    // pass.
    void SetUp() override {
#ifndef HX_HAVE_OPENCV
        GTEST_SKIP() << "built without OpenCV";
#endif
    }
    Matrix R = hxtest::rotation(0.012, -0.018, 0.004);
    Matrix K = hxtest::cameraMatrix(580, 580, 319.5, 239.5);
    // Takes rectified pixels to rays in the raw camera's frame. Members are initialised in
    // declaration order, so R and K must stay above M.
    Matrix M = hxtest::invRotInvK(R, K);
};

#ifdef HX_HAVE_OPENCV
cv::Mat toCv(const Matrix& m) {
    cv::Mat out(3, 3, CV_64F);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) out.at<double>(r, c) = m[r + 1][c + 1];
    return out;
}

cv::Mat rawCameraMatrix() {
    return (cv::Mat_<double>(3, 3) << kRawFL[0], 0, kRawPP[0], 0, kRawFL[1], kRawPP[1], 0, 0, 1);
}

// Gives 9 x 7 = 63 points row by row, from (10, 12) to (630, 465). A failure at point 10 is the
// second point of the second row, (87.5, 87.5).
std::vector<cv::Point2d> rectifiedGrid() {
    std::vector<cv::Point2d> points;
    for (int j = 0; j <= 6; ++j)
        for (int i = 0; i <= 8; ++i) points.emplace_back(10 + i * 77.5, 12 + j * 75.5);
    return points;
}
#endif

TEST_P(GeometryOpenCV, ForwardMapMatchesProjectPoints) {
#ifdef HX_HAVE_OPENCV
    const double* k = GetParam().k;
    std::vector<cv::Point3d> rays;
    std::vector<cv::Point2d> ours;
    for (const cv::Point2d& p : rectifiedGrid()) {
        double X = 0, Y = 0, Z = 0;
        // Multiplies M by (x, y, 1). The ray needs no scaling, because projectPoints divides by Z.
        for (int c = 1; c <= 3; ++c) {
            const double h = c == 1 ? p.x : c == 2 ? p.y : 1;
            X += M[1][c] * h;
            Y += M[2][c] * h;
            Z += M[3][c] * h;
        }
        rays.emplace_back(X, Y, Z);
        double u, v;
        rectifiedPtToRawCombined(p.x, p.y, M, k, kRawFL, kRawPP, u, v);
        ours.emplace_back(u, v);
    }
    std::vector<cv::Point2d> theirs;
    const cv::Mat dist = (cv::Mat_<double>(1, 5) << k[0], k[1], k[2], k[3], k[4]);
    // Rotation and translation are zero because M has already brought the rays into the raw
    // camera's frame.
    cv::projectPoints(rays, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), rawCameraMatrix(), dist, theirs);
    ASSERT_EQ(theirs.size(), ours.size());
    for (size_t i = 0; i < ours.size(); ++i) {
        EXPECT_NEAR(ours[i].x, theirs[i].x, 1e-8) << GetParam().name << " point " << i;
        EXPECT_NEAR(ours[i].y, theirs[i].y, 1e-8) << GetParam().name << " point " << i;
    }
#endif
}

TEST_P(GeometryOpenCV, InverseMatchesUndistortPoints) {
#ifdef HX_HAVE_OPENCV
    const double* k = GetParam().k;
    std::vector<cv::Point2d> raw;
    for (const cv::Point2d& p : rectifiedGrid()) {
        double u, v;
        rectifiedPtToRawCombined(p.x, p.y, M, k, kRawFL, kRawPP, u, v);
        raw.emplace_back(u, v);
    }
    std::vector<cv::Point2d> theirs;
    const cv::Mat dist = (cv::Mat_<double>(1, 5) << k[0], k[1], k[2], k[3], k[4]);
    // Passing R and K makes OpenCV return rectified pixels instead of normalised coordinates. Its
    // solution is iterative, so the stop is set at 200 rounds or 1e-15 to keep its own error small
    // against the tolerance below.
    cv::undistortPoints(raw, theirs, rawCameraMatrix(), dist, toCv(R), toCv(K),
                        cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 200, 1e-15));
    ASSERT_EQ(theirs.size(), raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        double u = 0, v = 0;
        ASSERT_EQ(inverseRectifyPt(raw[i].x, raw[i].y, M, k, kRawFL, kRawPP, -1, false, 1e-12, u, v), 0);
        EXPECT_NEAR(u, theirs[i].x, 1e-5) << GetParam().name << " point " << i;
        EXPECT_NEAR(v, theirs[i].y, 1e-5) << GetParam().name << " point " << i;
    }
#endif
}

// GoogleTest allows only letters, digits and underscores in these names, and they must be unique
// within the suite.
INSTANTIATE_TEST_SUITE_P(Lenses, GeometryOpenCV, ::testing::ValuesIn(kAgreeing),
                         [](const ::testing::TestParamInfo<Lens>& info) {
                             return std::string(info.param.name);
                         });

TEST(GeometryOpenCVModels, DifferWithRadialAndTangentialTerms) {
#ifndef HX_HAVE_OPENCV
    GTEST_SKIP() << "built without OpenCV";
#else
    const double k[5] = {-0.31, 0.11, 0.0021, -0.0013, -0.02};
    // There is no rotation here, so the inverse camera matrix alone gives the ray, about (0.484,
    // -0.344, 1) for pixel (600, 40).
    const Matrix M = hxtest::inverseOf(hxtest::cameraMatrix(580, 580, 319.5, 239.5));
    double u, v;
    rectifiedPtToRawCombined(600, 40, M, k, kRawFL, kRawPP, u, v);
    std::vector<cv::Point2d> theirs;
    const cv::Mat dist = (cv::Mat_<double>(1, 5) << k[0], k[1], k[2], k[3], k[4]);
    const double X = (600 - 319.5) / 580, Y = (40 - 239.5) / 580;
    cv::projectPoints(std::vector<cv::Point3d>{{X, Y, 1}}, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0),
                      rawCameraMatrix(), dist, theirs);
    // A clear difference here shows that the agreement above depends on the choice of lenses.
    EXPECT_GT(std::hypot(u - theirs[0].x, v - theirs[0].y), 1e-3);
#endif
}

}  // namespace
