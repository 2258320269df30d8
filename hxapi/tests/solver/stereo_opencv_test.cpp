// Stereo calibration against OpenCV: composeRT, stereoCalibrate on the same corners over ten noise
// seeds, and stereoRectify.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "SolverTestSupport.h"
#include "StereoTestSupport.h"
#include "maths/MatrixTools.h"
#include "solver/StereoCalibrationSolver.h"
#include "solver/StereoMotion.h"
#include "solver/StereoRectification.h"
#include "solver/StereoReport.h"

#ifdef HX_HAVE_OPENCV
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#endif

namespace {

using hxtest::Rig;
using hxtest::RigViews;

// fx / width 0.94: the 1.1 rule estimates k3. fx / width 1.11 (with room for the estimate's
// noise above 1.1): it does not.
const Rig kWide = hxtest::kRig600;
// Values run fx, fy, cx, cy and five distortion coefficients for the left camera, then the right,
// then the rotation vector and translation between them. On a 640 pixel wide image 712 / 640 =
// 1.1125, which lands above the 1.1 rule. The fifth coefficient is 0, so holding k3 fixed costs
// this rig no accuracy.
const Rig kNarrow{{712, 713, 322.3, 241.7, {-0.12, 0.03, 0, 0, 0}},
                  {713, 714, 318.6, 238.2, {-0.11, 0.025, 0, 0, 0}},
                  {0.015, -0.02, 0.008},
                  {-60, 0, 0}};

// A skip raised in SetUp keeps the test body from running, so a build without OpenCV reports these
// tests as skipped instead of passed. The bodies still need their own HX_HAVE_OPENCV guards,
// because they would not compile without the cv types.
class StereoOpenCV : public ::testing::Test {
  protected:
    void SetUp() override {
#ifndef HX_HAVE_OPENCV
        GTEST_SKIP() << "OpenCV (core, calib3d) was not found at configure time";
#endif
    }
};

#ifdef HX_HAVE_OPENCV
// Copies element by element because the two types count differently: Matrix indexes from 1,
// cv::Mat from 0, so m[1][1] becomes out(0, 0).
cv::Mat toCv(const Matrix& m) {
    cv::Mat out(m.rows(), m.cols(), CV_64F);
    for (int r = 0; r < m.rows(); ++r)
        for (int c = 0; c < m.cols(); ++c) out.at<double>(r, c) = m[r + 1][c + 1];
    return out;
}

// OpenCV's pinhole model has no skew term, so the (0, 1) entry is 0 and the alpha of the
// calibration data is not passed on.
cv::Mat cameraMatrix(const CalibrationData& d) {
    return (cv::Mat_<double>(3, 3) << d.fc[0], 0, d.cc[0], 0, d.fc[1], d.cc[1], 0, 0, 1);
}

// The five values go over in their stored order. OpenCV reads them as k1, k2, p1, p2, k3, which
// makes kc[4] the k3 that the flags and estDist[4] refer to.
cv::Mat distortion(const CalibrationData& d) { return (cv::Mat_<double>(1, 5) << d.kc[0], d.kc[1], d.kc[2], d.kc[3], d.kc[4]); }

struct CvStereo {
    double rvec[3], T[3], rms;
    cv::Mat R;
};

// Runs OpenCV on the same corners and starting intrinsics as our solver. Both callers invoke it
// before calibrateStereo, so it starts from what the rig builder left in v. The camera matrices
// and distortions are fresh cv::Mat copies, so the refinement OpenCV writes into them does not
// reach v.
CvStereo stereoWithOpenCV(const RigViews& v, int flags) {
    std::vector<std::vector<cv::Point3f>> object;
    std::vector<std::vector<cv::Point2f>> left, right;
    for (int i = 0; i < kCalibImageSlots; ++i) {
        // A slot counts only if both images are valid. The three lists grow together, so entry n
        // of object, left and right describes the same pair.
        if (!v.left->imageValid[i] || !v.right->imageValid[i]) continue;
        object.emplace_back();
        left.emplace_back();
        right.emplace_back();
        for (int j = 0; j < v.options.cornerCnt; ++j) {
            // OpenCV takes only the corners found in both images of a pair.
            if (std::isnan(v.left->x[i][j][0]) || std::isnan(v.right->x[i][j][0])) continue;
            // The target is planar, hence z = 0. The points are stored as float, as OpenCV expects
            // here, so they carry less precision than the double results they lead to.
            object.back().emplace_back(v.left->targetPts[i][j][0], v.left->targetPts[i][j][1], 0);
            left.back().emplace_back(v.left->x[i][j][0], v.left->x[i][j][1]);
            right.back().emplace_back(v.right->x[i][j][0], v.right->x[i][j][1]);
        }
    }
    cv::Mat K1 = cameraMatrix(*v.left), D1 = distortion(*v.left), K2 = cameraMatrix(*v.right), D2 = distortion(*v.right);
    cv::Mat R, T, E, F;
    CvStereo out;
    // Passing flags replaces OpenCV's default of CALIB_FIX_INTRINSIC, so the intrinsics are
    // refined together with the motion, starting from the given guess. The iteration stops after
    // 100 steps or once the change falls below 1e-10, which keeps early stopping out of the
    // comparison.
    out.rms = cv::stereoCalibrate(object, left, right, K1, D1, K2, D2, cv::Size(640, 480), R, T, E, F,
                                  flags | cv::CALIB_USE_INTRINSIC_GUESS,
                                  cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, 1e-10));
    cv::Mat rvec;
    cv::Rodrigues(R, rvec);
    for (int k = 0; k < 3; ++k) {
        out.rvec[k] = rvec.at<double>(k);
        out.T[k] = T.at<double>(k);
    }
    out.R = R;
    return out;
}
#endif

