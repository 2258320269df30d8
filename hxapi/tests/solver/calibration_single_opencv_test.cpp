// Single-camera calibration against OpenCV's calibrateCamera on the same corners, where the two
// lens models agree (p1 = p2 = 0 in the data), and against a plain least-squares fit of the solver's
// own model. The solver's Jacobian is exact only at kc = 0, so with noise its fixed point lies a
// little off the true minimum: tolerances are fractions of each parameter's standard deviation.
#include <gtest/gtest.h>

#include <unsupported/Eigen/LevenbergMarquardt>
#include <unsupported/Eigen/NumericalDiff>

#include <cmath>
#include <string>
#include <vector>

#include "SolverTestSupport.h"
#include "maths/MatrixTools.h"
#include "solver/CalibrationModel.h"
#include "solver/CalibrationSingle.h"

#ifdef HX_HAVE_OPENCV
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

using hxtest::Camera;

// Two facts about this camera matter below. Its field is 2 atan(320 / 600), about 56 degrees, and
// fx / width is 0.94, so neither the wide-angle second pass nor the long-lens rule comes into
// play. k3 is 0, so a comparison with k3 held at 0 loses nothing.
const Camera kCamera{600, 602, 322.3, 241.7, {-0.12, 0.03, 0, 0, 0}};

// The bodies of the tests are compiled only when OpenCV is there, but the tests themselves are
// always registered, so the fixture decides whether they are reported as run or as skipped.
class SingleOpenCV : public ::testing::Test {
  protected:
    void SetUp() override {
#ifndef HX_HAVE_OPENCV
        // GTEST_SKIP returns from SetUp and googletest then leaves out the body. Without it an
        // empty body would count as a pass.
        GTEST_SKIP() << "OpenCV (core, calib3d, imgproc) was not found at configure time";
#endif
        initCalibrationOptions(options, 25, 25, 180);
    }
    // A template: each test works on its own copy, because a calibration writes its choices back
    // into the options (estDist[4] after a wide-angle run, nDistParams after a long-lens one).
    CalibrationOptions options;
};

#ifdef HX_HAVE_OPENCV
// f and sigma share one index order, which is also that of kNames and ours(). OpenCV reports a
// deviation of 0 for a parameter it was told to hold, so a tolerance built on sigma makes sense
// just for the free ones.
struct CvResult {
    double f[9];      // fx, fy, cx, cy, k1, k2, p1, p2, k3
    double sigma[9];  // their standard deviations
    double rms;
};

// The valid images' present corners, as OpenCV takes them.
CvResult calibrateWithOpenCV(const CalibrationData& d, const CalibrationOptions& o, int flags,
                             const Camera* guess = nullptr) {
    // One list per valid image, filled in step so that entry n of object belongs to entry n of
    // image. The lists may differ in length when corners are missing.
    std::vector<std::vector<cv::Point3f>> object;
    std::vector<std::vector<cv::Point2f>> image;
    for (int i = 0; i < kCalibImageSlots; ++i) {
        if (!d.imageValid[i]) continue;
        object.emplace_back();
        image.emplace_back();
        for (int j = 0; j < o.cornerCnt; ++j) {
            // A missing corner is marked by NaN in its x coordinate alone, so y needs no test.
            // OpenCV has no such marker and would carry the NaN into its sums.
            if (std::isnan(d.x[i][j][0])) continue;
            // The points are narrowed to float. Near 640 pixels neighbouring floats are about 6e-5
            // apart, far below the noise of 0.1 pixels or more in the synthetic views.
            object.back().emplace_back(d.targetPts[i][j][0], d.targetPts[i][j][1], d.targetPts[i][j][2]);
            image.back().emplace_back(d.x[i][j][0], d.x[i][j][1]);
        }
    }
    cv::Mat K = cv::Mat::eye(3, 3, CV_64F), dist = cv::Mat::zeros(1, 5, CV_64F), sdIntr, sdExtr, perView;
    // The guess is written row by row with zero skew, and the flag tells OpenCV to read K. Without
    // a guess K is just an output, and OpenCV finds its start from the planar views.
    if (guess) {
        K = (cv::Mat_<double>(3, 3) << guess->fx, 0, guess->cx, 0, guess->fy, guess->cy, 0, 0, 1);
        flags |= cv::CALIB_USE_INTRINSIC_GUESS;
    }
    std::vector<cv::Mat> rvecs, tvecs;
    CvResult r{};
    // Up to 200 iterations with a tiny epsilon, so that what is compared is a converged minimum
    // and not the place where OpenCV happened to stop. The returned rms is in pixels over all
    // points, which is what data->rms is held against.
    r.rms = cv::calibrateCamera(object, image, cv::Size(d.width, d.height), K, dist, rvecs, tvecs, sdIntr, sdExtr,
                                perView, flags, cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 200,
                                                                 1e-15));
    const double values[9] = {K.at<double>(0, 0), K.at<double>(1, 1), K.at<double>(0, 2), K.at<double>(1, 2),
                              dist.at<double>(0), dist.at<double>(1), dist.at<double>(2), dist.at<double>(3),
                              dist.at<double>(4)};
    for (int k = 0; k < 9; ++k) {
        r.f[k] = values[k];
        // The intrinsic deviations come in the order fx, fy, cx, cy, k1, k2, p1, p2, k3, so the
        // same k serves value and deviation.
        r.sigma[k] = sdIntr.at<double>(k);
    }
    return r;
}

