/*
 * Measures how wide a raw or rectified view is, shrinks rectangles of the rectified plane to an
 * angular limit, and measures how a rectified image lies within a raw one. findMaximalInteriorRect
 * joins these parts: it walks outward through each lens to estimate its coverage, picks one of two
 * rectangle searches, then limits the horizontal angle of the result. The limiting functions take
 * focal length and principal point from the left rectified matrix through leftK and edit the
 * caller's bounds in place. The edge and label-grid functions derive rectangle bounds by other
 * routes, using NaN for a bound that was not found. Nothing here keeps state between calls.
 */
#include "geometry/FieldOfView.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <limits>

#include "geometry/InteriorRect.h"
#include "geometry/RectifyPt.h"
#include "maths/MatrixTools.h"
#include "maths/RadialDistortion.h"
#include "solver/CalibrationData.h"
#include "maths/FatalError.h"

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Longest walk of approximateCalibrationDataFOV; a lens whose raw column keeps moving for this long
// is treated as folding back.
constexpr int kMaxWalkSteps = 100000;
// Raw coordinates beyond this are no image position and are not rounded to integers.
constexpr double kLargestRawCoordinate = 1e9;

double deg(double radians) { return radians * 180 / kPi; }

struct KParams {
    double fx, cx, fy, cy;
};

// Matrix indices start at 1 here, so K[1][3] and K[2][3] are the principal point in the third
// column.
KParams leftK(const StereoCalibration& stereo) {
    const Matrix& K = stereo.KrectLeft;
    return {K[1][1], K[1][3], K[2][2], K[2][3]};
}

double signOf(double x) { return x > 0 ? 1 : (x < 0 ? -1 : 0); }

// Scale lambda <= 1 of the extents tl, tr (normalised) that brings the interval's field of view to maxAng.
double scaleForAngle(double tl, double tr, double maxAng) {
    // With m = lambda squared, the angle condition (1 - m tl tr) / sqrt((1 + m tl^2)(1 + m tr^2))
    // = cos(maxAng) is squared into F m^2 + G m + B = 0. For tl = tr = 1 and 60 degrees: F = 0.75,
    // G = -2.5, D = 4, q = 2.25. The roots are 3 and 1/3, and 1/3 gives lambda = 0.577 = tan(30
    // degrees).
    const double kappa = std::cos(maxAng);
    const double A = kappa * kappa, B = 1 - A;
    double mu;
    // At a right angle the cosine is zero, so the condition reduces to 1 - m tl tr = 0 and needs
    // no quadratic.
    if (std::fabs(kappa) <= DBL_EPSILON) {
        mu = 1 / (tl * tr);
    } else {
        const double F = B * tl * tl * tr * tr;
        const double G = -(A * (tl * tl + tr * tr) + 2 * tl * tr);
        const double D = std::max(G * G - 4 * F * B, 0.0);
        // G and the root are added with equal sign so that they never cancel; the second root then
        // follows from the product of the roots as B / q.
        const double q = -0.5 * (G + (G > 0 ? 1 : -1) * std::sqrt(D));
        // Squaring lost the sign of the cosine, so the root is kept whose 1 - m tl tr has the sign
        // of kappa. In the 60 degree example, root 3 gives 1 - 3 = -2 against a positive kappa and
        // is rejected. If one extent is 0, F is 0 and the test compares NaN, which is false, so
        // the finite root B / q is taken.
        if ((1 - tl * tr * q / F) * signOf(kappa) > 0)
            mu = q / F;
        else
            mu = B / q;
    }
    return std::min(std::sqrt(mu), 1.0);
}

// Rounds a value already known to be finite and within kLargestRawCoordinate.
int roundChecked(double x) { return static_cast<int>(std::lround(x)); }

// The 1e9 limit is below the largest 32-bit int, 2147483647, which leaves room for the image size
// that is subtracted before rounding. Infinite and NaN values fail as well.
bool usableRaw(double x) { return std::isfinite(x) && std::fabs(x) <= kLargestRawCoordinate; }

void appendText(char* text, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Appends at the terminator already in the buffer, so text must be a terminated string of
// kBoundsTextSize capacity before the first call. Output that does not fit is cut off and stays
// terminated; once the buffer is full, further calls do nothing.
void appendText(char* text, const char* format, ...) {
    const size_t used = std::strlen(text);
    if (used >= static_cast<size_t>(kBoundsTextSize) - 1) return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(text + used, kBoundsTextSize - used, format, args);
    va_end(args);
}

// Indexed by whichEdge, so the order must match the switch cases in edgePreImageBound.
const char* const kEdgeNames[4] = {"right", "top", "left", "bottom"};

}  // namespace

