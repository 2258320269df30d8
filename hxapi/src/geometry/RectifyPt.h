#pragma once
// Single points between a rectified image and the raw image of the same camera.
//
// Lens model: distortion = k1, k2 (radial), p1, p2 (tangential), k3 (radial). The radial factor
// 1 + k1 r^2 + k2 r^4 + k3 r^6 scales the normalised ray (x, y); the tangential terms then act on the
// radially scaled point while r^2 stays that of (x, y). With zero tangential terms this is the usual
// Brown-Conrady model.
//
// Threads: the cross-check flag and the product form's work matrix are per thread, and the other
// forms keep no state, so different threads may map points at the same time.

#include "maths/Matrix.h"

// Forward map with the combined matrix invRotInvK (rectified pixel -> ray in the raw camera frame).
// A NaN u gives NaN outputs. While the cross-check is on (always, outside a check) the result is
// compared with the reference form; a disagreement raises HXError (HX_INVALID_CALIBRATION) through
// the calibration fatal report after printing the "FASSERT2" line.
void rectifiedPtToRawCombined(double u, double v, const Matrix& invRotInvK, const double distortion[5],
                              const double rawFL[2], const double rawPP[2], double& uRaw, double& vRaw);
// Forward map through kinv, then invRot. No NaN test and no cross-check.
void rectifiedPtToRaw(double u, double v, const Matrix& invRot, const Matrix& kinv,
                      const double distortion[5], const double rawFL[2], const double rawPP[2], double& uRaw,
                      double& vRaw);
// Forms A * B and maps through the combined form.
void rectifiedPtToRawProduct(double u, double v, const Matrix& A, const Matrix& B, const double distortion[5],
                             const double rawFL[2], const double rawPP[2], double& uRaw, double& vRaw);
// The reference behind the cross-check; centreOffset in rectified pixels ((0, 0) in the library).
void rectifiedPtToRawReference(double u, double v, const Matrix& invRotInvK, const double distortion[5],
                               const double rawFL[2], const double rawPP[2], const double centreOffset[2],
                               double& uRaw, double& vRaw);
// The distortion model expanded about a centre given in normalised coordinates.
void rectifiedPtToRawAboutCentre(double u, double v, const Matrix& invRotInvK, const double distortion[5],
                                 const double rawFL[2], const double rawPP[2], const double centre[2],
                                 double& uRaw, double& vRaw);
// Central differences (step 1e-7) of the combined form.
void rectifiedPtToRawJacobian(double u, double v, const Matrix& invRotInvK, const double distortion[5],
                              const double rawFL[2], const double rawPP[2], double& dUdu, double& dUdv,
                              double& dVdu, double& dVdv);
// The same four values in row-major order: dU/du, dU/dv, dV/du, dV/dv.
void rectifiedPtToRawJacobian2x2(double u, double v, const Matrix& invRotInvK, const double distortion[5],
                                 const double rawFL[2], const double rawPP[2], double jacobian[4]);

// Damped Newton inverse. verbosity: 0 quiet (verbose repeat on an iteration-limit failure),
// negative silent, positive with a failure message, above 2 with a trace. tolerance bounds the
// squared raw distance. 0 on success; 1 when no pre-image was found, (u, v) then untouched. Broken
// preconditions (raw focal lengths not above DBL_EPSILON, a start ray behind the rectified camera,
// an invRotInvK without inverse) give 1 as well.
int inverseRectifyPt(double uRaw, double vRaw, const Matrix& invRotInvK, const double distortion[5],
                     const double rawFL[2], const double rawPP[2], int verbosity, bool useGuess,
                     double tolerance, double& u, double& v);
// Coarse-to-fine grid inverse over a width x height rectified image. onOutside: 0 silent, 1 warn on
// standard error, 2 raise through the calibration fatal report. Always 0 when it returns.
int inverseRectifyPtGrid(double uRaw, double vRaw, const Matrix& invRotInvK, const double distortion[5],
                         const double rawFL[2], const double rawPP[2], int width, int height, int onOutside,
                         double& u, double& v);

// True except during a cross-check.
bool rectifyPtCrossCheckEnabled();

namespace rectify_detail {
// The comparison of the cross-check: |a - b| > 1e-6 |b| + 1e-6 for u or v prints the "FASSERT2"
// line and raises. NaN on either side passes.
void crossCheckAgreement(double uRaw, double uRawRef, double vRaw, double vRawRef);
}  // namespace rectify_detail
