/*
 * Checks the solvers for quadratic and cubic equations and the radial distortion routines, from
 * mapping single points to searching for the coefficient k. Roots are tested against known values
 * and by substitution, mappings by a round trip. The search tests use synthetic points:
 * distortedGrid bends a perspective grid with a known k, which RadialCost must favour and the
 * search must find again. The solvers' return values are checked along with the roots, as they are
 * not always a plain count.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "maths/RadialDistortion.h"

namespace {

struct QuadraticCase {
    double a, b, c;
    int count;
    double root1, root2;
};

TEST(QuadraticTest, TableOfCases) {
    // Of two distinct roots the one larger in magnitude comes first: b = -3 gives 2, 1 and b = 3
    // gives -2, -1. A repeated or linear root counts once but is written to both outputs.
    const QuadraticCase cases[] = {
        {1, -3, 2, 2, 2, 1},   // distinct roots, larger first (b < 0)
        {1, 3, 2, 2, -2, -1},  //
        {1, -2, 1, 1, 1, 1},   // repeated root
        {1, 0, 0, 1, 0, 0},    // repeated root at 0
        {0, 2, -4, 1, 2, 2},   // linear
        {1, 0, 1, 0, 0, 0},    // complex pair: no real root
        {0, 0, 5, 0, 0, 0},    // no root at all
        {2, -6, 4, 2, 2, 1}    // scaled coefficients
    };
    for (const QuadraticCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " " << c.b << " " << c.c);
        // The marker -99 shows that the outputs are left alone when there is no real root.
        double r1 = -99, r2 = -99;
        testing::internal::CaptureStdout();
        EXPECT_EQ(solveQuadraticEquation(c.a, c.b, c.c, r1, r2), c.count);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        if (c.count == 0) {
            EXPECT_EQ(r1, -99);
            EXPECT_EQ(r2, -99);
            continue;
        }
        EXPECT_NEAR(r1, c.root1, 1e-12);
        EXPECT_NEAR(r2, c.root2, 1e-12);
        EXPECT_NEAR(c.a * r1 * r1 + c.b * r1 + c.c, 0, 1e-8);
    }
}

TEST(QuadraticTest, AllNegligibleCoefficients) {
    double r1 = 5, r2 = 5;
    testing::internal::CaptureStderr();
    // Here 3 is not a number of roots: with all coefficients 0 every x is a solution, and both
    // outputs are set to 0.
    EXPECT_EQ(solveQuadraticEquation(0, 0, 0, r1, r2), 3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "solveQuadraticEquation a*x^2 + b*x + c = 0, w/ a=0, b=0, c=0\n");
    EXPECT_EQ(r1, 0);
    EXPECT_EQ(r2, 0);
}

TEST(QuadraticTest, SinglePrecisionWritesOnlyFoundRoots) {
    float r1 = 7, r2 = 7;
    EXPECT_EQ(solveQuadraticEquationF(1, 0, 1, r1, r2), 0);
    EXPECT_EQ(r1, 7.0f);
    EXPECT_EQ(solveQuadraticEquationF(1, -5, 6, r1, r2), 2);
    EXPECT_FLOAT_EQ(r1, 3);
    EXPECT_FLOAT_EQ(r2, 2);
}

struct CubicCase {
    const char* name;
    double a, b, c, d;
    int count;
    std::vector<double> roots;  // the real roots, in any order
};

TEST(CubicTest, RootsByTableAndSubstitution) {
    // The count is the solver's return value and not the multiplicity: the triple root of (x -
    // 1)^3 is expected as 2, and a negligible a leaves a quadratic with two roots.
    const CubicCase cases[] = {
        {"three distinct", 1, -6, 11, -6, 3, {1, 2, 3}},
        {"scaled three", -2, 12, -22, 12, 3, {1, 2, 3}},
        {"double and single", 1, -4, 5, -2, 2, {2, 1}},
        {"triple", 1, -3, 3, -1, 2, {1, 1}},
        {"one real, complex pair", 1, 0, 1, 0, 1, {0}},
        {"one real, complex pair off zero", 1, -1, 1, -1, 1, {1}},
        {"negligible a", 0, 1, -3, 2, 2, {2, 1}},
    };
    for (const CubicCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A root that is counted but never written stays NaN and fails the comparisons below.
        double roots[3] = {NAN, NAN, NAN};
        const int count = solveCubicEquation(c.a, c.b, c.c, c.d, roots);
        // Three real roots of a double root may come out as 3 with two nearly equal ones.
        if (c.count == 2 && count == 3) {
            std::vector<double> found(roots, roots + 3);
            std::sort(found.begin(), found.end());
            EXPECT_NEAR(found[1], found[0] == found[1] ? found[0] : found[1], 1e-6);
        } else {
            ASSERT_EQ(count, c.count);
        }
        for (int i = 0; i < std::min(count, 3); ++i) {
            const double x = roots[i];
            EXPECT_NEAR(((c.a * x + c.b) * x + c.c) * x + c.d, 0, 1e-9) << "root " << x;
            // Substitution alone is weak near a double root: for (x - 1)^2 (x - 2), an x that is
            // off by 3e-5 leaves a remainder of only about 9e-10. The distance to the nearest
            // known root catches this.
            double nearest = 1e300;
            for (const double r : c.roots) nearest = std::min(nearest, std::fabs(r - x));
            EXPECT_LT(nearest, 1e-6) << "root " << x;
        }
    }
}

TEST(RadialTest, RectifyAndUnrectifyRoundTrip) {
    for (const double k : {-0.3, -0.05, 0.0, 0.05, 0.3}) {
        for (const Point2D p :
             {Point2D{0.1, 0.2}, Point2D{-0.4, 0.3}, Point2D{0.5, -0.1}, Point2D{1e-9, 0}}) {
            SCOPED_TRACE(testing::Message() << "k=" << k << " p=(" << p.x << "," << p.y << ")");
            // The first call scales p by 1 + k r^2 and the second inverts it. The radii stay below
            // 0.52, while for k = -0.3 the scaled radius grows up to about 1.05, so the inverse is
            // unique.
            Point2D d{}, u{};
            rectifyRadial(p, d, k);
            const double r2 = p.x * p.x + p.y * p.y;
            EXPECT_NEAR(d.x, p.x * (1 + k * r2), 1e-15);
            unrectifyRadial(d, u, k);
            EXPECT_NEAR(u.x, p.x, 1e-12);
            EXPECT_NEAR(u.y, p.y, 1e-12);
        }
    }
    Point2D out{};
    // One NaN coordinate makes the radius NaN, so both outputs are expected to be NaN.
    unrectifyRadial(Point2D{NAN, 1}, out, 0.1);
    EXPECT_TRUE(std::isnan(out.x));
    EXPECT_TRUE(std::isnan(out.y));
}

TEST(RadialTest, BeyondLargestReachableRadiusIsClamped) {
    const double k = -0.5;
    // The distorted radius r (1 + k r^2) peaks where 1 + 3 k r^2 = 0, here at r = 0.816, and its
    // value there is 2/3 of that, 0.544. A point at 1.089 has no source on the rising branch, so
    // the result is the peak radius in the same direction.
    const double rMax = std::sqrt(-1 / (3 * k));
    const double reach = 2.0 / 3.0 * rMax;
    const Point2D far{0.6 * 2 * reach, 0.8 * 2 * reach};  // radius 2 x reach
    Point2D u{};
    unrectifyRadial(far, u, k);
    EXPECT_NEAR(std::hypot(u.x, u.y), rMax, 1e-12);
    EXPECT_NEAR(u.y / u.x, far.y / far.x, 1e-12);
}

TEST(RadialTest, ArraysAndSelection) {
    const Point2D src[3] = {{0.1, 0}, {0, 0.2}, {0.3, 0.3}};
    Point2D dst[3], back[3];
    // The count comes first in this call but second in the inverse one.
    rectifyRadialArray(3, src, 0.2, dst);
    unrectifyRadialArray(dst, 3, 0.2, back);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(back[i].y, src[i].y, 1e-12);

    const int labels[] = {1, 0, 1, 2};
    const Point2D pts[] = {{1, 1}, {2, 2}, {3, 3}, {4, 4}};
    Point2D out[4];
    int outLabels[4];
    // Matches are packed in input order: the points at index 0 and 2 carry label 1.
    ASSERT_EQ(selectLabelledPoints(labels, pts, 4, 1, out, outLabels), 2);
    EXPECT_EQ(out[0].x, 1);
    EXPECT_EQ(out[1].x, 3);
    EXPECT_EQ(outLabels[1], 1);
}

// A 7 x 5 grid seen in perspective (its columns meet at (0, 1.67), its rows at (1.25, 0): well
// inside the search's disc), distorted with a known k.
std::vector<Point2D> distortedGrid(int cols, int rows, double k) {
    std::vector<Point2D> grid;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            const double X = -0.3 + 0.6 * c / (cols - 1), Y = -0.25 + 0.5 * r / (rows - 1);
            // The divisor runs from 0.61 to 1.39, so it stays positive and no grid point crosses
            // infinity.
            const double w = 1 + 0.8 * X + 0.6 * Y;
            Point2D p{X / w, Y / w}, d{};
            rectifyRadial(p, d, k);
            grid.push_back(d);
        }
    return grid;
}

TEST(RadialTest, StraightLinesCostLessThanBentOnes) {
    const int cols = 7, rows = 5;
    const std::vector<Point2D> grid = distortedGrid(cols, rows, -0.2);
    std::vector<Point2D> X;
    std::vector<int> labels;
    for (int i = 0; i < cols * rows; ++i) {
        X.push_back(grid[i]);
        // The grid is stored row by row, so the remainder is the column, and each column forms one
        // line.
        labels.push_back(i % cols);
    }
    // One family: all columns should meet in one vanishing point.
    const std::vector<int> dirNo(cols, 0);
    const int n = static_cast<int>(X.size());
    const double right = RadialCost(n, dirNo.data(), X.data(), labels.data(), -0.2, -1);
    const double wrong = RadialCost(n, dirNo.data(), X.data(), labels.data(), 0.0, -1);
    EXPECT_LT(right, 1e-4);
    EXPECT_GT(wrong, 10 * right);
    // A limit stops the sum early; the partial sum is still above the limit.
    std::vector<int> twoFamilies(cols, 0);
    // Putting the last column into a second family gives the sum a further part, so an early stop
    // shows as a smaller total.
    twoFamilies[cols - 1] = 1;
    const double full = RadialCost(n, twoFamilies.data(), X.data(), labels.data(), 0.0, -1);
    const double limited = RadialCost(n, twoFamilies.data(), X.data(), labels.data(), 0.0, 1e-9);
    EXPECT_GT(limited, 1e-9);
    EXPECT_LT(limited, full);
}

TEST(RadialTest, GridSearchFindsKnownDistortion) {
    for (const double k0 : {-0.2, 0.05}) {
        SCOPED_TRACE(k0);
        const int cols = 7, rows = 5;
        const std::vector<Point2D> grid = distortedGrid(cols, rows, k0);
        double k = 99;
        // Capturing only keeps the search's output out of the test log; the text is discarded.
        testing::internal::CaptureStdout();
        findGridRadialDistortion(cols, grid.data(), rows, k);
        testing::internal::GetCapturedStdout();
        EXPECT_NEAR(k, k0, 0.01);
    }
}

TEST(RadialTest, FlatCostIsUndetermined) {
    // Points on straight lines through the centre stay straight for every k: the cost never changes.
    std::vector<Point2D> X;
    std::vector<int> labels;
    for (int line = 0; line < 3; ++line)
        for (int i = 1; i <= 4; ++i) {
            // Distortion moves a point along its ray from the centre, so these three rays at 0.4,
            // 1.3 and 2.2 radians stay straight.
            const double angle = 0.4 + line * 0.9, r = 0.1 * i;
            X.push_back({r * std::cos(angle), r * std::sin(angle)});
            labels.push_back(line);
        }
    const int dirNo[] = {0, 0, 0};
    double k = 0;
    testing::internal::CaptureStdout();
    findBestRadialDistortion(X.data(), labels.data(), static_cast<int>(X.size()), k, dirNo);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Best radial distortion is undetermined (flat cost)\n"), std::string::npos) << out;
    // Even without a clear minimum, k must lie within -0.5 to 0.1.
    EXPECT_GE(k, -0.5);
    EXPECT_LE(k, 0.1);
}

}  // namespace
