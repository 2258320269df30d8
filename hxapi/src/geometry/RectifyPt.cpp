/*
 * Maps a rectified pixel to the raw image of the same camera by turning it into a ray, distorting
 * the ray and applying the raw focal lengths and principal point; two searches go the other way.
 * The searches, the numeric Jacobian and the product form all run on the combined forward form,
 * which compares each result with a second arrangement of the formula, so a disagreement can raise
 * out of any of them. The Newton search follows derivatives from a start point, while the grid
 * search only compares distances, from a coarse scan down to ever finer steps.
 */
#include "geometry/RectifyPt.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <limits>

#include "maths/Check.h"
#include "maths/MatrixTools.h"
#include "maths/FatalError.h"

namespace {

constexpr const char* kSource = "RectifyPt";
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kJacobianStep = 1e-7;

// Cleared only while the reference form of a cross-check runs. Per thread: a check on one thread
// must not switch off the checks of another.
thread_local bool rectifyPtCrossCheck = true;

// The shape has to be checked ahead of applyHomogeneous, which reads rows and columns 1 to 3 by
// fixed index without looking at the size.
void requireSquare3(const Matrix& m, const char* expression) {
    hx::maths::require(m.rows() == 3 && m.cols() == 3, kSource, expression);
}

// M * (u, v, 1), summed in the order of the matrix product.
void applyHomogeneous(const Matrix& M, double u, double v, double& X, double& Y, double& Z) {
    // The sums collect in a local array and reach X, Y and Z only at the end. Matrix counts its
    // rows and columns from 1 and the array from 0, hence p[r - 1].
    double p[3];
    for (int r = 1; r <= 3; ++r) {
        double s = 0;
        s += M[r][1] * u;
        s += M[r][2] * v;
        s += M[r][3] * 1.0;
        p[r - 1] = s;
    }
    X = p[0];
    Y = p[1];
    Z = p[2];
}

// Steps 3 to 7 of the forward model on a ray.
void distortRay(double X, double Y, double Z, const double k[5], const double fl[2], const double pp[2],
                double& uRaw, double& vRaw) {
    // A ray with Z = 0 has no image point: the division gives infinity or NaN, which carries on
    // into the outputs instead of stopping the call.
    const double x = X / Z, y = Y / Z;
    const double r2 = x * x + y * y;
    // Example with k[0] = 0.1, the other coefficients 0 and the ray (1, 0, 1): r2 = 1, radial =
    // 1.1, xd = 1.1, yd = 0. A focal length of 500 and a principal point at 320 then give uRaw =
    // 500 * 1.1 + 320 = 870.
    const double radial = 1 + k[0] * r2 + k[1] * r2 * r2 + k[4] * r2 * r2 * r2;
    const double xr = radial * x, yr = radial * y;
    // The reference form uses the same mix of scaled xr, yr and unscaled r2. Changing it in one
    // place only makes the cross-check raise as soon as a tangential coefficient matters.
    const double xd = xr + 2 * k[2] * xr * yr + k[3] * (r2 + 2 * xr * xr);
    const double yd = yr + k[2] * (r2 + 2 * yr * yr) + 2 * k[3] * xr * yr;
    uRaw = fl[0] * xd + pp[0];
    vRaw = fl[1] * yd + pp[1];
}

void forward(double u, double v, const Matrix& M, const double k[5], const double fl[2], const double pp[2],
             double& uRaw, double& vRaw) {
    double X, Y, Z;
    applyHomogeneous(M, u, v, X, Y, Z);
    distortRay(X, Y, Z, k, fl, pp, uRaw, vRaw);
}

// Stays in squared pixels to save the root, so limits compared with it are squared too: a
// tolerance of 1e-6 stands for 0.001 pixel.
double squaredDistance(double a, double b, double c, double d) {
    return (a - c) * (a - c) + (b - d) * (b - d);
}

// The margin is relative plus absolute: a reference of 1000 allows 0.001001, and a reference near
// 0 still gets 1e-6 for rounding.
bool disagree(double value, double reference) {
    return std::fabs(value - reference) > 1e-6 * std::fabs(reference) + 1e-6;
}

void preconditionFailed(int verbosity, const char* expression) {
    if (verbosity >= 0) std::printf("inverseRectifyPt: %s: precondition failed: %s\n", kSource, expression);
}

// Result of newtonSearch. Both distances are squared raw pixels, and distance belongs to (u, v) as
// stored, also when the iteration limit ended the search.
struct NewtonOutcome {
    double u, v;
    double distance;
    double initialDistance;
    bool iterationLimit;
};

// Newton's method on the two raw coordinates: each round measures the miss in the raw image,
// solves the 2 x 2 system of the numeric Jacobian for a step, and shortens that step until it no
// longer increases the miss. The caller judges success from the returned distance.
NewtonOutcome newtonSearch(double uRaw, double vRaw, const Matrix& M, const double k[5], const double fl[2],
                           const double pp[2], int verbosity, double u0, double v0, double tolerance) {
    NewtonOutcome out{u0, v0, kNaN, kNaN, false};
    double e = kNaN;
    // There is no test before the first step, so at least one step is computed even from a start
    // that is already within the tolerance.
    for (int i = 0;;) {
        double uF, vF;
        rectifiedPtToRawCombined(out.u, out.v, M, k, fl, pp, uF, vF);
        e = squaredDistance(uRaw, vRaw, uF, vF);
        if (i == 0) out.initialDistance = e;
        if (verbosity > 2)
            std::printf(
                "inverseRectifyPt(%6.2f, %6.2f,...)\n   guess:(%6.2f, %6.2f) (%-7.2g) <- (%6.2f, %6.2f)\n",
                uRaw, vRaw, uF, vF, std::sqrt(e), out.u, out.v);
        double j00, j01, j10, j11;
        rectifiedPtToRawJacobian(out.u, out.v, M, k, fl, pp, j00, j01, j10, j11);
        const double ru = uRaw - uF, rv = vRaw - vF;
        // Cramer's rule for J * (du, dv) = (ru, rv). A det of 0 gives an infinite or NaN step,
        // which makes the next distance NaN and so ends the search.
        const double det = j00 * j11 - j01 * j10;
        const double du = (j11 * ru - j01 * rv) / det;
        const double dv = (j00 * rv - j10 * ru) / det;
        if (verbosity > 2) {
            std::printf("Deriv: [%-6.2f, %-6.2f ] det=%-6.2f\n       [%-6.2f, %-6.2f ]\n", j00, j01, det, j10,
                        j11);
            std::printf("dx = %-6.2g, dy = %-6.2g\n", du, dv);
        }
        double lambda = 1, nu, nv, ne;
        // Backtracking: lambda runs 1, 0.5, 0.25 and so on while the new point is farther off than
        // the current one. After 51 trials the last point is taken even if it is worse, so the
        // loop is bounded. A NaN distance compares false and leaves the loop at once.
        for (int trial = 1;; ++trial) {
            nu = out.u + lambda * du;
            nv = out.v + lambda * dv;
            double tu, tv;
            rectifiedPtToRawCombined(nu, nv, M, k, fl, pp, tu, tv);
            ne = squaredDistance(uRaw, vRaw, tu, tv);
            if (verbosity > 2)
                std::printf(
                    "l=%6.2g, nev=(%i,%i) :(%-6.2f|%-6.2f, %-6.2f|%-6.2f) (%-7.2g) <- (%6.2f, %6.2f)\n",
                    lambda, i, trial, tu, uRaw, vRaw, tv, std::sqrt(ne), nu, nv);
            if (ne > e && trial < 51)
                lambda *= 0.5;
            else
                break;
        }
        ++i;
        // Up to 50 steps are accepted. The 51st is computed but dropped: the break comes before
        // the assignments below, so out.u, out.v and e still describe the same earlier point.
        if (i > 50) {
            out.iterationLimit = true;
            break;
        }
        out.u = nu;
        out.v = nv;
        e = ne;
        if (!(e > tolerance)) break;  // also ends on a non-numeric distance
    }
    out.distance = e;
    return out;
}

// The grid inverse's window: start (x, y) and its size in pixels.
struct Window {
    double x, y, w, h;
};

// The edges are treated differently: a window that ends exactly at 0 still counts as touching the
// image, one that starts exactly at width or height does not.
bool windowOutside(const Window& wd, int width, int height) {
    return wd.x + wd.w < 0 || wd.y + wd.h < 0 || wd.x >= width || wd.y >= height;
}

void reportOutside(int onOutside, const char* warning, const char* fatal) {
    if (onOutside == 1) std::fputs(warning, stderr);
    if (onOutside == 2) tsFatalError("%s", fatal);
}

}  // namespace

