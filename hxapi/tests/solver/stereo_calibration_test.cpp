// Stereo calibration of a synthetic rig: motion composition, the problem's rules and both solvers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>
#include <unistd.h>

#include "SolverTestSupport.h"
#include "StereoTestSupport.h"
#include "core/HXError.h"
#include "maths/MatrixTools.h"
#include "solver/CalibrationSingle.h"
#include "solver/StereoCalibrationSolver.h"
#include "solver/StereoMotion.h"
#include "solver/StereoRectification.h"
#include "solver/StereoReport.h"

namespace {

using hxtest::Camera;
using hxtest::Rig;
using hxtest::RigViews;
using hxtest::kRig600;
using hxtest::makeRig;

TEST(StereoCalibration, RecoversANoiseFreeRigExactly) {
    RigViews v = makeRig(kRig600, 20, 0, 1);
    ASSERT_EQ(v.leftPoses.size(), 20u);
    ASSERT_TRUE(v.calibrated);
    StereoCalibration* stereo = new StereoCalibration();
    std::unique_ptr<StereoCalibration> owner(stereo);
    hxtest::LogCapture log;
    // The call refines the intrinsics held in left and right and writes the chosen distortion
    // count into the options, which is why those are checked as well as the motion.
    calibrateStereo(*v.left, *v.right, *stereo, v.options, 20);
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(stereo->rotVect[k], kRig600.omega[k], 1e-8);
        // The translation tolerance is relative to a length of 60, while the rotation above is in
        // radians and needs no scale.
        EXPECT_NEAR(stereo->translation[k], kRig600.T[k], 1e-8 * 60);
    }
    EXPECT_LT(stereo->rms, 1e-6);
    EXPECT_EQ(v.options.nDistParams, 5);  // fx / width below 1.1: k3 too
    EXPECT_NEAR(v.left->fc[0], kRig600.left.fx, 1e-7 * kRig600.left.fx);
    EXPECT_NEAR(v.right->cc[1], kRig600.right.cy, 1e-7 * kRig600.right.cy);
    // The solver must leave this global at zero, or later calibrations would go on without their
    // log lines.
    EXPECT_EQ(suppressImageRmsLog, 0);
    EXPECT_NE(log.text().find("Stereo Calibration using 5 distortion parameters\n"), std::string::npos);
    EXPECT_NE(log.text().find("\n Final stereo:\nR: "), std::string::npos);
}

// A corner missing on one side costs that corner only: the other side's observation of it is still
// projected from the same target point, in the same units.
struct MissingCase {
    const char* name;
    hxtest::MissingCorners missing;
};

// Each triple names the side (true for left), the image and the corner left out. The last case
// gives a fraction to drop instead of a list.
const MissingCase kMissingCases[] = {
    {"left only", {{{true, 0, 17}}}},
    {"right only", {{{false, 0, 17}}}},
    {"both sides, one corner each", {{{true, 0, 17}, {false, 3, 100}}}},
    {"the same corner on both sides", {{{true, 4, 0}, {false, 4, 0}}}},
    {"5 % of the corners of each side", {{}, 0.05}},
};

TEST(StereoCalibration, MissingCornersOnEitherSideLeaveTheTruth) {
    for (const MissingCase& c : kMissingCases) {
        RigViews v = hxtest::makeRigWithout(kRig600, 15, 0, 11, c.missing);
        ASSERT_EQ(v.leftPoses.size(), 15u) << c.name;
        ASSERT_TRUE(v.calibrated) << c.name;
        // A fresh result object for each case keeps one solution from serving as the start of the
        // next.
        auto stereo = std::make_unique<StereoCalibration>();
        hxtest::LogCapture log;
        testing::internal::CaptureStdout();  // the empty slots' lines
        calibrateStereo(*v.left, *v.right, *stereo, v.options, 15);
        testing::internal::GetCapturedStdout();
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(stereo->rotVect[k], kRig600.omega[k], 1e-6) << c.name;
            EXPECT_NEAR(stereo->translation[k], kRig600.T[k], 1e-6) << c.name;
        }
        // Both cameras' intrinsics are checked, relative to their size, because a gap on one side
        // could distort the estimate of the other.
        EXPECT_NEAR(v.right->fc[0], kRig600.right.fx, 1e-6 * kRig600.right.fx) << c.name;
        EXPECT_NEAR(v.right->cc[1], kRig600.right.cy, 1e-6 * kRig600.right.cy) << c.name;
        EXPECT_NEAR(v.left->fc[1], kRig600.left.fy, 1e-6 * kRig600.left.fy) << c.name;
        EXPECT_LT(stereo->rms, 1e-6) << c.name;
    }
}

// --- motion composition ---

