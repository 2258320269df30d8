// The first calibration stages against OpenCV where the two models agree (no tangential terms):
// projection, homographies and poses.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "SolverTestSupport.h"
#include "maths/MatrixTools.h"
#include "solver/CalibrationExtrinsics.h"
#include "solver/CalibrationHomography.h"
#include "solver/CalibrationModel.h"

#ifdef HX_HAVE_OPENCV
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#endif

namespace {

using hxtest::Camera;

// Radial terms alone, including k3. The solver forms its tangential terms from the radially
// distorted coordinates and OpenCV from the undistorted ones, so a non-zero p1 or p2 would make
// the two projections differ.
const Camera kCamera{600, 602, 322.3, 241.7, {-0.12, 0.03, 0, 0, 0.004}};
// A homography maps straight lines to straight lines and cannot represent lens distortion, so the
// homography and pose comparisons need a plain pinhole camera.
const Camera kPinhole{600, 602, 322.3, 241.7, {0, 0, 0, 0, 0}};

class CalibrationOpenCV : public ::testing::Test {
  protected:
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so a build without
    // OpenCV reports these tests as skipped and not as passed.
    void SetUp() override {
#ifndef HX_HAVE_OPENCV
        GTEST_SKIP() << "OpenCV (core, calib3d) was not found at configure time";
#endif
        initCalibrationOptions(options, 25, 25, 180);
    }
    CalibrationOptions options;
};

#ifdef HX_HAVE_OPENCV
std::vector<cv::Point3d> objectPoints(const CalibrationData& d, int image, int n) {
    std::vector<cv::Point3d> out;
    for (int j = 0; j < n; ++j) out.emplace_back(d.targetPts[image][j][0], d.targetPts[image][j][1], d.targetPts[image][j][2]);
    return out;
}

// Expects the first n corners of the image to be present; a NaN that marks a missing one would go
// straight into OpenCV.
std::vector<cv::Point2d> imagePoints(const CalibrationData& d, int image, int n) {
    std::vector<cv::Point2d> out;
    for (int j = 0; j < n; ++j) out.emplace_back(d.x[image][j][0], d.x[image][j][1]);
    return out;
}

cv::Mat cameraMatrix(const Camera& c) {
    return (cv::Mat_<double>(3, 3) << c.fx, 0, c.cx, 0, c.fy, c.cy, 0, 0, 1);
}

// Frobenius norm of a - b over that of b. Matrix counts from 1 and cv::Mat from 0, hence the
// shift. No scale is removed, so two homographies have to be normalised alike before they are
// compared.
double relativeDistance(const Matrix& a, const cv::Mat& b) {
    double diff = 0, norm = 0;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            const double d = a[r + 1][c + 1] - b.at<double>(r, c);
            diff += d * d;
            norm += b.at<double>(r, c) * b.at<double>(r, c);
        }
    return std::sqrt(diff / norm);
}

// Sum of squared distances of the image points from the mapped target points.
double squaredError(const CalibrationData& d, int image, int n, const Matrix& H) {
    double sum = 0;
    for (int j = 0; j < n; ++j) {
        // Z is left out because the target is flat, with Z = 0. The division by w makes the result
        // independent of the overall scale of H.
        const double X = d.targetPts[image][j][0], Y = d.targetPts[image][j][1];
        const double w = H[3][1] * X + H[3][2] * Y + H[3][3];
        const double u = (H[1][1] * X + H[1][2] * Y + H[1][3]) / w, v = (H[2][1] * X + H[2][2] * Y + H[2][3]) / w;
        sum += (u - d.x[image][j][0]) * (u - d.x[image][j][0]) + (v - d.x[image][j][1]) * (v - d.x[image][j][1]);
    }
    return sum;
}
#endif

TEST_F(CalibrationOpenCV, ProjectPointsMatchesWithoutTangentialTerms) {
#ifdef HX_HAVE_OPENCV
    const auto poses = hxtest::makePoses(5, 31, hxtest::gridCentre(14, 14, 25), 400, 1000, 0.26, 0.7);
    auto data = hxtest::makeViews(options, 14, 14, 25, kCamera, poses);
    const double fc[2] = {kCamera.fx, kCamera.fy}, cc[2] = {kCamera.cx, kCamera.cy};
    // OpenCV orders the coefficients k1, k2, p1, p2, k3, the same as Camera::k.
    const cv::Mat dist = (cv::Mat_<double>(1, 5) << kCamera.k[0], kCamera.k[1], 0, 0, kCamera.k[4]);
    double ours[kCalibCornerSlots][2];
    for (size_t i = 0; i < poses.size(); ++i) {
        const Matrix R = hxtest::toMatrix(hxtest::rotationOf(poses[i].omega));
        projectPoints(data->targetPts[i], R, poses[i].T, fc, cc, kCamera.k, ours, options);
        std::vector<cv::Point2d> theirs;
        // OpenCV receives the rotation vector and converts it itself, while the solver gets a
        // matrix from the test's rotation, so the two paths share just the pose numbers.
        const cv::Mat rvec = (cv::Mat_<double>(3, 1) << poses[i].omega[0], poses[i].omega[1], poses[i].omega[2]);
        const cv::Mat tvec = (cv::Mat_<double>(3, 1) << poses[i].T[0], poses[i].T[1], poses[i].T[2]);
        cv::projectPoints(objectPoints(*data, static_cast<int>(i), options.cornerCnt), rvec, tvec,
                          cameraMatrix(kCamera), dist, theirs);
        for (int j = 0; j < options.cornerCnt; ++j) {
            EXPECT_NEAR(ours[j][0], theirs[j].x, 1e-9);
            EXPECT_NEAR(ours[j][1], theirs[j].y, 1e-9);
        }
    }
#endif
}

