/*
 * Checks a camera matrix that holds the same camera in two forms, as R with K and as the single
 * product invRotInvK, and derives one form from the other when a getter asks for it. Setters fill
 * the first form and the constructor taking a matrix fills the second. Once both are present, the
 * getters compare them, so the order of calls decides whether a mismatch can be noticed. Bad
 * shapes raise std::logic_error, while values that cannot be inverted or decomposed raise HXError
 * after printing, which is why those tests capture stdout.
 */
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <stdexcept>

#include "MathsTestSupport.h"
#include "core/HXError.h"
#include "maths/CameraMatrix.h"
#include "maths/MatrixTools.h"

using hxtest::makeMatrix;

namespace {

// Eigen counts rows and columns from 0 and Matrix brackets count from 1, hence the + 1 on both
// indices.
Matrix rotationY(double degrees) {
    const Eigen::Matrix3d r =
        Eigen::AngleAxisd(degrees * M_PI / 180, Eigen::Vector3d::UnitY()).toRotationMatrix();
    Matrix m(3, 3);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) m[i + 1][j + 1] = r(i, j);
    return m;
}

// Values are in row order: focal lengths on the diagonal, principal point in the last column, no
// skew.
Matrix intrinsics(double fx, double fy, double px, double py) {
    return makeMatrix(3, 3, {fx, 0, px, 0, fy, py, 0, 0, 1});
}

TEST(CameraMatrixTest, RoundTripThroughInvRotInvK) {
    const Matrix R = rotationY(5), K = intrinsics(600, 610, 320, 240);
    CameraMatrix cm;
    cm.setR(R);
    cm.setK(K);
    // The setters do not compute the product; the first call to getInvRotInvK() does, and that
    // call sets the flag.
    EXPECT_FALSE(cm.isInvRotInvKSet());
    const Matrix iRiK = cm.getInvRotInvK();
    EXPECT_TRUE(cm.isInvRotInvKSet());

    // R^-1 K^-1 by an independent route.
    Matrix KR(3, 3);
    // Inverting K R gives R^-1 K^-1, so this reaches the same matrix without inverting the two
    // factors separately. matInverse works in place, so KR holds the inverse afterwards.
    matMultiply(K, R, KR);
    ASSERT_TRUE(matInverse(KR));
    EXPECT_LT(matMaxAbsDifference(iRiK, KR), 1e-15);

    // Goes the opposite way, from the product back to R and K. The unequal focal lengths 600 and
    // 610 would reveal swapped axes.
    CameraMatrix other(iRiK);
    EXPECT_LT(matMaxAbsDifference(other.getR(), R), 1e-9);
    EXPECT_LT(matMaxAbsDifference(other.getK(), K), 1e-9);
    // Both sides current now: the getters check consistency and still agree.
    EXPECT_LT(matMaxAbsDifference(cm.getR(), R), 1e-9);
    double fx, fy, px, py;
    cm.getFocalLength(fx, fy);
    cm.getPrincipalPoint(px, py);
    EXPECT_NEAR(fx, 600, 1e-9);
    EXPECT_NEAR(fy, 610, 1e-9);
    EXPECT_NEAR(px, 320, 1e-9);
    EXPECT_NEAR(py, 240, 1e-9);
}

TEST(CameraMatrixTest, DefaultDecomposesToIdentities) {
    CameraMatrix cm;
    Matrix I(3, 3);
    I.setIdentity();
    EXPECT_EQ(matMaxAbsDifference(cm.getR(), I), 0.0);
    EXPECT_EQ(matMaxAbsDifference(cm.getK(), I), 0.0);
}

TEST(CameraMatrixTest, FocalLengthAndPrincipalPointSetters) {
    CameraMatrix cm;
    // A second value of 0 means that the first one is used for both directions, so fy becomes 500
    // too. A first value of 0 is refused at the end of this test.
    cm.setFocalLength(500, 0);
    float fx, fy;
    cm.getFocalLength(fx, fy);
    EXPECT_EQ(fx, 500.0f);
    EXPECT_EQ(fy, 500.0f);
    cm.setPrincipalPoint(319.5, 239.5);
    float px, py;
    cm.getPrincipalPoint(px, py);
    EXPECT_EQ(px, 319.5f);
    EXPECT_EQ(py, 239.5f);
    // Pixel (px + fx, py) is the ray (1, 0) of an unrotated camera.
    float x = 0, y = 0;
    ASSERT_TRUE(cm.rectifiedToRay(819.5f, 239.5f, x, y));
    EXPECT_NEAR(x, 1.0f, 1e-6);
    EXPECT_NEAR(y, 0.0f, 1e-6);
    EXPECT_THROW(cm.setFocalLength(0, 0), std::logic_error);
}