// Views that all hold the target parallel to the image plane fix no focal length: that camera's
// single-camera calibration fails, and a stereo calibration on it is refused rather than run to a
// false result.
TEST(StereoCalibration, RefusesASetWhoseSingleCameraCalibrationFailed) {
    RigViews v;
    initCalibrationOptions(v.options, 25, 25, 180);
    std::vector<hxtest::Pose> rightPoses;
    for (int i = 0; i < 8; ++i) {
        const double depth = 700 + 40 * i;
        // All rotation vectors are zero. Only the position changes, with x from -160 to -148, y
        // from -160 to -145 and depth from 700 to 980, so scaling the focal length and the depth
        // together gives almost the same images.
        v.leftPoses.push_back({{0, 0, 0}, {-160.0 + 6 * (i % 3), -160.0 + 5 * (i % 4), depth}});
        rightPoses.push_back(kRig600.rightPose(v.leftPoses.back()));
    }
    CalibrationOptions o = v.options;
    v.left = hxtest::makeViews(o, 14, 14, 25, kRig600.left, v.leftPoses, 0, 3);
    v.right = hxtest::makeViews(o, 14, 14, 25, kRig600.right, rightPoses, 0, 1003);
    v.options = o;
    testing::internal::CaptureStdout();
    // Each single-camera calibration works on its own copy of the options, so neither can change
    // what the stereo call receives.
    CalibrationOptions lo = o, ro = o;
    // The left views lie parallel to the left image plane: its calibration fails. The right
    // camera, turned against the left, sees them tilted and calibrates.
    EXPECT_FALSE(calibrateSingle(*v.left, lo));
    EXPECT_TRUE(calibrateSingle(*v.right, ro));
    auto stereo = std::make_unique<StereoCalibration>();
    // These are taken after the single-camera calibrations, which may change the data themselves,
    // so a later difference can come only from the stereo call.
    const double leftFx = v.left->fc[0], rightFx = v.right->fc[0], u = v.left->x[0][0][0];
    HXStatus status = HX_NO_ERROR;
    std::string message;
    // Catching by hand keeps the status and message for the checks below. If nothing is thrown,
    // status stays HX_NO_ERROR and the first check fails with the false result printed.
    try {
        calibrateStereo(*v.left, *v.right, *stereo, v.options, 8);
    } catch (const HXError& e) {
        status = e.status;
        message = e.message;
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, HX_INVALID_CALIBRATION) << "rms " << stereo->rms << ", T " << stereo->translation[0]
                                              << ", right fx " << v.right->fc[0] << "; " << message;
    EXPECT_NE(message.find("single-camera calibration failed"), std::string::npos) << message;
    // Refused before any change.
    EXPECT_EQ(v.left->fc[0], leftFx);
    EXPECT_EQ(v.right->fc[0], rightFx);
    // A running calibration changes the corner units, so an untouched coordinate shows that the
    // refusal came before that conversion.
    EXPECT_EQ(v.left->x[0][0][0], u);
}

TEST(StereoMotion, DABIsTheKroneckerProducts) {
    const double a[6] = {1, 2, 3, 4, 5, 6}, b[6] = {7, -8, 9, 10, 11, -12};
    const Matrix A(2, 3, a), B(3, 2, b);
    // The product is 2 x 2 and so has 4 elements, and each factor has 6, which makes both
    // derivative matrices 4 x 6.
    Matrix dA(4, 6), dB(4, 6);
    dAB(A, B, dA, dB);
    // Column-major vectors: vec(AB) = (B^T (x) I) vec(A) = (I (x) A) vec(B).
    for (int i = 0; i < 2; ++i)
        for (int r = 0; r < 2; ++r)
            for (int k = 0; k < 3; ++k) {
                // Element (r, i) of AB sums A[r][k] * B[k][i] over k, so its derivative by A[r][k]
                // is B[k][i]. A has two rows, hence column r + 2k, while B has three, hence column
                // k + 3i below. For all indices zero, dA[1][1] is B[1][1] = 7.
                EXPECT_EQ(dA[r + 2 * i + 1][r + 2 * k + 1], B[k + 1][i + 1]);
                EXPECT_EQ(dB[r + 2 * i + 1][k + 3 * i + 1], A[r + 1][k + 1]);
            }
    double nonzeroA = 0, nonzeroB = 0;
    for (int r = 1; r <= 4; ++r)
        for (int c = 1; c <= 6; ++c) nonzeroA += dA[r][c] != 0, nonzeroB += dB[r][c] != 0;
    // Four outputs with three summands each give 12 entries. No input element is zero, so this
    // count proves that all other entries are zero.
    EXPECT_EQ(nonzeroA, 12);
    EXPECT_EQ(nonzeroB, 12);
    // One column too few for the six elements of A; the second call below has fitting outputs but
    // factors whose inner sizes, 3 and 2, disagree.
    Matrix wrong(4, 5);
    EXPECT_THROW(dAB(A, B, wrong, dB), std::logic_error);
    EXPECT_THROW(dAB(A, A, dA, dB), std::logic_error);
    // 3 x 3 times 3 x 1: dABdB is A itself.
    Matrix R(3, 3), t(3, 1), d1(3, 9), d2(3, 3);
    rotationFromVector(R, 0.1, 0.2, 0.3);
    // The contents of t do not matter here, because the derivative by the second factor depends on
    // the first alone.
    dAB(R, t, d1, d2);
    EXPECT_EQ(matMaxAbsDifference(d2, R), 0);
}

// Holds everything that one composition returns, so that the results for shifted inputs can be
// kept side by side and subtracted.
struct Composed {
    double om3[3], T3[3];
    Matrix R3{3, 3};
    MotionJacobians J;
};

// composeMotion takes the first rotation both as a vector and as a matrix, and the two must agree.
// Building R1 from om1 here keeps them in step when a test shifts om1; a stale matrix would
// falsify the difference quotients.
Composed compose(const double om1[3], const double T1[3], const double om2[3], const double T2[3]) {
    Composed c;
    Matrix R1(3, 3);
    rotationFromVector(R1, om1[0], om1[1], om1[2]);
    composeMotion(om1, R1, T1, om2, T2, c.om3, c.R3, c.T3, c.J);
    return c;
}

