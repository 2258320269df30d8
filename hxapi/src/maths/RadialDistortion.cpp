/*
 * Applies and inverts a one-parameter radial distortion of 2D points, and estimates the parameter
 * k from labelled points. The forward mapping scales a point by 1 + k r^2, while the inverse
 * solves a cubic for the radius. To estimate k, the search passes all points through the inverse
 * for a trial value, sums a vanishing point cost over groups of labels, and narrows or shifts an
 * interval around the cheapest trial. The grid version only builds labels and groups for that
 * search.
 */
#include "maths/RadialDistortion.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {
constexpr int kGridSamples = 17;
}

// Returns the number of distinct real roots, or 3 when all coefficients are practically zero and
// any x would do. With a single root both outputs receive it; with none they stay untouched.
int solveQuadraticEquation(double a, double b, double c, double& root1, double& root2) {
    const double g = std::fmax(std::fabs(a), std::fmax(std::fabs(b), std::fabs(c)));
    if (g < DBL_EPSILON) {
        std::fprintf(stderr, "solveQuadraticEquation a*x^2 + b*x + c = 0, w/ a=%g, b=%g, c=%g\n", a, b, c);
        root1 = root2 = 0;
        return 3;
    }
    // Dividing by the largest coefficient leaves the roots unchanged and makes the epsilon tests
    // below relative to the size of the equation.
    const double a1 = a / g, b1 = b / g, c1 = c / g;
    int count;
    if (std::fabs(a1) < DBL_EPSILON) {
        if (std::fabs(b1) < DBL_EPSILON) return 0;
        root1 = root2 = -c1 / b1;
        count = 1;
    } else {
        const double D = b1 * b1 - 4 * a1 * c1;
        double q;
        if (D < -DBL_EPSILON) return 0;
        if (D <= DBL_EPSILON) {
            q = -b1 / 2;
            count = 1;
        } else {
            // Adding two terms of equal sign avoids the cancellation of the textbook formula; the
            // other root follows from the product of the roots. For x^2 - 3x + 2, q is 2/3 after
            // scaling, giving 2/3 / 1/3 = 2 and 2/3 / 2/3 = 1.
            q = b1 < 0 ? -0.5 * (b1 - std::sqrt(D)) : -0.5 * (b1 + std::sqrt(D));
            count = 2;
        }
        root1 = q / a1;
        // A double root at 0 (b = c = 0) leaves q = 0; the second root is the first one then.
        root2 = q != 0 ? c1 / q : root1;
    }
    for (const double r : {root1, root2}) {
        const double value = a * r * r + b * r + c;
        if (std::fabs(value) > 1e-8)
            std::printf("Bug in solveQuadraticEquation: [%g, %g, %g] -> root %g -> value %g\n", a, b, c, r,
                        value);
    }
    return count;
}

int solveQuadraticEquationF(float a, float b, float c, float& r1, float& r2) {
    double x1 = 0, x2 = 0;
    const int count = solveQuadraticEquation(a, b, c, x1, x2);
    if (count != 0) {
        r1 = static_cast<float>(x1);
        r2 = static_cast<float>(x2);
    }
    return count;
}

// Shifts x by a1 / 3 to drop the square term, then picks the trigonometric or the Cardano form by
// comparing Q^3 with R^2. The roots come unsorted: x^3 - 6x^2 + 11x - 6 gives 1, 3, 2.
int solveCubicEquation(double a, double b, double c, double d, double roots[3]) {
    if (std::fabs(a) <= DBL_EPSILON) return solveQuadraticEquation(b, c, d, roots[0], roots[1]);
    const double a1 = b / a, a2 = c / a, a3 = d / a;
    const double Q = (a1 * a1 - 3 * a2) / 9;
    const double R = (2 * a1 * a1 * a1 - 9 * a1 * a2 + 27 * a3) / 54;
    const double Q3 = Q * Q * Q, R2 = R * R;
    if (Q3 > R2) {
        // Q is positive here because Q^3 exceeds a square. The clamp keeps rounding from pushing
        // the ratio outside the domain of acos, which would give NaN.
        const double ratio = std::fmax(-1.0, std::fmin(1.0, R / (std::sqrt(Q) * Q)));
        const double theta = std::acos(ratio), m = -2 * std::sqrt(Q), pi = 3.141592653589793;
        roots[0] = m * std::cos(theta / 3) - a1 / 3;
        roots[1] = m * std::cos((theta + 2 * pi) / 3) - a1 / 3;
        roots[2] = m * std::cos((theta - 2 * pi) / 3) - a1 / 3;
        return 3;
    }
    // A takes the sign opposite to R, so the two magnitudes add up instead of cancelling. When A
    // equals B there is a repeated root: x^3 - 3x + 2 has A = B = -1, hence roots -2 and 1.
    double A = std::cbrt(std::fabs(R) + std::sqrt(R2 - Q3));
    if (R > 0) A = -A;
    const double B = std::fabs(A) > DBL_EPSILON ? Q / A : 0.0;
    roots[0] = A + B - a1 / 3;
    if (std::fabs(A - B) <= std::sqrt(DBL_EPSILON)) {
        roots[1] = -(A + B) / 2 - a1 / 3;
        return 2;
    }
    return 1;
}