// The cosine is the dot product f^2 - ab of the two rays over the product of their lengths. With a
// = b = f it is 0, giving 90 degrees; beyond that the numerator turns negative and acos still
// returns the correct obtuse angle.
double fovFromExtents(double a, double b, double f) {
    return std::acos((f * f - a * b) / std::sqrt((a * a + f * f) * (b * b + f * f)));
}

double rectifiedFOVOfRange(const StereoCalibration& stereo, bool horizontal, double lo, double hi) {
    const KParams k = leftK(stereo);
    const double f = horizontal ? k.fx : k.fy, c = horizontal ? k.cx : k.cy;
    // Clamping covers a principal point outside the range. For [0, 639] and c = 700, b would be
    // -60.5; as 0 it makes the angle run from the optical axis to the far end.
    const double a = std::max(c - lo + 0.5, 0.0), b = std::max(hi - c + 0.5, 0.0);
    return fovFromExtents(a, b, f);
}

double approximateCalibrationDataFOV(const CalibrationData& cal, bool* flag) {
    const double fx = cal.fc[0], cx = cal.cc[0], cy = cal.cc[1];
    const double W = cal.width;
    // The step is a fixed length in the rectified plane, 0.02 focal lengths, about 1.1 degrees
    // near the axis and less in angle further out.
    const double s = 0.02 * fx;
    auto rawU = [&](double u) {
        double ur, vr;
        rectifiedPtToRawCombined(u, cy, cal.Kinv, cal.kc, cal.fc, cal.cc, ur, vr);
        return ur;
    };
    // The principal point itself may map outside the raw image, so the start is shifted step by
    // step towards it. One hundred attempts cover about two focal lengths.
    double start = cx;
    bool found = false;
    for (int attempt = 0; attempt < 100 && !found; ++attempt) {
        const double r = rawU(start);
        if (r < 0)
            start += s;
        else if (r > W)
            start -= s;
        else
            found = true;
    }
    if (!found)
        tsFatalError("%s", "approximateCalibrationDataFOV: Cannot find point that maps inside raw image\n");

    // Both flags start true so that a walk which uses up kMaxWalkSteps, 2000 focal lengths away,
    // also counts as folding back. A walk that stops at the raw border clears its flag.
    bool flagL = true, flagR = true;
    double uL = start, uR = start;
    double prev = rawU(start);
    for (int i = 0; i < kMaxWalkSteps; ++i) {
        uL -= s;
        const double r = rawU(uL);
        // The comparisons are negated so that a NaN from the distortion model ends the walk and
        // counts as folding back. Leaving the image while the column still shrinks is the normal
        // end.
        if (!(r < prev) || !(r > 0)) {
            flagL = !(r < prev);
            break;
        }
        prev = r;
    }
    // The right walk starts again from the common start point, so the column reached by the left
    // walk must not remain in prev.
    prev = rawU(start);
    for (int i = 0; i < kMaxWalkSteps; ++i) {
        uR += s;
        const double r = rawU(uR);
        if (!(r > prev) || !(r < W - 1)) {
            flagR = !(r > prev);
            break;
        }
        prev = r;
    }
    if (flag) *flag = flagL || flagR;
    return fovFromExtents(cx - uL + s, uR - s - cx, fx);
}