TEST(StereoMotion, ComposeMotionJacobiansMatchDifferences) {
    const double om1[3] = {0.3, -0.2, 0.5}, T1[3] = {10, -20, 700}, om2[3] = {0.02, -0.03, 0.01}, T2[3] = {-60, 1, 2};
    const Composed c = compose(om1, T1, om2, T2);
    // R3 = R2 R1, T3 = R2 T1 + T2.
    const Eigen::Matrix3d R3 = hxtest::rotationOf(om2) * hxtest::rotationOf(om1);
    const Eigen::Vector3d T3 = hxtest::rotationOf(om2) * Eigen::Vector3d(T1[0], T1[1], T1[2]) +
                               Eigen::Vector3d(T2[0], T2[1], T2[2]);
    // Eigen gives a unit axis and an angle, whose product is the rotation vector. This form is
    // unique because the composed angle stays below pi.
    const Eigen::AngleAxisd aa(R3);
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(c.om3[k], aa.axis()[k] * aa.angle(), 1e-12);
        EXPECT_NEAR(c.T3[k], T3[k], 1e-9);
    }
    // The rows follow the order om1, T1, om2, T2 used to fill the array in below, and the columns
    // hold the rotation and translation outputs. Changing one order without the other would
    // compare the wrong derivatives.
    const Matrix* jac[4][2] = {{&c.J.dom3dom1, &c.J.dT3dom1},
                               {&c.J.dom3dT1, &c.J.dT3dT1},
                               {&c.J.dom3dom2, &c.J.dT3dom2},
                               {&c.J.dom3dT2, &c.J.dT3dT2}};
    for (int which = 0; which < 4; ++which)
        for (int k = 0; k < 3; ++k) {
            double in[4][3];
            for (int q = 0; q < 3; ++q) in[0][q] = om1[q], in[1][q] = T1[q], in[2][q] = om2[q], in[3][q] = T2[q];
            // Odd rows shift a translation. With coordinates up to 700, a step of 1e-7 would lose
            // too many digits in the subtraction, so they use a larger one than the angles.
            const double h = which % 2 ? 1e-4 : 1e-7;
            in[which][k] += h;
            const Composed plus = compose(in[0], in[1], in[2], in[3]);
            // Taking off twice the step moves the input from +h to -h, which gives a central
            // difference whose error falls with the square of h.
            in[which][k] -= 2 * h;
            const Composed minus = compose(in[0], in[1], in[2], in[3]);
            for (int r = 0; r < 3; ++r) {
                const double dom = (plus.om3[r] - minus.om3[r]) / (2 * h), dT = (plus.T3[r] - minus.T3[r]) / (2 * h);
                EXPECT_NEAR((*jac[which][0])[r + 1][k + 1], dom, 1e-7) << which << " " << r << " " << k;
                // The tolerance grows with the derivative, since turning the second rotation moves
                // a point 700 away by about 700 units per radian.
                EXPECT_NEAR((*jac[which][1])[r + 1][k + 1], dT, 1e-5 * (1 + std::fabs(dT))) << which;
            }
        }
}

TEST(StereoMotion, IdentityAndZeroAngleCompositions) {
    const double om1[3] = {0.3, -0.2, 0.5}, T1[3] = {10, -20, 700}, zero[3] = {0, 0, 0};
    const Composed same = compose(om1, T1, zero, zero);
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(same.om3[k], om1[k], 1e-12);
        EXPECT_NEAR(same.T3[k], T1[k], 1e-12);
        for (int r = 1; r <= 3; ++r) {
            // The derivative of T3 by T1 is the second rotation itself, here exactly the identity,
            // so equality is demanded; the derivative by T2 is the identity for any rotation.
            EXPECT_EQ(same.J.dT3dT1[r][k + 1], r == k + 1 ? 1 : 0);
            EXPECT_EQ(same.J.dT3dT2[r][k + 1], r == k + 1 ? 1 : 0);
        }
    }
    // om2 = -om1 about the same axis: the composed rotation has angle 0 and finite Jacobians.
    const double back[3] = {-0.3, 0.2, -0.5};
    // Recovering a rotation vector from a matrix normally divides by the sine of the angle, which
    // is zero here. Without a branch for this case the Jacobians would be infinite or NaN.
    const Composed none = compose(om1, T1, back, zero);
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(none.om3[k], 0, 1e-15);
        for (int r = 1; r <= 3; ++r) {
            EXPECT_TRUE(std::isfinite(none.J.dom3dom1[r][k + 1]));
            EXPECT_TRUE(std::isfinite(none.J.dom3dom2[r][k + 1]));
        }
    }
}

// --- the problem's rules ---

