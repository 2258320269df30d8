/*
 * Refines two single-camera calibrations into one stereo calibration by least squares over the
 * intrinsics of both cameras, the motion from the left to the right camera and one left target
 * pose per complete image pair. Both solvers check their input, start the motion from medians, and
 * in each iteration fill PairRows, form normal equations and write the solved step back through
 * StereoParameters. calibrateStereo_new works in normalised units, uses the block structure and
 * shortens steps that do not lower the rms; calibrateStereoSvd takes full steps in the units of
 * the data. The column order in globalLeft, globalRight and StereoParameters::forEach must stay
 * the same.
 */
#include "solver/StereoCalibrationSolver.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "core/HXError.h"
#include "maths/Check.h"
#include "maths/MatrixTools.h"
#include "solver/CalibrationLimits.h"
#include "solver/CalibrationModel.h"
#include "solver/CalibrationNormalization.h"
#include "solver/Sorting.h"
#include "solver/StereoMotion.h"

namespace {

constexpr const char* kSource = "Calibration";
constexpr int kMaxPairs = 200;

// Counts the estimated terms before the first gap. For the flags 1 1 0 1 0 it gives 2 while
// setFlags gives 3, and that difference is how checkStereoInput finds a gap.
int leadingRun(const CalibrationOptions& o) {
    int run = 0;
    while (run < 5 && o.estDist[run]) ++run;
    return run;
}

int setFlags(const CalibrationOptions& o) {
    int n = 0;
    for (bool d : o.estDist) n += d ? 1 : 0;
    return n;
}

// Capacities and option rules, checked before anything changes.
void checkStereoInput(const CalibrationData& left, const CalibrationData& right, const CalibrationOptions& options,
                      int pairCnt, const char* stage) {
    // Zero pairs pass here; both solvers refuse them after counting the complete pairs.
    if (pairCnt < 0 || pairCnt > kMaxPairs)
        throw HXError(HX_INVALID_ARG, "%s: %i image pairs; at most %i fit", stage, pairCnt, kMaxPairs);
    checkCalibrationCapacity(left, options, stage);
    checkCalibrationCapacity(right, options, stage);
    // The solvers take the target points by image slot, so a valid last slot would index points
    // that do not exist.
    if (left.imageValid[kCalibImageSlots - 1] || right.imageValid[kCalibImageSlots - 1])
        throw HXError(HX_INVALID_ARG, "%s: image slot %i holds no target points", stage, kCalibImageSlots - 1);
    if (options.nDistParams > 5)
        throw HXError(HX_INVALID_ARG, "%s: nDistParams %i exceeds 5", stage, options.nDistParams);
    if (leadingRun(options) != setFlags(options))
        throw HXError(HX_INVALID_ARG, "%s: the estimated distortion terms are not a leading run", stage);
}

// Both sets start the problem from their single-camera calibrations: one that failed (no rms, as a
// failed pass leaves it, or no usable camera) gives no camera to refine, and the stereo solution
// would only look like one.
void checkSingleCalibrations(const CalibrationData& left, const CalibrationData& right, const char* stage) {
    for (const CalibrationData* data : {&left, &right}) {
        // The comparisons with 0 already fail for NaN; the finite tests add infinity.
        bool usable = std::isfinite(data->rms) && data->fc[0] > 0 && data->fc[1] > 0 && std::isfinite(data->fc[0]) &&
                      std::isfinite(data->fc[1]) && std::isfinite(data->cc[0]) && std::isfinite(data->cc[1]);
        for (double k : data->kc) usable = usable && std::isfinite(k);
        if (!usable)
            throw HXError(HX_INVALID_CALIBRATION,
                          "%s: the %s camera's single-camera calibration failed (fx %g, fy %g, rms %g)", stage,
                          data == &left ? "left" : "right", data->fc[0], data->fc[1], data->rms);
    }
}

// One pair's residuals and Jacobian rows. Left rows hold columns [left intrinsics, pose]; right rows
// [right intrinsics, stereo rotation, stereo translation, pose]. Unused corners leave zero rows.
struct PairRows {
    PairRows(int n, int P)
        : n(n), P(P), rows(std::max(2 * n, 1)), JL(rows, P + 6), JR(rows, P + 12), eL(rows, 1), eR(rows, 1),
          dom(rows, 3), dT(rows, 3), df(rows, 2), dc(rows, 2), dk(rows, 5), R3(3, 3) {}
    // These must stay declared before the matrices: members are initialised in declaration order,
    // and the matrices take their sizes from P and rows. With P = 9, JL has 15 columns and JR has
    // 21.
    int n, P, rows;
    Matrix JL, JR, eL, eR;
    Matrix dom, dT, df, dc, dk, R3;
    MotionJacobians motion;
    // Projected corners of the image computed last; the right projection overwrites the left one.
    double points[kCalibCornerSlots][2];
    // Corners used and sums of squared residuals per image. sumX and sumY split the same total by
    // coordinate over both images, and highest is a squared distance as well.
    int usedL = 0, usedR = 0;
    double sumL = 0, sumR = 0, sumX = 0, sumY = 0;
    double highest = 0;
    int highestCorner = -1;
    bool highestLeft = true;

