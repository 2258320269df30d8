// The solver's camera model and its derivatives against the test's own model, central differences
// and Eigen's rotations.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "SolverTestSupport.h"
#include "core/HXError.h"
#include "maths/MatrixTools.h"
#include "solver/CalibrationModel.h"

namespace {

using hxtest::Camera;
using hxtest::Pose;

// The order inside the last braces is k1, k2, p1, p2, k3, as the formula test unpacks them. The
// entries are picked by index elsewhere: [0] must stay free of distortion for the
// central-difference test, and [1] is the purely radial lens the reprojection tests use. The third
// has tangential terms and k3 as well, so no term of the model drops out.
const Camera kLenses[] = {
    {600, 602, 322.3, 241.7, {0, 0, 0, 0, 0}},
    {600, 602, 322.3, 241.7, {-0.12, 0.03, 0, 0, 0}},
    {251, 249, 318, 243, {-0.3, 0.09, 0.0012, -0.0009, -0.012}},
};

// Runs its tests once per lens. The poses do not depend on the lens, so a failure for one lens and
// not for another points at the distortion terms.
class CameraModel : public ::testing::TestWithParam<Camera> {
  protected:
    // The options come first because makeViews takes them. The target is a 9 by 6 grid with pitch
    // 25, so cornerCnt is 54, and data->x holds the image points made by the test's own camera
    // model.
    void SetUp() override {
        initCalibrationOptions(options, 25, 25, 180);
        poses = hxtest::makePoses(3, 11, hxtest::gridCentre(9, 6, 25), 400, 900, 0.25, 0.7);
        data = hxtest::makeViews(options, 9, 6, 25, GetParam(), poses);
    }
    CalibrationOptions options;
    std::vector<Pose> poses;
    std::unique_ptr<CalibrationData> data;
};

// Compares two separate implementations: data->x comes from the test support code, out from the
// solver. R is built with the test's rotationOf instead of rotationFromVector, so a failure here
// concerns the projection and not the solver's rotation code.
TEST_P(CameraModel, ProjectPointsMatchesTheWrittenOutModel) {
    const Camera& cam = GetParam();
    double out[kCalibCornerSlots][2];
    for (size_t i = 0; i < poses.size(); ++i) {
        const Matrix R = hxtest::toMatrix(hxtest::rotationOf(poses[i].omega));
        const double fc[2] = {cam.fx, cam.fy}, cc[2] = {cam.cx, cam.cy};
        projectPoints(data->targetPts[i], R, poses[i].T, fc, cc, cam.k, out, options);
        for (int j = 0; j < options.cornerCnt; ++j) {
            EXPECT_NEAR(out[j][0], data->x[i][j][0], 1e-9);
            EXPECT_NEAR(out[j][1], data->x[i][j][1], 1e-9);
        }
    }
}

// Projections and the five derivative blocks of computeAllPartials for one pose.
struct Partials {
    double points[kCalibCornerSlots][2];
    // Two rows per corner and one column per parameter, so 108 rows fit exactly the 54 corners of
    // the 9 by 6 grid. Indices start at 1: corner j, counted from 0, has its u row at 2j + 1 and
    // its v row at 2j + 2. Another grid size needs other row counts here, since computeAllPartials
    // checks the shapes.
    Matrix dom{108, 3}, dT{108, 3}, df{108, 2}, dc{108, 2}, dk{108, 5};
};

// Works on the target points of image 0. R is rebuilt from omega at each call, so the two stay
// consistent when a caller steps one component of omega for a difference quotient.
void partialsAt(const CalibrationData& d, const CalibrationOptions& o, const double omega[3], const double T[3],
                const double fc[2], const double cc[2], const double kc[5], Partials& p) {
    Matrix R(3, 3);
    rotationFromVector(R, omega[0], omega[1], omega[2]);
    computeAllPartials(d.targetPts[0], omega, R, T, fc, cc, kc, p.points, p.dom, p.dT, p.df, p.dc, p.dk, o);
}

// Without distortion the radial factor is 1 and the tangential terms vanish, so the solver's
// formulas coincide with the true derivatives and can be compared with differences of its own
// projection. With another lens this comparison would not hold.
TEST(CameraModelPartials, MatchCentralDifferencesWithoutDistortion) {
    CalibrationOptions options;
    initCalibrationOptions(options, 25, 25, 180);
    const Camera cam = kLenses[0];
    const auto poses = hxtest::makePoses(1, 5, hxtest::gridCentre(9, 6, 25), 500, 500, 0.4, 0.4);
    auto data = hxtest::makeViews(options, 9, 6, 25, cam, poses);
    // 15 parameters: omega, T, f, c, k.
    double params[15] = {poses[0].omega[0], poses[0].omega[1], poses[0].omega[2], poses[0].T[0], poses[0].T[1],
                         poses[0].T[2], cam.fx, cam.fy, cam.cx, cam.cy, 0, 0, 0, 0, 0};
    Partials at;
    // The offsets cut params into the five arguments: omega at 0, T at 3, f at 6, c at 8, k at 10.
    // A step in one element of params therefore reaches exactly one parameter of the model.
    partialsAt(*data, options, params, params + 3, params + 6, params + 8, params + 10, at);
    for (int p = 0; p < 15; ++p) {
        // Angles and distortion coefficients get a step of 1e-6; translations and intrinsics,
        // which are in the hundreds, take 1e-4. A much smaller step would lose digits in the
        // subtraction of two pixel values, a much larger one would add curvature error.
        const double h = p < 3 ? 1e-6 : p < 6 ? 1e-4 : p < 10 ? 1e-4 : 1e-6;
        double plus[15], minus[15];
        std::copy(params, params + 15, plus);
        std::copy(params, params + 15, minus);
        plus[p] += h;
        minus[p] -= h;
        Partials a, b;
        partialsAt(*data, options, plus, plus + 3, plus + 6, plus + 8, plus + 10, a);
        partialsAt(*data, options, minus, minus + 3, minus + 6, minus + 8, minus + 10, b);
        // Block and column follow the layout of params. For p = 7, fy, the block is df and col is
        // 1, which is column 2 of the matrix.
        const Matrix& block = p < 3 ? at.dom : p < 6 ? at.dT : p < 8 ? at.df : p < 10 ? at.dc : at.dk;
        const int col = p < 3 ? p : p < 6 ? p - 3 : p < 8 ? p - 6 : p < 10 ? p - 8 : p - 10;
        for (int j = 0; j < options.cornerCnt; ++j)
            for (int uv = 0; uv < 2; ++uv) {
                const double numeric = (a.points[j][uv] - b.points[j][uv]) / (2 * h);
                // Row and column are shifted to start at 1. Corner 3 with uv = 1 reads row 2 * 3 +
                // 1 + 1 = 8, its v row.
                const double analytic = block[2 * j + 1 + uv][col + 1];
                // The tolerance is relative for large derivatives and falls back to 1e-5 absolute
                // where the derivative is near zero.
                EXPECT_NEAR(analytic, numeric, 1e-5 * (1 + std::fabs(numeric))) << "parameter " << p << " corner " << j;
            }
    }
}

// The system's formulas, evaluated independently: they are not the true derivatives once kc != 0.
TEST_P(CameraModel, PartialsFollowTheSystemFormulas) {
    // Each expected value is rebuilt from the pose and the lens with Eigen; of the solver's
    // results, p alone enters the comparisons.
    const Camera& cam = GetParam();
    const double fc[2] = {cam.fx, cam.fy}, cc[2] = {cam.cx, cam.cy};
    Partials p;
    partialsAt(*data, options, poses[0].omega, poses[0].T, fc, cc, cam.k, p);
    const Eigen::Matrix3d R = hxtest::rotationOf(poses[0].omega);
    const Eigen::Vector3d T(poses[0].T[0], poses[0].T[1], poses[0].T[2]);
    const double k1 = cam.k[0], k2 = cam.k[1], p1 = cam.k[2], p2 = cam.k[3], k3 = cam.k[4];
    for (int j = 0; j < options.cornerCnt; ++j) {
        const Eigen::Vector3d X(data->targetPts[0][j][0], data->targetPts[0][j][1], data->targetPts[0][j][2]);
        const Eigen::Vector3d P = R * X + T;
        const double xn = P.x() / P.z(), yn = P.y() / P.z(), r2 = xn * xn + yn * yn;
        // Radial factor from the undistorted radius. For the second lens at xn = 0.5, yn = 0: r2 =
        // 0.25 and Q = 1 - 0.03 + 0.001875 = 0.971875, so xr is about 0.4859.
        const double Q = 1 + k1 * r2 + k2 * r2 * r2 + k3 * r2 * r2 * r2;
        const double xr = Q * xn, yr = Q * yn;
        // True pose derivatives of xn, yn by numerical differences of the pinhole projection.
        for (int q = 0; q < 6; ++q) {
            const double h = 1e-7;
            // Moves one pose parameter by s and returns the undistorted image coordinates.
            // Distortion stays out because the formulas below apply it to these derivatives by
            // hand.
            auto normalised = [&](double s) {
                double w[3] = {poses[0].omega[0], poses[0].omega[1], poses[0].omega[2]};
                Eigen::Vector3d t = T;
                // q = 0..2 steps the rotation vector, q = 3..5 the translation.
                if (q < 3) w[q] += s; else t[q - 3] += s;
                const Eigen::Vector3d Pq = hxtest::rotationOf(w) * X + t;
                return Eigen::Vector2d(Pq.x() / Pq.z(), Pq.y() / Pq.z());
            };
            const Eigen::Vector2d d = (normalised(h) - normalised(-h)) / (2 * h);
            // Chain rule through r2 = xn^2 + yn^2, then through the polynomial Q.
            const double dr2 = 2 * xn * d.x() + 2 * yn * d.y();
            const double dQ = dr2 * (k1 + 2 * k2 * r2 + 3 * k3 * r2 * r2);
            // The factors a, b and c carry the tangential terms and are zero when p1 = p2 = 0.
            // They are built from xr and yr, while d holds derivatives of xn and yn.
            const double a = 6 * p2 * xr + 2 * p1 * yr, b = 2 * p2 * yr + 2 * p1 * xr, c = 6 * p1 * yr + 2 * p2 * xr;
            // dQ multiplies xr, where the plain product rule for Q * xn has xn. The two agree when
            // Q is 1, as for the first lens. Replacing xr by xn here would give the mathematical
            // derivative of the radial part but no longer the value the solver returns.
            const double du = cam.fx * (d.x() * a + dQ * xr + d.x() * Q + d.y() * b);
            const double dv = cam.fy * (d.x() * b + dQ * yr + d.y() * Q + d.y() * c);
            const Matrix& block = q < 3 ? p.dom : p.dT;
            // q % 3 + 1 is the column inside the block: q = 4, the second translation component,
            // reads column 2 of dT.
            EXPECT_NEAR(block[2 * j + 1][q % 3 + 1], du, 1e-5 * (1 + std::fabs(du)));
            EXPECT_NEAR(block[2 * j + 2][q % 3 + 1], dv, 1e-5 * (1 + std::fabs(dv)));
        }
        // t1 multiplies p1 in u and p2 in v, so it changes place between the two lists below: slot
        // 2 (p1) holds t1 for u and t3 for v, slot 3 (p2) holds t2 for u and t1 for v. The
        // sixth-order term comes last, because k3 follows the tangential coefficients.
        const double t1 = 2 * xr * yr, t2 = r2 + 2 * xr * xr, t3 = r2 + 2 * yr * yr;
        const double expectU[5] = {cam.fx * r2 * xr, cam.fx * r2 * r2 * xr, cam.fx * t1, cam.fx * t2,
                                   cam.fx * r2 * r2 * r2 * xr};
        const double expectV[5] = {cam.fy * r2 * yr, cam.fy * r2 * r2 * yr, cam.fy * t3, cam.fy * t1,
                                   cam.fy * r2 * r2 * r2 * yr};
        for (int k = 0; k < 5; ++k) {
            EXPECT_NEAR(p.dk[2 * j + 1][k + 1], expectU[k], 1e-9 * (1 + std::fabs(expectU[k])));
            EXPECT_NEAR(p.dk[2 * j + 2][k + 1], expectV[k], 1e-9 * (1 + std::fabs(expectV[k])));
        }
        // Since u = fx * xd + cx and v = fy * yd + cy, the derivatives by focal length are xd and
        // yd themselves. The cross terms are constants 0 and those by the principal point are
        // constants 1, hence the exact comparisons.
        const double xd = xr + p1 * t1 + p2 * t2, yd = yr + p1 * t3 + p2 * t1;
        EXPECT_NEAR(p.df[2 * j + 1][1], xd, 1e-12);
        EXPECT_EQ(p.df[2 * j + 1][2], 0);
        EXPECT_NEAR(p.df[2 * j + 2][2], yd, 1e-12);
        EXPECT_EQ(p.dc[2 * j + 1][1], 1);
        EXPECT_EQ(p.dc[2 * j + 2][2], 1);
        EXPECT_EQ(p.dc[2 * j + 2][1], 0);
        // computeAllPartials also returns the projections; they have to match the same
        // observations that the projectPoints test uses.
        EXPECT_NEAR(p.points[j][0], data->x[0][j][0], 1e-9);
        EXPECT_NEAR(p.points[j][1], data->x[0][j][1], 1e-9);
    }
}

// Two TEST_P bodies over three lenses give six test runs. Without this line neither body would
// run.
INSTANTIATE_TEST_SUITE_P(Lenses, CameraModel, ::testing::ValuesIn(kLenses));

TEST(CameraModelPartials, WrongShapesAndCountsAreRefused) {
    CalibrationOptions options;
    initCalibrationOptions(options, 25, 25, 180);
    // Ten corners need 20 rows. The first block passed below has 19, while the others fit, so the
    // refusal can come from that one block.
    options.cornerCnt = 10;
    double pts[kCalibCornerSlots][3] = {}, out[kCalibCornerSlots][2];
    const double w[3] = {0.1, 0, 0}, T[3] = {0, 0, 500}, fc[2] = {600, 600}, cc[2] = {320, 240}, kc[5] = {};
    Matrix R(3, 3), small(19, 3), m3(20, 3), m2(20, 2), m5(20, 5);
    R.setIdentity();
    // A matrix of the wrong shape is expected to raise std::logic_error, whereas the corner count
    // below is expected to raise HXError. The throw is the outcome being tested, so it does not
    // matter that R is the identity while w is not zero.
    EXPECT_THROW(computeAllPartials(pts, w, R, T, fc, cc, kc, out, small, m3, m2, m2, m5, options), std::logic_error);
    options.cornerCnt = 601;
    EXPECT_THROW(projectPoints(pts, R, T, fc, cc, kc, out, options), HXError);
}

// --- rotation derivatives ---

Eigen::Matrix<double, 9, 3> numericRotationDerivative(const double omega[3]) {
    Eigen::Matrix<double, 9, 3> d;
    const double h = 1e-6;
    for (int k = 0; k < 3; ++k) {
        double plus[3] = {omega[0], omega[1], omega[2]}, minus[3] = {omega[0], omega[1], omega[2]};
        plus[k] += h;
        minus[k] -= h;
        Matrix Rp(3, 3), Rm(3, 3);
        rotationFromVector(Rp, plus[0], plus[1], plus[2]);
        rotationFromVector(Rm, minus[0], minus[1], minus[2]);
        // e runs through R column by column: e % 3 is the row and e / 3 the column. For e = 5 that
        // is row 2, column 1 from zero, or [3][2] in Matrix. The rows of dRdr and the columns of
        // dwdR use this same order.
        for (int e = 0; e < 9; ++e) d(e, k) = (Rp[e % 3 + 1][e / 3 + 1] - Rm[e % 3 + 1][e / 3 + 1]) / (2 * h);
    }
    return d;
}

TEST(RotationDerivatives, VectorDerivativeMatchesDifferences) {
    // A quarter turn about z is put in by hand because its cosine is zero to rounding, a value the
    // random angles are unlikely to meet.
    std::vector<Eigen::Vector3d> omegas = {{0, 0, M_PI / 2}};
    hxtest::Rng rng(3);
    for (int i = 0; i < 8; ++i) {
        Eigen::Vector3d axis(rng.normal(), rng.normal(), rng.normal());
        // Normalising removes the length of the drawn vector, so uniform alone sets the angle. It
        // stays between 0.05 and 3.0, away from the special case at zero and below pi.
        omegas.push_back(axis.normalized() * rng.uniform(0.05, 3.0));
    }
    for (const Eigen::Vector3d& w : omegas) {
        const double omega[3] = {w.x(), w.y(), w.z()};
        Matrix dRdr(9, 3);
        rotationVectorDerivative(omega, dRdr);
        const auto numeric = numericRotationDerivative(omega);
        for (int e = 0; e < 9; ++e)
            for (int k = 0; k < 3; ++k) EXPECT_NEAR(dRdr[e + 1][k + 1], numeric(e, k), 1e-8) << w.transpose();
    }
}

TEST(RotationDerivatives, VectorDerivativeIsZeroAtZeroAndChecksItsShape) {
    const double zero[3] = {0, 0, 0};
    Matrix dRdr(9, 3);
    // The fill with 7 shows that the function writes each of the 27 elements at zero rotation, and
    // does not simply return and leave the old content.
    dRdr.fill(7);
    rotationVectorDerivative(zero, dRdr);
    for (int e = 1; e <= 9; ++e)
        for (int k = 1; k <= 3; ++k) EXPECT_EQ(dRdr[e][k], 0);
    // The transposed shape also has 27 elements, so a check of the element count would let it
    // pass; rows and columns have to be checked separately.
    Matrix wrong(3, 9);
    EXPECT_THROW(rotationVectorDerivative(zero, wrong), std::logic_error);
}

// The log map as the derivative's formula reads it: theta / (2 sin theta) times the axial vector,
// theta from the trace, over any nine elements.
Eigen::Vector3d logMap(const Eigen::Matrix3d& R) {
    // Precondition: theta is neither 0 nor pi, because s is zero there and the result is divided
    // by it. The caller below draws angles from 0.1 to 2.8.
    const double c = ((R.trace() - 1) / 2), s = std::sqrt(1 - c * c), theta = std::atan2(s, c);
    const Eigen::Vector3d o(R(2, 1) - R(1, 2), R(0, 2) - R(2, 0), R(1, 0) - R(0, 1));
    return theta / (2 * s) * o;
}

// The derivative treats the nine elements of R as independent. Each is stepped alone, which makes
// plus and minus slightly non-orthogonal, so the comparison needs logMap's plain formula and not a
// routine that expects a true rotation.
TEST(RotationDerivatives, MatrixDerivativeMatchesDifferencesOfTheLogMap) {
    hxtest::Rng rng(5);
    for (int i = 0; i < 8; ++i) {
        const Eigen::Vector3d w = Eigen::Vector3d(rng.normal(), rng.normal(), rng.normal()).normalized() *
                                  rng.uniform(0.1, 2.8);
        const double omega[3] = {w.x(), w.y(), w.z()};
        const Eigen::Matrix3d R = hxtest::rotationOf(omega);
        Matrix dwdR(3, 9);
        rotationMatrixDerivative(hxtest::toMatrix(R), dwdR);
        const double h = 1e-7;
        for (int e = 0; e < 9; ++e) {
            Eigen::Matrix3d plus = R, minus = R;
            plus(e % 3, e / 3) += h;
            minus(e % 3, e / 3) -= h;
            const Eigen::Vector3d d = (logMap(plus) - logMap(minus)) / (2 * h);
            for (int k = 0; k < 3; ++k) EXPECT_NEAR(dwdR[k + 1][e + 1], d[k], 1e-6) << "angle " << w.norm();
        }
        // Along the rotation manifold the two derivatives are inverse.
        Matrix dRdr(9, 3), product(3, 3);
        rotationVectorDerivative(omega, dRdr);
        // Chain rule: dw/dR times dR/dw is dw/dw, the 3 by 3 identity. This works because both
        // derivatives number the elements of R in the same column order.
        matMultiply(dwdR, dRdr, product);
        for (int r = 1; r <= 3; ++r)
            for (int c = 1; c <= 3; ++c) EXPECT_NEAR(product[r][c], r == c ? 1 : 0, 1e-9);
    }
}

// The general formula divides by sin theta, which is 0 at the identity, so a separate branch has
// to supply the limit. The square root of the double epsilon is about 1.5e-8, which puts 1e-9 on
// the small-angle side.
TEST(RotationDerivatives, MatrixDerivativeUsesTheSmallAngleLimit) {
    // theta = 0 and theta below sqrt(eps): the derivative of the axial vector of (R - R^T) / 2.
    for (const double angle : {0.0, 1e-9}) {
        const double omega[3] = {0, angle, 0};
        Eigen::Matrix3d R = hxtest::rotationOf(omega);
        Matrix dwdR(3, 9);
        rotationMatrixDerivative(hxtest::toMatrix(R), dwdR);
        const double h = 1e-6;
        for (int e = 0; e < 9; ++e) {
            Eigen::Matrix3d plus = R, minus = R;
            plus(e % 3, e / 3) += h;
            minus(e % 3, e / 3) -= h;
            // The divisor 4h joins the 2 of (R - R^T) / 2 with the 2h of the central difference.
            // Stepping element (2, 1) gives m(2, 1) = 2h / 4h = 0.5. The expression is linear in
            // R, so the quotient has rounding error but no truncation error.
            const Eigen::Matrix3d m = (plus - plus.transpose() - minus + minus.transpose()) / (4 * h);
            const double d[3] = {m(2, 1), m(0, 2), m(1, 0)};
            for (int k = 0; k < 3; ++k) {
                EXPECT_TRUE(std::isfinite(dwdR[k + 1][e + 1]));
                EXPECT_NEAR(dwdR[k + 1][e + 1], d[k], 1e-9);
            }
        }
    }
    // Just above the limit the general formula agrees with it.
    const double omega[3] = {1e-4, 0, 0};
    Matrix dwdR(3, 9);
    rotationMatrixDerivative(hxtest::toMatrix(hxtest::rotationOf(omega)), dwdR);
    // Column 6 is element (2, 1) and column 8 is element (1, 2), counted from zero. They enter the
    // x component with opposite signs and the factor theta / (2 sin theta), which tends to 1/2. A
    // jump between the two branches would show here.
    EXPECT_NEAR(dwdR[1][6], 0.5, 1e-6);
    EXPECT_NEAR(dwdR[1][8], -0.5, 1e-6);
}

TEST(RotationDerivatives, LogMapMatchesEigenAngleAxis) {
    hxtest::Rng rng(9);
    // The zero vector, a quarter turn, and an angle so small that its cosine rounds to 1, which
    // leaves a trace of exactly 3 although the rotation vector is not zero.
    std::vector<Eigen::Vector3d> omegas = {{0, 0, 0}, {0, 0, M_PI / 2}, {1e-12, 0, 0}};
    for (int i = 0; i < 20; ++i)
        omegas.push_back(Eigen::Vector3d(rng.normal(), rng.normal(), rng.normal()).normalized() *
                         rng.uniform(1e-6, 3.1));
    for (const Eigen::Vector3d& w : omegas) {
        const double angle = w.norm();
        // The zero vector has no axis: w / angle would be 0 / 0, so the identity is used directly.
        const Eigen::Matrix3d R = angle == 0 ? Eigen::Matrix3d::Identity()
                                             : Eigen::AngleAxisd(angle, w / angle).toRotationMatrix();
        double r[3];
        rotationToVector(hxtest::toMatrix(R), &r[0], &r[1], &r[2]);
        const Eigen::AngleAxisd aa(R);
        // The expected vector is extracted from R and not taken from w, so both sides start from
        // the same rounded matrix. Angles end at 3.1, short of pi, where an axis and its negative
        // describe the same rotation.
        const Eigen::Vector3d expected = aa.axis() * aa.angle();
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(r[k], expected[k], 1e-8) << w.transpose();
    }
    // A trace rounded just above 3 still gives a finite, zero rotation.
    Matrix I(3, 3);
    I.setIdentity();
    // The trace becomes 3 + 4.4e-16, so (trace - 1) / 2 is just above 1. An unguarded acos, or the
    // square root of 1 - c * c, would return NaN.
    I[1][1] = 1 + 4e-16;
    double r[3];
    rotationToVector(I, &r[0], &r[1], &r[2]);
    for (double v : r) EXPECT_EQ(v, 0);
}

// --- reprojection errors ---

class ReprojectionErrors : public ::testing::Test {
  protected:
    // Loads the true intrinsics and poses, so the residuals are zero up to rounding. Whatever
    // error a test then finds is the one it planted itself.
    void SetUp() override {
        initCalibrationOptions(options, 25, 25, 180);
        poses = hxtest::makePoses(3, 21, hxtest::gridCentre(9, 6, 25), 500, 800, 0.3, 0.6);
        data = hxtest::makeViews(options, 9, 6, 25, kLenses[1], poses);
        hxtest::setIntrinsics(*data, kLenses[1]);
        for (size_t i = 0; i < poses.size(); ++i) {
            data->R[i] = hxtest::toMatrix(hxtest::rotationOf(poses[i].omega));
            for (int k = 0; k < 3; ++k) data->translation[i][k] = poses[i].T[k];
        }
    }
    // The flag is global; left at 1 it would silence the log in the tests that follow.
    void TearDown() override { suppressImageRmsLog = 0; }
    CalibrationOptions options;
    std::vector<Pose> poses;
    std::unique_ptr<CalibrationData> data;
};

TEST_F(ReprojectionErrors, SumsEveryPresentCornerAndLogsEachImage) {
    data->x[1][4][0] += 3;  // du = 3
    data->x[1][5][1] -= 4;  // dv = -4
    // NaN in the x coordinate is enough to mark a corner as missing; y keeps its value.
    data->x[2][0][0] = NAN;
    hxtest::LogCapture log;
    double rms, rmsx, rmsy;
    const int n = computeReprojectionErrors(*data, options, rms, rmsx, rmsy);
    // 3 * 54 - 1 = 161 corners count. The planted squares sum to 9 + 16 = 25, so rms is sqrt(25 /
    // 161), about 0.394. The x and y parts are divided by the same n, which keeps rms^2 = rmsx^2 +
    // rmsy^2.
    EXPECT_EQ(n, 3 * 54 - 1);
    EXPECT_NEAR(rms, std::sqrt(25.0 / n), 1e-9);
    EXPECT_NEAR(rmsx, std::sqrt(9.0 / n), 1e-9);
    EXPECT_NEAR(rmsy, std::sqrt(16.0 / n), 1e-9);
    const std::string text = log.text();
    EXPECT_NE(text.find("0) image rms 0.000000  ave xdiff 0.000000 ave ydiff 0.000000\n"), std::string::npos) << text;
    char line[200];
    // The log line averages over the 54 corners of this image and not over n. The two averages
    // keep their sign, observed minus projected: +3 / 54 and -4 / 54.
    std::snprintf(line, sizeof line, "1) image rms %lf  ave xdiff %lf ave ydiff %lf\n", std::sqrt(25.0 / 54), 3.0 / 54,
                  -4.0 / 54);
    EXPECT_NE(text.find(line), std::string::npos) << text;
    EXPECT_NE(text.find("2) image rms"), std::string::npos);
}

TEST_F(ReprojectionErrors, SuppressedLogAndImagesWithoutCorners) {
    // Image 0 stays marked as valid but has no corner left, which leaves 2 * 54 = 108 for the
    // total.
    for (int j = 0; j < options.cornerCnt; ++j) data->x[0][j][0] = NAN;
    {
        // The inner blocks end one capture before the next begins, so each text holds the output
        // of a single call.
        hxtest::LogCapture log;
        double rms, rmsx, rmsy;
        EXPECT_EQ(computeReprojectionErrors(*data, options, rms, rmsx, rmsy), 2 * 54);
        const std::string text = log.text();
        // The image without a present corner has no line (it would divide by zero).
        EXPECT_EQ(text.find("0) image"), std::string::npos) << text;
        EXPECT_NE(text.find("1) image"), std::string::npos) << text;
    }
    {
        hxtest::LogCapture log;
        suppressImageRmsLog = 1;
        double rms, rmsx, rmsy;
        computeReprojectionErrors(*data, options, rms, rmsx, rmsy);
        EXPECT_EQ(log.text(), "");
    }
    // The flags and the count are cleared together to keep them consistent. With no valid image
    // the function still has to return, with a count of 0.
    for (bool& v : data->imageValid) v = false;
    data->imageCnt = 0;
    double rms, rmsx, rmsy;
    EXPECT_EQ(computeReprojectionErrors(*data, options, rms, rmsx, rmsy), 0);
}

}  // namespace