TEST(StereoProblem, MediansCountsAndDistortionRule) {
    // Neither array is sorted. An odd count takes the middle value, and an even one the mean of
    // the middle two: (0.20 + 0.30) / 2 = 0.25.
    double five[5] = {0.10, 0.30, 0.20, 0.50, 0.40}, four[4] = {0.10, 0.40, 0.20, 0.30};
    EXPECT_DOUBLE_EQ(stereoMedian(five, 5), 0.30);
    EXPECT_DOUBLE_EQ(stereoMedian(four, 4), 0.25);

    CalibrationOptions o;
    initCalibrationOptions(o, 25, 25, 180);
    StereoCalibration stereo;
    EXPECT_EQ(stereoIntrinsicCount(stereo, o), 8);
    // Twelve pairs give 12 * 6 pose parameters, the stereo motion adds 6 and two cameras with 8
    // intrinsics add 16: 72 + 6 + 16 = 94. Without the intrinsics 78 remain.
    EXPECT_EQ(stereoParameterCount(stereo, o, 12), 94);
    stereo.estIntrinsics = false;
    EXPECT_EQ(stereoParameterCount(stereo, o, 12), 78);

    auto left = std::make_unique<CalibrationData>(o, 640, 480);
    auto right = std::make_unique<CalibrationData>(o, 640, 480);
    struct Case {
        double leftFx, rightFx;
        int nDist, expectN;
        bool expectK3;
    };
    // A count of -1 asks for the automatic choice, which adds k3 if either focal length divided by
    // the 640 pixel width is below 1.1. The limit itself does not count as below: 704 / 640 is 1.1
    // and gives 4.
    const Case cases[] = {
        {700, 720, -1, 5, true},   // 700 / 640 = 1.09375 < 1.1
        {720, 700, -1, 5, true},   // either camera
        {704, 704, -1, 4, false},  // exactly 1.1
        {600, 600, -3, 4, false},  // below -1: 4, flags unchanged
        {600, 600, 0, 0, false},
    };
    for (const Case& c : cases) {
        // Every case starts from the original options, because the function writes to both the
        // count and the flags.
        CalibrationOptions x = o;
        left->fc[0] = c.leftFx;
        right->fc[0] = c.rightFx;
        x.nDistParams = c.nDist;
        chooseDistortionParameters(x, *left, *right);
        EXPECT_EQ(x.nDistParams, c.expectN) << c.leftFx;
        EXPECT_EQ(x.estDist[4], c.expectK3) << c.leftFx;
    }
    CalibrationOptions two = o;
    for (bool& d : two.estDist) d = false;
    // A flag beyond the requested count is set beforehand: a count of 2 must switch on the first
    // two flags without clearing the fourth.
    two.estDist[3] = true;
    two.nDistParams = 2;
    chooseDistortionParameters(two, *left, *right);
    EXPECT_TRUE(two.estDist[0] && two.estDist[1] && !two.estDist[2] && two.estDist[3] && !two.estDist[4]);
}

TEST(StereoProblem, ReportNotFinite) {
    Matrix m(2, 2);
    m[1][2] = NAN;
    m[2][1] = NAN;
    testing::internal::CaptureStdout();
    EXPECT_EQ(reportNotFinite(m, "M"), 2);
    // Matrix positions count from 1 and are listed column by column, so (2,1) precedes (1,2). The
    // plain array further down counts from 0.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "M has 2 not finite values, at positions (2,1) (1,2) \n");
    testing::internal::CaptureStdout();
    // Without a name the values are still counted but nothing is printed; the captured text below
    // holds only the line for v.
    EXPECT_EQ(reportNotFinite(m, nullptr), 2);
    const double values[5] = {0, 1, 2, INFINITY, 4};
    // The first argument limits the scan to four values, which just reaches the infinity at index
    // 3.
    EXPECT_EQ(reportNotFinite(4, values, "v"), 1);
    EXPECT_EQ(reportNotFinite(0, values, "v"), 0);
    EXPECT_EQ(reportNotFinite(Matrix(3, 0), "empty"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "v has 1 not finite values, at positions 3 \n");
}

class StereoRig : public ::testing::Test {
  protected:
    // The diagnostics level and the log switch are globals. Resetting them here keeps a test that
    // fails halfway from changing the output of those after it.
    void TearDown() override {
        calibrationDiagnostics = 0;
        suppressImageRmsLog = 0;
    }
};

TEST_F(StereoRig, BaselinesAlongXAlongYAndZero) {
    // The three cases are a horizontal, a vertical and a zero baseline. The last has no direction
    // and no length to divide by, yet the motion must still be recovered.
    const double baselines[3][3] = {{-60, 0, 0}, {0, -60, 0}, {0, 0, 0}};
    for (const auto& T : baselines) {
        Rig rig = kRig600;
        std::copy(T, T + 3, rig.T);
        RigViews v = makeRig(rig, 8, 0, 2);
        auto stereo = std::make_unique<StereoCalibration>();
        calibrateStereo(*v.left, *v.right, *stereo, v.options, 8);
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(stereo->rotVect[k], rig.omega[k], 1e-8) << T[0] << " " << T[1];
            EXPECT_NEAR(stereo->translation[k], rig.T[k], 1e-6) << T[0] << " " << T[1];
        }
    }
}