TEST(CameraMatrixTest, RayBehindCameraIsRefused) {
    // A half turn about y puts every rectified pixel behind the raw camera.
    CameraMatrix cm;
    cm.setR(rotationY(180));
    cm.setK(intrinsics(500, 500, 320, 240));
    float x = 7, y = 8;
    // The principal point looks along (0, 0, 1), which the half turn makes (0, 0, -1). The
    // negative depth has no usable ray, so the call returns false and must leave x and y alone.
    EXPECT_FALSE(cm.rectifiedToRay(320, 240, x, y));
    EXPECT_EQ(x, 7.0f);
    EXPECT_EQ(y, 8.0f);
}

TEST(CameraMatrixTest, SkewedMatrixDoesNotDecompose) {
    // For a product R^-1 K^-1 without skew the first two columns are perpendicular. Here they are
    // (1, 0, 0) and (0.1, 1, 0) with dot product 0.1, so no rotation fits.
    const Matrix skewed = makeMatrix(3, 3, {1, 0.1, 0, 0, 1, 0, 0, 0, 1});
    CameraMatrix cm(skewed);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(cm.decompose());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("(Not a rotation!!!)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Error!! No way to decompose invRotInvK\n"), std::string::npos);

    // A getter that needs R cannot go on: it raises the library's exception, never ends the process.
    CameraMatrix again(skewed);
    testing::internal::CaptureStdout();
    try {
        again.getR();
        FAIL() << "undecomposable matrix accepted";
    } catch (const HXError& e) {
        EXPECT_EQ(e.status, HX_INVALID_CALIBRATION);
    }
    // Ends the capture and drops the printed report. The framework allows one stdout capture at a
    // time, so leaving it open would break the next test that starts one.
    testing::internal::GetCapturedStdout();
}

TEST(CameraMatrixTest, InconsistentSidesAreAFatalCalibrationError) {
    // A slight skew still passes the rotation test of the decomposition, which then finds a K
    // without it: the two sides no longer agree.
    Matrix skewed = intrinsics(500, 500, 320, 240);
    // Skew sits in row 1, column 2. Against a focal length of 500 it is a ratio of 0.0002, far
    // below the 0.1 that the previous test has refused.
    skewed[1][2] = 0.1;
    Matrix I(3, 3);
    I.setIdentity();
    CameraMatrix cm;
    cm.setR(I);
    cm.setK(skewed);
    // Needed for its side effect: it makes the product current beside R and K, so getK() has two
    // sides to compare.
    cm.getInvRotInvK();
    testing::internal::CaptureStdout();
    try {
        cm.getK();
        FAIL() << "inconsistent camera matrix accepted";
    } catch (const HXError& e) {
        EXPECT_EQ(std::string(e.message).rfind(
                      "program: getK(): RKset is true, but R, K differ from the decomposed "
                      "invRotInvK ",
                      0),
                  0u)
            << e.message;
    }
    const std::string out = testing::internal::GetCapturedStdout();
    // rfind with position 0 can match only at the very start, so this is a test for a prefix.
    EXPECT_EQ(out.rfind("[   500", 0), 0u) << out;  // the matrices are printed before the report
}

TEST(CameraMatrixTest, ShapePreconditions) {
    EXPECT_THROW(CameraMatrix(Matrix(2, 3)), std::logic_error);
    CameraMatrix cm;
    EXPECT_THROW(cm.setR(Matrix(3, 2)), std::logic_error);
    // A square matrix of the wrong size is refused as well; the shape must be exactly 3 x 3.
    EXPECT_THROW(cm.setK(Matrix(4, 4)), std::logic_error);
}

TEST(CameraMatrixTest, SingularIntrinsicsRaise) {
    CameraMatrix cm;
    // A new Matrix is filled with zeros. setK looks at the shape and accepts it, and the failure
    // comes later, when the product needs the inverse of K.
    cm.setK(Matrix(3, 3));
    testing::internal::CaptureStdout();
    EXPECT_THROW(cm.getInvRotInvK(), HXError);
    testing::internal::GetCapturedStdout();
}

}  // namespace