// Puts the solver's separate arrays into the order of CvResult, so that f[k], cv.f[k] and
// kNames[k] speak of the same parameter.
void ours(const CalibrationData& d, double f[9]) {
    const double values[9] = {d.fc[0], d.fc[1], d.cc[0], d.cc[1], d.kc[0], d.kc[1], d.kc[2], d.kc[3], d.kc[4]};
    std::copy(values, values + 9, f);
}

const char* kNames[9] = {"fx", "fy", "cx", "cy", "k1", "k2", "p1", "p2", "k3"};
#endif

// Two checks over ten seeds: in each run every parameter lies within half a standard deviation of
// OpenCV's, and over all runs the solver is no more than 10 % further from the truth than OpenCV
// is. The first alone would not show a small bias that repeats from seed to seed.
TEST_F(SingleOpenCV, NoisyViewsAgreeWithCalibrateCamera) {
#ifdef HX_HAVE_OPENCV
    const double truth[6] = {kCamera.fx, kCamera.fy, kCamera.cx, kCamera.cy, kCamera.k[0], kCamera.k[1]};
    double ourError[6] = {}, cvError[6] = {};
    for (int seed = 1; seed <= 10; ++seed) {
        // Cycles through three noise levels: seed 1 gives 0.2 pixels, seed 2 gives 0.3, seed 3
        // gives 0.1, seed 4 gives 0.2 again.
        const double sigma = 0.1 + 0.1 * (seed % 3);
        const auto poses = hxtest::makeVisiblePoses(18, 1000 * seed, kCamera, 14, 14, 25, 550, 1000, 15 * M_PI / 180,
                                                    40 * M_PI / 180);
        CalibrationOptions o = options;
        auto data = hxtest::makeViews(o, 14, 14, 25, kCamera, poses, sigma, seed);
        // OpenCV goes first, since calibrateSingle works on data in place and can mark views
        // invalid. The variable cv does not get in the way of cv::CALIB_FIX_K3, because the lookup
        // of a name before :: ignores variables.
        const CvResult cv = calibrateWithOpenCV(*data, o, cv::CALIB_FIX_K3);
        ASSERT_TRUE(calibrateSingle(*data, o));
        double f[9];
        ours(*data, f);
        for (int k = 0; k < 6; ++k) {
            EXPECT_LE(std::fabs(f[k] - cv.f[k]), 0.5 * cv.sigma[k])
                << kNames[k] << " seed " << seed << ": " << f[k] << " against " << cv.f[k] << " sigma " << cv.sigma[k];
            // Dividing by the deviation makes pixels and distortion coefficients comparable, so
            // they can be added. Both errors are divided by OpenCV's deviation; using two
            // different ones would make the totals incomparable.
            ourError[k] += std::fabs(f[k] - truth[k]) / cv.sigma[k];
            cvError[k] += std::fabs(cv.f[k] - truth[k]) / cv.sigma[k];
        }
        EXPECT_NEAR(data->rms, cv.rms, 0.005 * cv.rms) << "seed " << seed;
    }
    double oursTotal = 0, cvTotal = 0;
    for (int k = 0; k < 6; ++k) {
        oursTotal += ourError[k];
        cvTotal += cvError[k];
        std::printf("%s: mean error from the truth %.3f sigma (OpenCV %.3f)\n", kNames[k], ourError[k] / 10,
                    cvError[k] / 10);
    }
    EXPECT_LE(oursTotal, 1.1 * cvTotal);
#endif
}