TEST_F(StereoRig, IncompletePairsAreReportedLeftOutAndRestored) {
    RigViews v = makeRig(kRig600, 10, 0, 3);
    // Slot 2 only on the left, slot 5 only on the right, slot 7 on neither.
    v.right->imageValid[2] = false, --v.right->imageCnt;
    v.left->imageValid[5] = false, --v.left->imageCnt;
    v.left->imageValid[7] = v.right->imageValid[7] = false;
    --v.left->imageCnt, --v.right->imageCnt;
    // Both corners belong to slots that are valid on one side only, so the solver has to pass over
    // data that is really there.
    const double u = v.left->x[2][4][0], ur = v.right->x[5][4][0];
    auto stereo = std::make_unique<StereoCalibration>();
    testing::internal::CaptureStdout();
    // Ten pairs less slots 2, 5 and 7 leave 7 complete ones. Each camera still counts 8 images of
    // its own.
    calibrateStereo(*v.left, *v.right, *stereo, v.options, 7);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Some right data is missing for image pair 2\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Some left data is missing for image pair 5\n"), std::string::npos);
    EXPECT_NE(out.find("Some data is missing in both images of pair 7\n"), std::string::npos);
    // Slots that were never filled are reported as well, up to the last usable index 199.
    EXPECT_NE(out.find("Some data is missing in both images of pair 199\n"), std::string::npos);
    // The solver leaves incomplete pairs out only for the length of the call; the flag for the
    // side that has data must be set again afterwards.
    EXPECT_TRUE(v.left->imageValid[2]);
    EXPECT_FALSE(v.right->imageValid[2]);
    EXPECT_TRUE(v.right->imageValid[5]);
    EXPECT_EQ(v.left->imageCnt, 8);
    EXPECT_EQ(v.right->imageCnt, 8);
    // Left out slots stay in pixel units.
    EXPECT_EQ(v.left->x[2][4][0], u);
    EXPECT_EQ(v.right->x[5][4][0], ur);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(stereo->rotVect[k], kRig600.omega[k], 1e-8);
}

TEST_F(StereoRig, RefusalsBeforeAnyChange) {
    RigViews v = makeRig(kRig600, 4, 0, 4, false);
    auto stereo = std::make_unique<StereoCalibration>();
    struct Case {
        const char* name;
        // Each function breaks one rule on a copy of good data. It may change the pair count as
        // well, which is passed beside the data rather than inside it.
        void (*spoil)(RigViews&, int&);
        bool logic;  // a broken precondition rather than bad input
    };
    const Case cases[] = {
        {"201 pairs", [](RigViews&, int& n) { n = 201; }, false},
        {"nDistParams 6", [](RigViews& r, int&) { r.options.nDistParams = 6; }, false},
        {"not a leading run",
         [](RigViews& r, int&) {
             r.options.estDist[1] = false;
             // A count of 0 asks for no choice of parameters, so the gap at the second flag is not
             // filled in before the check sees it.
             r.options.nDistParams = 0;
         },
         false},
        {"601 corners", [](RigViews& r, int&) { r.options.cornerCnt = 601; }, false},
        {"slot 200 valid",
         [](RigViews& r, int&) {
             // Usable slots run from 0 to 199. The image count is raised too, so that the flag and
             // the count agree and only the slot's position is wrong.
             r.left->imageValid[200] = true;
             ++r.left->imageCnt;
         },
         false},
        {"pair count", [](RigViews&, int& n) { n = 3; }, true},
    };
    for (const Case& c : cases) {
        // Deep copies keep one case's damage out of the next, so each refusal has a single cause.
        RigViews w{v.options, std::make_unique<CalibrationData>(*v.left), std::make_unique<CalibrationData>(*v.right),
                   v.leftPoses};
        int n = 4;
        c.spoil(w, n);
        const double before = w.left->x[0][0][0];
        testing::internal::CaptureStdout();
        if (c.logic) {
            EXPECT_THROW(calibrateStereo(*w.left, *w.right, *stereo, w.options, n), std::logic_error) << c.name;
        } else {
            EXPECT_THROW(calibrateStereo(*w.left, *w.right, *stereo, w.options, n), HXError) << c.name;
        }
        const std::string out = testing::internal::GetCapturedStdout();
        if (c.logic) {
            // The data holds 4 complete pairs and the caller claims 3. Such a contradiction is a
            // logic_error, whereas input outside the limits raises HXError.
            EXPECT_NE(out.find("Assumption 4 == 3 does not hold\n"), std::string::npos) << out;
        }
        EXPECT_EQ(w.left->x[0][0][0], before) << c.name;
        // One result object serves all cases, so a rotation still at zero shows that none of the
        // refused calls wrote to it.
        EXPECT_EQ(stereo->rotVect[0], 0) << c.name;
        EXPECT_EQ(suppressImageRmsLog, 0);
    }
}

TEST_F(StereoRig, SixteenthTryRestoresWithDiffZero) {
    RigViews v = makeRig(kRig600, 4, 0, 5);
    // An unselected left corner far off counts in the tries' rms but not in the Jacobian pass:
    // no try lowers the rms, the 16th restores and the iteration ends.
    v.left->x[1][3][0] += 200;
    v.left->selected[1][3] = false;
    const double omega = v.left->rotVect[0][0];
    auto stereo = std::make_unique<StereoCalibration>();
    // This level is needed for the lines about single tries and step differences that the checks
    // below search for.
    calibrationDiagnostics = 2;
    testing::internal::CaptureStdout();
    calibrateStereo(*v.left, *v.right, *stereo, v.options, 4);
    const std::string out = testing::internal::GetCapturedStdout();
    // Both step weights are zero on the last try, so the parameters return to their starting
    // values. The resulting difference of zero is what ends the iteration.
    EXPECT_NE(out.find("at 16'th try, GaussW=        0; gradW=        0; -> "), std::string::npos) << out;
    EXPECT_NE(out.find("Can't find decreasing step after 16 tries. RMS stuck at "), std::string::npos);
    EXPECT_NE(out.find("diff =         0\n"), std::string::npos);
    // This line would appear only after an accepted step, and no step was accepted.
    EXPECT_EQ(out.find("After 1th step"), std::string::npos);
    EXPECT_NEAR(v.left->rotVect[0][0], omega, 1e-12);
}

