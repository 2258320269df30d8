/*
 * Refines the intrinsics chosen by the options together with the pose of each valid image, by
 * repeatedly linearising the projection and solving the normal equations. In an iteration,
 * computeAllPartials supplies projected points and derivatives for one image, the residuals and
 * derivatives go into the buffers A, B and a residual vector, and accumulate adds them to the
 * system. optimizeAllParameters_new solves by blocks and searches for a step that lowers the rms,
 * while optimizeAllParameters uses a pseudo-inverse and takes each damped step as it comes. Both
 * depend on one parameter order, set by IntrinsicLayout and followed by six pose values per valid
 * image.
 */
#include "solver/CalibrationOptimizer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "core/HXError.h"
#include "maths/Check.h"
#include "maths/MatrixTools.h"
#include "solver/CalibrationLimits.h"
#include "solver/CalibrationModel.h"

namespace {

constexpr const char* kSource = "Calibration";

// The estimated intrinsics in parameter order, as addresses in the record and as derivative
// columns: 0, 1 fc; 2, 3 cc; 4 + i kc[i].
struct IntrinsicLayout {
    int count = 0;
    int which[9];

    // Packs the enabled parameters without gaps, so a position in the normal equations is not a
    // fixed intrinsic. With only the principal point and kc[0] enabled, which holds 2, 3, 4 and
    // the first unknown is cc[0].
    explicit IntrinsicLayout(const CalibrationOptions& o) {
        if (o.estFocal) which[count++] = 0, which[count++] = 1;
        if (o.estPrincipalPoint) which[count++] = 2, which[count++] = 3;
        for (int i = 0; i < 5; ++i)
            if (o.estDist[i]) which[count++] = 4 + i;
    }
    // Returns a reference into the record, so the same function serves for saving a value and for
    // writing the new one. For example w = 3 is cc[1] and w = 4 is kc[0].
    static double& value(CalibrationData& d, int w) { return w < 2 ? d.fc[w] : w < 4 ? d.cc[w - 2] : d.kc[w - 4]; }
    // Row r (1-based) of the derivative of the projection by parameter w.
    static double derivative(const Matrix& df, const Matrix& dc, const Matrix& dk, int row, int w) {
        // The derivative matrices have columns counted from 1: w = 3 reads column 2 of dc, and w =
        // 4 reads column 1 of dk. This mapping must stay in step with value().
        return w < 2 ? df[row][w + 1] : w < 4 ? dc[row][w - 1] : dk[row][w - 3];
    }
};

// Per-image outputs of computeAllPartials, sized once per call.
struct Partials {
    // Two rows per corner, one for each image coordinate; at least one row is kept so that a count
    // of zero does not give empty matrices.
    explicit Partials(int n)
        : rows(std::max(2 * n, 1)), dom(rows, 3), dT(rows, 3), df(rows, 2), dc(rows, 2), dk(rows, 5) {}
    // Must stay declared before the matrices: members are initialised in declaration order, and
    // the matrix sizes are read from it.
    int rows;
    Matrix dom, dT, df, dc, dk;
    double points[kCalibCornerSlots][2];
};

// Brings the rotation matrices back in line with the rotation vectors, which are what the
// optimiser actually changes.
void updateRotations(CalibrationData& data) {
    for (int i = 0; i < kCalibImageSlots; ++i)
        if (data.imageValid[i])
            rotationFromVector(data.R[i], data.rotVect[i][0], data.rotVect[i][1], data.rotVect[i][2]);
}

// Adds the products of one image's blocks to the normal equations: A (nIntr x 2n) and B (6 x 2n)
// in column order, ex the residuals, q the image's first parameter (0-based).
void accumulate(const std::vector<double>& A, const std::vector<double>& B, const std::vector<double>& ex, int nIntr,
                int cols, int q, Matrix& JtJ, Matrix& grad) {
    for (int r = 0; r < nIntr; ++r) {
        for (int c = 0; c < nIntr; ++c) {
            double s = 0;
            for (int k = 0; k < cols; ++k) s += A[r * cols + k] * A[c * cols + k];
            // The intrinsics are shared by the images, so this block and its gradient are summed
            // over the calls. The caller must clear JtJ and grad before the first image of an
            // iteration.
            JtJ[r + 1][c + 1] += s;
        }
        for (int c = 0; c < 6; ++c) {
            double s = 0;
            for (int k = 0; k < cols; ++k) s += A[r * cols + k] * B[c * cols + k];
            // Plain assignment suffices here and in the pose block below, because q differs from
            // image to image and each such block is written once per iteration. The mirrored entry
            // keeps JtJ symmetric.
            JtJ[r + 1][q + c + 1] = s;
            JtJ[q + c + 1][r + 1] = s;
        }
        double g = 0;
        for (int k = 0; k < cols; ++k) g += A[r * cols + k] * ex[k];
        grad[r + 1][1] += g;
    }
    for (int r = 0; r < 6; ++r) {
        for (int c = 0; c < 6; ++c) {
            double s = 0;
            for (int k = 0; k < cols; ++k) s += B[r * cols + k] * B[c * cols + k];
            JtJ[q + r + 1][q + c + 1] = s;
        }
        double g = 0;
        for (int k = 0; k < cols; ++k) g += B[r * cols + k] * ex[k];
        grad[q + r + 1][1] = g;
    }
}

}  // namespace