TEST_F(StereoOpenCV, ComposeMotionMatchesComposeRT) {
#ifdef HX_HAVE_OPENCV
    hxtest::Rng rng(3);
    for (int i = 0; i < 5; ++i) {
        const double om1[3] = {rng.uniform(-1, 1), rng.uniform(-1, 1), rng.uniform(-1, 1)};
        const double om2[3] = {rng.uniform(-0.5, 0.5), rng.uniform(-0.5, 0.5), rng.uniform(-0.5, 0.5)};
        const double T1[3] = {rng.uniform(-100, 100), rng.uniform(-100, 100), rng.uniform(300, 900)};
        const double T2[3] = {-60, rng.uniform(-5, 5), rng.uniform(-5, 5)};
        Matrix R1(3, 3), R3(3, 3);
        // composeMotion takes the first rotation both as vector and as matrix, so R1 has to be
        // built from the same om1.
        rotationFromVector(R1, om1[0], om1[1], om1[2]);
        double om3[3], T3[3];
        MotionJacobians J;
        composeMotion(om1, R1, T1, om2, T2, om3, R3, T3, J);
        cv::Mat r3, t3, d[8];
        // These cv::Mat headers wrap the arrays without copying. The constructor wants a non-const
        // pointer, hence the casts; composeRT only reads its inputs.
        cv::composeRT(cv::Mat(3, 1, CV_64F, const_cast<double*>(om1)), cv::Mat(3, 1, CV_64F, const_cast<double*>(T1)),
                      cv::Mat(3, 1, CV_64F, const_cast<double*>(om2)), cv::Mat(3, 1, CV_64F, const_cast<double*>(T2)),
                      r3, t3, d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7]);
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(om3[k], r3.at<double>(k), 1e-12);
            EXPECT_NEAR(T3[k], t3.at<double>(k), 1e-10);
        }
        // The order must follow composeRT's output arguments: the rotation's derivatives by om1,
        // T1, om2, T2, then the translation's by the same four. A failure naming Jacobian 5
        // therefore means dT3dT1.
        const Matrix* ours[8] = {&J.dom3dom1, &J.dom3dT1, &J.dom3dom2, &J.dom3dT2,
                                 &J.dT3dom1,  &J.dT3dT1,  &J.dT3dom2,  &J.dT3dT2};
        for (int m = 0; m < 8; ++m)
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c)
                    EXPECT_NEAR((*ours[m])[r + 1][c + 1], d[m].at<double>(r, c), 1e-9) << "Jacobian " << m;
    }
#endif
}