TEST_F(StereoRig, IdenticalPosesDoNotBreakTheSolver) {
    // Every pair from one pose: the intrinsics are not all determined, the step search keeps the
    // parameters finite and the call ends normally.
    RigViews v = makeRig(kRig600, 1, 0, 9, false);
    for (CalibrationData* d : {v.left.get(), v.right.get()}) {
        for (int i = 1; i < 4; ++i) {
            // The corners of an image lie one after another as x and y pairs, so one copy of twice
            // the slot count moves them all. The selection flags have one entry per corner and
            // need half of that.
            std::copy(&d->x[0][0][0], &d->x[0][0][0] + 2 * kCalibCornerSlots, &d->x[i][0][0]);
            std::copy(&d->selected[0][0], &d->selected[0][0] + kCalibCornerSlots, &d->selected[i][0]);
            d->imageValid[i] = true;
        }
        d->imageCnt = 4;
    }
    // Intrinsics and poses are set by hand to the true values, so the solver starts at the
    // solution and has only the undetermined directions to cope with.
    hxtest::setIntrinsics(*v.left, kRig600.left);
    hxtest::setIntrinsics(*v.right, kRig600.right);
    const hxtest::Pose right = kRig600.rightPose(v.leftPoses[0]);
    for (int i = 0; i < 4; ++i) {
        for (int k = 0; k < 3; ++k) {
            v.left->rotVect[i][k] = v.leftPoses[0].omega[k];
            v.left->translation[i][k] = v.leftPoses[0].T[k];
            v.right->rotVect[i][k] = right.omega[k];
            v.right->translation[i][k] = right.T[k];
        }
        // The rotation is stored as a vector and as a matrix; both must describe the same pose, so
        // they are filled from the same source.
        v.left->R[i] = hxtest::toMatrix(hxtest::rotationOf(v.leftPoses[0].omega));
        v.right->R[i] = hxtest::toMatrix(hxtest::rotationOf(right.omega));
    }
    auto stereo = std::make_unique<StereoCalibration>();
    testing::internal::CaptureStdout();
    calibrateStereo(*v.left, *v.right, *stereo, v.options, 4);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::isfinite(stereo->rms));
    // The start is exact and the data has no noise, so the error must stay near zero even though
    // many sets of intrinsics fit.
    EXPECT_LT(stereo->rms, 1e-3);
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(std::isfinite(stereo->translation[k]));
}

TEST_F(StereoRig, PoseOnlyWithoutIntrinsicsAndTheBasicSolver) {
    RigViews v = makeRig(kRig600, 6, 0, 6);
    auto stereo = std::make_unique<StereoCalibration>();
    stereo->estIntrinsics = false;
    const double fx = v.left->fc[0];
    calibrateStereo(*v.left, *v.right, *stereo, v.options, 6);
    // Exact equality is right here: with the intrinsics held fixed, the focal length must come
    // back without even a rounding change.
    EXPECT_EQ(v.left->fc[0], fx);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(stereo->rotVect[k], kRig600.omega[k], 1e-8);

    // The first solve changed the data in v, so the second solver gets a new rig made with the
    // same arguments.
    RigViews w = makeRig(kRig600, 6, 0, 6);
    w.left->x[2][17][0] = NAN;  // skipped, not spread as NaN
    auto basic = std::make_unique<StereoCalibration>();
    hxtest::LogCapture log;
    calibrateStereoSvd(*w.left, *w.right, *basic, w.options, 6);
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(basic->rotVect[k], kRig600.omega[k], 1e-8);
        EXPECT_NEAR(basic->translation[k], kRig600.T[k], 1e-6);
    }
    EXPECT_LT(basic->rms, 1e-6);
    EXPECT_NE(log.text().find("Final stereo RMS: "), std::string::npos);
}

// Rectified cameras of a calibrated rig: shared focal length f, principal point at (320, 240), the
// image centre the triangulation takes.
void rectify(const CalibrationData& left, const CalibrationData& right, StereoCalibration& stereo, double f) {
    Matrix R(3, 3);
    rotationFromVector(R, stereo.rotVect[0], stereo.rotVect[1], stereo.rotVect[2]);
    // This has to come first: it fills the rectifying rotations and the rectified translation used
    // for Cz, and the camera matrices are then replaced by simple known ones.
    updateStereoRectification(left, right, R, stereo.translation, stereo, true);
    for (Matrix* K : {&stereo.KrectLeft, &stereo.KrectRight}) {
        K->setZero();
        (*K)[1][1] = (*K)[2][2] = f;
        (*K)[1][3] = 320;
        (*K)[2][3] = 240;
        (*K)[3][3] = 1;
    }
    stereo.KinvRectLeft = stereo.KrectLeft;
    // The inverse is formed in place, hence the copy before it. Both rectified cameras share one
    // matrix, so the right side can take over the finished inverse.
    matInverse(stereo.KinvRectLeft);
    stereo.KinvRectRight = stereo.KinvRectLeft;
    stereo.fcRectLeft[0] = stereo.fcRectLeft[1] = f;
    stereo.Cx = 1 / f;
    stereo.Cy = 1 / f;
    // Depth is this constant divided by the disparity in pixels. A baseline of 60 with f = 560
    // gives 33600, so a disparity of 48 means a depth of 700.
    stereo.Cz = std::fabs(stereo.translationRect[0]) * f;
}