bool rectifyPtCrossCheckEnabled() { return rectifyPtCrossCheck; }

namespace rectify_detail {

// u is compared first and its report raises, so when both coordinates disagree only u is named.
// The line is printed and flushed before raising, so that it is out whatever the handler does
// next.
void crossCheckAgreement(double uRaw, double uRawRef, double vRaw, double vRawRef) {
    // Disagreement means the model is broken; it is reported as a calibration error rather than
    // ending the process the library lives in.
    if (disagree(uRaw, uRawRef)) {
        std::printf("FASSERT2: %s:%i %s, %f and %f differ by %g\n", kSource, 416, "uRaw, uRawRef", uRaw,
                    uRawRef, uRaw - uRawRef);
        std::fflush(stdout);
        tsFatalError("%s:%i %s, %f and %f differ by %g", kSource, 416, "uRaw, uRawRef", uRaw, uRawRef,
                     uRaw - uRawRef);
    }
    if (disagree(vRaw, vRawRef)) {
        std::printf("FASSERT2: %s:%i %s, %f and %f differ by %g\n", kSource, 417, "vRaw, vRawRef", vRaw,
                    vRawRef, vRaw - vRawRef);
        std::fflush(stdout);
        tsFatalError("%s:%i %s, %f and %f differ by %g", kSource, 417, "vRaw, vRawRef", vRaw, vRawRef,
                     vRaw - vRawRef);
    }
}

}  // namespace rectify_detail