    // Writes one row's intrinsic derivatives starting after column offset. col advances for
    // estimated terms alone, so the distortion columns are packed: with offset 0 and the first two
    // terms estimated they are columns 5 and 6. The order must match the one in forEach.
    void intrinsicColumns(Matrix& J, int row, int offset, const CalibrationOptions& o) {
        if (P == 0) return;
        J[row][offset + 1] = df[row][1];
        J[row][offset + 2] = df[row][2];
        J[row][offset + 3] = dc[row][1];
        J[row][offset + 4] = dc[row][2];
        int col = offset + 5;
        for (int k = 0; k < 5; ++k)
            if (o.estDist[k]) J[row][col++] = dk[row][k + 1];
    }

    // useSelection: the new solver honours the selection; the basic one does not.
    void fill(const CalibrationData& left, const CalibrationData& right, const StereoCalibration& stereo, int s,
              const CalibrationOptions& o, bool useSelection) {
        // The same object serves one pair after another, and skipped corners rely on this clearing
        // for their zero rows.
        JL.setZero();
        JR.setZero();
        eL.setZero();
        eR.setZero();
        usedL = usedR = 0;
        sumL = sumR = sumX = sumY = 0;
        highest = 0;
        highestCorner = -1;
        computeAllPartials(left.targetPts[s], left.rotVect[s], left.R[s], left.translation[s], left.fc, left.cc,
                           left.kc, points, dom, dT, df, dc, dk, o);
        for (int c = 0; c < n; ++c) {
            // A NaN x coordinate marks a corner that was not detected.
            if ((useSelection && !left.selected[s][c]) || std::isnan(left.x[s][c][0])) continue;
            ++usedL;
            // Measured minus projected, so the solved step is added to the parameters. Corner c
            // (from 0) fills the 1-based rows 2c + 1 for x and 2c + 2 for y.
            const double ex = left.x[s][c][0] - points[c][0], ey = left.x[s][c][1] - points[c][1];
            eL[2 * c + 1][1] = ex;
            eL[2 * c + 2][1] = ey;
            const double q = ex * ex + ey * ey;
            if (q > highest) highest = q, highestCorner = c, highestLeft = true;
            sumL += q;
            sumX += ex * ex;
            sumY += ey * ey;
            for (int side = 1; side <= 2; ++side) {
                const int row = 2 * c + side;
                intrinsicColumns(JL, row, 0, o);
                for (int k = 1; k <= 3; ++k) {
                    JL[row][P + k] = dom[row][k];
                    JL[row][P + 3 + k] = dT[row][k];
                }
            }
        }
        double om3[3], T3[3];
        // The right camera's pose is no parameter of its own: it is the left pose followed by the
        // stereo motion. The projection below reuses points and the derivative matrices, so the
        // left rows have to be complete before it.
        composeMotion(left.rotVect[s], left.R[s], left.translation[s], stereo.rotVect, stereo.translation, om3, R3, T3,
                      motion);
        // Both images are projected from the left set's target points.
        computeAllPartials(left.targetPts[s], om3, R3, T3, right.fc, right.cc, right.kc, points, dom, dT, df, dc, dk,
                           o);
        for (int c = 0; c < n; ++c) {
            if ((useSelection && !right.selected[s][c]) || std::isnan(right.x[s][c][0])) continue;
            ++usedR;
            const double ex = right.x[s][c][0] - points[c][0], ey = right.x[s][c][1] - points[c][1];
            eR[2 * c + 1][1] = ex;
            eR[2 * c + 2][1] = ey;
            const double q = ex * ex + ey * ey;
            if (q > highest) highest = q, highestCorner = c, highestLeft = false;
            sumR += q;
            sumX += ex * ex;
            sumY += ey * ey;
            for (int side = 1; side <= 2; ++side) {
                const int row = 2 * c + side;
                intrinsicColumns(JR, row, 0, o);
                // Chain rule through the composed pose: A d(om3)/dq + B d(T3)/dq for each block q.
                const Matrix* byOm[4] = {&motion.dom3dom2, &motion.dom3dT2, &motion.dom3dom1, &motion.dom3dT1};
                // The suffix 1 stands for the pair's left pose and 2 for the stereo motion. The
                // blocks go to columns P + 1 to P + 12 as stereo rotation, stereo translation,
                // pose rotation, pose translation, which is the order globalRight expects.
                const Matrix* byT[4] = {&motion.dT3dom2, &motion.dT3dT2, &motion.dT3dom1, &motion.dT3dT1};
                for (int block = 0; block < 4; ++block)
                    for (int k = 1; k <= 3; ++k) {
                        double v = 0;
                        for (int m = 1; m <= 3; ++m) v += dom[row][m] * (*byOm[block])[m][k] + dT[row][m] * (*byT[block])[m][k];
                        JR[row][P + 3 * block + k] = v;
                    }
            }
        }
    }
};

// Global (1-based) column of a local column of the left or right rows of pair j.
inline int globalLeft(int local, int P, int j) { return local <= P ? local : 2 * P + 6 + 6 * j + (local - P); }
// With P = 9, right columns 1 to 9 go to 10 to 18 and the stereo motion in 10 to 15 goes to 19 to
// 24. For pair j = 1 the first pose column is 16 here and 10 in the left rows; both map to 31, so
// the two images of a pair act on one shared pose.
inline int globalRight(int local, int P, int j) { return local <= P + 6 ? P + local : 2 * P + 6 + 6 * j + (local - P - 6); }

// Adds one pair's Gram blocks and gradient to the normal equations.
void accumulatePair(const PairRows& pr, int j, Matrix& JtJ, Matrix& Jte) {
    const int P = pr.P;
    // Adds J^T J and J^T e of one image into the global columns. The sums are added to what is
    // there, so the caller must clear both matrices before the first pair.
    auto add = [&](const Matrix& J, const Matrix& e, auto global) {
        const int cols = J.cols();
        for (int a = 1; a <= cols; ++a) {
            const int ga = global(a, P, j);
            double g = 0;
            for (int r = 1; r <= pr.rows; ++r) g += J[r][a] * e[r][1];
            Jte[ga][1] += g;
            // Computes the upper triangle of the block and mirrors each sum.
            for (int b = a; b <= cols; ++b) {
                double s = 0;
                for (int r = 1; r <= pr.rows; ++r) s += J[r][a] * J[r][b];
                const int gb = global(b, P, j);
                JtJ[ga][gb] += s;
                // Without this test a diagonal entry would be counted twice.
                if (ga != gb) JtJ[gb][ga] += s;
            }
        }
    };
    add(pr.JL, pr.eL, globalLeft);
    add(pr.JR, pr.eR, globalRight);
}

// The parameters in layout order, read from or written to the records.
struct StereoParameters {
    CalibrationData& left;
    CalibrationData& right;
    StereoCalibration& stereo;
    const CalibrationOptions& options;
    // Must be stereoIntrinsicCount for the same options, or the walk and the matrix columns drift
    // apart. At 0 the intrinsics are not visited and stay fixed.
    int P;