#ifdef HX_HAVE_OPENCV
// Residuals of the solver's model over every present corner: parameters fx, fy, cx, cy, k1, k2,
// p1, p2, then rotation vector and translation of each valid image.
struct ModelResiduals : Eigen::DenseFunctor<double> {
    // Keeps references to the data and options, so both must outlive the functor and its copies.
    // values must be at least the number of residuals the call operator writes, since it does not
    // resize e.
    ModelResiduals(const CalibrationData& d, const CalibrationOptions& o, int params, int values)
        : Eigen::DenseFunctor<double>(params, values), data(d), options(o) {}
    // Eigen calls this for each trial point and each numerical derivative. The order of the rows
    // has to be the same in every call, and it is, as it depends on the data alone and not on p.
    int operator()(const Eigen::VectorXd& p, Eigen::VectorXd& e) const {
        // k3 is fixed at 0 here and is no parameter, which matches the narrow-angle fits this is
        // compared with.
        const double fc[2] = {p[0], p[1]}, cc[2] = {p[2], p[3]}, kc[5] = {p[4], p[5], p[6], p[7], 0};
        double projected[kCalibCornerSlots][2];
        int row = 0, image = 0;
        for (int i = 0; i < kCalibImageSlots; ++i) {
            if (!data.imageValid[i]) continue;
            // image counts valid images and not slots, so the pose blocks are packed: the first
            // starts at p[8], the second at p[14], whatever slots they come from.
            const double* pose = &p[8 + 6 * image++];
            const double omega[3] = {pose[0], pose[1], pose[2]};
            const Matrix R = hxtest::toMatrix(hxtest::rotationOf(omega));
            projectPoints(data.targetPts[i], R, pose + 3, fc, cc, kc, projected, options);
            for (int j = 0; j < options.cornerCnt; ++j) {
                // The whole grid has been projected, but a row is used up only for a present
                // corner, so no NaN reaches the sum of squares.
                if (std::isnan(data.x[i][j][0])) continue;
                e[row++] = data.x[i][j][0] - projected[j][0];
                e[row++] = data.x[i][j][1] - projected[j][1];
            }
        }
        return 0;
    }
    const CalibrationData& data;
    const CalibrationOptions& options;
};
#endif

// The minimiser starts from the solver's own result and may move all poses and intrinsics. How far
// it moves the intrinsics is the distance between the solver's fixed point and the true minimum,
// which must be at most a tenth of a standard deviation.
TEST_F(SingleOpenCV, FixedPointIsNearTheLeastSquaresMinimumOfItsModel) {
#ifdef HX_HAVE_OPENCV
    for (int seed = 1; seed <= 3; ++seed) {
        const auto poses = hxtest::makeVisiblePoses(18, 1000 * seed, kCamera, 14, 14, 25, 550, 1000, 15 * M_PI / 180,
                                                    40 * M_PI / 180);
        CalibrationOptions o = options;
        auto data = hxtest::makeViews(o, 14, 14, 25, kCamera, poses, 0.2, seed);
        const CvResult cv = calibrateWithOpenCV(*data, o, cv::CALIB_FIX_K3);
        ASSERT_TRUE(calibrateSingle(*data, o));
        // Eight intrinsics and six pose values per image: with 18 views, 116 parameters.
        const int params = 8 + 6 * data->imageCnt;
        Eigen::VectorXd p(params);
        p << data->fc[0], data->fc[1], data->cc[0], data->cc[1], data->kc[0], data->kc[1], data->kc[2], data->kc[3],
            Eigen::VectorXd::Zero(6 * data->imageCnt);
        // Slot i is read as image i, while ModelResiduals counts valid images. The two agree
        // because the valid views here fill the first imageCnt slots; a gap would give the wrong
        // start pose to the views after it.
        for (int i = 0; i < data->imageCnt; ++i)
            for (int k = 0; k < 3; ++k) {
                p[8 + 6 * i + k] = data->rotVect[i][k];
                p[8 + 6 * i + 3 + k] = data->translation[i][k];
            }
        // Two residuals per corner with the full grid present: 2 x 196 x 18 = 7056 for 18 views.
        ModelResiduals residuals(*data, o, params, 2 * o.cornerCnt * data->imageCnt);
        // Eigen takes the square root of 1e-7 as relative step, about 3.2e-4, so fx near 600 is
        // moved by about 0.19 each way. Central differences cancel the first-order error that such
        // a step would leave.
        Eigen::NumericalDiff<ModelResiduals, Eigen::Central> numeric(residuals, 1e-7);
        Eigen::LevenbergMarquardt<Eigen::NumericalDiff<ModelResiduals, Eigen::Central>> lm(numeric);
        lm.setXtol(1e-14);
        lm.setFtol(1e-14);
        // The evaluations for a numerical Jacobian count towards this limit, and central
        // differences take two per parameter, 232 for 116 parameters. A small limit would end the
        // search after a few steps.
        lm.setMaxfev(200000);
        lm.minimize(p);
        double f[9];
        ours(*data, f);
        for (int k = 0; k < 8; ++k)
            EXPECT_LE(std::fabs(f[k] - p[k]), 0.1 * cv.sigma[k])
                << kNames[k] << " seed " << seed << ": " << f[k] << " against " << p[k];
    }
#endif
}