TEST_F(StereoRig, RegistrationReportOfANoiseFreeRig) {
    // The true rig, so that the report alone is measured.
    RigViews v = makeRig(kRig600, 5, 0, 7, false);
    hxtest::setIntrinsics(*v.left, kRig600.left);
    hxtest::setIntrinsics(*v.right, kRig600.right);
    auto stereo = std::make_unique<StereoCalibration>();
    std::copy(kRig600.omega, kRig600.omega + 3, stereo->rotVect);
    std::copy(kRig600.T, kRig600.T + 3, stereo->translation);
    // The pair count is normally left by the calibration, which is not run here, and the report
    // requires it to match the valid images.
    stereo->pairCnt = 5;
    rectify(*v.left, *v.right, *stereo, 560);
    FILE* f = std::tmpfile();
    reportRegistrationError(*v.left, *v.right, v.options, *stereo, 640, 480, f);
    // Writing leaves the file position at the end, so without going back the loop below would read
    // nothing.
    std::rewind(f);
    std::string text;
    char buffer[4096];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, got);
    std::fclose(f);
    // Starting at 1 makes a failed scan visible, because 1 lies far above the limits checked
    // below.
    double mean = 1, sd = 1, maximum = 1;
    const size_t at = text.find("y alignment error (mean, standard dev): ");
    ASSERT_NE(at, std::string::npos) << text;
    std::sscanf(text.c_str() + at, "y alignment error (mean, standard dev): %lf %lf", &mean, &sd);
    std::sscanf(text.c_str() + text.find("y alignment error (Max): "), "y alignment error (Max): %lf", &maximum);
    // The inverse mapping stops once a point is within 1e-12 squared pixels (1e-6 px) of its raw
    // corner, which bounds how well the rectified rows can agree.
    EXPECT_LE(mean, 1e-6);
    EXPECT_LE(maximum, 2e-6);
    double worst = 0, sum = 0, squares = 0;
    int count = 0;
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < v.options.cornerCnt; ++j) {
            // The rows are compared again from the stored rectified corners, independently of the
            // printed figures, which allows tighter limits than the report's text.
            const double dy = std::fabs(v.left->xRect[i][j][1] - v.right->xRect[i][j][1]);
            worst = std::max(worst, dy);
            sum += dy;
            squares += dy * dy;
            ++count;
        }
    EXPECT_LE(worst, 2e-6);
    EXPECT_LE(sum / count, 2e-7);
    // Rounding can push the difference of two nearly equal numbers slightly below zero, and the
    // square root would then give NaN.
    EXPECT_LE(std::sqrt(std::max(0.0, squares / count - (sum / count) * (sum / count))), 3e-7);
    // Each distance between outer corners matches the target (to the inverse mapping's precision).
    int lines = 0;
    // Searching on from p + 1 steps past the current match; from p it would find the same line for
    // ever.
    for (size_t p = text.find("CornerDist "); p != std::string::npos; p = text.find("CornerDist ", p + 1)) {
        int k;
        double computed, actual, diff;
        ASSERT_EQ(std::sscanf(text.c_str() + p, "CornerDist %d: computed %lf actual %lf diff %lf", &k, &computed,
                              &actual, &diff),
                  4);
        EXPECT_LE(std::fabs(diff), 1e-4) << text.substr(p, 80);
        // Fourteen corners have 13 gaps of 25 mm, so each outer side measures 325 mm. Five pairs
        // with four sides each give the 20 lines counted below.
        EXPECT_NEAR(actual, 325, 1e-9);
        ++lines;
    }
    EXPECT_EQ(lines, 20);
    // 14 x 14: 14 rows of 7 width entries, then 7 rows of 14 height entries.
    const size_t widths = text.find("Metric error for targets points [widths]:  mean (stand dev, max)\n");
    const size_t heights = text.find("Metric error for targets points [heights]:  mean (stand dev, max)\n");
    ASSERT_NE(widths, std::string::npos);
    ASSERT_NE(heights, std::string::npos);
    const std::string widthBlock = text.substr(widths, heights - widths);
    // One header line and one line for each of the 14 rows make 15.
    EXPECT_EQ(std::count(widthBlock.begin(), widthBlock.end(), '\n'), 15);
    EXPECT_EQ(std::count(widthBlock.begin(), widthBlock.end(), '('), 1 + 14 * 7);  // the header has one
    // Triangulated points are the target points in left rectified camera coordinates.
    const Eigen::Matrix3d Rrect = [&] {
        Eigen::Matrix3d m;
        // The project's matrices count from 1 and Eigen's from 0, hence the shift of both indices.
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) m(r, c) = stereo->RrectLeft[r + 1][c + 1];
        return m;
    }();
    const hxtest::Pose& pose = v.leftPoses[2];
    // The target point goes into the left camera by the pose and is then turned by the rectifying
    // rotation. Corner 2 * 14 + 1 lies in row 2, column 1, which at 25 mm spacing is (25, 50, 0).
    const Eigen::Vector3d X = Rrect * (hxtest::rotationOf(pose.omega) * Eigen::Vector3d(25, 50, 0) +
                                       Eigen::Vector3d(pose.T[0], pose.T[1], pose.T[2]));
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(stereo->triangulatedPts[2][2 * 14 + 1][k], X[k], 1e-3);
}

