/*
 * Tests the search for the common vanishing point of labelled image lines, and the cost of a
 * single candidate. Polarmap turns a pair (u, v) into a unit direction; findVanishingPoint tries
 * such pairs on a grid, leaves its choice in vpp and returns the cost. Points and labels are
 * parallel arrays, and points with the same label belong to one line, while label -1 keeps a point
 * out of the line fits. The cost function takes homogeneous points, so tests that call it directly
 * supply z = 1 themselves.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/HXError.h"
#include "maths/VanishingPoint.h"

namespace {

TEST(PolarmapTest, KnownPoints) {
    struct Case {
        double u, v, x, y, z;
    };
    for (const Case c :
         {Case{0, 0, 0, 0, 1}, Case{1, 0, 1, 0, 0}, Case{0.5, 0, 0.8, 0, 0.6}, Case{0, -1, 0, -1, 0}}) {
        const Point3D p = Polarmap(c.u, c.v);
        EXPECT_NEAR(p.x, c.x, 1e-15);
        EXPECT_NEAR(p.y, c.y, 1e-15);
        EXPECT_NEAR(p.z, c.z, 1e-15);
    }
}

TEST(MaxValueTest, LargestElement) {
    const int ints[] = {3, -1, 17, 4, 9, 0, 2, 16, 5, 11, -7};
    EXPECT_EQ(maxIntValue(ints, 11), 17);
    // With a count of 1 the 17 further on must not be seen.
    EXPECT_EQ(maxIntValue(ints, 1), 3);
    // All values are negative, so a maximum that started from 0 would be wrong here.
    const double doubles[] = {-2.5, -1.5, -3};
    EXPECT_EQ(maxDoubleValue(doubles, 3), -1.5);
}

// Three lines through the image point (0.5, 0.3), sampled at several points each.
void linesThrough(double px, double py, std::vector<Point2D>& points, std::vector<int>& labels) {
    for (int line = 0; line < 3; ++line)
        for (int i = 0; i < 6; ++i) {
            const double x0 = -0.6 + 0.5 * line, y0 = -0.4, t = 0.1 * i;
            points.push_back({x0 + t * (px - x0), y0 + t * (py - y0)});
            labels.push_back(line);
        }
}

TEST(VanishingPointTest, FindsTheCommonPointOfThreeLines) {
    std::vector<Point2D> points;
    std::vector<int> labels;
    linesThrough(0.5, 0.3, points, labels);
    double vpp[2];
    testing::internal::CaptureStdout();
    const double cost =
        findVanishingPoint(points.data(), labels.data(), static_cast<int>(points.size()), vpp, 0.001);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_LT(cost, 1e-3);
    const Point3D d = Polarmap(vpp[0], vpp[1]);
    // Dividing by z takes the unit direction back to the image plane, where the lines were built
    // to meet at (0.5, 0.3).
    EXPECT_NEAR(d.x / d.z, 0.5, 0.01);
    EXPECT_NEAR(d.y / d.z, 0.3, 0.01);
}

TEST(VanishingPointTest, PerfectFirstCandidateEndsTheSearch) {
    // Horizontal lines meet in the direction (-1, 0, 0), the first grid point (-1, 0).
    std::vector<Point2D> points;
    std::vector<int> labels;
    for (int line = 0; line < 3; ++line)
        for (int i = 0; i < 4; ++i) {
            points.push_back({0.1 * i, 0.2 * line});
            labels.push_back(line);
        }
    // The start value 9 lies outside the grid, so the checks below prove that vpp was written.
    double vpp[2] = {9, 9};
    const double cost =
        findVanishingPoint(points.data(), labels.data(), static_cast<int>(points.size()), vpp, 0.001);
    EXPECT_LT(cost, 1e-16);
    EXPECT_EQ(vpp[0], -1.0);
    EXPECT_EQ(vpp[1], 0.0);
}

TEST(VanishingPointTest, ExcludedPointsAndCoarseTolerance) {
    std::vector<Point2D> points;
    std::vector<int> labels;
    linesThrough(0.5, 0.3, points, labels);
    const int n = static_cast<int>(points.size());
    double vpp[2];
    const double clean = findVanishingPoint(points.data(), labels.data(), n, vpp, 0.001);
    // A far-off point outside every line does not change the fit of the lines.
    points.push_back({5, -5});
    labels.push_back(-1);
    const double withExcluded = findVanishingPoint(points.data(), labels.data(), n + 1, vpp, 0.001);
    EXPECT_LT(withExcluded, clean);  // it only widens the spread that normalises the cost
    // One level of the 5 x 5 grid: the result is one of its points.
    findVanishingPoint(points.data(), labels.data(), n, vpp, 0.5);
    // A remainder of 0 means a multiple of 0.5, the spacing of five grid values from -1 to 1.
    EXPECT_EQ(std::fmod(vpp[0], 0.5), 0.0);
    EXPECT_EQ(std::fmod(vpp[1], 0.5), 0.0);
}

TEST(VanishingPointTest, EarlyStopNeverLooksBetterThanTheBound) {
    std::vector<Point2D> points;
    std::vector<int> labels;
    linesThrough(0.5, 0.3, points, labels);
    points.push_back({5, -5});  // a wide spread makes the cost much smaller than the distance sum
    labels.push_back(-1);
    std::vector<Point3D> h;
    for (const Point2D& p : points) h.push_back({p.x, p.y, 1});
    const int n = static_cast<int>(h.size());
    const double bad[2] = {-0.5, -0.5};
    // Without early stopping this is the complete cost of a deliberately poor candidate, used as
    // the reference for the stopped runs.
    const double full = vanishingPointCost(labels.data(), n, false, -1, bad, h.data());
    for (const double bound : {full / 2, full / 10}) {
        const double stopped = vanishingPointCost(labels.data(), n, true, bound, bad, h.data());
        // A stopped run may return a partial cost, but it must already exceed the bound; otherwise
        // a search could take a rejected candidate for a better one.
        EXPECT_GT(stopped, bound);
        EXPECT_LE(stopped, full);
    }
}

TEST(VanishingPointTest, LineNumberAbove1000IsAFatalCalibrationError) {
    const Point2D points[2] = {{0, 0}, {1, 1}};
    const int labels[2] = {0, 1001};
    double vpp[2];
    testing::internal::CaptureStdout();
    try {
        findVanishingPoint(points, labels, 2, vpp, 0.001);
        // Reached only when no exception was thrown; FAIL records the failure and leaves the test.
        FAIL() << "accepted";
    } catch (const HXError& e) {
        EXPECT_EQ(std::string(e.message), "program: Too big line number 1001 > 1000\n");
    }
    testing::internal::GetCapturedStdout();
}

TEST(VanishingPointTest, DegenerateLineGivesNaNWithWarnings) {
    // Two equal points have the cross product (0, 0, 0), which defines no line and cannot be
    // normalised, so the cost becomes NaN instead of a usable number.
    const Point3D points[2] = {{0, 0, 1}, {0, 0, 1}};
    const int labels[2] = {0, 0};
    const double vpp[2] = {0, 0};
    testing::internal::CaptureStdout();
    const double cost = vanishingPointCost(labels, 2, false, -1, vpp, points);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::isnan(cost));
    EXPECT_NE(out.find("vanishingPointCost: Warning:\n  (0, 0, 1) x (0, 0, 1) - line -> (0, 0, 0)\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("vanishingPointCost: Warning: cost is nan\n"), std::string::npos);
}

}  // namespace
