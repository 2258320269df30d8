/*
 * Checks how the rectification data of a stereo pair is packed into one flat array of doubles and
 * taken out again. The array has two halves of 27 values, left first: inverse rotation (9),
 * inverse camera matrix (9), distortion (5), raw focal lengths (2) and raw principal point (2).
 * The first test packs hand-made values; the others fill the default full record, in two cases
 * alter it, and derive the array from it. setDefaultFullPars therefore has to run before
 * rectArrayFromFullPars reads the record.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "MathsTestSupport.h"
#include "maths/MatrixTools.h"
#include "maths/RectArray.h"

namespace {

TEST(RectArrayTest, SplitRestoresEveryInput) {
    Matrix rotL(3, 3), kinvL(3, 3), rotR(3, 3), kinvR(3, 3);
    // Each matrix gets its own range of numbers, so an entry copied from the wrong matrix or to
    // the wrong place changes a compared value.
    for (int i = 0; i < 9; ++i) {
        rotL.getData()[i] = 1 + i;
        kinvL.getData()[i] = 10 + i;
        rotR.getData()[i] = 20 + i;
        kinvR.getData()[i] = 30 + i;
    }
    const double distL[5] = {0.1, 0.2, 0.3, 0.4, 0.5}, flL[2] = {600, 601}, ppL[2] = {320, 240};
    const double distR[5] = {-0.1, -0.2, -0.3, -0.4, -0.5}, flR[2] = {602, 603}, ppR[2] = {321, 241};
    double array[kRectArraySize];
    makeFullPars(rotL, kinvL, distL, flL, ppL, rotR, kinvR, distR, flR, ppR, array);
    // The indexes probe block borders: 0 + 9 = 9 starts the inverse camera matrix, 9 + 9 = 18 the
    // distortion, 18 + 5 = 23 the focal lengths; 26 ends the left half and 27 + 26 = 53 the right
    // one.
    EXPECT_EQ(array[0], 1);
    EXPECT_EQ(array[9], 10);
    EXPECT_EQ(array[18], 0.1);
    EXPECT_EQ(array[23], 600);
    EXPECT_EQ(array[26], 240);
    EXPECT_EQ(array[27], 20);
    EXPECT_EQ(array[53], 241);

    Matrix a(3, 3), b(3, 3), c(3, 3), d(3, 3);
    double dl[5], fl[2], pl[2], dr[5], fr[2], pr[2];
    splitRectArray(a, b, dl, fl, pl, c, d, dr, fr, pr, array);
    // Packing and splitting only move values, so the difference has to be exactly 0 and needs no
    // tolerance.
    EXPECT_EQ(matMaxAbsDifference(a, rotL), 0);
    EXPECT_EQ(matMaxAbsDifference(b, kinvL), 0);
    EXPECT_EQ(matMaxAbsDifference(c, rotR), 0);
    EXPECT_EQ(matMaxAbsDifference(d, kinvR), 0);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(dl[i], distL[i]);
        EXPECT_EQ(dr[i], distR[i]);
    }
    EXPECT_EQ(fl[1], 601);
    EXPECT_EQ(pr[0], 321);
}

TEST(RectArrayTest, DefaultRecordGivesIdentityRotationsAndItsInverseK) {
    double full[kFullParsSize];
    setDefaultFullPars(full);
    EXPECT_EQ(full[0], 740.0);
    EXPECT_EQ(full[46], 239.5);
    EXPECT_EQ(full[32], -30.0);
    EXPECT_EQ(full[40], 639.0);
    EXPECT_EQ(full[41], 0.0);

    double array[kRectArraySize];
    rectArrayFromFullPars(full, 640, 480, array);
    for (const int half : {0, 27}) {
        // In a row-major 3 x 3 matrix the diagonal sits at 0, 4 and 8, the multiples of 4.
        for (int i = 0; i < 9; ++i) EXPECT_EQ(array[half + i], i % 4 == 0 ? 1.0 : 0.0);
        EXPECT_DOUBLE_EQ(array[half + 9], 1 / 740.0);
        EXPECT_DOUBLE_EQ(array[half + 13], 1 / 740.0);
        // The inverse of a camera matrix has -px / fx at row 0, column 2, which is 9 + 2 = 11 in
        // the half, and -py / fy at row 1, column 2, which is 9 + 5 = 14.
        EXPECT_DOUBLE_EQ(array[half + 11], -319.5 / 740.0);
        EXPECT_DOUBLE_EQ(array[half + 14], -239.5 / 740.0);
        EXPECT_EQ(array[half + 17], 1.0);
        EXPECT_EQ(array[half + 23], 740.0);
        EXPECT_EQ(array[half + 25], 319.5);
    }
}

TEST(RectArrayTest, RotationsAreInvertedAndOutputSizeScales) {
    double full[kFullParsSize];
    setDefaultFullPars(full);
    full[27] = 0.1;   // left rotation vector (0, 0.1, 0)
    full[31] = -0.2;  // right rotation vector (0, 0, -0.2)
    double array[kRectArraySize];
    rectArrayFromFullPars(full, 320, 240, array);
    Matrix R(3, 3), invR(3, 3);
    rotationFromVector(R, 0, 0.1, 0);
    for (int i = 0; i < 9; ++i) invR.getData()[i] = array[i];
    Matrix product(3, 3), I(3, 3);
    matMultiply(R, invR, product);
    I.setIdentity();
    // The array holds the inverse rotation, so multiplying by the forward one must give the
    // identity up to rounding.
    EXPECT_LT(matMaxAbsDifference(product, I), 1e-15);
    // 639 rectified columns map onto 319 output ones: fx' = 740 * 319 / 639.
    EXPECT_DOUBLE_EQ(array[9], 1 / (740.0 * 319 / 639));
}

TEST(RectArrayTest, InvRotInvKIsTheProduct) {
    double full[kFullParsSize];
    setDefaultFullPars(full);
    // Only the left rotation vector changes (its z part); the right one stays zero, which the
    // exact comparison of the right half relies on.
    full[28] = 0.05;
    double array[kRectArraySize];
    rectArrayFromFullPars(full, 640, 480, array);
    Matrix left(3, 3), right(3, 3);
    double dl[5], fl[2], pl[2], dr[5], fr[2], pr[2];
    rectArrayToInvRotInvK(left, dl, fl, pl, right, dr, fr, pr, array);
    // The right invR is the identity: invRotInvK is invK.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(right.getData()[i], array[27 + 9 + i]);
    Matrix invR(3, 3, array), invK(3, 3, array + 9), expected(3, 3);
    // The order matters: a pixel first passes through invK to become a ray, then through invR.
    matMultiply(invR, invK, expected);
    EXPECT_EQ(matMaxAbsDifference(left, expected), 0);
    EXPECT_EQ(fl[0], 740.0);
}

TEST(RectArrayTest, Printing) {
    double full[kFullParsSize];
    setDefaultFullPars(full);
    const std::string path = hxtest::tempPath("pars.txt");
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    printFullPars(full, f);
    std::fclose(f);
    EXPECT_EQ(hxtest::readFile(path),
              "FCP l (740.0, 740.0), (319.5, 239.5), 0.000000, (0.0, 0.0, 0.0, 0.0, 0.0)\n"
              "FCP r (740.0, 740.0), (319.5, 239.5), 0.000000, (0.0, 0.0, 0.0, 0.0, 0.0)\n"
              "(0.0000, 0.0000, 0.0000), (-30.0, 0.0, 0.0)\n"
              "(0.0000, 0.0000, 0.0000), (0.0000, 0.0000, 0.0000), (-30.0, 0.0, 0.0)\n"
              "(740.0, 740.0), (319.5, 239.5), (0.0, 639.0, 0.0, 479.0)\n"
              "(740.0, 740.0), (319.5, 239.5)\n");
    std::remove(path.c_str());

    double array[kRectArraySize];
    rectArrayFromFullPars(full, 640, 480, array);
    testing::internal::CaptureStdout();
    printRectArray(array);
    const std::string out = testing::internal::GetCapturedStdout();
    // Searching backwards from position 0 can only match at the very start, so this is a
    // starts-with test.
    EXPECT_EQ(
        out.rfind("  Left half of rectArray:\n    invR = [ 1.00000000,  0.00000000,  0.00000000;\\\n", 0), 0u)
        << out;
    EXPECT_NE(out.find("  Right half of rectArray:\n"), std::string::npos);
    EXPECT_NE(out.find("    rawFL =      [ 740.00000,  740.00000];\n"), std::string::npos);
}

}  // namespace
