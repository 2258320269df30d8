/*
 * Checks the rotations that rectify a stereo pair by testing geometric properties of the results
 * instead of stored matrices. Poses are built in Eigen, handed to the solver as Matrix through
 * fromEigen, and the results come back through toEigen for comparison. Throughout, R and T map
 * left camera coordinates to right ones as Xr = R X + T. The last test fills a whole stereo
 * record, then feeds its rotation vectors into a second record to show that they lead back to the
 * same matrices.
 */
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <memory>
#include <random>

#include "maths/MatrixTools.h"
#include "solver/CalibrationData.h"
#include "solver/StereoRectification.h"

namespace {

// Matrix counts rows and columns from 1 and Eigen from 0, hence the shift by one; m must be at
// least 3 by 3.
Eigen::Matrix3d toEigen(const Matrix& m) {
    Eigen::Matrix3d e;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) e(r, c) = m[r + 1][c + 1];
    return e;
}

Matrix fromEigen(const Eigen::Matrix3d& e) {
    Matrix m(3, 3);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) m[r + 1][c + 1] = e(r, c);
    return m;
}

RawIntrinsics camera(double f, double cx, double cy) {
    RawIntrinsics c;
    c.fc[0] = c.fc[1] = f;
    c.cc[0] = cx;
    c.cc[1] = cy;
    return c;
}