#ifdef HX_HAVE_OPENCV
// flags and k3 have to agree: k3 true goes with flags that leave k3 free, k3 false with
// CALIB_FIX_K3. Otherwise the two solvers would fit different models.
struct NoisyCase {
    const char* name;
    const Rig* rig;
    int flags;
    bool k3;
};

// Judges the difference between the solvers against the scatter that noise causes in OpenCV's own
// estimates. It returns void because the ASSERT macros need that; a failed one leaves this
// function before any spread is computed.
void compareNoisyRig(const NoisyCase& c) {
    {
        std::vector<CvStereo> theirs;
        std::vector<std::array<double, 6>> oursAll;
        for (int seed = 1; seed <= 10; ++seed) {
            RigViews v = hxtest::makeRig(*c.rig, 20, 0.2, 100 * seed);
            ASSERT_EQ(v.leftPoses.size(), 20u);
            ASSERT_TRUE(v.calibrated);
            // gtest allows one stdout capture at a time, so each must be closed by
            // GetCapturedStdout. The ASSERT checks come before it, so an early return cannot leave
            // a capture open.
            testing::internal::CaptureStdout();  // the empty slots' lines
            theirs.push_back(stereoWithOpenCV(v, c.flags));
            auto stereo = std::make_unique<StereoCalibration>();
            calibrateStereo(*v.left, *v.right, *stereo, v.options, 20);
            testing::internal::GetCapturedStdout();
            EXPECT_EQ(v.options.estDist[4], c.k3) << c.name;
            // Components 0 to 2 are rotation and 3 to 5 translation; the k < 3 tests below rely on
            // this order.
            oursAll.push_back({stereo->rotVect[0], stereo->rotVect[1], stereo->rotVect[2], stereo->translation[0],
                               stereo->translation[1], stereo->translation[2]});
            // The tolerance is relative: for an OpenCV rms of 0.2 the two may differ by 0.001.
            EXPECT_NEAR(stereo->rms, theirs.back().rms, 0.005 * theirs.back().rms) << c.name << " seed " << seed;
        }
        // The spread of OpenCV's estimates over the seeds.
        for (int k = 0; k < 6; ++k) {
            double mean = 0, sq = 0;
            for (const CvStereo& t : theirs) mean += k < 3 ? t.rvec[k] : t.T[k - 3];
            mean /= 10;
            for (const CvStereo& t : theirs) sq += std::pow((k < 3 ? t.rvec[k] : t.T[k - 3]) - mean, 2);
            // Sample standard deviation over ten seeds, hence the division by 9. The literals 10
            // and 9 have to change with the seed count.
            const double spread = std::sqrt(sq / 9);
            for (int s = 0; s < 10; ++s) {
                const double cvValue = k < 3 ? theirs[s].rvec[k] : theirs[s].T[k - 3];
                // Both solvers see the same noise, so they should differ by much less than the
                // noise moves either result. With a spread of 0.02 in a component, 0.01 is
                // allowed.
                EXPECT_LE(std::fabs(oursAll[s][k] - cvValue), 0.5 * spread)
                    << c.name << " component " << k << " seed " << s + 1 << ": " << oursAll[s][k] << " against "
                    << cvValue;
            }
        }
    }
}
#endif

TEST_F(StereoOpenCV, NoisyRigWithK3AgreesWithStereoCalibrate) {
#ifdef HX_HAVE_OPENCV
    compareNoisyRig({"fx 600, k3 free", &kWide, 0, true});
#endif
}

TEST_F(StereoOpenCV, NoisyRigWithoutK3AgreesWithStereoCalibrate) {
#ifdef HX_HAVE_OPENCV
    // With an intrinsic guess, CALIB_FIX_K3 holds k3 at the value passed in, matching a solver
    // that does not estimate it.
    compareNoisyRig({"fx 712, k3 fixed", &kNarrow, cv::CALIB_FIX_K3, false});
#endif
}