// The field is 2 atan(320 / 250), about 104 degrees, so the solver tries again with k3 free and
// keeps the better rms. The log tells which pass won, and the options and the camera matrix must
// agree with it.
TEST_F(SingleOpenCV, WideAngleSecondPassWithK3) {
#ifdef HX_HAVE_OPENCV
    struct Case {
        const char* name;
        Camera cam;
        // True demands that the second pass wins. False demands nothing about the winner, since
        // noise alone may let a fifth parameter lower the rms a little.
        bool secondWins;
    };
    // At undistorted radius 1, about 200 pixels from the centre in the image, a k3 of -0.006 moves
    // a point by 0.006 x 250 = 1.5 pixels. That is well above the noise of 0.2, so the first case
    // has something for the second pass to find.
    const Case cases[] = {
        {"true k3", {250, 251, 321.2, 238.9, {-0.25, 0.06, 0, 0, -0.006}}, true},
        {"no k3", {250, 251, 321.2, 238.9, {-0.25, 0.06, 0, 0, 0}}, false},
    };
    for (const Case& c : cases) {
        const auto poses = hxtest::makeVisiblePoses(18, 7000, c.cam, 14, 14, 25, 260, 600, 15 * M_PI / 180,
                                                    40 * M_PI / 180);
        ASSERT_EQ(poses.size(), 18u);
        CalibrationOptions o = options;
        auto data = hxtest::makeViews(o, 14, 14, 25, c.cam, poses, 0.2, 3);
        // No flags: k3 is free in OpenCV too, as in the solver's second pass.
        const CvResult cv = calibrateWithOpenCV(*data, o, 0);
        hxtest::LogCapture log;
        ASSERT_TRUE(calibrateSingle(*data, o)) << c.name;
        const std::string text = log.text();
        EXPECT_NE(text.find("> 90.0 deg; trying w/ 5 distortion parameters.\n"), std::string::npos) << text;
        const bool won = text.find("New RMS is better: ") != std::string::npos;
        // Exactly one of the two verdicts must be in the log.
        EXPECT_EQ(won, text.find("Keeping original calibration\n") == std::string::npos);
        // The k3 flag has to describe the result that was kept, or a later use of these options
        // would assume the wrong model.
        EXPECT_EQ(o.estDist[4], won);
        if (c.secondWins) {
            EXPECT_TRUE(won) << c.name;
            double f[9];
            ours(*data, f);
            // Compares the focal lengths, centre, k1, k2 and k3; the tangential terms at 6 and 7
            // are left out.
            for (int k : {0, 1, 2, 3, 4, 5, 8})
                EXPECT_LE(std::fabs(f[k] - cv.f[k]), 0.5 * cv.sigma[k])
                    << c.name << " " << kNames[k] << ": " << f[k] << " against " << cv.f[k];
            EXPECT_NEAR(data->rms, cv.rms, 0.005 * cv.rms);
        }
        // Whichever pass is kept, its camera matrix is that of its intrinsics.
        EXPECT_NEAR(data->K[1][1], data->fc[0], 1e-9);
        EXPECT_NEAR(data->Kinv[1][1], 1 / data->fc[0], 1e-12);
        EXPECT_NEAR(data->fc[0], c.cam.fx, 0.01 * c.cam.fx) << c.name;
    }
#endif
}