void rectifiedPtToRawCombined(double u, double v, const Matrix& invRotInvK, const double distortion[5],
                              const double rawFL[2], const double rawPP[2], double& uRaw, double& vRaw) {
    // Only u is tested, so NaN in u is the mark for "no point". A NaN in v alone takes the normal
    // path and reaches the outputs through the arithmetic.
    if (std::isnan(u)) {
        uRaw = vRaw = kNaN;
        return;
    }
    requireSquare3(invRotInvK, "invRotInvK is 3 x 3");
    // The result stays in locals until the comparison has passed, so a raise leaves the caller's
    // uRaw and vRaw as they were.
    double ur, vr;
    forward(u, v, invRotInvK, distortion, rawFL, rawPP, ur, vr);
    if (rectifyPtCrossCheck) {
        static constexpr double kNoOffset[2] = {0, 0};
        double uRef, vRef;
        rectifyPtCrossCheck = false;
        rectifiedPtToRawReference(u, v, invRotInvK, distortion, rawFL, rawPP, kNoOffset, uRef, vRef);
        // The flag has to be set again before the comparison, because that call can raise; the
        // other way round, one disagreement would leave the check off for the rest of the thread.
        rectifyPtCrossCheck = true;
        rectify_detail::crossCheckAgreement(ur, uRef, vr, vRef);
    }
    uRaw = ur;
    vRaw = vr;
}

void rectifiedPtToRaw(double u, double v, const Matrix& invRot, const Matrix& kinv,
                      const double distortion[5], const double rawFL[2], const double rawPP[2], double& uRaw,
                      double& vRaw) {
    requireSquare3(invRot, "invRot is 3 x 3");
    requireSquare3(kinv, "kinv is 3 x 3");
    double a, b, c;
    // Applies kinv to the pixel and invRot to the resulting ray, which equals one multiplication
    // by invRot * kinv up to rounding, without forming the product.
    applyHomogeneous(kinv, u, v, a, b, c);
    double p[3];
    for (int r = 1; r <= 3; ++r) {
        double s = 0;
        s += invRot[r][1] * a;
        s += invRot[r][2] * b;
        s += invRot[r][3] * c;
        p[r - 1] = s;
    }
    distortRay(p[0], p[1], p[2], distortion, rawFL, rawPP, uRaw, vRaw);
}

