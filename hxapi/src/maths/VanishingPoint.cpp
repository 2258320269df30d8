/*
 * Scores how well labelled image lines meet in one candidate direction, and searches the unit disc
 * for the direction with the lowest score. The search lays a 5 x 5 grid over a window, keeps the
 * best candidate, and repeats on a window half as wide around it until the grid step is within the
 * tolerance. Polarmap turns each candidate into a 3D direction, which is scored against the
 * centroids of the lines. These depend only on the points, so the first candidate stores them in
 * per-thread state and later ones reuse them; points and labels must not change in between.
 */
#include "maths/VanishingPoint.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "maths/FatalError.h"

namespace {

constexpr int kMaxLineNo = 1000;

// Statistics of the last full pass; per thread so that searches on different threads cannot mix.
struct CostState {
    // At -1 no label is accepted, so a reusing pass skips every point.
    int maxLineNo = -1;
    // One slot more than kMaxLineNo, because labels start at 0 and kMaxLineNo itself is accepted.
    int counts[kMaxLineNo + 1] = {};
    Point3D centroids[kMaxLineNo + 1] = {};
    double meanA = 0, meanB = 0, spread = 0;
    int checkNumPts = -1;
    int checkLineNo = -1;
    double checkPt = std::numeric_limits<double>::quiet_NaN();
};

CostState& state() {
    thread_local CostState s;
    return s;
}

void printDetail(const Point3D& c, const Point3D& r, const Point3D& n) {
    std::printf("  (%g, %g, %g) x (%g, %g, %g) - line -> (%g, %g, %g)\n", c.x, c.y, c.z, r.x, r.y, r.z, n.x,
                n.y, n.z);
}

}  // namespace

Point3D Polarmap(double u, double v) {
    // Inside the unit disc s is at least 1 and z at least 0: (0.5, 0) gives s = 2 / 1.25 = 1.6 and
    // the point (0.8, 0, 0.6). The centre maps to (0, 0, 1), and the rim to directions with z = 0.
    double s = 2.0 / (u * u + 1.0 + v * v);
    const double z = s - 1.0;
    if (s < 1.0) s = -s;
    const Point3D p{s * u, s * v, z};
    const double norm2 = p.x * p.x + p.y * p.y + p.z * p.z;
    if (std::fabs(norm2 - 1.0) > 2.220446049250313e-15)
        std::printf("FASSERT: %s %f and %f differ by %g\n", "Norm of polar-mapped point: ", norm2, 1.0,
                    norm2 - 1.0);
    if (std::isnan(p.x) || std::isnan(p.y) || std::isnan(p.z))
        std::printf("Polarmap: (%g, %g) -> (%g, %g, %g)\n", u, v, p.x, p.y, p.z);
    return p;
}

int maxIntValue(const int* values, int n) {
    int m = values[0];
    for (int i = 1; i < n; ++i) m = values[i] > m ? values[i] : m;
    return m;
}

double maxDoubleValue(const double* values, int n) {
    double m = values[0];
    for (int i = 1; i < n; ++i)
        if (values[i] > m) m = values[i];
    return m;
}

