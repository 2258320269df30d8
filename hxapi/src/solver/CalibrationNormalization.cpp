/*
 * Computes the shifts and scales that bring a calibration data set into normalised units, rewrites
 * the set with them, and turns the same numbers into their own inverse. computeNormalization only
 * reads the set; applyNormalization changes it in place, and a second call with the parameters
 * from invertNormalization restores the old units. Intrinsics, homographies, poses, points and
 * error figures are converted together, because they describe one projection and would disagree if
 * one were left behind. Image slots whose valid flag is off are skipped when measuring and when
 * converting.
 */
#include "solver/CalibrationNormalization.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>

#include "core/HXError.h"
#include "maths/Check.h"
#include "maths/MatrixTools.h"
#include "solver/CalibrationLimits.h"

namespace {

constexpr const char* kSource = "Calibration";

// Matrix elements are addressed from 1, hence the loops from 1 to rows() and cols() inclusive.
bool isFinite(const Matrix& m) {
    for (int r = 1; r <= m.rows(); ++r)
        for (int c = 1; c <= m.cols(); ++c)
            if (!std::isfinite(m[r][c])) return false;
    return true;
}

bool diagnostics() { return calibrationVerbosity != 0 || calibrationDiagnostics != 0; }

}  // namespace

void computeNormalization(const CalibrationData& data, const CalibrationOptions& options, double shift2[2],
                          double& scale2, double shift3[3], double& scale3) {
    checkCalibrationCapacity(data, options, "computeNormalization");
    int n = 0;
    double sum[3] = {}, sumSquares = 0;
    double lo[5], hi[5];  // u, v, X, Y, Z
    // The bounds start inverted so that the first present corner sets both ends; they feed only
    // the printout below.
    std::fill(lo, lo + 5, DBL_MAX);
    std::fill(hi, hi + 5, -DBL_MAX);
    for (int i = 0; i < kCalibImageSlots; ++i) {
        if (!data.imageValid[i]) continue;
        for (int c = 0; c < options.cornerCnt; ++c) {
            // A NaN x coordinate marks a missing corner. Its target point is left out too, so the
            // centroid covers observed corners only.
            if (std::isnan(data.x[i][c][0])) continue;
            const double* X = data.targetPts[i][c];
            const double values[5] = {data.x[i][c][0], data.x[i][c][1], X[0], X[1], X[2]};
            for (int k = 0; k < 5; ++k) {
                lo[k] = std::min(lo[k], values[k]);
                hi[k] = std::max(hi[k], values[k]);
            }
            for (int k = 0; k < 3; ++k) sum[k] += X[k];
            sumSquares += X[0] * X[0] + X[1] * X[1] + X[2] * X[2];
            ++n;
        }
    }
    // Refused here because the centroid below divides by n.
    if (n == 0) throw HXError(HX_INVALID_ARG, "computeNormalization: the data set has no usable corner");
    for (int k = 0; k < 3; ++k) shift3[k] = sum[k] / n;
    // For two corners at (0,0,0) and (2,0,0) the centroid is (1,0,0), the squared norms sum to 4,
    // and the scale is sqrt(4 - 1) = 1.73.
    scale3 = std::sqrt(sumSquares - (shift3[0] * shift3[0] + shift3[1] * shift3[1] + shift3[2] * shift3[2]));
    // For a 640 x 480 image the shift is (319.5, 239.5) and the scale 319.5, so x runs from -1 to
    // 1 and y from about -0.75 to 0.75.
    shift2[0] = (data.width - 1) * 0.5;
    shift2[1] = (data.height - 1) * 0.5;
    scale2 = (std::max(data.width, data.height) - 1) * 0.5;
    // All four outputs are set by now; the rest is reporting.
    if (!diagnostics()) return;
    const int expected = data.imageCnt * options.cornerCnt;
    if (n != expected) {
        std::printf("validPixCnt = %i = (imageCnt * cornerCnt (%i * %i)) - %i\n", n, data.imageCnt,
                    options.cornerCnt, expected - n);
        std::fflush(stdout);
    }
    std::printf("2D: bnds: [%7.2f,%7.2f] x [%7.2f,%7.2f],                     shift = [%7.2f %7.2f],         "
                "scale = %7.2f\n",
                lo[0], hi[0], lo[1], hi[1], shift2[0], shift2[1], scale2);
    std::printf("3D: bnds: [%7.2f,%7.2f] x [%7.2f,%7.2f] x [%7.2f,%7.2f], shift = [%7.2f %7.2f %7.2f], scale = "
                "%7.2f\n",
                lo[2], hi[2], lo[3], hi[3], lo[4], hi[4], shift3[0], shift3[1], shift3[2], scale3);
}