bool restrictRectFOV(const StereoCalibration& stereo, double& xmin, double& xmax, double& ymin, double& ymax,
                     double maxH, double maxV, bool independent) {
    const KParams k = leftK(stereo);
    double lh = 1, lv = 1;
    // Extents are divided by the focal length because scaleForAngle works on tangents. The half
    // pixel is the same as in rectifiedFOVOfRange, so the test and the scale refer to the same
    // angle.
    if (rectifiedFOVOfRange(stereo, true, xmin, xmax) > maxH)
        lh = scaleForAngle((k.cx - xmin + 0.5) / k.fx, (xmax - k.cx + 0.5) / k.fx, maxH);
    if (rectifiedFOVOfRange(stereo, false, ymin, ymax) > maxV)
        lv = scaleForAngle((k.cy - ymin + 0.5) / k.fy, (ymax - k.cy + 0.5) / k.fy, maxV);
    if (!independent) lh = lv = std::min(lh, lv);
    if (lh < 1) {
        // The extent including its half pixel is scaled, then the half pixel is taken off again.
        // With cx = 320, xmin = 0 and lh = 0.5, the extent 320.5 becomes 160.25 and xmin becomes
        // 160.25.
        const double a = k.cx - (k.cx - xmin + 0.5) * lh + 0.5;
        xmax = (xmax - k.cx + 0.5) * lh + k.cx - 0.5;
        xmin = a;
    }
    if (lv < 1) {
        const double a = k.cy - (k.cy - ymin + 0.5) * lv + 0.5;
        ymax = (ymax - k.cy + 0.5) * lv + k.cy - 0.5;
        ymin = a;
    }
    return lh < 1 || lv < 1;
}

// Only xmin and xmax can change; ymin and ymax serve the printed report. Two cases follow once the
// limit is exceeded: either shortening the longer side is enough, or both sides must be set to the
// same extent.
bool restrictFOV2(const StereoCalibration& stereo, double& xmin, double& xmax, double& ymin, double& ymax,
                  double maxHAng, bool verbose, FILE* log) {
    const KParams k = leftK(stereo);
    const double fl = k.fx;
    const double ll = k.cx - xmin + 0.5, rl = xmax - k.cx + 0.5;
    const double h = rectifiedFOVOfRange(stereo, true, xmin, xmax);
    if (verbose)
        std::printf("restrictFOV2: Field of view is %f x %f degs.\n", deg(h),
                    deg(rectifiedFOVOfRange(stereo, false, ymin, ymax)));
    if (h <= maxHAng) return true;
    if (verbose)
        std::printf("restrictFOV2: Horizontal field of view is %f, more than %f degrees.\n", deg(h),
                    deg(maxHAng));
    if (log)
        std::fprintf(log, "restrictFOV2: Horizontal field of view is %f, more than %f degrees.\n", deg(h),
                     deg(maxHAng));
    if (verbose) {
        std::printf("restrictFOV2: Before: xmin=%g, xmax=%g.\n", xmin, xmax);
        std::printf("restrictFOV2: fl=%g, ll=%g, rl=%g.\n", fl, ll, rl);
    }
    const double s = std::min(ll, rl);
    // The angle left if both sides had the shorter extent s. If even this exceeds the limit,
    // shortening one side cannot be enough. With fl = 100, ll = 500 and rl = 100 the view is 123.7
    // degrees and the symmetric one is 90.
    const double symmetric = std::acos((fl * fl - s * s) / (fl * fl + s * s));
    std::printf("Shrinking to shortest side would yield %g degrees\n", deg(symmetric));
    if (symmetric <= maxHAng) {
        const double sn = std::sin(maxHAng), cs = std::cos(maxHAng);
        // Coefficients of the squared angle condition, divided by fl^2, with the longer extent as
        // unknown. For fl = s = 100 and a 120 degree limit: a = 0.5, b = -200, c = 5000, with
        // roots 373.2 and 26.8. The kept 373.2 is 100 tan(75 degrees), which with the 45 degrees
        // of the short side makes 120.
        const double a = s * s * sn * sn / (fl * fl) - cs * cs;
        const double b = -2 * s;
        const double c = fl * fl * sn * sn - s * s * cs * cs;
        double r1 = kNaN, r2 = kNaN;
        const int roots = solveQuadraticEquation(a, b, c, r1, r2);
        if (roots == 0)
            tsFatalError("Can't solve for longer side, w/ fl=%g, ll=%g, rl=%g, maxHAng=%g\n", fl, ll, rl,
                         deg(maxHAng));
        // A single root is copied so that the maximum and minimum below do not compare against
        // NaN.
        if (roots == 1) r2 = r1;
        if (verbose) std::printf("Roots are %g and %g\n", r1, r2);
        const double L = std::max(r1, r2), other = std::min(r1, r2);
        if (L < s + DBL_EPSILON)
            tsFatalError("restrictFOV2: root %g (the other is %g) is not smaller than min(ll=%g,rl=%g)\n", L,
                         other, ll, rl);
        if (ll >= rl)
            xmin = k.cx - L + 0.5;
        else
            xmax = k.cx + L - 0.5;
    } else {
        // This is fl tan(maxHAng / 2) by the half-angle formula, so each side gets half of the
        // limit. At 90 degrees t equals fl.
        const double t = fl * std::sqrt((1 - std::cos(maxHAng)) / (1 + std::cos(maxHAng)));
        xmin = k.cx - t + 0.5;
        xmax = k.cx + t - 0.5;
    }
    // The finished rectangle is measured again, because squaring the condition also admits roots
    // for the supplementary angle. An excess of more than 1e-6 radians ends in the fatal report.
    const double after = rectifiedFOVOfRange(stereo, true, xmin, xmax);
    if (after > maxHAng + 1e-6)
        tsFatalError(
            "restrictFOV2 does not do its job:\n    fl=%g, ll=%g, rl=%g, maxHAng=%g yields\n    xmin=%g, "
            "xmax=%g, "
            "newHFOV=%g, too big by %g\n",
            fl, ll, rl, deg(maxHAng), xmin, xmax, deg(after), deg(after - maxHAng));
    if (verbose)
        std::printf("restrictFOV2: After:  xmin=%g, xmax=%g, and HFOV=%g.\n", xmin, xmax, deg(after));
    return true;
}