// findHomography itself carries about 1e-8 relative error on exact points (its refinement stops at
// single-precision tolerance), so the solvers agree to a few 1e-8; the refined solver's homography
// is checked to be the better least-squares fit and, on exact points, the truth to rounding.
TEST_F(CalibrationOpenCV, HomographiesMatchFindHomography) {
#ifdef HX_HAVE_OPENCV
    const auto poses = hxtest::makePoses(6, 41, hxtest::gridCentre(9, 6, 25), 400, 900, 0.26, 0.7);
    // The first pass uses exact points, where the true homography is known. The second adds noise,
    // where the solvers can be compared only with each other and by the size of their residuals.
    for (const double sigma : {0.0, 0.3}) {
        auto data = hxtest::makeViews(options, 9, 6, 25, kPinhole, poses, sigma, 77);
        for (size_t i = 0; i < poses.size(); ++i) {
            const int n = options.cornerCnt;
            std::vector<cv::Point2d> object;
            for (const cv::Point3d& p : objectPoints(*data, static_cast<int>(i), n)) object.emplace_back(p.x, p.y);
            // Method 0 is least squares over all points with no outlier rejection, the same kind
            // of problem the refined solver handles.
            const cv::Mat theirs = cv::findHomography(object, imagePoints(*data, static_cast<int>(i), n), 0);
            Matrix refined(3, 3), plain(3, 3);
            computeHomographyRefined(data->x[i], data->targetPts[i], refined, n, nullptr);
            computeHomography(data->x[i], data->targetPts[i], plain, n, nullptr);
            EXPECT_LT(relativeDistance(refined, theirs), 5e-8) << "sigma " << sigma << " image " << i;
            // The scale is fixed by setting the last element to exactly 1, as findHomography does,
            // so the elements can be compared directly.
            EXPECT_EQ(refined[3][3], 1);
            Matrix cvH(3, 3);
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c) cvH[r + 1][c + 1] = theirs.at<double>(r, c);
            // The refined fit may not be worse than OpenCV's. The factor allows for rounding in
            // the noisy case; the extra 1e-20 matters for exact points, where both sums are close
            // to zero.
            EXPECT_LE(squaredError(*data, static_cast<int>(i), n, refined),
                      squaredError(*data, static_cast<int>(i), n, cvH) * (1 + 1e-12) + 1e-20);
            if (sigma == 0) {
                const Eigen::Matrix3d R = hxtest::rotationOf(poses[i].omega);
                // For points with Z = 0 the third column of R drops out, and the homography is the
                // camera matrix times [r1 r2 T].
                const cv::Mat rt = (cv::Mat_<double>(3, 3) << R(0, 0), R(0, 1), poses[i].T[0], R(1, 0), R(1, 1),
                                    poses[i].T[1], R(2, 0), R(2, 1), poses[i].T[2]);
                cv::Mat truth = cameraMatrix(kPinhole) * rt;
                // Dividing by the last element, here the depth T[2], brings the truth to the same
                // scale as the solver's results.
                truth /= truth.at<double>(2, 2);
                EXPECT_LT(relativeDistance(plain, truth), 1e-12);
                EXPECT_LT(relativeDistance(refined, truth), 1e-12);
            }
        }
    }
#endif
}

TEST_F(CalibrationOpenCV, PosesMatchSolvePnP) {
#ifdef HX_HAVE_OPENCV
    const auto poses = hxtest::makePoses(8, 51, hxtest::gridCentre(14, 14, 25), 400, 1000, 0.26, 0.7);
    auto data = hxtest::makeViews(options, 14, 14, 25, kPinhole, poses);
    hxtest::setIntrinsics(*data, kPinhole);
    // The focal switch is turned off in a copy, so the refinement below still runs with the
    // unchanged options.
    initIntrinsics(*data, [&] {
        CalibrationOptions o = options;
        o.estFocal = false;  // keep the true focal lengths
        return o;
    }());
    // The order is fixed: initExtrinsics gives the start values that computeExtrinsicRefine then
    // improves, and both rely on the intrinsics set above.
    initExtrinsics(*data);
    computeExtrinsicRefine(*data, options);
    for (size_t i = 0; i < poses.size(); ++i) {
        cv::Mat rvec, tvec;
        // ASSERT and not EXPECT, because the loop below reads rvec and tvec, which are not usable
        // after a failure. The empty Mat means no distortion, and false makes OpenCV find its own
        // starting pose.
        ASSERT_TRUE(cv::solvePnP(objectPoints(*data, static_cast<int>(i), options.cornerCnt),
                                 imagePoints(*data, static_cast<int>(i), options.cornerCnt), cameraMatrix(kPinhole),
                                 cv::Mat(), rvec, tvec, false, cv::SOLVEPNP_ITERATIVE));
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(data->rotVect[i][k], rvec.at<double>(k), 1e-8) << "image " << i;
            // The translation bound grows with depth: at a depth of 500 it is 5e-6. The rotation
            // bound is absolute.
            EXPECT_NEAR(data->translation[i][k], tvec.at<double>(k), 1e-8 * std::fabs(tvec.at<double>(2)));
            // The check against the true pose rules out that both solvers agree on the same wrong
            // rotation.
            EXPECT_NEAR(data->rotVect[i][k], poses[i].omega[k], 1e-8);
        }
    }
#endif
}

}  // namespace