// A grid with unequal sides shows whether rows and columns are mixed up, which the square 14 x 14
// target cannot reveal.
TEST_F(StereoRig, ReportOfANineBySixGridAndRefusedGrids) {
    CalibrationOptions o;
    initCalibrationOptions(o, 25, 25, 180);
    Rig rig = kRig600;
    const auto poses = hxtest::makeVisiblePoses(3, 8000, rig.left, 9, 6, 25, 400, 800, 0.26, 0.5);
    std::vector<hxtest::Pose> rightPoses;
    for (const auto& p : poses) rightPoses.push_back(rig.rightPose(p));
    auto left = hxtest::makeViews(o, 9, 6, 25, rig.left, poses);
    auto right = hxtest::makeViews(o, 9, 6, 25, rig.right, rightPoses);
    hxtest::setIntrinsics(*left, rig.left);
    hxtest::setIntrinsics(*right, rig.right);
    auto stereo = std::make_unique<StereoCalibration>();
    std::copy(rig.omega, rig.omega + 3, stereo->rotVect);
    std::copy(rig.T, rig.T + 3, stereo->translation);
    stereo->pairCnt = 3;
    rectify(*left, *right, *stereo, 560);
    FILE* f = std::tmpfile();
    reportRegistrationError(*left, *right, o, *stereo, 640, 480, f);
    std::rewind(f);
    std::string text;
    char buffer[4096];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, got);
    std::fclose(f);
    // The outer corners of a 9 x 6 grid: 0, 8, 53, 45; each pair's four sides 200, 125, 200, 125 mm.
    EXPECT_NE(text.find("CornerDist 0: computed 200.0"), std::string::npos) << text;
    EXPECT_NE(text.find("actual 125.000000"), std::string::npos);
    const size_t widths = text.find("[widths]");
    const size_t heights = text.find("[heights]");
    // Both searches start at the bracketed word, so the header's own parenthesis still falls
    // inside each block and is counted once.
    const std::string widthBlock = text.substr(widths, heights - widths);
    // Each of the 6 rows gives 9 / 2 = 4 width entries, rounded down because the count is odd. The
    // heights below give 6 / 2 = 3 rows of 9.
    EXPECT_EQ(std::count(widthBlock.begin(), widthBlock.end(), '('), 1 + 6 * 4);
    const std::string heightBlock = text.substr(heights);
    EXPECT_EQ(std::count(heightBlock.begin(), heightBlock.end(), '('), 1 + 3 * 9);

    o.gridCols = 301;
    o.gridRows = 1;
    FILE* g = std::tmpfile();
    // The grid is refused by an exception, so the file is closed only after the check and must
    // stay open until then.
    EXPECT_THROW(reportRegistrationError(*left, *right, o, *stereo, 640, 480, g), HXError);
    std::fclose(g);
    stereo->pairCnt = 2;
    // Three images are valid on each side but the count now says 2; this mismatch is a broken
    // precondition, hence logic_error instead of HXError.
    EXPECT_THROW(rectifyAndTriangulateCorners(*left, *right, o, *stereo, 640, 480), std::logic_error);
}

TEST(StereoDump, LevelsAndFiles) {
    CalibrationOptions o;
    initCalibrationOptions(o, 25, 25, 180);
    // Two corners keep the dump short enough to compare literally, and the only valid image sits
    // in slot 4 to show that the printed number is the slot and not a running count.
    o.cornerCnt = 2;
    auto d = std::make_unique<CalibrationData>(o, 640, 480);
    d->imageValid[4] = true;
    d->imageCnt = 1;
    // Each call writes to its own temporary file and returns the whole text, so the outputs of
    // different levels never run together.
    auto dump = [&](int level) {
        FILE* f = std::tmpfile();
        dumpCalibrationData(*d, o, f, level);
        std::rewind(f);
        std::string text;
        char buffer[4096];
        for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, got);
        std::fclose(f);
        return text;
    };
    // Level 0 writes nothing at all, level 1 gives six summary lines, and level 2 also lists the
    // corners and pose of each valid image.
    EXPECT_EQ(dump(0), "");
    const std::string one = dump(1);
    EXPECT_EQ(std::count(one.begin(), one.end(), '\n'), 6);
    EXPECT_EQ(one.rfind("CalibrationData: \nWidth, Height: 640 480\nImage count: 1\n", 0), 0u);
    const std::string two = dump(2);
    EXPECT_NE(two.find("Image 4\nx[4][0] 0.000000 0.000000\nx[4][1] 0.000000 0.000000\n"), std::string::npos) << two;
    EXPECT_NE(two.find("Image 4: translation vector 0.000000 0.000000 0.000000\n"), std::string::npos);

    std::string dir = (std::filesystem::temp_directory_path() / "hx_dump_XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const std::string existing = std::string(dir) + "/existing.txt", fresh = std::string(dir) + "/fresh.txt";
    FILE* f = std::fopen(existing.c_str(), "w");
    std::fputs("keep me\n", f);
    std::fclose(f);
    // A file that already exists must keep its first line, while a new name must lead to a new
    // file; the checks below look at both.
    dumpCalibrationDataFile(existing.c_str());
    dumpCalibrationDataFile(fresh.c_str());
    f = std::fopen(existing.c_str(), "r");
    char line[32] = {};
    ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
    std::fclose(f);
    EXPECT_STREQ(line, "keep me\n");
    EXPECT_EQ(access(fresh.c_str(), F_OK), 0);
    std::remove(existing.c_str());
    std::remove(fresh.c_str());
    // rmdir removes only an empty directory, so both files have to be deleted before it.
    rmdir(dir.c_str());
}

}  // namespace