// All four angles are taken before any side moves, and each side depends on its own angle alone,
// so one, several or none may change. maxHalf must be below 90 degrees for its tangent to be a
// usable limit.
bool RestrictHalfFOV(const StereoCalibration& stereo, double& xmin, double& xmax, double& ymin, double& ymax,
                     double maxHalf, bool verbose) {
    const KParams k = leftK(stereo);
    const double half[4] = {std::atan((k.cx - xmin) / k.fx), std::atan((xmax - k.cx) / k.fx),
                            std::atan((k.cy - ymin) / k.fy), std::atan((ymax - k.cy) / k.fy)};
    if (verbose)
        std::printf("RestrictHalfFOV: Fields of view are %6.2f,  %6.2f,  %6.2f,  %6.2f\n", deg(half[0]),
                    deg(half[1]), deg(half[2]), deg(half[3]));
    static const char* const kTexts[4] = {"Left  field of view was %6.2f degs. Shrinking to %6.2f.\n",
                                          "Right field of view was %6.2f degs. Shrinking to %6.2f.\n",
                                          "Top   field of view was %6.2f degs. Shrinking to %6.2f.\n",
                                          "Bot   field of view was %6.2f degs. Shrinking to %6.2f.\n"};
    const double t = std::tan(maxHalf);
    double* sides[4] = {&xmin, &xmax, &ymin, &ymax};
    const double centres[4] = {k.cx, k.cx, k.cy, k.cy};
    const double fls[4] = {k.fx, k.fx, k.fy, k.fy};
    bool moved = false;
    for (int i = 0; i < 4; ++i) {
        // Even indices are the lower bounds xmin and ymin, odd ones the upper bounds. With fx =
        // 200, cx = 320, xmin = 0 and a 45 degree limit, the angle of 58 degrees is exceeded and
        // xmin moves to 320 - 200 = 120.
        if (!(half[i] > maxHalf)) continue;
        *sides[i] = i % 2 == 0 ? centres[i] - t * fls[i] : centres[i] + t * fls[i];
        moved = true;
        if (verbose) std::printf(kTexts[i], deg(half[i]), deg(maxHalf));
    }
    return moved;
}

// Both new ends are mixed from both old ones, so they are computed before either is stored. For n
// = 120, [0, 120] becomes [6, 114].
void shrinkByMargin(int n, double& a, double& b) {
    const double p = (n - 6.0) / n, q = 6.0 / n;
    const double a2 = p * a + q * b, b2 = q * a + p * b;
    a = a2;
    b = b2;
}

// Inverts the mixing of shrinkByMargin: for n = 120, [6, 114] returns to [0, 120]. At n = 12 the
// shrunken interval has no length, so it cannot be recovered and m would be a zero divisor.
void growByMargin(int n, double& a, double& b) {
    const double m = n - 12.0;
    const double a2 = ((n - 6.0) / m) * a - (6.0 / m) * b, b2 = -(6.0 / m) * a + ((n - 6.0) / m) * b;
    a = a2;
    b = b2;
}