void rectifyRadial(const Point2D& src, Point2D& dst, double k) {
    // A NaN x marks the whole point as invalid, so both output coordinates become NaN.
    if (std::isnan(src.x)) {
        dst = {src.x, src.x};
        return;
    }
    const double f = 1 + k * (src.x * src.x + src.y * src.y);
    dst = {src.x * f, src.y * f};
}

void rectifyRadialArray(int n, const Point2D* src, double k, Point2D* dst) {
    // Running from the end lets dst be src itself or overlap it at a higher address, as each
    // source point is read before it is overwritten.
    for (int i = n - 1; i >= 0; --i) rectifyRadial(src[i], dst[i], k);
}

void unrectifyRadial(const Point2D& src, Point2D& dst, double k) {
    if (std::isnan(src.x)) {
        dst = {src.x, src.x};
        return;
    }
    const double rd = std::sqrt(src.x * src.x + src.y * src.y);
    // Without distortion, or at the centre, the mapping is the identity. Leaving early also avoids
    // dividing by a zero radius below.
    if (std::fabs(k) <= DBL_EPSILON || rd < std::sqrt(DBL_EPSILON)) {
        dst = src;
        return;
    }
    double roots[3];
    const int count = solveCubicEquation(k, 0, 1, -rd, roots);
    if (count < 1 || count > 3) {
        dst = {NAN, NAN};
        return;
    }
    // The root nearest to rd is the physical one. With k = -0.4 and rd = 0.45 the roots are about
    // 0.5, -1.77 and 1.27, and 0.5 wins; rectifyRadial maps it back to 0.5 * 0.9 = 0.45.
    double r = roots[0];
    for (int i = 1; i < count; ++i)
        if (std::fabs(roots[i] - rd) < std::fabs(r - rd)) r = roots[i];
    // Beyond the largest reachable radius only a negative root is left: clamp to where the
    // distortion stops growing.
    if (r < 0) r = std::sqrt(-1 / (3 * k));
    dst = {src.x * r / rd, src.y * r / rd};
}

void unrectifyRadialArray(const Point2D* src, int n, double k, Point2D* dst) {
    for (int i = n - 1; i >= 0; --i) unrectifyRadial(src[i], dst[i], k);
}

// Keeps the input order. The outputs need room for every match, up to n entries.
int selectLabelledPoints(const int* labels, const Point2D* points, int n, int key, Point2D* outPoints,
                         int* outLabels) {
    int count = 0;
    for (int i = 0; i < n; ++i) {
        if (labels[i] != key) continue;
        outPoints[count] = points[i];
        outLabels[count] = labels[i];
        ++count;
    }
    return count;
}

double RadialCost(int numX, const int* dirNo, const Point2D* X, const int* l, double k, double maxCost) {
    if (numX < 1) return 0;
    std::vector<Point2D> undistorted(static_cast<size_t>(numX)), gathered(static_cast<size_t>(numX));
    std::vector<int> gatheredLabels(static_cast<size_t>(numX));
    unrectifyRadialArray(X, numX, k, undistorted.data());
    const int L = maxIntValue(l, numX);
    std::vector<int> ownDirections;
    // Labels index dirNo, which must therefore hold L + 1 entries. Without dirNo each label forms
    // a group of its own.
    if (!dirNo) {
        ownDirections.resize(static_cast<size_t>(L + 1));
        for (int i = 0; i <= L; ++i) ownDirections[i] = i;
        dirNo = ownDirections.data();
    }
    const int D = L >= 0 ? maxIntValue(dirNo, L + 1) : -1;
    double cost = 0;
    for (int d = 0; d <= D; ++d) {
        int numZ = 0;
        for (int i = 0; i <= L; ++i) {
            if (dirNo[i] != d) continue;
            // Each point carries one label and so is gathered at most once per group, which is why
            // numX slots are enough.
            numZ += selectLabelledPoints(l, undistorted.data(), numX, i, gathered.data() + numZ,
                                         gatheredLabels.data() + numZ);
        }
        if (numZ <= 0) continue;
        const double maxCost2 = maxCost > 0 ? maxCost - cost : -1;
        double vpp[2];
        const double newCost = findVanishingPoint(gathered.data(), gatheredLabels.data(), numZ, vpp, 0.001);
        if (std::isnan(newCost)) {
            std::printf("RadialCost: k0=%8g, X=%p, l=%p, numX=%4i, dirNo=%p, maxCost=%8g\n", k,
                        static_cast<const void*>(X), static_cast<const void*>(l), numX,
                        static_cast<const void*>(dirNo), maxCost);
            std::printf("At d=%i, w/ numZ=%i, maxCost2=%g, newCost is NaN\n", d, numZ, maxCost2);
        }
        cost += newCost;
        // Stopping early returns a partial sum above maxCost, enough to reject a trial but not its
        // exact cost.
        if (maxCost > 0 && cost > maxCost) break;
    }
    return cost;
}