// With noise and missing corners the stereo transform is as close to the truth as OpenCV's from
// the corners both images of a pair found: within twice its error summed over five seeds.
TEST_F(StereoOpenCV, MissingCornersCostNoMoreThanTheyCostStereoCalibrate) {
#ifdef HX_HAVE_OPENCV
    struct Case {
        const char* name;
        hxtest::MissingCorners missing;
    };
    // The flag in an entry picks the side that loses a corner, true for left. The last case drops
    // a random-looking share of 0.05 instead of named corners.
    const Case cases[] = {
        {"left only", {{{true, 0, 17}, {true, 5, 60}}}},
        {"right only", {{{false, 0, 17}, {false, 5, 60}}}},
        {"both sides", {{{true, 0, 17}, {false, 5, 60}}}},
        {"5 % of each side", {{}, 0.05}},
    };
    // Also used on rotation vectors, where the length of the difference serves as the rotation
    // error in radians.
    const auto distance = [](const double* a, const double* b) {
        return std::sqrt(std::pow(a[0] - b[0], 2) + std::pow(a[1] - b[1], 2) + std::pow(a[2] - b[2], 2));
    };
    for (const Case& c : cases) {
        double oursT = 0, theirsT = 0, oursR = 0, theirsR = 0;
        for (int seed = 1; seed <= 5; ++seed) {
            RigViews v = hxtest::makeRigWithout(kWide, 15, 0.2, 300 * seed, c.missing);
            ASSERT_EQ(v.leftPoses.size(), 15u) << c.name;
            ASSERT_TRUE(v.calibrated) << c.name;
            testing::internal::CaptureStdout();  // the empty slots' lines
            const CvStereo theirs = stereoWithOpenCV(v, 0);
            auto stereo = std::make_unique<StereoCalibration>();
            calibrateStereo(*v.left, *v.right, *stereo, v.options, 15);
            testing::internal::GetCapturedStdout();
            // Errors are measured against the rig's true motion, not against OpenCV, since the two
            // solvers may use different corners here.
            oursT += distance(stereo->translation, kWide.T);
            theirsT += distance(theirs.T, kWide.T);
            oursR += distance(stereo->rotVect, kWide.omega);
            theirsR += distance(theirs.rvec, kWide.omega);
        }
        // Sums are compared, so one lucky seed does not decide the outcome. Sums of 0.9 and 0.5
        // pass and are reported as means, 0.18 against 0.1.
        EXPECT_LE(oursT, 2 * theirsT) << c.name << ": translation off by " << oursT / 5 << " mm against "
                                      << theirsT / 5;
        EXPECT_LE(oursR, 2 * theirsR) << c.name << ": rotation off by " << oursR / 5 << " against " << theirsR / 5;
    }
#endif
}