    // Hands out references, so one walk serves to save, to set and to add to the parameters. With
    // P = 9 and two pairs it visits 18 intrinsics, 6 motion values and 12 pose values, 36 in all.
    template <typename Visit>
    void forEach(Visit visit) {
        if (P > 0)
            for (CalibrationData* d : {&left, &right}) {
                visit(d->fc[0]);
                visit(d->fc[1]);
                visit(d->cc[0]);
                visit(d->cc[1]);
                for (int k = 0; k < 5; ++k)
                    if (options.estDist[k]) visit(d->kc[k]);
            }
        for (double& v : stereo.rotVect) visit(v);
        for (double& v : stereo.translation) visit(v);
        for (int s = 0; s < kCalibImageSlots; ++s) {
            // The same test and slot order as in the loops that count j, so the k-th pose visited
            // is that of pair j = k.
            if (!left.imageValid[s] || !right.imageValid[s]) continue;
            for (double& v : left.rotVect[s]) visit(v);
            for (double& v : left.translation[s]) visit(v);
        }
    }
    // R is derived from rotVect and the projections take both, so this has to follow each change
    // of the rotation vectors.
    void updateRotations() {
        for (int s = 0; s < kCalibImageSlots; ++s)
            if (left.imageValid[s] && right.imageValid[s])
                rotationFromVector(left.R[s], left.rotVect[s][0], left.rotVect[s][1], left.rotVect[s][2]);
    }
};

// Medians of the pairs' relative motions, component by component.
void initialStereoTransform(const CalibrationData& left, const CalibrationData& right, StereoCalibration& stereo,
                            int lastSlot, int pairCnt, int d) {
    // One list per component: three of rotation, then three of translation. A median per component
    // keeps a single bad pair from pulling the start away; the result need not be the motion of
    // any one pair.
    std::vector<double> lists[6];
    Matrix RLt(3, 3), Rrel(3, 3);
    for (int i = 0; i <= lastSlot; ++i) {
        if (!left.imageValid[i] || !right.imageValid[i]) continue;
        matTranspose(left.R[i], RLt);
        // The relative rotation is the right rotation times the transposed left one: it undoes the
        // left camera's rotation and applies the right one's.
        matMultiply(right.R[i], RLt, Rrel);
        double om[3];
        rotationToVector(Rrel, &om[0], &om[1], &om[2]);
        for (int k = 0; k < 3; ++k) {
            // T = Tright - Rrel * Tleft. With no relative rotation, a left translation (0, 0, 500)
            // and a right one (-60, 0, 500) give (-60, 0, 0). Rrel counts from 1, the translations
            // from 0.
            const double T = right.translation[i][k] - (Rrel[k + 1][1] * left.translation[i][0] +
                                                       Rrel[k + 1][2] * left.translation[i][1] +
                                                       Rrel[k + 1][3] * left.translation[i][2]);
            lists[k].push_back(om[k]);
            lists[3 + k].push_back(T);
        }
    }
    const int m = static_cast<int>(lists[0].size());
    hx::maths::require(m == pairCnt, kSource, "p == pairCnt");
    for (int k = 0; k < 3; ++k) {
        // Each call sorts its list in place, so afterwards equal positions in the six lists no
        // longer belong to the same pair.
        stereo.rotVect[k] = stereoMedian(lists[k].data(), m);
        stereo.translation[k] = stereoMedian(lists[3 + k].data(), m);
    }
    if (d > 1)
        std::printf("Index = %i / %i, translation = [% 8.4f, % 8.4f, % 8.4f], rotVect = [% 8.4f, % 8.4f, % 8.4f]\n",
                    m % 2 == 0 ? m / 2 - 1 : (m - 1) / 2, m, stereo.translation[0], stereo.translation[1],
                    stereo.translation[2], stereo.rotVect[0], stereo.rotVect[1], stereo.rotVect[2]);
}

void writeCameraReport(FILE* log, const CalibrationData& c) {
    const double fxfy = c.fc[0] * c.fc[1];
    std::fprintf(log, "f: %f %f\n", c.fc[0], c.fc[1]);
    std::fprintf(log, "p: %f %f\n", c.cc[0], c.cc[1]);
    std::fprintf(log, "k: %f %f %f %f %f (%e %e)\n", c.kc[0], c.kc[1], c.kc[2], c.kc[3], c.kc[4], c.kc[0] / fxfy,
                 c.kc[0] / (fxfy * fxfy));
}

void writeFinalReport(const CalibrationData& left, const CalibrationData& right, const StereoCalibration& stereo) {
    FILE* log = getLogFile();
    if (!log) return;
    std::fprintf(log, "\nFinal Left:\n");
    writeCameraReport(log, left);
    std::fprintf(log, "\n Final Right:\n");
    writeCameraReport(log, right);
    std::fprintf(log, "\n Final stereo:\n");
    const double* r = stereo.rotVect;
    std::fprintf(log, "R: %f %f %f (deg %f %f %f)\n", r[0], r[1], r[2], r[0] * 180 / M_PI, r[1] * 180 / M_PI,
                 r[2] * 180 / M_PI);
    std::fprintf(log, "T: %f %f %f\n", stereo.translation[0], stereo.translation[1], stereo.translation[2]);
}

// Valid flags and image counts of both sets, kept so that the end restores them.
struct SavedValidity {
    SavedValidity(CalibrationData& l, CalibrationData& r) : left(l), right(r), leftCnt(l.imageCnt), rightCnt(r.imageCnt) {
        // Bit 0 is the left flag and bit 1 the right one: a slot valid in the right set alone is
        // stored as 2.
        for (int i = 0; i < kCalibImageSlots; ++i) code[i] = (l.imageValid[i] ? 1 : 0) + (r.imageValid[i] ? 2 : 0);
    }
    // There is no destructor to do this, so the normal end and the exception path each have to
    // call it.
    void restore() {
        for (int i = 0; i < kCalibImageSlots; ++i) {
            left.imageValid[i] = (code[i] & 1) != 0;
            right.imageValid[i] = (code[i] & 2) != 0;
        }
        left.imageCnt = leftCnt;
        right.imageCnt = rightCnt;
    }
    CalibrationData& left;
    CalibrationData& right;
    int leftCnt, rightCnt;
    int code[kCalibImageSlots];
};

// Lifts the log suppression on every way out of the scope, exceptions included. It sets 0 and does
// not bring back an earlier value.
struct ClearSuppress {
    ~ClearSuppress() { suppressImageRmsLog = 0; }
};

}  // namespace

