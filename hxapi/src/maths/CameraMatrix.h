#pragma once
// The model of one rectified camera relative to its raw camera: rotation R and skew-free intrinsics K,
// and their combination invRotInvK = R^-1 K^-1 (rectified pixel to raw-camera ray). Whichever side was
// written last is authoritative; the other is derived on demand. Getters may write all three matrices.
// One thread at a time. Inconsistent or undecomposable matrices raise HXError
// (HX_INVALID_CALIBRATION) through the calibration fatal report.

#include "maths/Matrix.h"

class CameraMatrix {
  public:
    CameraMatrix();
    explicit CameraMatrix(const Matrix& iRiK);

    const Matrix& getInvRotInvK();
    const Matrix& getR();
    const Matrix& getK();
    void getFocalLength(float& fx, float& fy);
    void getFocalLength(double& fx, double& fy);
    void getPrincipalPoint(float& px, float& py);
    void getPrincipalPoint(double& px, double& py);
    // Ray through rectified pixel (u, v) as (X/Z, Y/Z); false (outputs untouched) when Z < 2.220446e-16.
    bool rectifiedToRay(float u, float v, float& x, float& y);

    void setR(const Matrix& _R);
    void setK(const Matrix& _K);
    // fly = 0 stands for fl.
    void setFocalLength(double fl, double fly = 0);
    void setPrincipalPoint(double px, double py);

    // Splits invRotInvK into R and K; false (after printing why) when it is not of that form.
    bool decompose();

    bool isInvRotInvKSet() const { return invRotInvKset; }
    bool isRKSet() const { return RKset; }

  private:
    void makeRKCurrent();
    void checkConsistency(const char* caller);

    Matrix invRotInvK;
    Matrix R;
    Matrix K;
    bool invRotInvKset;
    bool RKset;
};