void applyNormalization(CalibrationData& data, const CalibrationOptions& options, const double shift2[2],
                        const double shift3[3], double scale3, double scale2) {
    checkCalibrationCapacity(data, options, "applyNormalization");
    const bool parametersUsable = std::isfinite(shift2[0]) && std::isfinite(shift2[1]) && std::isfinite(shift3[0]) &&
                                  std::isfinite(shift3[1]) && std::isfinite(shift3[2]) && std::isfinite(scale2) &&
                                  std::isfinite(scale3) && scale2 != 0 && scale3 != 0;
    if (!parametersUsable)
        throw HXError(HX_INVALID_ARG, "applyNormalization: normalisation parameters not finite or zero scale");
    if (!isFinite(data.K) || !isFinite(data.Kinv))
        throw HXError(HX_INVALID_ARG, "applyNormalization: K or Kinv is not finite");

    // N2 takes pixels to normalised image units, N2inv takes them back, and M3 takes normalised
    // target plane coordinates to the original ones. With shift and scale 319.5, pixel 639 becomes
    // 1.
    const double n2[9] = {1 / scale2, 0, -shift2[0] / scale2, 0, 1 / scale2, -shift2[1] / scale2, 0, 0, 1};
    const double n2inv[9] = {scale2, 0, shift2[0], 0, scale2, shift2[1], 0, 0, 1};
    const double m3[9] = {scale3, 0, shift3[0], 0, scale3, shift3[1], 0, 0, 1};
    const Matrix N2(3, 3, n2), N2inv(3, 3, n2inv), M3(3, 3, m3);
    Matrix tmpK(3, 3), tmpH(3, 3);

    // K is multiplied on its image side by N2 and Kinv by the inverse of N2, so the product of the
    // two is unchanged. The product goes through tmpK because K is also an operand.
    matMultiply(N2, data.K, tmpK);
    data.K = tmpK;
    for (int j = 1; j <= 3; ++j)
        for (int k = 1; k <= 3; ++k)
            hx::maths::require(data.K[j][k] == tmpK[j][k], kSource, "(*cal.K)[j][k] == tmpK[j][k]");
    matMultiply(data.Kinv, N2inv, tmpK);
    data.Kinv = tmpK;
    for (int j = 1; j <= 3; ++j)
        for (int k = 1; k <= 3; ++k)
            hx::maths::require(data.Kinv[j][k] == tmpK[j][k], kSource, "(*cal.Kinv)[j][k] == tmpK[j][k]");

    for (int j = 0; j < kCalibImageSlots; ++j) {
        // Slots that are not valid keep their old units, so the flags must not change between a
        // call and the call that undoes it.
        if (!data.imageValid[j]) continue;
        // H maps the target plane to the image, so M3 on the right first undoes the target scaling
        // and N2 on the left then normalises the result.
        matMultiply(N2, data.H[j], tmpH);
        matMultiply(tmpH, M3, data.H[j]);
        // Every target point moves, observed or not: the stereo solver projects the other camera's
        // observations from these points.
        for (int c = 0; c < options.cornerCnt; ++c) {
            double* X = data.targetPts[j][c];
            for (int k = 0; k < 3; ++k) X[k] = (X[k] - shift3[k]) / scale3;
            if (std::isnan(data.x[j][c][0])) continue;
            data.x[j][c][0] = (data.x[j][c][0] - shift2[0]) / scale2;
            data.x[j][c][1] = (data.x[j][c][1] - shift2[1]) / scale2;
        }
        const Matrix& R = data.R[j];
        double* T = data.translation[j];
        double moved[3];
        // With X = scale3 * X' + shift3, R * X + T equals scale3 * (R * X' + (R * shift3 + T) /
        // scale3). The bracketed term is the new translation; R stays as it is, and the common
        // factor cancels in the projection.
        for (int r = 0; r < 3; ++r)
            moved[r] = (R[r + 1][1] * shift3[0] + R[r + 1][2] * shift3[1] + R[r + 1][3] * shift3[2] + T[r]) / scale3;
        for (int r = 0; r < 3; ++r) T[r] = moved[r];
    }
    // Error figures and focal lengths are lengths in the image, so they are scaled but not
    // shifted; cc is a position and takes both.
    data.rmsx /= scale2;
    data.rmsy /= scale2;
    data.rms /= scale2;
    if (diagnostics())
        std::printf("cc = [%g, %g], fc = [%g, %g] becomes  ", data.cc[0], data.cc[1], data.fc[0], data.fc[1]);
    data.fc[0] /= scale2;
    data.fc[1] /= scale2;
    data.cc[0] = (data.cc[0] - shift2[0]) / scale2;
    data.cc[1] = (data.cc[1] - shift2[1]) / scale2;
    if (diagnostics()) std::printf("cc = [%g, %g], fc = [%g, %g]\n", data.cc[0], data.cc[1], data.fc[0], data.fc[1]);
}

void invertNormalization(double shift2[2], double& scale2, double shift3[3], double& scale3) {
    // The shifts must be converted before the scales are overwritten, since they need the old
    // ones. Shift 319.5 with scale 319.5 becomes shift -1 with scale 1/319.5, which takes 1 back
    // to (1 + 1) * 319.5 = 639.
    for (int k = 0; k < 2; ++k) shift2[k] = -shift2[k] / scale2;
    for (int k = 0; k < 3; ++k) shift3[k] = -shift3[k] / scale3;
    scale2 = 1 / scale2;
    scale3 = 1 / scale3;
}