bool findMaximalInteriorRect(const StereoCalibration& stereo, const RectificationMode& mode, double& xmin,
                             double& xmax, double& ymin, double& ymax, double maxFOVDeg, FILE* log, int width,
                             int height, const CalibrationData& left, const CalibrationData& right) {
    bool flag = false;
    // A lens counts as wide from 45 degrees or when its column folds back. The right lens is
    // measured only if the left one is not wide, since one wide lens is enough to choose the slow
    // search.
    bool wide = approximateCalibrationDataFOV(left, &flag) >= kPi / 4 || flag;
    if (!wide) wide = approximateCalibrationDataFOV(right, &flag) >= kPi / 4 || flag;
    bool ok;
    if (wide) {
        if (log)
            std::fputs("Wide-angle lens detected. Using slow secure method for maximal rectangle\n", log);
        ok = InteriorRect_mine(left, right, stereo.RrectLeftT, stereo.KinvRectLeft, stereo.RrectRightT,
                               stereo.KinvRectRight, mode, xmin, xmax, ymin, ymax, log);
    } else {
        ok = InteriorRect(left, right, stereo.RrectLeftT, stereo.KinvRectLeft, stereo.RrectRightT,
                          stereo.KinvRectRight, mode, xmin, xmax, ymin, ymax, log);
    }
    // The sizes must be settled before the margins are taken, because they divide by them.
    if (width <= 0) width = mode.rectImageWidth;
    if (height <= 0) height = mode.rectImageHeight;
    // The angular limit is applied to the rectangle without its margin, so after growing back the
    // full rectangle may exceed maxFOVDeg slightly. If nothing was limited, the two margin steps
    // cancel and the search result returns up to rounding. The vertical limit of pi never applies,
    // since acos cannot exceed it.
    shrinkByMargin(width, xmin, xmax);
    shrinkByMargin(height, ymin, ymax);
    restrictRectFOV(stereo, xmin, xmax, ymin, ymax, maxFOVDeg * kPi / 180, kPi, true);
    growByMargin(width, xmin, xmax);
    growByMargin(height, ymin, ymax);
    // The limit is applied even when the search reported failure, so the caller must check this
    // result before using the bounds.
    return ok;
}

void rectifiedBorderInRaw(const StereoCalibration& stereo, const CalibrationData& cal, int w, int h,
                          bool right, double& minU, double& minV, double& maxU, double& maxV,
                          BorderExtremes* extremes) {
    const Matrix& invRot = right ? stereo.RrectRightT : stereo.RrectLeftT;
    const Matrix& kinv = right ? stereo.KinvRectRight : stereo.KinvRectLeft;
    // The first point sets the box without recording a position. It is (0, 0) for a non-empty
    // image and is visited again by the second loop, where the comparisons that accept equality
    // record it if it is still an extreme. A NaN at the first point remains, because every later
    // comparison with it is false.
    bool first = true;
    auto visit = [&](double x, double y) {
        double u, v;
        rectifiedPtToRaw(x, y, invRot, kinv, cal.kc, cal.fc, cal.cc, u, v);
        if (first) {
            minU = maxU = u;
            minV = maxV = v;
            first = false;
            return;
        }
        auto store = [&](int which) {
            if (extremes) {
                extremes->at[which][0] = u;
                extremes->at[which][1] = v;
            }
        };
        if (minV >= v) {
            minV = v;
            store(2);
        } else if (v >= maxV) {
            maxV = v;
            store(3);
        }
        if (minU >= u) {
            minU = u;
            store(0);
        } else if (u >= maxU) {
            maxU = u;
            store(1);
        }
    };
    for (int i = 0; i < h; ++i) {
        visit(0, i);
        visit(w - 1, i);
    }
    for (int i = 0; i < w; ++i) {
        visit(i, 0);
        visit(i, h - 1);
    }
}