void rectifiedPtToRawProduct(double u, double v, const Matrix& A, const Matrix& B, const double distortion[5],
                             const double rawFL[2], const double rawPP[2], double& uRaw, double& vRaw) {
    thread_local Matrix product(3, 3);
    // The work matrix is overwritten by each call on this thread, so nothing may hold on to it
    // between calls. The mapping below then includes the NaN test and the cross-check.
    matMultiply(A, B, product);
    rectifiedPtToRawCombined(u, v, product, distortion, rawFL, rawPP, uRaw, vRaw);
}

void rectifiedPtToRawReference(double u, double v, const Matrix& invRotInvK, const double distortion[5],
                               const double rawFL[2], const double rawPP[2], const double centreOffset[2],
                               double& uRaw, double& vRaw) {
    if (std::isnan(u)) {
        uRaw = vRaw = kNaN;
        return;
    }
    requireSquare3(invRotInvK, "invRotInvK is 3 x 3");
    double X0, Y0, Z0, X1, Y1, Z1;
    applyHomogeneous(invRotInvK, u, v, X0, Y0, Z0);
    applyHomogeneous(invRotInvK, u - centreOffset[0], v - centreOffset[1], X1, Y1, Z1);
    // Turns the pixel offset into a shift in normalised coordinates at this very point. With a
    // matrix diag(1/500, 1/500, 1) and an offset of (50, 0) it is (-0.1, 0). The cross-check
    // passes (0, 0), which makes both rays equal and the shift 0 for a finite ray.
    const double d[2] = {X1 / Z1 - X0 / Z0, Y1 / Z1 - Y0 / Z0};
    rectifiedPtToRawAboutCentre(u, v, invRotInvK, distortion, rawFL, rawPP, d, uRaw, vRaw);
}

void rectifiedPtToRawAboutCentre(double u, double v, const Matrix& invRotInvK, const double distortion[5],
                                 const double rawFL[2], const double rawPP[2], const double centre[2],
                                 double& uRaw, double& vRaw) {
    requireSquare3(invRotInvK, "invRotInvK is 3 x 3");
    const double* k = distortion;
    double X, Y, Z;
    applyHomogeneous(invRotInvK, u, v, X, Y, Z);
    const double x = X / Z, y = Y / Z;
    const double xo = x - centre[0], yo = y - centre[1];
    const double r2 = xo * xo + yo * yo;
    // L is the radial factor without its leading 1. The undistorted x and y are added back
    // separately below, so only the correction depends on the centre. For a centre of (0, 0), x +
    // L * xo becomes (1 + L) * x, the same value distortRay gets.
    const double L = k[0] * r2 + k[1] * r2 * r2 + k[4] * r2 * r2 * r2;
    const double xr = (1 + L) * xo, yr = (1 + L) * yo;
    const double xd = x + L * xo + 2 * k[2] * xr * yr + k[3] * (r2 + 2 * xr * xr);
    const double yd = y + L * yo + k[2] * (r2 + 2 * yr * yr) + 2 * k[3] * xr * yr;
    uRaw = rawFL[0] * xd + rawPP[0];
    vRaw = rawFL[1] * yd + rawPP[1];
}

void rectifiedPtToRawJacobian(double u, double v, const Matrix& invRotInvK, const double distortion[5],
                              const double rawFL[2], const double rawPP[2], double& dUdu, double& dUdv,
                              double& dVdu, double& dVdv) {
    // The step suits pixel coordinates in double precision: near 1000 a value is rounded by about
    // 1e-13, which the division by 2e-7 turns into an error of about 1e-6 in the derivative. A
    // much smaller step would let rounding dominate. Each call costs four cross-checked forward
    // maps.
    const double h = kJacobianStep;
    double uP, vP, uM, vM;
    rectifiedPtToRawCombined(u + h, v, invRotInvK, distortion, rawFL, rawPP, uP, vP);
    rectifiedPtToRawCombined(u - h, v, invRotInvK, distortion, rawFL, rawPP, uM, vM);
    dUdu = (uP - uM) / (2 * h);
    dVdu = (vP - vM) / (2 * h);
    rectifiedPtToRawCombined(u, v + h, invRotInvK, distortion, rawFL, rawPP, uP, vP);
    rectifiedPtToRawCombined(u, v - h, invRotInvK, distortion, rawFL, rawPP, uM, vM);
    dUdv = (uP - uM) / (2 * h);
    dVdv = (vP - vM) / (2 * h);
}

