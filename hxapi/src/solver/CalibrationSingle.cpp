/*
 * Calibrates one camera from its corner data: first estimates, pose initialisation, joint
 * refinement and final error figures. calibSingle does the refinement in normalised units and
 * converts back on success and on a failed refinement alike; calibSingleUnnormalized runs similar
 * stages in the original units with the simpler optimiser. calibrateSingle wraps calibSingle and,
 * for a wide field of view, repeats it on a copy with a fifth distortion parameter, keeping the
 * better result. The options are in-out: a pass may narrow the distortion model, and the caller
 * sees that choice.
 */
#include "solver/CalibrationSingle.h"

#include <cmath>
#include <cstdio>
#include <memory>

#include "geometry/FieldOfView.h"
#include "maths/MatrixTools.h"
#include "solver/CalibrationExtrinsics.h"
#include "solver/CalibrationHomography.h"
#include "solver/CalibrationLimits.h"
#include "solver/CalibrationModel.h"
#include "solver/CalibrationNormalization.h"
#include "solver/CalibrationOptimizer.h"

namespace {

// Decides whether the joint optimiser runs at all. Without any intrinsic to estimate, the poses
// from the extrinsic stage stand as they are.
bool estimatesAnything(const CalibrationOptions& o) {
    bool any = o.estFocal || o.estPrincipalPoint;
    for (bool d : o.estDist) any = any || d;
    return any;
}

// A principal point that is not to be estimated keeps the value the caller supplied. Otherwise the
// centre is set before initIntrinsics runs; with integer sizes a width of 640 gives 319, not
// 319.5.
void setIntegerCentre(CalibrationData& data, const CalibrationOptions& options) {
    if (!options.estPrincipalPoint) return;
    data.cc[0] = (data.width - 1) / 2;
    data.cc[1] = (data.height - 1) / 2;
}

// Upper triangular camera matrix with elements counted from 1; alpha is the skew relative to
// fc[0]. Kinv is not touched.
void buildK(CalibrationData& data) {
    data.K.setZero();
    data.K[1][1] = data.fc[0];
    data.K[1][2] = data.alpha * data.fc[0];
    data.K[1][3] = data.cc[0];
    data.K[2][2] = data.fc[1];
    data.K[2][3] = data.cc[1];
    data.K[3][3] = 1;
}

// K and Kinv from the final intrinsics, so that later readers (the field of view among them) see
// the calibration and not the first estimate.
void rebuildCameraMatrices(CalibrationData& data) {
    buildK(data);
    // The inversion works on a copy, so K survives it, and Kinv is replaced only if the inversion
    // succeeds.
    Matrix inverse(data.K);
    if (matInverse(inverse)) data.Kinv = inverse;
}

// suppressImageRmsLog is cleared on every way out of a pass, exceptions included.
struct SuppressImageRmsLog {
    ~SuppressImageRmsLog() { suppressImageRmsLog = 0; }
    void set() { suppressImageRmsLog = 1; }
};

}  // namespace

bool calibSingle(CalibrationData& data, CalibrationOptions& options) {
    const int v = calibrationVerbosity;
    FILE* log = getLogFile();
    SuppressImageRmsLog suppress;
    double shift2[2], scale2, shift3[3], scale3;
    // Measured first but applied only after the intrinsics have been estimated, since the focal
    // test below compares fc[0] with the width in pixels.
    computeNormalization(data, options, shift2, scale2, shift3, scale3);
    setIntegerCentre(data, options);
    initIntrinsics(data, options);
    // For a 640 pixel wide image this takes effect above fc[0] = 1280. Setting nDistParams to 1
    // also keeps a later pass with the same options from entering here again.
    if (options.estFocal && options.nDistParams == -1 && data.fc[0] / data.width > 2.0) {
        if (log) std::fprintf(log, "Using limited distortion model for long lenses\n");
        useLimitedDistortion(options);
        options.nDistParams = 1;
    }
    if (v) {
        std::printf("Estimated distortion parameters: ");
        for (bool d : options.estDist) std::printf("%s ", d ? "X" : "-");
        std::printf("\n");
    }
    // K must match the new intrinsics before normalisation, which transforms the matrix as it
    // stands and does not derive it from fc and cc.
    buildK(data);
    // The argument order differs from computeNormalization: here scale3 comes before scale2. Both
    // are doubles, so a swap would compile unnoticed.
    applyNormalization(data, options, shift2, shift3, scale3, scale2);
    // Back to pixel and target units; also the way out of a failed pass.
    double back2[2] = {shift2[0], shift2[1]}, back3[3] = {shift3[0], shift3[1], shift3[2]};
    double backScale2 = scale2, backScale3 = scale3;
    invertNormalization(back2, backScale2, back3, backScale3);
    {
        double s2[2], k2, s3[3], k3;  // its report only
        computeNormalization(data, options, s2, k2, s3, k3);
    }
    // From here to the inverse normalisation, poses, intrinsics and rms values are all in
    // normalised units.
    initExtrinsics(data);
    computeExtrinsicRefine(data, options);
    suppress.set();
    double rms, rmsx, rmsy;
    computeReprojectionErrors(data, options, rms, rmsx, rmsy);
    if (v) std::printf("calibSingle: before optimizing all parameters, rms are %g (%g, %g)\n", rms, rmsx, rmsy);
    bool ok = true;
    if (estimatesAnything(options)) {
        ok = optimizeAllParameters_new(data, options);
        if (ok) computeReprojectionErrors(data, options, rms, rmsx, rmsy);
        if (!ok) {
            // The caller gets its points back in the original units even though the pass failed.
            applyNormalization(data, options, back2, back3, backScale3, backScale2);
            // A failed pass has no rms: whatever the set held before stood for other parameters,
            // and a stereo calibration refuses a set without one.
            data.rms = data.rmsx = data.rmsy = NAN;
            return false;
        }
    }
    if (v)
        std::printf("calibSingle: before inverse normalization, rms are     %g|%g (%g|%g, %g|%g)\n", rms, data.rms, rmsx,
                    data.rmsx, rmsy, data.rmsy);
    applyNormalization(data, options, back2, back3, backScale3, backScale2);
    // Computed anew after the units are restored, so the stored rms values are in pixels and
    // belong to the final parameters.
    computeReprojectionErrors(data, options, rms, rmsx, rmsy);
    data.rmsx = rmsx;
    data.rmsy = rmsy;
    data.rms = rms;
    rebuildCameraMatrices(data);
    if (v)
        std::printf("calibSingle: final rms are                             %g|%g (%g|%g, %g|%g)\n", rms, rms, rmsx,
                    rmsx, rmsy, rmsy);
    writeCalibrationResults(data);
    return ok;
}