void chooseDistortionParameters(CalibrationOptions& o, const CalibrationData& left, const CalibrationData& right) {
    if (o.nDistParams == -1) {
        if (left.fc[0] / static_cast<double>(left.width) < 1.1 || right.fc[0] / static_cast<double>(right.width) < 1.1) {
            o.estDist[4] = true;
            o.nDistParams = 5;
        } else {
            o.nDistParams = 4;
        }
    } else if (o.nDistParams < -1) {
        o.nDistParams = 4;
    } else if (o.nDistParams > 0) {
        for (int k = 0; k < o.nDistParams && k < 5; ++k) o.estDist[k] = true;
    }
}

// Two focal lengths, two principal point coordinates and the estimated distortion terms, per
// camera.
int stereoIntrinsicCount(const StereoCalibration& stereo, const CalibrationOptions& options) {
    return stereo.estIntrinsics ? 4 + setFlags(options) : 0;
}

// The 3 in the bracket, doubled, is the six values of the stereo motion. With P = 9 and 10 pairs
// the count is 2 * 12 + 60 = 84.
int stereoParameterCount(const StereoCalibration& stereo, const CalibrationOptions& options, int pairs) {
    return 2 * (stereoIntrinsicCount(stereo, options) + 3) + 6 * pairs;
}

// Sorts the caller's array in place. An even count gives the mean of the two middle values: {4, 1,
// 3, 2} gives 2.5.
double stereoMedian(double* values, int count) {
    hx::maths::require(count > 0, kSource, "count > 0");
    std::qsort(values, static_cast<size_t>(count), sizeof(double), compareDoubleIncr);
    return count % 2 ? values[(count - 1) / 2] : (values[count / 2 - 1] + values[count / 2]) / 2;
}