// Counting through the layout keeps the number in step with the solver: focal lengths plus two
// distortion terms give 4.
int countIntrinsicParameters(const CalibrationOptions& options) { return IntrinsicLayout(options).count; }

// Each iteration linearises at the current parameters, solves for a full step, then tries shorter
// mixes of that step and the gradient until the rms drops or the tries run out. The record itself
// serves as the working copy, so reprojection errors are always measured on the parameters being
// tried.
bool optimizeAllParameters_new(CalibrationData& data, const CalibrationOptions& options) {
    checkCalibrationCapacity(data, options, "optimizeAllParameters_new");
    const int v = calibrationVerbosity;
    const int tries = maxStepTries;
    const IntrinsicLayout layout(options);
    const int nIntr = layout.count;
    const int n = options.cornerCnt;
    const int nTotal = nIntr + 6 * data.imageCnt;
    FILE* log = getLogFile();
    if (v == 1) std::printf("RMS = ");
    if (data.imageCnt == 0 || nTotal == 0) {
        // No image left: nothing determines the parameters.
        std::fprintf(stderr, "At iteration %i, Solution is not full rank: it is %i, but should be %i.", 0, 0, nTotal);
        return false;
    }

    Matrix JtJ(nTotal, nTotal), grad(nTotal, 1), delta(nTotal, 1);
    Partials partials(n);
    const int cols = 2 * n;
    std::vector<double> A(static_cast<size_t>(nIntr) * cols), B(6 * static_cast<size_t>(cols)), ex(cols);
    std::vector<double> saved(nTotal);
    double rms = 0, rmsx = 0, rmsy = 0;
    // Starts above the threshold so that the loop body runs at least once.
    double change = 10;
    int highestSlot = -1, highestCorner = -1;
    double highest = 0;
    for (int k = 0; change > 2e-9 && k < 30; ++k) {
        if (log) std::fprintf(log, "%d... ", k + 1);
        JtJ.setZero();
        grad.setZero();
        highest = 0;
        highestSlot = highestCorner = -1;
        double sum = 0, sumX = 0, sumY = 0;
        int used = 0, p = 0;
        for (int j = 0; j < kCalibImageSlots; ++j) {
            if (!data.imageValid[j]) continue;
            computeAllPartials(data.targetPts[j], data.rotVect[j], data.R[j], data.translation[j], data.fc, data.cc,
                               data.kc, partials.points, partials.dom, partials.dT, partials.df, partials.dc,
                               partials.dk, options);
            // The buffers are reused from image to image. Corners skipped below leave their
            // columns untouched, so these must be zero for such corners to add nothing to the
            // sums.
            std::fill(A.begin(), A.end(), 0.0);
            std::fill(B.begin(), B.end(), 0.0);
            std::fill(ex.begin(), ex.end(), 0.0);
            for (int c = 0; c < n; ++c) {
                if (!data.selected[j][c] || std::isnan(data.x[j][c][0])) continue;
                ++used;
                // Observed minus projected. With this sign the product of the transposed
                // derivatives and the residuals points towards lower error, which is why the steps
                // below are added and not subtracted.
                const double eu = data.x[j][c][0] - partials.points[c][0];
                const double ev = data.x[j][c][1] - partials.points[c][1];
                ex[2 * c] = eu;
                ex[2 * c + 1] = ev;
                sum += eu * eu + ev * ev;
                sumX += eu * eu;
                sumY += ev * ev;
                if (eu * eu + ev * ev > highest) {
                    highest = eu * eu + ev * ev;
                    highestSlot = j;
                    highestCorner = c;
                }
                for (int side = 0; side < 2; ++side) {
                    // Rows of the derivative matrices count from 1, columns of the flat buffers
                    // from 0. Corner 2, side 1 reads row 6 and fills column 5.
                    const int row = 2 * c + 1 + side, col = 2 * c + side;
                    for (int r = 0; r < nIntr; ++r)
                        A[r * cols + col] = IntrinsicLayout::derivative(partials.df, partials.dc, partials.dk, row,
                                                                        layout.which[r]);
                    for (int r = 0; r < 3; ++r) {
                        B[r * cols + col] = partials.dom[row][r + 1];
                        B[(r + 3) * cols + col] = partials.dT[row][r + 1];
                    }
                }
            }
            // p counts valid images, not slots, so the pose blocks lie close together even when
            // there are unused slots between them. With 9 intrinsics the second valid image starts
            // at 15.
            accumulate(A, B, ex, nIntr, cols, nIntr + 6 * p, JtJ, grad);
            ++p;
        }
        // Divides by the corners actually used, so rms is the root mean squared distance per
        // corner, and its square is the sum of the squares of rmsx and rmsy.
        rms = std::sqrt(sum / used);
        rmsx = std::sqrt(sumX / used);
        rmsy = std::sqrt(sumY / used);
        if (log) std::fprintf(log, "rms [%f, %f]: %f\n", rmsx, rmsy, rms);
        if (k == 0) {
            if (v == 1) std::printf("% -9.6g  ", rms);
            if (v > 2) std::printf("rms [% -9.6g, % -9.6g]: %g\n", rmsx, rmsy, rms);
        }
        const double lastrms = rms;
        // The system is sized from imageCnt but filled by the valid flags, so the two have to
        // agree.
        hx::maths::require(p == data.imageCnt, kSource, "cal.imageCnt == p");

        // The block solver relies on the poses of different images not being coupled. A violation
        // is only reported; the solve goes ahead either way.
        if (isBlockBFromN(JtJ, nIntr + 1)) {
            if (v > 2) std::printf("OptimizeAllParameters_new: JtJ is blocky all right\n");
        } else {
            std::printf("Whoa! in optimizeAllParameters_new: block assumption does not hold\n");
        }
        const auto started = std::chrono::steady_clock::now();
        // The last argument is the first pose row, counted from 1: with 9 intrinsics, row 10.
        const int rank = partBlockSolveMatrix(JtJ, grad, delta, nIntr + 1);
        if (v > 2)
            std::printf("Time for block: %g\n",
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        // Early steps are shortened because the linearisation is least reliable far from the
        // solution. The factor is 0.4 in the first iteration, then 0.64 and 0.784, and tends to 1.
        const double damping = 1 - std::pow(0.6, k + 1);
        for (int i = 1; i <= nTotal; ++i) delta[i][1] *= damping;
        // Tested before this iteration writes any parameter, so on failure the record still holds
        // the result of the previous iteration, and its rms fields are not updated.
        if (rank != nTotal) {
            std::fprintf(stderr, "At iteration %i, Solution is not full rank: it is %i, but should be %i.", k, rank,
                         nTotal);
            return false;
        }

        // Save, then the step search.
        for (int r = 0; r < nIntr; ++r) saved[r] = IntrinsicLayout::value(data, layout.which[r]);
        p = 0;
        for (int j = 0; j < kCalibImageSlots; ++j) {
            if (!data.imageValid[j]) continue;
            for (int c = 0; c < 3; ++c) {
                saved[nIntr + 6 * p + c] = data.rotVect[j][c];
                saved[nIntr + 6 * p + 3 + c] = data.translation[j][c];
            }
            ++p;
        }
        double gaussW = 1, gradW = 0;
        int t = 0;
        // The first try is the damped Gauss-Newton step alone. Then s halves each time: t = 1
        // gives weights 0.25 and 0.25, t = 2 gives 0.0625 for delta and 0.1875 for the gradient,
        // so the direction leans towards the gradient as the step shrinks.
        for (;; ++t) {
            const double s = std::pow(0.5, t);
            gaussW = s * s;
            gradW = (1 - s) * s;
            // The last try has zero weights and thereby puts the saved parameters back when no
            // earlier try lowered the rms. With tries = 0 this does not apply, and the full step
            // is kept whatever its rms.
            if (t > 0 && t == tries) gaussW = gradW = 0;
            if (v > 2) std::printf("GaussW=%9.2g; gradW=%9.2g; -> ", gaussW, gradW);
            // Each try starts from the saved values, not from the previous try, so rejected steps
            // do not add up.
            auto step = [&](int i) { return saved[i] + gaussW * delta[i + 1][1] + gradW * grad[i + 1][1]; };
            for (int r = 0; r < nIntr; ++r) IntrinsicLayout::value(data, layout.which[r]) = step(r);
            p = 0;
            for (int j = 0; j < kCalibImageSlots; ++j) {
                if (!data.imageValid[j]) continue;
                for (int c = 0; c < 3; ++c) {
                    data.rotVect[j][c] = step(nIntr + 6 * p + c);
                    data.translation[j][c] = step(nIntr + 6 * p + 3 + c);
                }
                // The matrix has to follow the vector before the errors are computed, and the next
                // linearisation is also given both.
                rotationFromVector(data.R[j], data.rotVect[j][0], data.rotVect[j][1], data.rotVect[j][2]);
                ++p;
            }
            hx::maths::require(p == data.imageCnt, kSource, "cal.imageCnt == p");
            if (t == 0 && v > 1) std::printf("rms given by computeAllPartials() values: %f\n", lastrms);
            computeReprojectionErrors(data, options, rms, rmsx, rmsy);
            if (t == 0 && v > 1) std::printf("rms given w/ GaussW=1       :             %f\n", rms);
            if (v > 2) std::printf("rms = lastrms + % -9.6g\n", rms - lastrms);
            // A NaN rms compares false and so counts as no improvement. The test on t lets it run
            // from 0 to tries inclusive.
            if (rms < lastrms || t + 1 > tries) break;
        }
        if (v == 1) std::printf("% -9.2g  ", rms);
        if (rms < lastrms) {
            if (v > 2) {
                std::printf("rms given w/ GaussW=%-8.1g:             %f\n", gaussW, rms);
                std::printf("Found decreasing step %f -> %f after %i tries\n", lastrms, rms, t + 1);
            }
        } else if (v == 1) {
            std::printf("No cost decrease. ");
        }
        double c2 = 0;
        // Convergence is judged on the first four entries of the damped delta, which are fx, fy,
        // cx and cy when focal length and principal point are both estimated. It is the proposed
        // step, not the one the search accepted.
        for (int i = 1; i <= std::min(4, nTotal); ++i) c2 += delta[i][1] * delta[i][1];
        change = std::sqrt(c2);
    }
    if (v == 1) std::printf("\n");
    if (v > 2)
        std::printf("Highest residual: %f normalized pixels, in corner %i of %s image %i\n", std::sqrt(highest),
                    highestCorner, highestSlot > 0 ? "left" : "right", std::abs(highestSlot));
    // These come from the last try of the last iteration, in the units the data set has at the
    // moment.
    data.rmsx = rmsx;
    data.rmsy = rmsy;
    data.rms = rms;
    if (v != 0)
        std::printf("optimizeAllParameters_new finishes with rms=%8.3g; rmsx=%8.3g; rmsy=%8.3g;\n", rms, rmsx, rmsy);
    return true;
}

// Works without a step search: every damped step is applied directly, even if it raises the error.
// Missing corners cannot be skipped here, unlike in optimizeAllParameters_new, and the selected
// flags are not consulted.
bool optimizeAllParameters(CalibrationData& data, const CalibrationOptions& options) {
    checkCalibrationCapacity(data, options, "optimizeAllParameters");
    const int n = options.cornerCnt;
    // Missing corners would make every estimate NaN: refuse the set as it stands.
    checkEveryCornerPresent(data, options, "optimizeAllParameters");
    const IntrinsicLayout layout(options);
    const int nIntr = layout.count;
    const int nParams = nIntr + 6 * data.imageCnt;
    FILE* log = getLogFile();
    // With nothing to refine the record is left as it is, and no results are written.
    if (nParams == 0) return true;
    Matrix JtJ(nParams, nParams), Jte(nParams, 1), delta(nParams, 1), JtJinv(nParams, nParams);
    Partials partials(n);
    const int cols = 2 * n;
    // No clearing between images is needed for these buffers, because every corner writes both of
    // its columns in each of them.
    std::vector<double> A(static_cast<size_t>(nIntr) * cols), B(6 * static_cast<size_t>(cols)), e(cols);
    double rms = 0, rmsx = 0, rmsy = 0;
    double change = 10;
    for (int it = 0; change > 2e-9 && it < 30;) {
        ++it;
        if (log) std::fprintf(log, "%d... ", it);
        JtJ.setZero();
        Jte.setZero();
        double S = 0, Sx = 0, Sy = 0;
        int p = 0;
        for (int i = 0; i < kCalibImageSlots; ++i) {
            if (!data.imageValid[i]) continue;
            computeAllPartials(data.targetPts[i], data.rotVect[i], data.R[i], data.translation[i], data.fc, data.cc,
                               data.kc, partials.points, partials.dom, partials.dT, partials.df, partials.dc,
                               partials.dk, options);
            for (int c = 0; c < n; ++c) {
                e[2 * c] = data.x[i][c][0] - partials.points[c][0];
                e[2 * c + 1] = data.x[i][c][1] - partials.points[c][1];
                S += e[2 * c] * e[2 * c] + e[2 * c + 1] * e[2 * c + 1];
                Sx += e[2 * c] * e[2 * c];
                Sy += e[2 * c + 1] * e[2 * c + 1];
                for (int side = 0; side < 2; ++side) {
                    const int row = 2 * c + 1 + side, col = 2 * c + side;
                    for (int r = 0; r < nIntr; ++r)
                        A[r * cols + col] = IntrinsicLayout::derivative(partials.df, partials.dc, partials.dk, row,
                                                                        layout.which[r]);
                    for (int r = 0; r < 3; ++r) {
                        B[r * cols + col] = partials.dom[row][r + 1];
                        B[(r + 3) * cols + col] = partials.dT[row][r + 1];
                    }
                }
            }
            accumulate(A, B, e, nIntr, cols, nIntr + 6 * p, JtJ, Jte);
            ++p;
        }
        hx::maths::require(p == data.imageCnt, kSource, "cal.imageCnt == p");
        // The pseudo-inverse yields a step even for a singular system, so a rank deficit is only
        // reported and the iteration carries on.
        const int rank = pseudoInverse(JtJ, JtJinv);
        matMultiply(JtJinv, Jte, delta);
        // The counter was already raised, so this gives the same sequence as in
        // optimizeAllParameters_new, starting at 0.4.
        const double damping = 1 - std::pow(0.6, it);
        for (int i = 1; i <= nParams; ++i) delta[i][1] *= damping;
        if (rank != nParams) std::fprintf(stderr, "Solution is not full rank");
        // Intrinsics and poses are changed in place with no saved copy, so a step cannot be taken
        // back. The index into delta counts from 1.
        for (int r = 0; r < nIntr; ++r) IntrinsicLayout::value(data, layout.which[r]) += delta[r + 1][1];
        p = 0;
        for (int i = 0; i < kCalibImageSlots; ++i) {
            if (!data.imageValid[i]) continue;
            for (int c = 0; c < 3; ++c) {
                data.rotVect[i][c] += delta[nIntr + 6 * p + c + 1][1];
                data.translation[i][c] += delta[nIntr + 6 * p + 3 + c + 1][1];
            }
            ++p;
        }
        // Must come before the next pass of the loop, which hands R and rotVect together to
        // computeAllPartials.
        updateRotations(data);
        hx::maths::require(p == data.imageCnt, kSource, "cal.imageCnt == p");
        double c2 = 0;
        for (int i = 1; i <= std::min(4, nParams); ++i) c2 += delta[i][1] * delta[i][1];
        change = std::sqrt(c2);
        const double N = static_cast<double>(data.imageCnt) * n;
        // S was summed before the update above, so these figures belong to the parameters the
        // iteration started from.
        rms = std::sqrt(S / N);
        rmsx = std::sqrt(Sx / N);
        rmsy = std::sqrt(Sy / N);
        if (log) std::fprintf(log, "rms [%f, %f]: %f\n", rmsx, rmsy, rms);
        if (it == 1) std::printf("rms [%f, %f]: %f\n", rmsx, rmsy, rms);
    }
    data.rmsx = rmsx;
    data.rmsy = rmsy;
    data.rms = rms;
    writeCalibrationResults(data);
    return true;
}