double vanishingPointCost(const int* lineNo, int numPts, bool reuse, double bound, const double vpp[2],
                          const Point3D* points) {
    CostState& s = state();
    const Point3D r = Polarmap(vpp[0], vpp[1]);
    if (!reuse) {
        const int maxLineNo = maxIntValue(lineNo, numPts);
        s.maxLineNo = -1;  // no usable statistics until this pass completes
        if (maxLineNo > kMaxLineNo) tsFatalError("Too big line number %i > %i\n", maxLineNo, kMaxLineNo);
        s.maxLineNo = maxLineNo;
        for (int k = 0; k <= s.maxLineNo; ++k) {
            s.counts[k] = 0;
            s.centroids[k] = {0, 0, 0};
        }
        // a and b are the image coordinates, so z must not be 0. Points with a negative label
        // count towards the mean and spread, but towards no centroid.
        double sumA = 0, sumB = 0, sumR = 0;
        for (int i = 0; i < numPts; ++i) {
            const Point3D& p = points[i];
            const double a = p.x / p.z, b = p.y / p.z;
            sumA += a;
            sumB += b;
            sumR += a * a + b * b;
            const int k = lineNo[i];
            if (k >= 0) {
                ++s.counts[k];
                s.centroids[k].x += p.x;
                s.centroids[k].y += p.y;
                s.centroids[k].z += p.z;
            }
        }
        s.meanA = sumA / numPts;
        s.meanB = sumB / numPts;
        // Root mean square distance of the points from their mean; the cost is expressed relative
        // to it. The points (0, 0) and (2, 0) give sqrt(2 - 1) = 1.
        s.spread = std::sqrt(sumR / numPts - s.meanA * s.meanA - s.meanB * s.meanB);
        for (int k = 0; k <= s.maxLineNo; ++k) {
            if (s.counts[k] == 0) continue;
            s.centroids[k].x /= s.counts[k];
            s.centroids[k].y /= s.counts[k];
            s.centroids[k].z /= s.counts[k];
        }
        const int middle = (numPts - 1) / 2;
        s.checkNumPts = numPts;
        s.checkLineNo = lineNo[middle];
        s.checkPt = points[middle].y;
    }
    // The bound is a cost; compare it in the units of the running sum of squared distances, so that an
    // evaluation stopped early always costs more than the bound and can never pass for a better fit.
    const double scaledBound = bound * numPts * s.spread;
    const double sumBound = scaledBound * scaledBound;
    double sum = 0;
    for (int i = 0; i < numPts; ++i) {
        const int k = lineNo[i];
        const Point3D& p = points[i];
        // A reused pass must not read lines its full pass never counted.
        if (k < 0 || k > s.maxLineNo || std::isnan(p.x)) continue;
        const Point3D& c = s.centroids[k];
        // The cross product of centroid and direction is the image line n through both, and for
        // points with z = 1 the value d below is the signed distance from that line. A direction
        // that coincides with the centroid leaves n near zero, which is reported.
        const Point3D n{c.y * r.z - c.z * r.y, c.z * r.x - c.x * r.z, c.x * r.y - c.y * r.x};
        const double q = n.x * n.x + n.y * n.y;
        if (q < 2.220446049250313e-16) {
            std::printf("vanishingPointCost: Warning:\n");
            printDetail(c, r, n);
        }
        const double d = (p.x * n.x + p.y * n.y + p.z * n.z) / std::sqrt(q);
        if (std::isnan(d)) {
            std::printf("vanishingPointCost: Warning: cost is nan\n");
            printDetail(c, r, n);
        }
        sum += d * d;
        if (bound > 0 && sum > sumBound) break;
    }
    return std::sqrt(sum) / (numPts * s.spread);
}

double findVanishingPoint(const Point3D* points, const int* lineNo, int numPts, double vpp[2],
                          double tolerance) {
    // Without points neither vpp nor the per-thread statistics are touched.
    if (numPts < 1) return std::numeric_limits<double>::quiet_NaN();
    double uLow = -1, uHigh = 1, vLow = -1, vHigh = 1;
    bool haveBest = false;
    double best = 0, bestU = 0, bestV = 0;
    for (;;) {
        for (int l = 0; l <= 4; ++l) {
            const double u = uLow + l * (uHigh - uLow) * 0.25;
            for (int i = 0; i <= 4; ++i) {
                const double v = vLow + i * (vHigh - vLow) * 0.25;
                // The disc already covers the hemisphere z >= 0, and opposite directions give the
                // same line, so nothing outside is needed. In the first round 13 of the 25 grid
                // points remain.
                if (u * u + v * v > 1.0) continue;
                const double candidate[2] = {u, v};
                // The first accepted candidate runs the full pass, and its bound of -1 lets the
                // sum run to the end. Later ones stop early once they exceed the best cost.
                const double cost =
                    vanishingPointCost(lineNo, numPts, haveBest, haveBest ? best : -1.0, candidate, points);
                if (std::isnan(cost)) std::printf("findVanishingPoint: found NaN cost\n");
                if (!haveBest || cost < best) {
                    haveBest = true;
                    best = cost;
                    bestU = u;
                    bestV = v;
                    vpp[0] = u;
                    vpp[1] = v;
                    if (best < 1e-16) return best;
                }
            }
        }
        // The next window reaches one grid step to each side of the best point, so the step halves
        // per round: 0.5, 0.25, 0.125, 0.0625. A tolerance of 0.1 ends the search after the fourth
        // round. A window may extend past the disc; the test above drops those points.
        const double g = std::fabs(uHigh - uLow) * 0.25, h = std::fabs(vHigh - vLow) * 0.25;
        if (!(g > tolerance || h > tolerance)) break;
        uLow = bestU - g;
        uHigh = bestU + g;
        vLow = bestV - g;
        vHigh = bestV + g;
    }
    return best;
}

double findVanishingPoint(const Point2D* points, const int* lineNo, int numPts, double vpp[2],
                          double tolerance) {
    std::vector<Point3D> homogeneous(static_cast<size_t>(numPts > 0 ? numPts : 0));
    // With z = 1 the x and y values are the image coordinates themselves.
    for (int i = 0; i < numPts; ++i) homogeneous[i] = {points[i].x, points[i].y, 1.0};
    return findVanishingPoint(homogeneous.data(), lineNo, numPts, vpp, tolerance);
}
