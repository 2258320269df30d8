/*
 * Projects a flat grid of points through a known homography and checks that refinement, started
 * from a perturbed copy, comes back to it. Unmeasured pairs must add nothing to the Jacobian or to
 * the result, and a set that is too large must leave the input matrix as it was. Matrix brackets
 * count from 1, while getData() gives the same values from 0, row by row.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "GeometryTestSupport.h"
#include "geometry/HomographyRefinement.h"

namespace {

const double kTrue[9] = {1.9, 0.12, 310, -0.08, 2.05, 225, 1.2e-4, -0.8e-4, 1};

Matrix homography(const double* h) { return Matrix(3, 3, h); }

// A 10 x 8 target of 25 mm squares seen through kTrue, every pair measured unless listed.
struct Pairs {
    std::vector<double> measured, pattern;
    int n = 0;
    explicit Pairs(int count) : n(count) {
        for (int j = 0; j < n; ++j) {
            // Points run 30 to a row, so j = 31 lands at X = 25, Y = 25.
            const double X = (j % 30) * 25.0, Y = (j / 30) * 25.0;
            const double w = kTrue[6] * X + kTrue[7] * Y + 1;
            measured.push_back((kTrue[0] * X + kTrue[1] * Y + kTrue[2]) / w);
            measured.push_back((kTrue[3] * X + kTrue[4] * Y + kTrue[5]) / w);
            pattern.insert(pattern.end(), {X, Y, 0});
        }
    }
};

TEST(GeometryHomography, RefinementRecoversTheTrueHomography) {
    for (int n : {80, 600}) {
        Pairs p(n);
        double start[9];
        // Element 8 stays 1 because it fixes the scale; the other eight are the unknowns.
        for (int i = 0; i < 9; ++i) start[i] = kTrue[i] * (i == 8 ? 1 : 1.004);
        Matrix H = homography(start);
        refineHomography(p.measured.data(), p.pattern.data(), H, p.n);
        for (int i = 0; i < 8; ++i)
            EXPECT_NEAR(H.getData()[i], kTrue[i], 1e-7 * std::max(1.0, std::fabs(kTrue[i])))
                << "n " << n << " h" << i;
        EXPECT_EQ(H[3][3], 1);
    }
}

TEST(GeometryHomography, UnmeasuredPairsGiveZeroRowsAndDoNotSteer) {
    Pairs p(60);
    // Wild measurements that are marked missing must not move the result.
    for (int j : {3, 17, 42}) {
        // The NaN in u marks the pair as missing; the 1e6 in v would drag the fit far off if it
        // were still used.
        p.measured[2 * j] = std::numeric_limits<double>::quiet_NaN();
        p.measured[2 * j + 1] = 1e6;
    }
    Matrix H = homography(kTrue), J(2 * p.n, 8), r(2 * p.n, 1);
    // Filled with 7 so that zero rows can only come from the function writing them.
    J.fill(7);
    r.fill(7);
    EXPECT_EQ(homographyJacobian(p.measured.data(), p.pattern.data(), H, p.n, J, r), 57);
    for (int c = 1; c <= 8; ++c) {
        // Pair j owns rows 2j + 1 and 2j + 2, here 35 and 36.
        EXPECT_EQ(J[2 * 17 + 1][c], 0);
        EXPECT_EQ(J[2 * 17 + 2][c], 0);
    }
    EXPECT_EQ(r[2 * 17 + 1][1], 0);
    EXPECT_NEAR(r[1][1], 0, 1e-9);  // exact homography: no residual
    // Derivative of the projected u by h2 is 1/w.
    const double X = p.pattern[0], Y = p.pattern[1];
    EXPECT_NEAR(J[1][3], 1 / (kTrue[6] * X + kTrue[7] * Y + 1), 1e-15);

    double start[9];
    for (int i = 0; i < 9; ++i) start[i] = kTrue[i] * (i == 8 ? 1 : 0.997);
    Matrix H2 = homography(start);
    refineHomography(p.measured.data(), p.pattern.data(), H2, p.n);
    for (int i = 0; i < 8; ++i)
        EXPECT_NEAR(H2.getData()[i], kTrue[i], 1e-7 * std::max(1.0, std::fabs(kTrue[i])));
}

TEST(GeometryHomography, TooManyPairsAreRefused) {
    // The first test has 600 pairs accepted; one more must be refused.
    Pairs p(601);
    double start[9];
    for (int i = 0; i < 9; ++i) start[i] = kTrue[i] * 1.01;
    Matrix H = homography(start);
    testing::internal::CaptureStdout();
    refineHomography(p.measured.data(), p.pattern.data(), H, p.n);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("601 point pairs"), std::string::npos);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(H.getData()[i], start[i]);
}

}  // namespace
