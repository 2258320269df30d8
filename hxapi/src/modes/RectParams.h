#pragma once
// Rectification parameters of one camera (RectParams) and of a left/right pair with their flat full
// stereo parameter record (StereoRectParams). A rectified pixel maps to a raw pixel through the camera
// matrix's invRotInvK and the raw lens model. Broken preconditions throw std::logic_error naming the
// expression. Not reentrant (the point functions below are not); one thread at a time.

#include <array>
#include <cstdint>
#include <vector>

#include "geometry/FieldOfView.h"
#include "geometry/RectificationMode.h"
#include "hxapi/CalibRectParameters.h"
#include "maths/CameraMatrix.h"
#include "maths/Matrix.h"
#include "maths/RectArray.h"

struct CalibrationData;

// Double-precision raw intrinsics, in the order the stream-mode set-up takes them.
struct IntrinsicsD {
    double k[5];
    double fx, fy, px, py;
    uint32_t w, h;
};

IntrinsicsD toIntrinsicsD(const HXCalibIntrinsicsNonRectified& c);

// A left point and a right point.
using PointPairF = std::array<float, 4>;

class RectParams {
  public:
    RectParams();
    // Non-positive sizes stand for 640 x 480 (raw) and the raw size (rectified); nothing is printed.
    RectParams(int w, int h, int recW, int recH);
    explicit RectParams(const IntrinsicsD& in);

    IntrinsicsD intrinsics() const;
    void setIntrinsics(const IntrinsicsD& in);
    void setFromFullPars(const double fullPars[kFullParsSize], bool left, int w, int h);
    void setFromIntrinsics(const HXCalibIntrinsicsNonRectified& c);
    void toIntrinsics(HXCalibIntrinsicsNonRectified& c) const;
    void setFromCalibrationData(const CalibrationData& data);
    void setDistortion(const double* k);
    // Prints a note and uses 640 x 480 when w or h is not positive.
    void setRawImSz(int w, int h, int recW, int recH);

    void setFromHalfRectArray(const double* halfRectArray);
    void setRotationVector(double x, double y, double z);
    void getRectIntrinsics(HXCalibIntrinsicsRectified& out);

    void rectToRaw(const PointF& rect, PointF& raw);
    void rectToRawList(const std::vector<PointF>& rect, std::vector<PointF>& raw);
    // False beyond the radius where the radial model stops growing, or where the mapping folds back;
    // raw holds the mapped point either way once the radius test passed.
    bool rectToRawValidated(const PointF& rect, PointF& raw);
    // X: a 3D point in the rectified camera's frame.
    bool projectToRaw(const double* X, PointF& raw);
    // 0 on success; otherwise the inverse's result, raw untouched.
    int rawToRect(const PointF& raw, PointF& rect);
    void rawToRectList(const std::vector<PointF>& raw, std::vector<PointF>& rect);
    // dU/du, dU/dv, dV/du, dV/dv.
    void rectToRawJacobian(const PointF& rect, std::vector<float>& jacobian);
    bool isWrapping(const PointF& rect);
    // Whether the whole rectified border maps inside the raw image without folding back;
    // *minDistance (when given) is lowered to the margin in raw pixels.
    bool checkValidity(int ignored, float* minDistance);

    // Squared radius from which the radial model no longer grows (+infinity when never).
    double maxRadiusSquared();

    double distortion[5];
    double rawFL[2];
    double rawPP[2];
    int32_t rawImSz[2];
    double maxRadius2;
    int32_t recImSz[2];
    CameraMatrix cameraMatrix;

  private:
    void mapCombined(double u, double v, double& uRaw, double& vRaw);
};

// Smallest real root above DBL_EPSILON of 1 + 3 k1 x + 5 k2 x^2 + 7 k3 x^3, or +infinity.
double radialValidityLimit(double radCoeff0, double radCoeff1, double radCoeff2);

class StereoRectParams {
  public:
    StereoRectParams();
    StereoRectParams(const double fullPars[kFullParsSize], int w, int h, int recW, int recH);
    // Rectified intrinsics of the largest common field of view of both cameras for recW x recH.
    StereoRectParams(const IntrinsicsD& left, const IntrinsicsD& right, const Matrix& RL, const Matrix& RR,
                     const double T[3], int recW, int recH, const FOVProperties& properties);

    bool setFromFullPars(int w, int h, int recW, int recH);
    bool loadStereoRectParams(const char* path);
    bool saveFullPars(const char* path) const;
    void fillFullPars(const double T[3], double out[kFullParsSize]);
    void setImagePlaneFrom(const StereoRectParams& first);
    void setBaseline(double b);
    bool checkFullParsConsistency();
    void rectToRawPairs(const std::vector<PointPairF>& rect, std::vector<PointPairF>& raw);
    int rawToRectPairs(std::vector<PointPairF>& rect, const std::vector<PointPairF>& raw);
    void printStereoRotation();
    bool recomputeFullPars(int option);

    RectParams recL;
    RectParams recR;
    double recPP[2] = {0, 0};
    double invFx;
    double invFy;
    double baselineFx;
    double fullPars[kFullParsSize];
    int32_t fileImSz[2] = {0, 0};
};

void printFeaturePairBounds(const std::vector<PointPairF>& pairs);
void dumpDoubles(int count, const double* values);
void stereoRectificationFromVector(const IntrinsicsD& left, const IntrinsicsD& right,
                                   const double rotation[3], const double T[3], Matrix& M1, Matrix& M2);
void distortionToFloat(const double in[5], float out[5]);
void distortionFromFloat(const float in[5], double out[5]);
double distance3(const double a[3], const double b[3]);
double squaredDistance3(const double a[3], const double b[3]);