double reportRectifiedImageBounds(const StereoCalibration& stereo, const CalibrationData& cal, int w, int h,
                                  bool right, char* text) {
    const double Wr = cal.width, Hr = cal.height;
    // The larger image dimension is only a starting value for the minimum over the four sides, and
    // so also an upper limit of the result.
    double margin = std::max(w, h);
    if (text) {
        // The buffer is emptied first because appendText looks for the existing terminator.
        text[0] = '\0';
        appendText(text, "%s: ", right ? "Right" : "Left ");
    }
    // An empty image has to be refused before the border is mapped, since a width of 0 would lead
    // to visiting column -1.
    if (w < 1 || h < 1) {
        if (text) appendText(text, "Rectified image of %i x %i pixels has no border; \n", w, h);
        return kNaN;
    }
    BorderExtremes ex{};
    double minU = kNaN, minV = kNaN, maxU = kNaN, maxV = kNaN;
    rectifiedBorderInRaw(stereo, cal, w, h, right, minU, minV, maxU, maxV, &ex);
    // Values from a damaged record must not reach the integer roundings below.
    if (!usableRaw(minU) || !usableRaw(maxU) || !usableRaw(minV) || !usableRaw(maxV)) {
        if (text)
            appendText(
                text,
                "Rectified border does not map to usable raw coordinates: [%5.2f,%8.2f] x  [%5.2f,%8.2f]; \n",
                minU, maxU, minV, maxV);
        return kNaN;
    }
    if (minU < 0 && text)
        appendText(text, "Left side sticks out by %5.2g (%i) pixels, at (%.2f, %.2f); ", -minU,
                   roundChecked(-minU), ex.at[0][0], ex.at[0][1]);
    margin = std::min(margin, minU);
    // The last raw pixel centre is Wr - 1. For a raw width of 640 and maxU = 641.3 the image
    // sticks out by 2.3, reported with a rounded 2, and the margin becomes at most -2.3.
    if (maxU > Wr - 1 && text)
        appendText(text, "Right side sticks out by %5.2g (%i) pixels, at (%.2f, %.2f); ", maxU - (Wr - 1),
                   roundChecked(maxU - (Wr - 1)), ex.at[1][0], ex.at[1][1]);
    margin = std::min(margin, Wr - 1 - maxU);
    if (minV < 0 && text)
        appendText(text, "Top side sticks out by %5.2g (%i) pixels, at (%.2f, %.2f); ", -minV,
                   roundChecked(-minV), ex.at[2][0], ex.at[2][1]);
    margin = std::min(margin, minV);
    if (maxV > Hr - 1 && text)
        appendText(text, "Bottom side sticks out by %5.2g (%i) pixels, at (%.2f, %.2f); ", maxV - (Hr - 1),
                   roundChecked(maxV - (Hr - 1)), ex.at[3][0], ex.at[3][1]);
    margin = std::min(margin, Hr - 1 - maxV);
    if (text) {
        if (margin >= 0)
            appendText(text, "Rectified image lies inside raw image, within %5.2g (%i) pixels of border; ",
                       margin, roundChecked(margin));
        else
            appendText(text, "Bounding box in raw image: [%5.2f,%8.2f] x  [%5.2f,%8.2f]; ", minU, maxU, minV,
                       maxV);
        appendText(text, "\n");
    }
    return margin;
}