void rectifiedPtToRawJacobian2x2(double u, double v, const Matrix& invRotInvK, const double distortion[5],
                                 const double rawFL[2], const double rawPP[2], double jacobian[4]) {
    rectifiedPtToRawJacobian(u, v, invRotInvK, distortion, rawFL, rawPP, jacobian[0], jacobian[1],
                             jacobian[2], jacobian[3]);
}

int inverseRectifyPt(double uRaw, double vRaw, const Matrix& invRotInvK, const double distortion[5],
                     const double rawFL[2], const double rawPP[2], int verbosity, bool useGuess,
                     double tolerance, double& u, double& v) {
    if (std::isnan(uRaw)) {
        u = v = kNaN;
        return 0;
    }
    // Callers take any nonzero result as "no pre-image": broken preconditions answer that way too.
    if (!(rawFL[0] > DBL_EPSILON)) {
        preconditionFailed(verbosity, "f[0] > DBL_EPSILON");
        return 1;
    }
    if (!(rawFL[1] > DBL_EPSILON)) {
        preconditionFailed(verbosity, "f[1] > DBL_EPSILON");
        return 1;
    }
    requireSquare3(invRotInvK, "invRotInvK is 3 x 3");
    double u0 = u, v0 = v;
    if (!useGuess) {
        // Inverted in a copy, since matInverse works in place and the search still needs the
        // forward matrix.
        Matrix inverse(invRotInvK);
        if (!matInverse(inverse)) {
            preconditionFailed(verbosity, "invRotInvK is invertible");
            return 1;
        }
        double p0, p1, p2;
        // Start point: takes off the raw principal point and focal lengths, ignores the distortion
        // and sends the ray back through the inverse matrix. With zero distortion this is already
        // the answer up to rounding; otherwise Newton removes what the lens adds. A caller's guess
        // skips this and its tests.
        applyHomogeneous(inverse, (uRaw - rawPP[0]) / rawFL[0], (vRaw - rawPP[1]) / rawFL[1], p0, p1, p2);
        if (!(p2 > DBL_EPSILON)) {
            preconditionFailed(verbosity, "pRec[3][1] > DBL_EPSILON");
            return 1;
        }
        u0 = p0 / p2;
        v0 = p1 / p2;
    }
    const NewtonOutcome out =
        newtonSearch(uRaw, vRaw, invRotInvK, distortion, rawFL, rawPP, verbosity, u0, v0, tolerance);
    // The repeat runs with verbosity 3, so this condition is false inside it and the recursion
    // stops after one level. It works on copies, which keeps the caller's u and v out of it.
    if (out.iterationLimit && out.distance > tolerance && verbosity == 0) {
        // Only the trace of the repeat matters; it ends the same way.
        double ru = u, rv = v;
        inverseRectifyPt(uRaw, vRaw, invRotInvK, distortion, rawFL, rawPP, 3, useGuess, tolerance, ru, rv);
    }
    // A NaN distance fails each of the comparisons from here on: the outputs are not written, no
    // message is built and the result is 1.
    if (out.distance <= tolerance) {
        u = out.u;
        v = out.v;
    }
    if (verbosity != 0 && out.distance > tolerance) {
        char best[1024], initial[1024], message[2 * 1024 + 64];
        std::snprintf(best, sizeof best, " Best solution is %.2g pix away (too far).",
                      std::sqrt(out.distance));
        std::snprintf(
            initial, sizeof initial,
            useGuess ? " Initial (provided) distance: %.2g pix." : " Initial (guessed) distance: %.2g pix.",
            std::sqrt(out.initialDistance));
        std::snprintf(message, sizeof message, "inverseRectifyPt: %s%s%s%s\n", "",
                      out.iterationLimit ? " I iterated too much. " : "", best, initial);
        if (verbosity > 0) std::fputs(message, stdout);
    }
    return out.distance < tolerance ? 0 : 1;
}