TEST_F(SingleOpenCV, LongLensUsesTheLimitedModel) {
#ifdef HX_HAVE_OPENCV
    // fx / width 2.19: the first estimate, which the rule reads and which the distortion pulls
    // down by about 2 %, is above 2.0 too.
    const Camera cam{1400, 1401, 321.5, 240.5, {-0.1, 0, 0, 0, 0}};
    const auto poses = hxtest::makeVisiblePoses(18, 9000, cam, 9, 6, 25, 1000, 1900, 15 * M_PI / 180, 40 * M_PI / 180);
    CalibrationOptions o = options;
    auto data = hxtest::makeViews(o, 9, 6, 25, cam, poses, 0.2, 5);
    // With these flags k1 is the one free distortion term, the same restriction the solver is
    // expected to choose by itself.
    const CvResult cv = calibrateWithOpenCV(*data, o, cv::CALIB_FIX_K2 | cv::CALIB_FIX_K3 | cv::CALIB_ZERO_TANGENT_DIST);
    hxtest::LogCapture log;
    ASSERT_TRUE(calibrateSingle(*data, o));
    EXPECT_NE(log.text().find("Using limited distortion model for long lenses\n"), std::string::npos);
    EXPECT_EQ(o.nDistParams, 1);
    double f[9];
    ours(*data, f);
    // Stops after k1. The later terms are held, so their deviation is 0 and no tolerance could be
    // built on it.
    for (int k = 0; k < 5; ++k)
        EXPECT_LE(std::fabs(f[k] - cv.f[k]), 0.5 * cv.sigma[k]) << kNames[k] << ": " << f[k] << " against " << cv.f[k];
    // Compared exactly: the limited model must leave these terms alone, not just estimate them as
    // small.
    EXPECT_EQ(data->kc[1], 0);
    EXPECT_EQ(data->kc[2], 0);
    EXPECT_NEAR(data->rms, cv.rms, 0.005 * cv.rms);
#endif
}

#ifdef HX_HAVE_OPENCV
// A 9 x 6 inner-corner chessboard of 25 mm squares with a white margin on a grey background, seen
// through the camera: each sub-pixel's ray (the lens model inverted by fixed-point iteration) is
// cut with the board plane. 2 x 2 samples per pixel and sensor noise of 2 grey levels.
cv::Mat renderChessboard(const Camera& cam, const hxtest::Pose& pose, hxtest::Rng& rng) {
    // The columns of R are the board's axes in camera coordinates, so the third is the plane's
    // normal, and a point X lies on the board when normal . X equals planeOffset.
    const Eigen::Matrix3d R = hxtest::rotationOf(pose.omega);
    const Eigen::Vector3d T(pose.T[0], pose.T[1], pose.T[2]);
    const Eigen::Vector3d normal = R.col(2);
    const double planeOffset = normal.dot(T);
    cv::Mat image(480, 640, CV_8UC1);
    for (int v = 0; v < 480; ++v)
        for (int u = 0; u < 640; ++u) {
            double sum = 0;
            for (int sy = 0; sy < 2; ++sy)
                for (int sx = 0; sx < 2; ++sx) {
                    // The two samples lie a quarter pixel either side of the integer coordinate,
                    // 9.75 and 10.25 for u = 10, so their mean is centred on it as OpenCV's corner
                    // coordinates expect.
                    const double xd = (u + (sx - 0.5) / 2 - cam.cx) / cam.fx, yd = (v + (sy - 0.5) / 2 - cam.cy) / cam.fy;
                    double x = xd, y = yd;
                    // Divides the distorted point by the factor at the current guess. For kCamera,
                    // xd = 0.5 and yd = 0 give 0.5145 and then 0.5153. The tangential terms are
                    // not inverted, so cam.k[2] and cam.k[3] must be 0.
                    for (int it = 0; it < 8; ++it) {
                        const double r2 = x * x + y * y;
                        const double q = 1 + cam.k[0] * r2 + cam.k[1] * r2 * r2 + cam.k[4] * r2 * r2 * r2;
                        x = xd / q;
                        y = yd / q;
                    }
                    const Eigen::Vector3d ray(x, y, 1);
                    // The ray has z = 1, so lambda is the depth at which it meets the plane.
                    const double lambda = planeOffset / normal.dot(ray);
                    const Eigen::Vector3d onBoard = R.transpose() * (lambda * ray - T);
                    const double a = onBoard.x(), b = onBoard.y();
                    double level = 128;
                    // The inner corners span 0 to 200 by 0 to 125. One ring of squares reaches 25
                    // further out and the white margin another 35, which gives the detector a
                    // light border around the dark outer squares.
                    if (a >= -60 && a <= 260 && b >= -60 && b <= 185) level = 225;
                    if (a >= -25 && a < 225 && b >= -25 && b < 150) {
                        // floor keeps the squares left of and above the origin apart: a = -10
                        // falls in column -1 and a = 10 in column 0, while truncation would put
                        // both in 0. The & 1 works for negative sums too, as -2 gives 0 and -1
                        // gives 1.
                        const int parity = static_cast<int>(std::floor(a / 25) + std::floor(b / 25)) & 1;
                        level = parity ? 225 : 25;
                    }
                    sum += level;
                }
            // The noise is added once to the mean of the four samples, and saturate_cast rounds
            // and clamps to 0..255. rng is taken by reference, so successive boards get different
            // noise.
            image.at<unsigned char>(v, u) = cv::saturate_cast<unsigned char>(sum / 4 + 2 * rng.normal());
        }
    return image;
}
#endif