bool edgePreImageBound(const CalibrationData& left, const CalibrationData& right,
                       const StereoCalibration& stereo, const RectificationMode& mode, int whichEdge,
                       int whichSide, double* bound) {
    if (whichEdge < 0 || whichEdge > 3) {
        std::printf("whichEdge is %i. Can be 0 (right), 1 (top), 2 (left) or 3 (bot)\n", whichEdge);
        return false;
    }
    if (whichSide != 0 && whichSide != 1) {
        std::printf("whichSide is %i. Can be 0 (right) or 1 (left)\n", whichSide);
        return false;
    }
    const CalibrationData& cal = whichSide == 0 ? left : right;
    const Matrix& R = whichSide == 0 ? stereo.RrectLeft : stereo.RrectRight;
    const Matrix& kinv = whichSide == 0 ? stereo.KinvRectLeft : stereo.KinvRectRight;
    // The inverse of a rotation is its transpose, so M takes a rectified pixel through the inverse
    // camera matrix and then back into the raw camera's orientation.
    Matrix Rt(3, 3), M(3, 3);
    matTranspose(R, Rt);
    matMultiply(Rt, kinv, M);
    const char* sideName = whichSide == 0 ? "Left" : "Right";
    // The region is read from entries 0, 2, 3 and 4 as x, y, width and height; entry 1 is not
    // used.
    const double x0 = mode.rawROI[0], y0 = mode.rawROI[2], w = mode.rawROI[3], h = mode.rawROI[4];
    const bool vertical = whichEdge == 0 || whichEdge == 2;
    double fixed;
    switch (whichEdge) {
        case 0:
            // Last column inside the region: x0 = 0 and w = 640 give 639.
            fixed = x0 + w - 1;
            break;
        case 1:
            fixed = y0;
            break;
        case 2:
            fixed = x0;
            break;
        default:
            fixed = y0 + h - 1;
            break;
    }
    const double start = vertical ? y0 : x0, length = vertical ? h : w;
    const double middle = start + std::floor(length / 2);
    auto rawPoint = [&](double t, double& ur, double& vr) {
        ur = vertical ? fixed : t;
        vr = vertical ? t : fixed;
    };
    double u = 0, v = 0, ur, vr;
    rawPoint(middle, ur, vr);
    // The middle of the edge is solved first, and its solution is the starting value of both
    // walks. If it fails, there is nothing to start from and *bound stays untouched.
    if (inverseRectifyPt(ur, vr, M, cal.kc, cal.fc, cal.cc, 0, false, 1e-5, u, v) != 0) {
        std::printf("Can't find pre-image of middle of %s edge of %s image\n", kEdgeNames[whichEdge],
                    sideName);
        return false;
    }
    double b = vertical ? u : v;
    // A curved pre-image must not cut into the rectangle, so the innermost value is kept: the
    // smallest for right and bottom, the largest for top and left. Pre-images 630.2, 628.7 and
    // 629.5 of the right edge give 628.7.
    auto keep = [&](double value) {
        switch (whichEdge) {
            case 0:
                b = std::min(b, value);
                break;
            case 1:
                b = std::max(b, value);
                break;
            case 2:
                b = std::max(b, value);
                break;
            default:
                b = std::min(b, value);
                break;
        }
    };
    auto walk = [&](double from, double to, double step) {
        // Each walk starts from the middle's solution and passes the previous point's result on to
        // the next call. The copies keep u and v unchanged for the second walk.
        double wu = u, wv = v;
        for (double t = from; step > 0 ? t < to : t >= to; t += step) {
            rawPoint(t, ur, vr);
            if (inverseRectifyPt(ur, vr, M, cal.kc, cal.fc, cal.cc, 0, true, 1e-5, wu, wv) != 0) {
                std::printf("Can't find pre-image along %s edge of %s image\n", kEdgeNames[whichEdge],
                            sideName);
                // The repeated call works on copies and its result is ignored; the walk fails
                // either way.
                double tu = wu, tv = wv;
                inverseRectifyPt(ur, vr, M, cal.kc, cal.fc, cal.cc, 3, true, 1e-5, tu, tv);
                return false;
            }
            keep(vertical ? wu : wv);
        }
        return true;
    };
    if (!walk(middle + 1, start + length - 1, 1)) return false;
    if (!walk(middle - 1, 0, -1)) return false;
    *bound = b;
    return true;
}

void interiorRectFromEdges(const CalibrationData& left, const CalibrationData& right,
                           const StereoCalibration& stereo, const RectificationMode& mode, double& xmin,
                           double& xmax, double& ymin, double& ymax, FILE* log) {
    if (log) {
        std::fprintf(log, "InteriorRect (2): image %d %d\n", mode.rawSourceImageWidth,
                     mode.rawSourceImageHeight);
        stereo.RrectLeftT.print("invRotLeftMatrix", log, nullptr);
        stereo.KinvRectLeft.print("kinvLeft", log, nullptr);
        stereo.RrectRightT.print("invRotRightMatrix", log, nullptr);
        stereo.KinvRectRight.print("kinvRight", log, nullptr);
        std::fprintf(log, "rawROI: %d %d %d %d\n", mode.rawROI[0], mode.rawROI[2], mode.rawROI[3],
                     mode.rawROI[4]);
    }
    double bounds[4][2];
    for (int edge = 0; edge < 4; ++edge) {
        // edgePreImageBound does not write its bound when it fails, so the NaN set here marks a
        // failed edge in the printed lines.
        bounds[edge][0] = bounds[edge][1] = kNaN;
        edgePreImageBound(left, right, stereo, mode, edge, 0, &bounds[edge][0]);
        edgePreImageBound(left, right, stereo, mode, edge, 1, &bounds[edge][1]);
        std::printf("Found boundaries %8f, %8f\n", bounds[edge][0], bounds[edge][1]);
        if (log) std::fprintf(log, "Found boundaries %8f, %8f\n", bounds[edge][0], bounds[edge][1]);
    }
    // The rectangle must lie within both images, hence the smaller of the two upper bounds and the
    // larger of the two lower ones.
    xmax = std::min(bounds[0][0], bounds[0][1]);
    ymin = std::max(bounds[1][0], bounds[1][1]);
    xmin = std::max(bounds[2][0], bounds[2][1]);
    ymax = std::min(bounds[3][0], bounds[3][1]);
    std::printf("## Found \nxmin = %8f, xmax = %8f, ymin = %8f, ymax = %8f\n", xmin, xmax, ymin, ymax);
    std::printf("done interior rect\n");
}