int inverseRectifyPtGrid(double uRaw, double vRaw, const Matrix& invRotInvK, const double distortion[5],
                         const double rawFL[2], const double rawPP[2], int width, int height, int onOutside,
                         double& u, double& v) {
    if (std::isnan(uRaw)) {
        u = v = kNaN;
        return 0;
    }
    // Rounds up to whole cells of 10 pixels: a width of 1284 gives 129 cells and a window 1290
    // wide. A size of 0 or less gives no cells, and since no point lies strictly inside an empty
    // window, such a call ends in the fatal report.
    const int nx = (width + 9) / 10 > 0 ? (width + 9) / 10 : 0;
    const int ny = (height + 9) / 10 > 0 ? (height + 9) / 10 : 0;
    Window wd{0, 0, 10.0 * nx, 10.0 * ny};
    // The starting value of best means "nothing found yet"; the tests against 49999999.5, half of
    // it, tell that state from a real distance.
    double best = 99999999, bu = 0, bv = 0;
    // Keeps the closest point over all passes and refinements. The strict comparison lets the
    // first of several equal points win and never accepts a NaN distance.
    auto consider = [&](double cu, double cv) {
        double fu, fv;
        rectifiedPtToRawCombined(cu, cv, invRotInvK, distortion, rawFL, rawPP, fu, fv);
        const double e = squaredDistance(fu, fv, uRaw, vRaw);
        if (e < best) {
            best = e;
            bu = cu;
            bv = cv;
            return true;
        }
        return false;
    };

    bool inner = false;
    // Scans the window in steps of 10. A best point on the border suggests that a closer one lies
    // beyond it, so a window of the same size is centred on that point and scanned again; only a
    // point strictly inside ends the loop.
    for (int pass = 0;; ++pass) {
        // Bounds the walk to 11 scans; a twelfth raises instead of returning a point.
        if (pass == 11) tsFatalError("%s", "inverseRectifyPt: Error: Recentered too much.\n");
        for (int j = 0; j <= ny; ++j)
            for (int i = 0; i <= nx; ++i) consider(wd.x + 10.0 * i, wd.y + 10.0 * j);
        // The best point may be one of an earlier pass (it is not re-evaluated after a re-centring,
        // and with an odd grid count it is no grid point at all): whether it is inner is judged
        // against the current window, so that a best point at the window's centre ends the search.
        inner = bu > wd.x && bu < wd.x + wd.w && bv > wd.y && bv < wd.y + wd.h;
        if (inner) break;
        wd.x = bu - wd.w / 2;
        wd.y = bv - wd.h / 2;
        if (pass == 0 && windowOutside(wd, width, height))
            reportOutside(onOutside,
                          "inverseRectifyPt: raw coordinates don't seem to fall in rectified image.\n",
                          "inverseRectifyPt: raw coordinates don't seem tofall in rectified image.\n");
    }

    // Refinement: s is halved before each round, so the first 5 x 5 patch has steps of 5 and
    // reaches 10 pixels each way, one whole coarse cell. It stops at a squared distance of 1e-12,
    // one millionth of a pixel, or after 99 rounds.
    double s = 10;
    int cnt = 0;
    while (best > 1e-12 && best < 49999999.5 && cnt < 99) {
        s /= 2;
        // The centre is copied because consider moves bu and bv in the middle of a round, which
        // would otherwise shift the patch while it is being scanned.
        const double cu = bu, cv = bv;
        for (int j = -2; j <= 2; ++j)
            for (int i = -2; i <= 2; ++i) consider(cu + i * s, cv + j * s);
        ++cnt;
    }
    if (best > 1e-12) {
        if (best < 49999999.5)
            std::printf("inverseRectifyPT: Quitting because of no progress\n");
        else if (cnt >= 99)
            std::printf("inverseRectifyPT: Quitting after too many iterations\n");
        std::printf("minDistanceSquared = %g; cnt = %i\n", best, cnt);
        std::fflush(stdout);
    }
    u = bu;
    v = bv;
    if (u < 0 || v < 0 || wd.x >= width || wd.y >= height)
        reportOutside(onOutside, "inverseRectifyPt: raw coordinates don't fall in rectified image.\n",
                      "inverseRectifyPt: raw coordinates don't fall in rectified image.\n");
    return 0;
}