// Replaces the synthetic corner noise by that of a real detector. Both calibrations get the same
// detected corners, so any bias of the detection affects them alike and the comparison stays fair.
TEST_F(SingleOpenCV, CornersDetectedInRenderedImages) {
#ifdef HX_HAVE_OPENCV
    const auto poses =
        hxtest::makeVisiblePoses(15, 11000, kCamera, 12, 9, 25, 450, 900, 15 * M_PI / 180, 35 * M_PI / 180);
    CalibrationOptions o = options;
    // No poses: this call supplies the target grid, and the corners are filled in below from the
    // images.
    auto data = hxtest::makeViews(o, 9, 6, 25, kCamera, {});
    hxtest::Rng rng(17);
    // Moves on only when a board is accepted, so valid views stay packed and a rejected board's
    // partly written corners are overwritten by the next or lie in a slot that is not valid.
    int slot = 0;
    // The visibility test took a larger grid, so the board with its margin stays inside the image.
    for (const hxtest::Pose& pose : poses) {
        const cv::Mat image = renderChessboard(kCamera, pose, rng);
        std::vector<cv::Point2f> corners;
        if (!cv::findChessboardCorners(image, cv::Size(9, 6), corners,
                                       cv::CALIB_CB_ADAPTIVE_THRESH | cv::CALIB_CB_NORMALIZE_IMAGE))
            continue;
        // The window is given as half size, so 11 x 11 pixels are used; (-1, -1) means no dead
        // zone in the middle.
        cv::cornerSubPix(image, corners, cv::Size(5, 5), cv::Size(-1, -1),
                         cv::TermCriteria(cv::TermCriteria::EPS + cv::TermCriteria::COUNT, 100, 1e-4));
        // Match each grid corner to the detection nearest its true projection.
        bool matched = true;
        // The detector may list a board from either end, so its order cannot be trusted to be that
        // of targetPts.
        for (int j = 0; j < 54 && matched; ++j) {
            const Eigen::Vector2d p = hxtest::referenceProject(
                kCamera, pose, Eigen::Vector3d(data->targetPts[slot][j][0], data->targetPts[slot][j][1], 0));
            double best = 1e9;
            for (const cv::Point2f& c : corners) {
                const double d = std::hypot(c.x - p.x(), c.y - p.y());
                if (d < best) {
                    best = d;
                    data->x[slot][j][0] = c.x;
                    data->x[slot][j][1] = c.y;
                }
            }
            // At depth 900 corners seen face-on are 25 x 600 / 900 = 16.7 pixels apart, so 1.5
            // rules out a neighbour standing in for a corner that was missed. One bad corner
            // rejects the board.
            matched = best < 1.5;
        }
        if (!matched) continue;
        for (int j = 0; j < 54; ++j) data->selected[slot][j] = true;
        data->imageValid[slot++] = true;
    }
    data->imageCnt = slot;
    // Of 15 rendered boards up to five may be lost before the comparison is considered too weak.
    ASSERT_GE(slot, 10) << "too few boards detected";
    const CvResult cv = calibrateWithOpenCV(*data, o, cv::CALIB_FIX_K3);
    ASSERT_TRUE(calibrateSingle(*data, o));
    double f[9];
    ours(*data, f);
    for (int k = 0; k < 6; ++k)
        EXPECT_LE(std::fabs(f[k] - cv.f[k]), 0.5 * cv.sigma[k]) << kNames[k] << ": " << f[k] << " against " << cv.f[k];
    std::printf("%d boards, rms %.4f (OpenCV %.4f), fx %.3f (truth %.1f)\n", slot, data->rms, cv.rms, f[0],
                kCamera.fx);
#endif
}

}  // namespace