TEST_F(StereoOpenCV, RectificationMatchesStereoRectify) {
#ifdef HX_HAVE_OPENCV
    // Noise-free and noisy data both go through the frame checks; the corner alignment is compared
    // for the noisy rig alone.
    for (const double sigma : {0.0, 0.2}) {
        RigViews v = hxtest::makeRig(kWide, 12, sigma, 77);
        ASSERT_TRUE(v.calibrated);
        auto stereo = std::make_unique<StereoCalibration>();
        testing::internal::CaptureStdout();
        calibrateStereo(*v.left, *v.right, *stereo, v.options, 12);
        testing::internal::GetCapturedStdout();
        Matrix R(3, 3);
        rotationFromVector(R, stereo->rotVect[0], stereo->rotVect[1], stereo->rotVect[2]);
        updateStereoRectification(*v.left, *v.right, R, stereo->translation, *stereo, true);
        cv::Mat R1, R2, P1, P2, Q;
        const cv::Mat T = (cv::Mat_<double>(3, 1) << stereo->translation[0], stereo->translation[1],
                           stereo->translation[2]);
        cv::stereoRectify(cameraMatrix(*v.left), distortion(*v.left), cameraMatrix(*v.right), distortion(*v.right),
                          cv::Size(640, 480), toCv(R), T, R1, R2, P1, P2, Q, cv::CALIB_ZERO_DISPARITY, 0);
        // The two choices of rectified frame differ only by a turn about the baseline (x).
        const cv::Mat D = toCv(stereo->RrectLeft) * R1.t();
        // A first row and column of (1, 0, 0) mean that both frames share their x axis. The
        // remaining 2x2 block is left unchecked because it holds the cosine and sine of the
        // permitted turn.
        EXPECT_NEAR(D.at<double>(0, 0), 1, 1e-9);
        for (int k = 1; k < 3; ++k) {
            EXPECT_NEAR(D.at<double>(0, k), 0, 1e-9);
            EXPECT_NEAR(D.at<double>(k, 0), 0, 1e-9);
        }
        // RrectRight = RrectLeft R^T, both orthonormal; the rectified baseline is (-|T|, 0, 0).
        const cv::Mat right = toCv(stereo->RrectLeft) * toCv(R).t();
        EXPECT_LT(cv::norm(right - toCv(stereo->RrectRight), cv::NORM_INF), 1e-12);
        EXPECT_LT(cv::norm(toCv(stereo->RrectLeft) * toCv(stereo->RrectLeft).t() - cv::Mat::eye(3, 3, CV_64F),
                           cv::NORM_INF),
                  1e-12);
        const double length = std::sqrt(std::pow(stereo->translation[0], 2) + std::pow(stereo->translation[1], 2) +
                                        std::pow(stereo->translation[2], 2));
        EXPECT_NEAR(stereo->translationRect[0], -length, 1e-9);
        EXPECT_NEAR(stereo->translationRect[1], 0, 1e-9);
        EXPECT_NEAR(stereo->translationRect[2], 0, 1e-9);
        // Without noise the misalignment is close to zero, and a tolerance of 10 % of it would
        // compare rounding errors.
        if (sigma == 0) continue;

        // y alignment of the corners: ours through the registration mapping with the same rectified
        // camera as OpenCV's P1, OpenCV's through undistortPoints with R1, P1 and R2, P2.
        const double f = P1.at<double>(0, 0);
        // One camera serves both sides: CALIB_ZERO_DISPARITY gives P1 and P2 the same principal
        // point, and their focal length is shared.
        for (Matrix* K : {&stereo->KrectLeft, &stereo->KrectRight}) {
            K->setZero();
            (*K)[1][1] = (*K)[2][2] = f;
            (*K)[1][3] = P1.at<double>(0, 2);
            (*K)[2][3] = P1.at<double>(1, 2);
            (*K)[3][3] = 1;
        }
        // matInverse works in place, so the matrix is copied first. The right inverse can reuse
        // the left one because both matrices are equal.
        stereo->KinvRectLeft = stereo->KrectLeft;
        matInverse(stereo->KinvRectLeft);
        stereo->KinvRectRight = stereo->KinvRectLeft;
        // These depend on f and have to follow the replaced camera. With f = 600 and a baseline of
        // 60, Cz is 36000, the numerator in depth = f * baseline / disparity.
        stereo->Cx = stereo->Cy = 1 / f;
        stereo->Cz = length * f;
        stereo->pairCnt = 12;
        rectifyAndTriangulateCorners(*v.left, *v.right, v.options, *stereo, 640, 480);
        double ours = 0, theirs = 0;
        int n = 0;
        for (int i = 0; i < 12; ++i) {
            std::vector<cv::Point2d> l, r, lu, ru;
            for (int j = 0; j < v.options.cornerCnt; ++j) {
                l.emplace_back(v.left->x[i][j][0], v.left->x[i][j][1]);
                r.emplace_back(v.right->x[i][j][0], v.right->x[i][j][1]);
                ours += std::fabs(v.left->xRect[i][j][1] - v.right->xRect[i][j][1]);
                ++n;
            }
            // Passing P1 returns pixels of the rectified camera instead of normalised coordinates.
            // Fifty iterations keep the error of inverting the distortion out of the y
            // differences.
            cv::undistortPoints(l, lu, cameraMatrix(*v.left), distortion(*v.left), R1, P1,
                                cv::TermCriteria(cv::TermCriteria::COUNT, 50, 0));
            cv::undistortPoints(r, ru, cameraMatrix(*v.right), distortion(*v.right), R2, P2,
                                cv::TermCriteria(cv::TermCriteria::COUNT, 50, 0));
            for (size_t j = 0; j < lu.size(); ++j) theirs += std::fabs(lu[j].y - ru[j].y);
        }
        // The bound is two-sided: for an OpenCV mean of 0.20 pixels ours must lie between 0.18 and
        // 0.22. Exact equality is not expected, as the frames may be turned about the baseline.
        EXPECT_NEAR(ours / n, theirs / n, 0.1 * theirs / n);
    }
#endif
}

}  // namespace