// The second pass is tried even when the first one failed, as long as the field of view exceeds 90
// degrees and kc[4] was not already estimated.
bool calibrateSingle(CalibrationData& data, CalibrationOptions& options) {
    const bool ok1 = calibSingle(data, options);
    const double fov = approximateCalibrationDataFOV(data, nullptr);
    if (fov <= M_PI / 2 || options.estDist[4]) return ok1;
    FILE* log = getLogFile();
    if (log) std::fprintf(log, "FOV is %5.1f > 90.0 deg; trying w/ 5 distortion parameters.\n", fov * 180 / M_PI);

    // The first result stays untouched in data while the copy is worked on. Corners and flags
    // carry over; the matrices start from zero.
    auto copy = std::make_unique<CalibrationData>(data);
    copy->K.setZero();
    copy->Kinv.setZero();
    for (int i = 0; i < kCalibImageSlots; ++i) {
        copy->H[i].setZero();
        copy->R[i].setZero();
    }
    // Taken after the first pass, so a distortion model limited there stays limited apart from the
    // fifth parameter.
    CalibrationOptions copyOptions = options;
    copyOptions.estDist[4] = true;
    // After a failed first pass data.rms is NaN and any comparison with it is false, which is why
    // ok1 needs its own test below.
    const bool ok2 = calibSingle(*copy, copyOptions);
    // A pass that succeeded beats one that failed; between two successes the lower rms wins.
    if (ok2 && (!ok1 || copy->rms < data.rms)) {
        if (log) std::fprintf(log, "New RMS is better: %5.3f < %5.3f\n", copy->rms, data.rms);
        // Record and options are replaced together, so that estDist[4] tells whether the kept
        // kc[4] was estimated.
        data = *copy;
        options = copyOptions;
        return ok2;
    }
    if (log) std::fprintf(log, "Keeping original calibration\n");
    if (ok1 && !ok2) std::printf("calibrateSingle: Nevertheless, calibration seems successful\n");
    return ok1;
}

int calibSingleUnnormalized(CalibrationData& data, CalibrationOptions& options) {
    checkCalibrationCapacity(data, options, "calibSingleUnnormalized");
    // Checked before anything is changed. optimizeAllParameters would refuse the same set, but
    // only after the intrinsics and poses had been overwritten.
    if (estimatesAnything(options)) checkEveryCornerPresent(data, options, "calibSingleUnnormalized");
    setIntegerCentre(data, options);
    initIntrinsics(data, options);
    // Any nDistParams other than 1 permits the switch here, while calibSingle asks for -1.
    if (options.estFocal && options.nDistParams != 1 && data.fc[0] / data.width > 2.0) {
        if (FILE* log = getLogFile()) std::fprintf(log, "Using limited distortion model for long lenses\n");
        useLimitedDistortion(options);
    }
    buildK(data);
    initExtrinsics(data);
    computeExtrinsicRefine(data, options);
    if (estimatesAnything(options)) {
        const bool ok = optimizeAllParameters(data, options);
        if (ok) rebuildCameraMatrices(data);
        // With something to estimate the result is 1 or 0; otherwise the return value of
        // computeReprojectionErrors is passed on.
        return ok ? 1 : 0;
    }
    double rms, rmsx, rmsy;
    return computeReprojectionErrors(data, options, rms, rmsx, rmsy);
}