void calibrateStereo(CalibrationData& left, CalibrationData& right, StereoCalibration& stereo,
                     CalibrationOptions& options, int pairCnt) {
    calibrateStereo_new(left, right, stereo, options, pairCnt);
}

// Works in a fixed order: check, drop incomplete pairs, normalise, estimate the starting motion,
// iterate, return to pixel units, measure the final rms and restore the valid flags. The checks
// come before any change to the records.
void calibrateStereo_new(CalibrationData& left, CalibrationData& right, StereoCalibration& stereo,
                         CalibrationOptions& options, int pairCnt) {
    const char* stage = "calibrateStereo_new";
    // The option rules are tried on a copy: a refusal leaves the options as they were.
    CalibrationOptions chosen = options;
    const int originalNDist = chosen.nDistParams;
    chooseDistortionParameters(chosen, left, right);
    checkStereoInput(left, right, chosen, pairCnt, stage);
    int complete = 0;
    // The last slot is left out because checkStereoInput has already refused a valid one.
    for (int i = 0; i < kCalibImageSlots - 1; ++i) complete += (left.imageValid[i] && right.imageValid[i]) ? 1 : 0;
    if (complete != pairCnt) {
        std::printf("Assumption %i == %i does not hold\n", complete, pairCnt);
        std::fflush(stdout);
        hx::maths::require(false, kSource, "p == pairCnt");
    }
    if (pairCnt == 0) throw HXError(HX_INVALID_ARG, "%s: no complete image pair", stage);
    checkSingleCalibrations(left, right, stage);

    // Declared before the flag is set, so no exit from here on leaves the logging suppressed.
    ClearSuppress clearSuppress;
    suppressImageRmsLog = 1;
    const int d = calibrationDiagnostics;
    if (d) {
        std::printf("Stereo initialization\n");
        std::printf("nDistParams is now ........ % i\n", options.nDistParams);
    }
    // Taken over once all checks have passed; the message above therefore still shows the caller's
    // value.
    options = chosen;
    if (originalNDist < 0 && d) std::printf("nDistParams has been set to % i\n", options.nDistParams);
    FILE* log = getLogFile();
    if (log) std::fprintf(log, "Stereo Calibration using %d distortion parameters\n", options.nDistParams);
    if (d) {
        std::printf("Ratios of focal lengths over image widths: %g/%i = %g; %g/%i = %g;\n", left.fc[0], left.width,
                    left.fc[0] / left.width, right.fc[0], right.width, right.fc[0] / right.width);
        std::printf("Estimated distortion parameters: ");
        for (bool f : options.estDist) std::printf("%s ", f ? "X" : "-");
        std::printf("\n");
    }
    const int P = stereoIntrinsicCount(stereo, options);
    const int N = stereoParameterCount(stereo, options, pairCnt);
    if (d > 1) std::printf("numIntrParms = %i; numExtrParms = %i; numParms = %i\n", P, 6 * pairCnt, N);

    // Incomplete pairs leave the calibration now, before the normalisation, so that every slot that
    // is normalised is also returned to pixel units.
    SavedValidity validity(left, right);
    for (int i = 0; i < kCalibImageSlots - 1; ++i) {
        const bool l = left.imageValid[i], r = right.imageValid[i];
        if (l && r) continue;
        if (l) std::printf("Some right data is missing for image pair %i\n", i);
        else if (r) std::printf("Some left data is missing for image pair %i\n", i);
        else std::printf("Some data is missing in both images of pair %i\n", i);
        // The count drops just in the set that had the image, so imageCnt keeps agreeing with the
        // flags while the solver runs.
        if (l) --left.imageCnt;
        if (r) --right.imageCnt;
        left.imageValid[i] = right.imageValid[i] = false;
    }
    try {
        double shift2L[2], scale2L, shift3L[3], scale3L, shift2R[2], scale2R, shift3R[3], scale3R;
        computeNormalization(left, options, shift2L, scale2L, shift3L, scale3L);
        computeNormalization(right, options, shift2R, scale2R, shift3R, scale3R);
        applyNormalization(left, options, shift2L, shift3L, scale3L, scale2L);
        // The right set gets the left set's shift and scale for the target, but its own for the
        // image. Both cameras then share one target frame and one unit of length, without which
        // the relative translation would have no meaning.
        applyNormalization(right, options, shift2R, shift3L, scale3L, scale2R);
        // Has to follow the normalisation, since the iteration needs the starting motion in
        // normalised units.
        initialStereoTransform(left, right, stereo, kCalibImageSlots - 2, pairCnt, d);

        StereoParameters params{left, right, stereo, options, P};
        Matrix JtJ(N, N), Jte(N, 1), delta(N, 1);
        std::vector<double> saved(N), step(N);
        PairRows pair(options.cornerCnt, P);
        double diff = 10, rms = 0, newRms = 0, rmsL = 0, rmsR = 0;
        double highest = 0;
        int highestCorner = -1, highestSlot = -1;
        bool highestLeft = true;
        // Ends when the stereo motion moves by no more than 2e-9 or after 15 iterations. The
        // initial diff of 10 merely lets the first one run.
        for (int k = 0; diff > 2e-9 && k < 15; ++k) {
            JtJ.setZero();
            Jte.setZero();
            if (log) std::fprintf(log, "%d... ", k + 1);
            double total = 0, left2 = 0, right2 = 0, sx = 0, sy = 0;
            int nL = 0, nR = 0, j = 0;
            highest = 0;
            highestCorner = highestSlot = -1;
            for (int s = 0; s < kCalibImageSlots; ++s) {
                if (d > 1) {
                    std::printf("#");
                    std::fflush(stdout);
                }
                if (!left.imageValid[s] || !right.imageValid[s]) continue;
                pair.fill(left, right, stereo, s, options, true);
                accumulatePair(pair, j, JtJ, Jte);
                nL += pair.usedL;
                nR += pair.usedR;
                left2 += pair.sumL;
                right2 += pair.sumR;
                total += pair.sumL + pair.sumR;
                sx += pair.sumX;
                sy += pair.sumY;
                if (pair.highest > highest) {
                    highest = pair.highest;
                    highestCorner = pair.highestCorner;
                    highestSlot = s;
                    highestLeft = pair.highestLeft;
                }
                // Counts complete pairs, not slots, and so gives the pair's position in the
                // parameter layout.
                ++j;
            }
            if (d > 1) {
                std::printf("\n");
                std::fflush(stdout);
            }
            hx::maths::require(j == pairCnt, kSource, "p == pairCnt");
            // Per corner and not per coordinate: two corners with squared distances 9 and 16 give
            // sqrt(25 / 2) = 3.54.
            rms = std::sqrt(total / (nL + nR));
            rmsL = std::sqrt(left2 / nL);
            rmsR = std::sqrt(right2 / nR);
            if (log) std::fprintf(log, "rms [%f, %f]: %f\n", std::sqrt(sx / (nL + nR)), std::sqrt(sy / (nL + nR)), rms);
            if (d > 1) {
                std::printf("Before %ith step, RMS = %9.6g (%9.6g, %9.6g)\n", k, rms, rmsL, rmsR);
                std::printf("valid pts: %i = %i (left) + %i (right)\n", nL + nR, nL, nR);
            }
            // 2P + 7 is the first pose column, counted from 1. A pair's rows touch no other pair's
            // pose, so from there on JtJ consists of separate 6 by 6 blocks, which the block
            // solver makes use of.
            if (isBlockBFromN(JtJ, 2 * P + 7)) {
                if (d > 1) std::printf("calibrateStereo: JtJ is blocky all right\n");
            } else {
                std::printf("Whoa! in calibrateStereo_new: block assumption does not hold\n");
            }
            const auto started = std::chrono::steady_clock::now();
            partBlockSolveMatrix(JtJ, Jte, delta, 2 * P + 7);
            if (d > 1)
                std::printf("Time for block: %g\n",
                            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
            {
                // Each try below starts from these values, so rejected tries do not add up.
                int i = 0;
                params.forEach([&](double& v) { saved[i++] = v; });
            }
            double g2 = 0, j2 = 0;
            for (int i = 1; i <= N; ++i) {
                g2 += delta[i][1] * delta[i][1];
                j2 += Jte[i][1] * Jte[i][1];
            }
            // The gradient is rescaled by gRms / jRms to the size of the solved step, so that the
            // two can be mixed by weights.
            const double gRms = std::sqrt(g2 / N), jRms = std::sqrt(j2 / N);
            double s = 1;
            int t = 0;
            double nLrms = 0, nRrms = 0;
            do {
                // As s halves, the step shrinks and turns towards the gradient. The weights of
                // solved step and gradient are 1 and 0 for s = 1, 0.25 and 0.25 for s = 0.5,
                // 0.0625 and 0.1875 for s = 0.25.
                double gaussW = s * s, gradW = (1 - s) * s;
                // The sixteenth and last try has zero weights: with a finite solution it puts the
                // saved parameters back, and diff then becomes 0 and ends the iteration.
                if (t == 15) gaussW = gradW = 0;
                if (d > 1) std::printf("at %i'th try, GaussW=%9.2g; gradW=%9.2g; -> ", t + 1, gaussW, gradW);
                for (int i = 0; i < N; ++i) {
                    const double gradient = jRms > 0 ? Jte[i + 1][1] * gradW * gRms / jRms : 0;
                    step[i] = gradient + delta[i + 1][1] * gaussW;
                }
                int i = 0;
                params.forEach([&](double& v) {
                    v = saved[i] + step[i];
                    ++i;
                });
                // The errors below must see rotation matrices that fit the new vectors.
                params.updateRotations();
                double rx, ry;
                const int cL = computeReprojectionErrors(left, options, nLrms, rx, ry);
                const int cR = composedRmsOf(right, options, left, stereo.rotVect, stereo.translation, nRrms, rx, ry);
                if (!std::isfinite(nLrms)) std::printf("Left  RMS is not finite\n");
                if (!std::isfinite(nRrms)) std::printf("Right RMS is not finite\n");
                // Mean squares are weighted by their corner counts; averaging the two rms values
                // directly would be wrong for unequal counts.
                newRms = std::sqrt((nRrms * nRrms * cR + nLrms * nLrms * cL) / (cR + cL));
                if (d > 1) std::printf("rms = lastrms + %9.2g = %9.2g\n", newRms - rms, newRms);
                s /= 2;
                ++t;
                // A try whose rms is not a number is no decrease either.
            } while (!(newRms < rms) && t <= 15);
            if (d > 1) {
                if (newRms < rms)
                    std::printf("Found decreasing step %f -> %f after %i tries\n", rms, newRms, t);
                else
                    std::printf("Can't find decreasing step after %i tries. RMS stuck at %f\n", t, rms);
            }
            double d2 = 0;
            // step counts from 0, so these are the six values of the stereo motion. Changes of
            // intrinsics and poses do not enter the stopping test.
            for (int i = 2 * P; i < 2 * P + 6; ++i) d2 += step[i] * step[i];
            diff = std::sqrt(d2);
            if (d) std::printf("After %ith step, RMS = %9.6g (%9.6g, %9.6g), diff = %9.6g\n", k, newRms, nLrms, nRrms, diff);
        }
        if (d > 1)
            std::printf("Highest residual: %f normalized pixels, in corner %i of %s image %i\n", std::sqrt(highest),
                        highestCorner, highestLeft ? "left" : "right", highestSlot);

        // Turns the normalisations into their inverses, so that the same applyNormalization calls
        // lead back. The right set again takes the left set's target values, as on the way in. The
        // stereo translation belongs to neither set and is rescaled separately below.
        invertNormalization(shift2L, scale2L, shift3L, scale3L);
        invertNormalization(shift2R, scale2R, shift3R, scale3R);
        applyNormalization(left, options, shift2L, shift3L, scale3L, scale2L);
        applyNormalization(right, options, shift2R, shift3L, scale3L, scale2R);
        // scale3L is now the inverse of the normalisation's scale.
        for (double& t : stereo.translation) t /= scale3L;

        double rmsxL, rmsyL, rmsxR, rmsyR;
        // Measured anew after the return to pixel units, because the rms values of the iteration
        // are in normalised ones.
        const int cL = computeReprojectionErrors(left, options, rmsL, rmsxL, rmsyL);
        const int cR = computeComposedRms(right, options, left, stereo.rotVect, stereo.translation, rmsR, rmsxR, rmsyR);
        // a belongs to the left image and b to the right; the squares are weighted by corner
        // counts, as in the step search.
        auto mix = [&](double a, double b) { return std::sqrt((b * b * cR + a * a * cL) / (cL + cR)); };
        const double finalRms = mix(rmsL, rmsR), finalX = mix(rmsxL, rmsxR), finalY = mix(rmsyL, rmsyR);
        if (d && log) {
            std::printf("Final stereo RMS: Left:  %f (%f %f)\n", rmsL, rmsxL, rmsyL);
            std::printf("Final stereo RMS: Right: %f (%f %f)\n", rmsR, rmsxR, rmsyR);
            std::printf("Final stereo RMS:        %f (%f %f)\n", finalRms, finalX, finalY);
        }
        if (log) std::fprintf(log, "Final stereo RMS: %f (%f %f)\n", finalRms, finalX, finalY);
        stereo.rmsx = finalX;
        stereo.rmsy = finalY;
        stereo.rms = finalRms;
        writeFinalReport(left, right, stereo);
    } catch (...) {
        // The caller gets its valid flags and image counts back on failure as well, and the error
        // goes on unchanged.
        validity.restore();
        throw;
    }
    validity.restore();
}

// Uses the options as given, without choosing distortion terms, and ignores the corner selection.
// Incomplete pairs are skipped without clearing their flags, so there is nothing to restore at the
// end.
void calibrateStereoSvd(CalibrationData& left, CalibrationData& right, StereoCalibration& stereo,
                        CalibrationOptions& options, int pairCnt) {
    checkStereoInput(left, right, options, pairCnt, "calibrateStereoSvd");
    int complete = 0;
    for (int i = 0; i < kCalibImageSlots; ++i) complete += (left.imageValid[i] && right.imageValid[i]) ? 1 : 0;
    // The layout and the row count below are sized from pairCnt, so a different number of complete
    // pairs would run past them.
    hx::maths::require(complete == pairCnt, kSource, "p == pairCnt");
    if (pairCnt == 0) throw HXError(HX_INVALID_ARG, "calibrateStereoSvd: no complete image pair");
    checkSingleCalibrations(left, right, "calibrateStereoSvd");
    const int P = stereoIntrinsicCount(stereo, options);
    const int N = stereoParameterCount(stereo, options, pairCnt);
    const int n = options.cornerCnt;
    initialStereoTransform(left, right, stereo, kCalibImageSlots - 1, pairCnt, 0);
    FILE* log = getLogFile();
    StereoParameters params{left, right, stereo, options, P};
    // The dense Jacobian, sized for this call's problem.
    const int rows = std::max(4 * n * pairCnt, 1);
    // J holds four rows per corner and pair, x and y for each image: 100 corners in 10 pairs make
    // 4000 rows.
    Matrix J(rows, N), e(rows, 1), JtJ(N, N), Jte(N, 1), delta(N, 1);
    PairRows pair(n, P);
    double diff = 10, rms = 0, rmsx = 0, rmsy = 0;
    for (int k = 0; diff > 2e-9 && k < 15; ++k) {
        if (log) std::fprintf(log, "%d... ", k + 1);
        J.setZero();
        e.setZero();
        double total = 0, sx = 0, sy = 0;
        int used = 0, j = 0;
        for (int s = 0; s < kCalibImageSlots; ++s) {
            if (!left.imageValid[s] || !right.imageValid[s]) continue;
            // Missing corners are skipped, as in the new solver.
            pair.fill(left, right, stereo, s, options, false);
            // Each pair takes 4n rows, the left image first. With n = 100 and j = 1 the left rows
            // are 401 to 600 and the right ones 601 to 800.
            const int base = 4 * n * j;
            for (int r = 1; r <= 2 * n; ++r) {
                e[base + r][1] = pair.eL[r][1];
                e[base + 2 * n + r][1] = pair.eR[r][1];
                for (int c = 1; c <= P + 6; ++c) J[base + r][globalLeft(c, P, j)] = pair.JL[r][c];
                for (int c = 1; c <= P + 12; ++c) J[base + 2 * n + r][globalRight(c, P, j)] = pair.JR[r][c];
            }
            total += pair.sumL + pair.sumR;
            sx += pair.sumX;
            sy += pair.sumY;
            used += pair.usedL + pair.usedR;
            ++j;
        }
        hx::maths::require(j == pairCnt, kSource, "p == pairCnt");
        JtJ.setZero();
        Jte.setZero();
        for (int r = 1; r <= rows; ++r) {
            const double* row = &J[r][1];
            for (int a = 0; a < N; ++a) {
                // A row has entries for its own camera, the stereo motion and one pose: at most 21
                // of 84 columns for P = 9 and 10 pairs. Skipping the zeros saves most of the work.
                if (row[a] == 0) continue;
                Jte[a + 1][1] += row[a] * e[r][1];
                for (int b = 0; b < N; ++b) JtJ[a + 1][b + 1] += row[a] * row[b];
            }
        }
        svdSolveMatrix(JtJ, Jte, delta);
        int i = 1;
        // delta counts from 1 and follows the order of forEach. The whole step is taken, without a
        // test whether the rms falls.
        params.forEach([&](double& v) { v += delta[i++][1]; });
        params.updateRotations();
        double d2 = 0;
        // The same six motion values as in the other solver, here counted from 1.
        for (int q = 2 * P + 1; q <= 2 * P + 6; ++q) d2 += delta[q][1] * delta[q][1];
        diff = std::sqrt(d2);
        // The sums were gathered before the step, so this rms belongs to the parameters at the
        // start of the iteration.
        rms = std::sqrt(total / used);
        rmsx = std::sqrt(sx / used);
        rmsy = std::sqrt(sy / used);
        if (log) std::fprintf(log, "rms [%f, %f]: %f\n", rmsx, rmsy, rms);
    }
    if (log) std::fprintf(log, "Final stereo RMS: %f (%f %f)\n", rms, rmsx, rmsy);
    stereo.rmsx = rmsx;
    stereo.rmsy = rmsy;
    stereo.rms = rms;
    writeFinalReport(left, right, stereo);
}

// Counts the entries that are NaN or infinite and returns that number. It prints when there are
// some and a name is given, so a null name gives a silent check. The positions are listed column
// by column as (row,column), counted from 1.
int reportNotFinite(const Matrix& m, const char* name) {
    if (m.cols() < 1) return 0;
    int count = 0;
    for (int r = 1; r <= m.rows(); ++r)
        for (int c = 1; c <= m.cols(); ++c) count += std::isfinite(m[r][c]) ? 0 : 1;
    if (count && name) {
        std::printf("%s has %i not finite values, at positions ", name, count);
        for (int c = 1; c <= m.cols(); ++c)
            for (int r = 1; r <= m.rows(); ++r)
                if (!std::isfinite(m[r][c])) std::printf("(%i,%i) ", r, c);
        std::printf("\n");
    }
    return count;
}

// Reads values[1] to values[count], as in the 1-based matrices: element 0 is not looked at, and
// the array needs count + 1 elements.
int reportNotFinite(int count, const double* values, const char* name) {
    if (count <= 0) return 0;
    int bad = 0;
    for (int j = 1; j <= count; ++j) bad += std::isfinite(values[j]) ? 0 : 1;
    if (bad && name) {
        std::printf("%s has %i not finite values, at positions ", name, bad);
        for (int j = 1; j <= count; ++j)
            if (!std::isfinite(values[j])) std::printf("%i ", j);
        std::printf("\n");
    }
    return bad;
}