void expectRotation(const Eigen::Matrix3d& R) {
    EXPECT_LT((R * R.transpose() - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_NEAR(R.determinant(), 1.0, 1e-12);
}

// axis must have unit length, because AngleAxisd does not normalize it; angle is in radians, and
// the length of T is the baseline.
struct PairCase {
    const char* name;
    Eigen::Vector3d axis;
    double angle;
    Eigen::Vector3d T;
};

TEST(StereoRectificationTest, InvariantsOfTheRectifiedPair) {
    const PairCase cases[] = {
        {"horizontal, small rotation", Eigen::Vector3d(0.2, 1, -0.1).normalized(), 0.03, {-60, 1.5, 0.8}},
        {"horizontal, positive x", Eigen::Vector3d(1, 0, 0), 0.02, {55, -2, 3}},
        // The new x axis is built along the baseline, so a vertical pair is turned on its side too.
        {"vertical", Eigen::Vector3d(0, 0, 1), 0.01, {0.5, -60, 0}},
        {"larger rotation", Eigen::Vector3d(0.3, -0.5, 1).normalized(), 0.2, {-40, 5, 10}},
    };
    for (const PairCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Eigen::Matrix3d Re = Eigen::AngleAxisd(c.angle, c.axis).toRotationMatrix();
        const Matrix R = fromEigen(Re);
        const double T[3] = {c.T.x(), c.T.y(), c.T.z()};
        Matrix RL(3, 3), RR(3, 3);
        // The two cameras differ in focal length and principal point, yet the checks below use
        // rotations and T alone, so they must hold whatever the intrinsics.
        computeStereoRectification(camera(600, 318, 242), camera(605, 322, 236), R, T, RL, RR);
        const Eigen::Matrix3d L = toEigen(RL), Rr = toEigen(RR);
        expectRotation(L);
        expectRotation(Rr);
        // One shared orientation: RrectRight = RrectLeft R^T.
        EXPECT_LT((Rr - L * Re.transpose()).cwiseAbs().maxCoeff(), 1e-12);
        // The rectified baseline lies on the x axis.
        const Eigen::Vector3d b = Rr * c.T;
        EXPECT_NEAR(b.y(), 0, 1e-9);
        EXPECT_NEAR(b.z(), 0, 1e-9);
        // A rotation keeps lengths, so with y and z at zero x carries all of T: {-40, 5, 10} gives
        // sqrt(1725), about 41.53. The sign is left open because the cases have baselines pointing
        // both ways.
        EXPECT_NEAR(std::fabs(b.x()), c.T.norm(), 1e-9);
        // Rectified rows of any scene point agree in both cameras.
        std::mt19937 gen(3);
        // Depths from 800 against baselines of about 60 keep z well away from zero in the
        // divisions below.
        std::uniform_real_distribution<double> u(-500, 500), depth(800, 3000);
        for (int i = 0; i < 10; ++i) {
            const Eigen::Vector3d X(u(gen), u(gen), depth(gen));
            // Re * X + T is the point seen from the right camera. As Rr = L Re^T, r equals l plus
            // Rr T, a shift along x, so y and z agree.
            const Eigen::Vector3d l = L * X, r = Rr * (Re * X + c.T);
            EXPECT_NEAR(l.y() / l.z(), r.y() / r.z(), 1e-12);
        }
    }
}

// Parallel cameras with the baseline already on the x axis must come back as identities, not as a
// half turn, although T points to negative x.
TEST(StereoRectificationTest, AlignedPairNeedsNoRotation) {
    Matrix R(3, 3), RL(3, 3), RR(3, 3);
    R.setIdentity();
    const double T[3] = {-60, 0, 0};
    computeStereoRectification(camera(600, 319.5, 239.5), camera(600, 319.5, 239.5), R, T, RL, RR);
    EXPECT_LT((toEigen(RL) - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff(), 1e-15);
    EXPECT_LT((toEigen(RR) - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff(), 1e-15);
}

// A zero T gives no direction for the new x axis. The left camera then stays as it is and the
// right one just undoes R, compared exactly.
TEST(StereoRectificationTest, NoBaseline) {
    const Eigen::Matrix3d Re = Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitY()).toRotationMatrix();
    Matrix RL(3, 3), RR(3, 3);
    const double T[3] = {0, 0, 0};
    computeStereoRectification(camera(600, 320, 240), camera(600, 320, 240), fromEigen(Re), T, RL, RR);
    EXPECT_EQ((toEigen(RL) - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff(), 0);
    EXPECT_EQ((toEigen(RR) - Re.transpose()).cwiseAbs().maxCoeff(), 0);
}

// With |-60| > |0.5| the baseline is nearer to y, so it takes a turn of only about 0.48 degrees,
// and y keeps its negative sign.
TEST(StereoRectificationTest, AlignmentTurnsBaselineOntoTheNearerAxis) {
    Matrix RL(3, 3), RR(3, 3);
    RL.setIdentity();
    RR.setIdentity();
    const double T[3] = {0.5, -60, 0};
    alignBaselineWithAxis(T, RL, RR);
    const Eigen::Vector3d b = toEigen(RR) * Eigen::Vector3d(0.5, -60, 0);
    EXPECT_NEAR(b.x(), 0, 1e-12);
    EXPECT_NEAR(b.y(), -std::hypot(0.5, 60), 1e-12);
    // Both cameras must get the same turn, or their shared orientation would be lost.
    EXPECT_LT((toEigen(RL) - toEigen(RR)).cwiseAbs().maxCoeff(), 1e-15);
}

TEST(StereoRectificationTest, UpdateFillsTheStereoRecord) {
    CalibrationOptions options;
    initCalibrationOptions(options, 0, 0, 180.0);
    auto left = std::make_unique<CalibrationData>(options, 640, 480);
    auto right = std::make_unique<CalibrationData>(options, 640, 480);
    left->fc[0] = left->fc[1] = 600;
    left->cc[0] = 320, left->cc[1] = 240;
    right->fc[0] = right->fc[1] = 602;
    right->cc[0] = 318, right->cc[1] = 243;
    auto stereo = std::make_unique<StereoCalibration>();
    const Eigen::Matrix3d Re =
        Eigen::AngleAxisd(0.04, Eigen::Vector3d(0.1, 1, 0.2).normalized()).toRotationMatrix();
    const Matrix R = fromEigen(Re);
    const double T[3] = {-58, 1, 2};
    updateStereoRectification(*left, *right, R, T, *stereo, true);

    const Eigen::Matrix3d L = toEigen(stereo->RrectLeft), Rr = toEigen(stereo->RrectRight);
    // EXPECT_LT needs a bound above zero; 1e-300 in effect demands that the stored transposes
    // match exactly.
    EXPECT_LT((toEigen(stereo->RrectLeftT) - L.transpose()).cwiseAbs().maxCoeff(), 0.0 + 1e-300);
    EXPECT_LT((toEigen(stereo->RrectRightT) - Rr.transpose()).cwiseAbs().maxCoeff(), 1e-300);
    // The rectified translation keeps its direction along x: -sqrt(58^2 + 1 + 2^2), about -58.04.
    EXPECT_NEAR(stereo->translationRect[0], -Eigen::Vector3d(-58, 1, 2).norm(), 1e-9);
    EXPECT_NEAR(stereo->translationRect[1], 0, 1e-9);
    EXPECT_EQ((toEigen(stereo->Rrect) - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff(), 0);
    // A rotation vector is the unit axis times the angle in radians, so the stored three numbers
    // can be compared with this product.
    const Eigen::AngleAxisd aa(L);
    EXPECT_LT(
        (aa.axis() * aa.angle() -
         Eigen::Vector3d(stereo->rotVectRectLeft[0], stereo->rotVectRectLeft[1], stereo->rotVectRectLeft[2]))
            .cwiseAbs()
            .maxCoeff(),
        1e-12);

    // From the stored vectors, already aligned: the record's matrices are those vectors' rotations.
    auto again = std::make_unique<StereoCalibration>();
    for (int i = 0; i < 3; ++i) {
        again->rotVectRectLeft[i] = stereo->rotVectRectLeft[i];
        again->rotVectRectRight[i] = stereo->rotVectRectRight[i];
    }
    updateStereoRectification(*left, *right, R, T, *again, false);
    // Going from matrix to vector and back rounds, so this comparison allows 1e-12 where the
    // transposes above had to be exact.
    EXPECT_LT((toEigen(again->RrectLeft) - L).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_LT((toEigen(again->RrectRight) - Rr).cwiseAbs().maxCoeff(), 1e-12);
}

}  // namespace
