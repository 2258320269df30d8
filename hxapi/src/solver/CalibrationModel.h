#pragma once
// The solver's camera model and its derivatives. A target point X of an image with pose (R, T)
// maps to P = R X + T, xn = Px / Pz, yn = Py / Pz, r2 = xn^2 + yn^2, Q = 1 + k1 r2 + k2 r2^2 + k3 r2^3,
// xr = Q xn, yr = Q yn; the tangential terms are formed at the radially scaled (xr, yr) with the
// unscaled r2: xd = xr + p1 2 xr yr + p2 (r2 + 2 xr^2), yd = yr + p1 (r2 + 2 yr^2) + p2 2 xr yr;
// u = fx xd + cx, v = fy yd + cy. Skew plays no part. With p1 = p2 = 0 this is the usual radial model.
// Matrix derivatives take the nine elements of a 3 x 3 matrix in column-major order.
// No allocation: all work is per corner on the stack.

#include "maths/Matrix.h"
#include "solver/CalibrationData.h"

// (u, v) of corner slots 0 .. options.cornerCnt - 1; missing corners and selection are not tested.
void projectPoints(const double (*targetPts)[3], const Matrix& R, const double translation[3], const double fc[2],
                   const double cc[2], const double kc[5], double (*out)[2], const CalibrationOptions& options);

// The projections and the derivatives the optimisers use: row 2i for u, 2i + 1 for v of corner i.
// The radial products use xr, yr and the tangential derivatives are taken at (xr, yr); with kc = 0
// these are the true derivatives. Each matrix has at least 2 n rows and 3, 3, 2, 2, 5 columns.
void computeAllPartials(const double (*targetPts)[3], const double rotVect[3], const Matrix& R,
                        const double translation[3], const double fc[2], const double cc[2], const double kc[5],
                        double (*out)[2], Matrix& dxdom, Matrix& dxdT, Matrix& dxdf, Matrix& dxdc, Matrix& dxdk,
                        const CalibrationOptions& options);

// dR/domega, 9 x 3 (rows follow R's elements in column-major order). Zero at omega = 0.
void rotationVectorDerivative(const double omega[3], Matrix& dRdr);

// domega/dR, 3 x 9, of the log map omega = theta / (2 sin theta) (R21 - R12, R02 - R20, R10 - R01).
// Below theta = sqrt(eps) it is the derivative of (R - R^T) / 2's axial vector, the small-angle limit.
void rotationMatrixDerivative(const Matrix& R, Matrix& dOmegadR);

// Reprojection rms over every present corner of every valid image; the number of corners counted.
// Writes one line per image with present corners to the log stream unless suppressImageRmsLog is set.
int computeReprojectionErrors(const CalibrationData& data, const CalibrationOptions& options, double& rms,
                              double& rmsx, double& rmsy);