void findBestRadialDistortion(const Point2D* X, const int* l, int numX, double& k, const int* dirNo) {
    int n = kGridSamples;
    double lo = -0.5, hi = 0.1;
    double cache[kGridSamples];
    // A negative entry means not yet evaluated.
    for (double& c : cache) c = -1;
    double best = RadialCost(numX, dirNo, X, l, -0.5, -1);
    cache[0] = best;
    k = -0.5;
    int iMin = 0, flat = 0;
    for (;;) {
        for (int i = 0; i < n; ++i) {
            const double ki = lo + i * (hi - lo) / (n - 1);
            if (cache[i] <= 0) cache[i] = RadialCost(numX, dirNo, X, l, ki, best);
            const double cost = cache[i];
            if (cost <= best) {
                best = cost;
                k = ki;
                iMin = i;
                flat = 0;
            } else if (cost < best + DBL_EPSILON) {
                ++flat;
            }
        }
        if (flat > 1) {
            std::printf("Best radial distortion is undetermined (flat cost)\n");
            return;
        }
        const double W = hi - lo, step = W / (n - 1);
        // One near tie: resample three steps' width centred on the best k.
        if (flat == 1) {
            lo = k - 1.5 * step;
            hi = k + 1.5 * step;
            for (double& c : cache) c = -1;
        } else if (iMin == 0) {
            // With the minimum on the left edge the window slides left, keeping its step and
            // reusing two samples, unless that would reach -0.6. In the first round -0.5 - 15 *
            // 0.0375 does, so the window is halved to [-0.5, -0.2] instead.
            if (lo - (n - 2) * step <= -0.6) {
                hi = lo + W / 2;
                for (double& c : cache) c = -1;
            } else {
                const double c0 = cache[0], c1 = cache[1];
                for (double& c : cache) c = -1;
                cache[n - 2] = c0;
                cache[n - 1] = c1;
                hi = lo + step;
                lo = lo - (n - 2) * step;
            }
        } else if (iMin == n - 1) {
            if (hi + (n - 2) * step >= 0.6) {
                lo = hi - W / 2;
                for (double& c : cache) c = -1;
            } else {
                const double c0 = cache[n - 2], c1 = cache[n - 1];
                for (double& c : cache) c = -1;
                cache[0] = c0;
                cache[1] = c1;
                lo = hi - step;
                hi = hi + (n - 2) * step;
            }
        } else {
            // The minimum is bracketed by its neighbours, which become samples 0 and 4 of a
            // five-sample window, so only samples 1 and 3 need computing. From the first window
            // the width goes 0.6, 0.075, 0.0375, 0.01875, 0.009375, where the search ends.
            const double below = cache[iMin - 1], at = cache[iMin], above = cache[iMin + 1];
            for (double& c : cache) c = -1;
            cache[0] = below;
            cache[2] = at;
            cache[4] = above;
            lo = k - step;
            hi = k + step;
            n = 5;
        }
        if (hi - lo <= 0.01) return;
    }
}

void findGridRadialDistortion(int cols, const Point2D* points, int rows, double& k) {
    if (cols < 1 || rows < 1) return;
    const int count = rows * cols;
    std::vector<Point2D> X(static_cast<size_t>(2 * count));
    std::vector<int> labels(static_cast<size_t>(2 * count)), dirNo(static_cast<size_t>(cols + rows));
    // Every point is entered twice, once under its column and once under its row. With cols = 3,
    // point 4 gets labels 1 and 3 + 1 = 4; columns form group 0 and rows group 1, each with its
    // own vanishing point.
    for (int i = 0; i < count; ++i) {
        X[i] = points[i];
        labels[i] = i % cols;
        X[count + i] = points[i];
        labels[count + i] = cols + i / cols;
    }
    for (int i = 0; i < cols + rows; ++i) dirNo[i] = i < cols ? 0 : 1;
    findBestRadialDistortion(X.data(), labels.data(), 2 * count, k, dirNo.data());
}