void scanLabelGridBounds(double& xmin, double& xmax, double& ymin, double& ymax, const int32_t* labels, int W,
                         int H) {
    // The grid extends half an image beyond each side: W = 4 gives 8 columns with x from -2 to 5.
    const int gw = W + 2 * (W / 2), gh = H + 2 * (H / 2);
    const int x0 = -(W / 2), y0 = -(H / 2);
    double lo[2] = {static_cast<double>(x0), static_cast<double>(y0)};
    double hi[2] = {static_cast<double>(x0 + gw - 1), static_cast<double>(y0 + gh - 1)};
    bool movedX0 = false, movedX1 = false, movedY0 = false, movedY1 = false;
    for (int r = 0; r < gh; ++r)
        for (int c = 0; c < gw; ++c) {
            const int32_t l = labels[static_cast<size_t>(r) * gw + c];
            if (r + 1 < gh) {
                const int32_t below = labels[static_cast<size_t>(r + 1) * gw + c];
                // Going down, 3 followed by 5 enters the inside region and 5 followed by 4 leaves
                // it. The stored coordinate is the cell labelled 5 in both cases, and the
                // innermost transition wins.
                if (l == 3 && below == 5 && y0 + r + 1 > lo[1]) lo[1] = y0 + r + 1, movedY0 = true;
                if (l == 5 && below == 4 && y0 + r < hi[1]) hi[1] = y0 + r, movedY1 = true;
            }
            if (c + 1 < gw) {
                const int32_t next = labels[static_cast<size_t>(r) * gw + c + 1];
                // The same along a row, with 1 before and 2 after the region. With x0 = -2, a 1 in
                // column 2 and a 5 in column 3 give a lower bound of -2 + 3 = 1.
                if (l == 1 && next == 5 && x0 + c + 1 > lo[0]) lo[0] = x0 + c + 1, movedX0 = true;
                if (l == 5 && next == 2 && x0 + c < hi[0]) hi[0] = x0 + c, movedX1 = true;
            }
        }
    // A transition always lies strictly inside the starting bounds, so the first one found sets
    // its flag. A flag still false means that no such transition exists, and the grid limit is not
    // passed off as a bound.
    xmin = movedX0 ? lo[0] : kNaN;
    xmax = movedX1 ? hi[0] : kNaN;
    ymin = movedY0 ? lo[1] : kNaN;
    ymax = movedY1 ? hi[1] : kNaN;
}

float squaredNorm(const PointF& p) { return p.x * p.x + p.y * p.y; }
float norm(const PointF& p) { return std::sqrt(squaredNorm(p)); }
float squaredDistance(const PointF& a, const PointF& b) { return squaredNorm(PointF{a.x - b.x, a.y - b.y}); }
float distance(const PointF& a, const PointF& b) { return std::sqrt(squaredDistance(a, b)); }
float chebyshevDistance(const PointF& a, const PointF& b) {
    return std::max(std::fabs(a.x - b.x), std::fabs(a.y - b.y));
}

void markPoint(uint8_t* image, int width, int height, const PointF& p) {
    // Only positions that can touch the image are converted to integers.
    if (!image || !(p.x > -2.0f && p.x < width + 1.0f) || !(p.y > -2.0f && p.y < height + 1.0f)) return;
    // The cast cuts towards zero: 2.6 gives 3, while -1.2 gives -0.7 and so 0, not -1.
    const int cx = static_cast<int>(p.x + 0.5f),
              cy = static_cast<int>(p.y + 0.5f);  // truncation, as documented
    for (int dy = 0; dy < 3; ++dy)
        for (int dx = 0; dx < 3; ++dx) {
            const int x = cx - 1 + dx, y = cy - 1 + dy;
            if (x < 0 || y < 0 || x >= width || y >= height) continue;
            // Equal parity of dx and dy holds at the centre and the four corners, which gives a
            // white cross on black that shows on light and dark images.
            image[static_cast<size_t>(y) * width + x] = (dx % 2 == dy % 2) ? 255 : 0;
        }
}
