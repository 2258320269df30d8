/*
 * Maps pixels between a rectified image and the raw, lens-distorted one, and checks both
 * directions against each other and against formulas written out here. The lens-parameterised
 * tests first hold four forms of the forward map together, then use that map to make raw targets
 * whose rectified origin is known and ask the iterative inverse to find it again. The later tests
 * fix single behaviours: NaN, targets without a pre-image, trace and error texts, and the grid
 * search. Calls that print are wrapped in a gtest capture, which must be ended before the next one
 * on the same stream begins.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "GeometryTestSupport.h"
#include "core/HXError.h"
#include "geometry/RectifyPt.h"

namespace {

using hxtest::cameraMatrix;
using hxtest::inverseOf;
using hxtest::Lens;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The two focal lengths differ, so a result that mixes up the axes comes out wrong instead of
// passing by symmetry.
const double kRawFL[2] = {600, 610};
const double kRawPP[2] = {322.5, 241.0};

const Lens kLenses[] = {
    {"none", {0, 0, 0, 0, 0}},
    {"radial", {-0.28, 0.09, 0, 0, -0.012}},
    {"radialTangential", {-0.28, 0.09, 0.0012, -0.0008, -0.012}},
    {"tangentialOnly", {0, 0, 0.002, -0.0015, 0}},
    {"pincushion", {0.12, 0.01, 0.0005, 0.0004, 0}},
};

// A rectified camera slightly rotated against its raw camera.
struct Camera {
    // Members initialise in declaration order, so R and K must stay above M, which is computed
    // from them.
    Matrix R = hxtest::rotation(0.01, -0.02, 0.005);
    Matrix K = cameraMatrix(560, 560, 319.5, 239.5);
    Matrix M = hxtest::invRotInvK(R, K);
};

// Brown-Conrady: the tangential terms on the undistorted point.
void brownConrady(double x, double y, const double k[5], double& u, double& v) {
    // k holds the radial coefficients at 0, 1 and 4 and the tangential ones at 2 and 3.
    const double r2 = x * x + y * y, radial = 1 + k[0] * r2 + k[1] * r2 * r2 + k[4] * r2 * r2 * r2;
    // The products take the plain x and y; only the first term is scaled by radial.
    const double xd = radial * x + 2 * k[2] * x * y + k[3] * (r2 + 2 * x * x);
    const double yd = radial * y + k[2] * (r2 + 2 * y * y) + 2 * k[3] * x * y;
    u = kRawFL[0] * xd + kRawPP[0];
    v = kRawFL[1] * yd + kRawPP[1];
}

class GeometryRectifyLens : public ::testing::TestWithParam<Lens> {};

TEST_P(GeometryRectifyLens, RayOnTheAxisMapsToThePrincipalPoint) {
    // invRotInvK = K^-1 puts the rectified principal point on the optical axis.
    const Matrix M = inverseOf(cameraMatrix(500, 500, 100, 80));
    double u, v;
    // The ray is (0, 0, 1), so r2 is 0 and each distortion term vanishes. Whatever the lens, the
    // result is the raw principal point.
    rectifiedPtToRawCombined(100, 80, M, GetParam().k, kRawFL, kRawPP, u, v);
    EXPECT_DOUBLE_EQ(u, kRawPP[0]);
    EXPECT_DOUBLE_EQ(v, kRawPP[1]);
}

TEST_P(GeometryRectifyLens, ForwardFormsAgree) {
    const Camera cam;
    // The split forms take the rotation and the inverse camera matrix apart, while cam.M holds
    // them already multiplied. A rotation's transpose is its inverse.
    Matrix Rt(3, 3), Kinv = inverseOf(cam.K);
    matTranspose(cam.R, Rt);
    const double offset[2] = {0, 0};
    for (double u : {0.0, 123.4, 639.0})
        for (double v : {0.0, 250.5, 479.0}) {
            double uc, vc, us, vs, up, vp, ur, vr;
            rectifiedPtToRawCombined(u, v, cam.M, GetParam().k, kRawFL, kRawPP, uc, vc);
            rectifiedPtToRaw(u, v, Rt, Kinv, GetParam().k, kRawFL, kRawPP, us, vs);
            rectifiedPtToRawProduct(u, v, Rt, Kinv, GetParam().k, kRawFL, kRawPP, up, vp);
            rectifiedPtToRawReference(u, v, cam.M, GetParam().k, kRawFL, kRawPP, offset, ur, vr);
            // The forms multiply in different orders, so the last bits may differ and exact
            // equality would be too strict.
            EXPECT_NEAR(us, uc, 1e-9);
            EXPECT_NEAR(vs, vc, 1e-9);
            EXPECT_NEAR(up, uc, 1e-9);
            EXPECT_NEAR(vp, vc, 1e-9);
            EXPECT_NEAR(ur, uc, 1e-9);
            EXPECT_NEAR(vr, vc, 1e-9);
        }
}

// The inverse of the forward map over a grid of the rectified image, at both tolerances callers use.
TEST_P(GeometryRectifyLens, InverseOfForwardOverAGrid) {
    const Camera cam;
    const double* k = GetParam().k;
    for (double tolerance : {1e-12, 1e-5})
        for (int j = 0; j <= 6; ++j)
            for (int i = 0; i <= 8; ++i) {
                // Nine by seven points, from (20, 15) to (620, 465).
                const double u0 = 20 + i * 75.0, v0 = 15 + j * 75.0;
                double ur, vr;
                rectifiedPtToRawCombined(u0, v0, cam.M, k, kRawFL, kRawPP, ur, vr);
                double u = -1, v = -1;
                ASSERT_EQ(inverseRectifyPt(ur, vr, cam.M, k, kRawFL, kRawPP, -1, false, tolerance, u, v), 0)
                    << GetParam().name << " at " << u0 << ", " << v0;
                double uf, vf;
                rectifiedPtToRawCombined(u, v, cam.M, k, kRawFL, kRawPP, uf, vf);
                // The tolerance bounds the squared raw distance, hence the root: 1e-12 allows 1e-6
                // pixels and 1e-5 allows about 0.003.
                EXPECT_LE(std::hypot(uf - ur, vf - vr), std::sqrt(tolerance));
                // At the loose tolerance a point may stop some thousandths of a pixel from its
                // origin, so only the tight one can be held to 1e-5.
                if (tolerance < 1e-6) {
                    EXPECT_NEAR(u, u0, 1e-5);
                    EXPECT_NEAR(v, v0, 1e-5);
                }
            }
}

INSTANTIATE_TEST_SUITE_P(Lenses, GeometryRectifyLens, ::testing::ValuesIn(kLenses),
                         [](const ::testing::TestParamInfo<Lens>& info) {
                             // gtest builds the test name from this text, so lens names must be
                             // unique and hold only letters, digits and underscores.
                             return std::string(info.param.name);
                         });

TEST(GeometryRectifyPt, TangentialTermsActOnTheRadiallyScaledPoint) {
    const Matrix M = inverseOf(cameraMatrix(1, 1, 0, 0));  // rectified pixel = normalised ray
    const double x = 0.3, y = -0.2;
    double u, v, ub, vb;
    const double tangentialOnly[5] = {0, 0, 0.002, -0.0015, 0};
    // Without radial terms the factor is 1, the scaled and the plain point coincide, and both
    // forms must give the same pixel.
    rectifiedPtToRawCombined(x, y, M, tangentialOnly, kRawFL, kRawPP, u, v);
    brownConrady(x, y, tangentialOnly, ub, vb);
    EXPECT_NEAR(u, ub, 1e-9);
    EXPECT_NEAR(v, vb, 1e-9);

    const double both[5] = {-0.28, 0.09, 0.002, -0.0015, 0};
    rectifiedPtToRawCombined(x, y, M, both, kRawFL, kRawPP, u, v);
    brownConrady(x, y, both, ub, vb);
    // Here r2 = 0.13 and the radial factor is about 0.965, which moves the two forms about 0.025
    // pixels apart, well above the limit.
    EXPECT_GT(std::hypot(u - ub, v - vb), 1e-3);
    // The library's own form, written out.
    const double r2 = x * x + y * y, radial = 1 + both[0] * r2 + both[1] * r2 * r2;
    const double xr = radial * x, yr = radial * y;
    // r2 remains that of the undistorted point; only the products use the scaled xr and yr.
    EXPECT_NEAR(u, kRawFL[0] * (xr + 2 * both[2] * xr * yr + both[3] * (r2 + 2 * xr * xr)) + kRawPP[0], 1e-9);
    EXPECT_NEAR(v, kRawFL[1] * (yr + both[2] * (r2 + 2 * yr * yr) + 2 * both[3] * xr * yr) + kRawPP[1], 1e-9);
}

TEST(GeometryRectifyPt, JacobianOfAPinholeIsTheFocalRatio) {
    // Raw and rectified camera differ only in focal length: the map is linear.
    const Matrix M = inverseOf(cameraMatrix(300, 305, kRawPP[0], kRawPP[1]));
    const double none[5] = {0, 0, 0, 0, 0};
    double J[4];
    rectifiedPtToRawJacobian2x2(100, 200, M, none, kRawFL, kRawPP, J);
    // Along u the map is 600 * (u - 322.5) / 300 + 322.5, so its slope is 2. The axes do not mix,
    // which makes the middle entries 0.
    EXPECT_NEAR(J[0], 600.0 / 300, 1e-6);
    EXPECT_NEAR(J[1], 0, 1e-6);
    EXPECT_NEAR(J[2], 0, 1e-6);
    EXPECT_NEAR(J[3], 610.0 / 305, 1e-6);
}

TEST(GeometryRectifyPt, NaNInputsGiveNaNWithoutStopping) {
    const Camera cam;
    const double* k = kLenses[2].k;
    double u = 0, v = 0;
    rectifiedPtToRawCombined(kNaN, 10, cam.M, k, kRawFL, kRawPP, u, v);
    EXPECT_TRUE(std::isnan(u) && std::isnan(v));
    // Cleared so that the NaN left by the previous call cannot satisfy the next check.
    u = v = 0;
    EXPECT_NO_THROW(rectifiedPtToRawCombined(10, kNaN, cam.M, k, kRawFL, kRawPP, u, v));
    EXPECT_TRUE(std::isnan(u) && std::isnan(v));
    // A NaN target returns 0, the same status as a solution, so a caller has to look at the point
    // itself to notice it.
    EXPECT_EQ(inverseRectifyPt(kNaN, 5, cam.M, k, kRawFL, kRawPP, 0, false, 1e-12, u, v), 0);
    EXPECT_TRUE(std::isnan(u) && std::isnan(v));
    // The last argument, 2, makes a far target raise an error, yet a NaN target does not count as
    // one.
    EXPECT_EQ(inverseRectifyPtGrid(kNaN, 5, cam.M, k, kRawFL, kRawPP, 640, 480, 2, u, v), 0);
    EXPECT_TRUE(std::isnan(u) && std::isnan(v));
}

TEST(GeometryRectifyPt, CrossCheckDisagreementIsAnErrorNotAnExit) {
    EXPECT_NO_THROW(rectify_detail::crossCheckAgreement(100, 100 + 1e-5, 50, 50));
    // A pair with a NaN on either side passes as agreement.
    EXPECT_NO_THROW(rectify_detail::crossCheckAgreement(kNaN, 3, 4, kNaN));
    testing::internal::CaptureStdout();
    try {
        rectify_detail::crossCheckAgreement(100, 100, 50, 50.5);
        ADD_FAILURE() << "no error raised";
    } catch (const HXError& e) {
        EXPECT_EQ(e.status, HX_INVALID_CALIBRATION);
        EXPECT_NE(std::string(e.message).find("vRaw, vRawRef"), std::string::npos) << e.message;
    }
    const std::string out = testing::internal::GetCapturedStdout();
    // The whole line is compared, the number 417 included. The difference is first minus second:
    // 50 - 50.5 = -0.5.
    EXPECT_NE(out.find("FASSERT2: RectifyPt:417 vRaw, vRawRef, 50.000000 and 50.500000 differ by -0.5\n"),
              std::string::npos)
        << out;
    EXPECT_TRUE(rectifyPtCrossCheckEnabled());
}

TEST(GeometryRectifyPt, GuessAtTheSolutionStillTakesAStep) {
    const Camera cam;
    const double* k = kLenses[1].k;
    double ur, vr;
    rectifiedPtToRawCombined(200, 100, cam.M, k, kRawFL, kRawPP, ur, vr);
    // With the flag set to true below, u and v are read as the starting guess as well as written
    // as the result.
    double u = 200, v = 100;
    testing::internal::CaptureStdout();
    EXPECT_EQ(inverseRectifyPt(ur, vr, cam.M, k, kRawFL, kRawPP, 3, true, 1e-5, u, v), 0);
    const std::string trace = testing::internal::GetCapturedStdout();
    // Even a guess with no error left goes through a first step, which the trace at level 3 shows.
    EXPECT_NE(trace.find("l=     1, nev=(0,1)"), std::string::npos) << trace;
    EXPECT_NEAR(u, 200, 1e-6);
    EXPECT_NEAR(v, 100, 1e-6);
}

TEST(GeometryRectifyPt, UnreachableTargetFailsAndLeavesThePointAlone) {
    // Strong barrel distortion folds back: raw radii beyond about 0.54 focal lengths have no pre-image.
    const Matrix M = inverseOf(cameraMatrix(1, 1, 0, 0));
    // The distorted radius r * (1 - 0.5 * r * r) peaks at r = 0.816 with 0.544, which is 54.4
    // pixels at focal length 100. The target at 80 lies beyond it.
    const double fold[5] = {-0.5, 0, 0, 0, 0};
    const double fl[2] = {100, 100}, pp[2] = {0, 0};
    // Marker values: after the failure they must still be here, so a caller's point survives a
    // status of 1.
    double u = 7, v = 8;
    testing::internal::CaptureStdout();
    EXPECT_EQ(inverseRectifyPt(80, 0, M, fold, fl, pp, 0, false, 1e-12, u, v), 1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(u, 7);
    EXPECT_EQ(v, 8);
    EXPECT_NE(out.find("guess:"), std::string::npos);
    EXPECT_NE(out.find("inverseRectifyPt:  I iterated too much.  Best solution is"), std::string::npos)
        << out;
    EXPECT_NE(out.find(" Initial (guessed) distance: "), std::string::npos);

    // Level -1 silences the report but leaves the status unchanged.
    testing::internal::CaptureStdout();
    EXPECT_EQ(inverseRectifyPt(80, 0, M, fold, fl, pp, -1, false, 1e-12, u, v), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(GeometryRectifyPt, BrokenPreconditionsMeanNoPreImage) {
    const double none[5] = {0, 0, 0, 0, 0};
    const Matrix M = inverseOf(cameraMatrix(500, 500, 320, 240));
    const double zeroFL[2] = {0, 600};
    double u = 1, v = 2;
    testing::internal::CaptureStdout();
    EXPECT_EQ(inverseRectifyPt(10, 10, M, none, zeroFL, kRawPP, 0, false, 1e-12, u, v), 1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("f[0] > DBL_EPSILON"), std::string::npos);

    Matrix behind(3, 3);
    behind.setIdentity();
    // Matrix indices start at 1, so this is the bottom right element. It turns the third component
    // of each ray to -1, behind the camera.
    behind[3][3] = -1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(inverseRectifyPt(10, 10, behind, none, kRawFL, kRawPP, 0, false, 1e-12, u, v), 1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("pRec[3][1] > DBL_EPSILON"), std::string::npos);
    EXPECT_EQ(u, 1);
    EXPECT_EQ(v, 2);
}

TEST(GeometryRectifyPtGrid, FindsThePreImage) {
    const Camera cam;
    const double* k = kLenses[2].k;
    double ur, vr;
    rectifiedPtToRawCombined(413.25, 97.5, cam.M, k, kRawFL, kRawPP, ur, vr);
    double u, v;
    EXPECT_EQ(inverseRectifyPtGrid(ur, vr, cam.M, k, kRawFL, kRawPP, 640, 480, 2, u, v), 0);
    EXPECT_NEAR(u, 413.25, 1e-5);
    EXPECT_NEAR(v, 97.5, 1e-5);
}

TEST(GeometryRectifyPtGrid, BestPointKeptFromAnEarlierPassEndsTheSearch) {
    // Identity pixel map; the pre-image lies just beyond the first window, and the re-centred grid
    // (three cells a side) does not contain the best point found so far.
    const Matrix M = inverseOf(cameraMatrix(600, 610, kRawPP[0], kRawPP[1]));
    const double none[5] = {0, 0, 0, 0, 0};
    double u, v;
    testing::internal::CaptureStdout();
    // Raw and rectified pixels are equal here, so the answer is (32, 10), two pixels right of the
    // 30 by 30 image. That is near enough for level 2 not to raise.
    EXPECT_EQ(inverseRectifyPtGrid(32, 10, M, none, kRawFL, kRawPP, 30, 30, 2, u, v), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_NEAR(u, 32, 1e-5);
    EXPECT_NEAR(v, 10, 1e-5);
}

TEST(GeometryRectifyPtGrid, FarOutsideWarnsOrRaises) {
    const Matrix M = inverseOf(cameraMatrix(600, 610, kRawPP[0], kRawPP[1]));
    const double none[5] = {0, 0, 0, 0, 0};
    double u = 0, v = 0;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    // Level 1 only warns on stderr and still extrapolates to the solution; level 2, further down,
    // throws for the same target.
    EXPECT_EQ(inverseRectifyPtGrid(-1000, 200, M, none, kRawFL, kRawPP, 640, 480, 1, u, v), 0);
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "inverseRectifyPt: raw coordinates don't fall in rectified image.\n");
    EXPECT_NEAR(u, -1000, 1e-5);
    EXPECT_NEAR(v, 200, 1e-5);

    testing::internal::CaptureStdout();
    EXPECT_THROW(inverseRectifyPtGrid(-1000, 200, M, none, kRawFL, kRawPP, 640, 480, 2, u, v), HXError);
    testing::internal::GetCapturedStdout();
}

}  // namespace
