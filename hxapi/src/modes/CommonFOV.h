#pragma once
// The largest rectangle of a rectified image plane whose edges map inside every raw image of one or
// more calibrated cameras, turned into rectified intrinsics for a rectified image size. Points are
// normalised rectified coordinates (x, y) standing for the ray (x, y, 1). Built for one computation
// and used by one thread. Broken preconditions throw std::logic_error naming the expression;
// unreachable corners, unsolvable field-of-view limits and inconsistent baselines end in the
// calibration fatal report (HXError).

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "geometry/FieldOfView.h"
#include "geometry/RectificationMode.h"
#include "modes/RectParams.h"

// Trace lines of the calibration code to a log file and standard output. A line of level L is written
// when L < verbosity; log() writes when verbosity > 0.
class Logger {
  public:
    Logger() = default;
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;
    virtual ~Logger();
    virtual bool openLogFile(const char* path);
    virtual bool setLogFile(FILE* file);
    virtual FILE* getLogFile();
    virtual void setVerbosity(int v);
    virtual int getVerbosity();
    virtual bool closeLogFile();
    // The character count of the last write, 0 when nothing was written.
    virtual int log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    virtual int logAt(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    bool echoToStdout = true;

  protected:
    int write(const char* format, va_list args);

    FILE* logFile = nullptr;
    bool ownsLogFile = false;
    int verbosity = 0;
};

class CommonFOV : public FOVProperties, public Logger {
  public:
    CommonFOV();
    explicit CommonFOV(const FOVProperties& properties);

    void addRectParams(const RectParams& rp);
    bool addFullCalibration(const char* path);
    bool addStereoRectParams(const StereoRectParams& stereo);
    void computeBounds();
    // Either output may be null.
    void getFOV(float* h, float* v) const;
    void getRectParams(int i, RectParams& out);
    void getFullCalibration(int i, StereoRectParams& stereo);
    bool restrictFOV(float bounds[2], float maxFOVDeg);

    bool boundsSet() const { return boundsX[0] != boundsX[1]; }
    size_t size() const { return params.size(); }

    float edgeSearchTol = 0.001f;
    float updateExitConditionMinGrowth = 1e-5f;
    float targetDistanceToBorder = 1.1920929e-6f;
    float maxDistanceToBorder = 0.002f;
    std::vector<RectParams> params;
    std::vector<StereoRectParams> stereoParams;
    double nBaseline[3] = {0, 0, 0};
    float boundsX[2] = {0, 0};
    float boundsY[2] = {0, 0};
    float minDV[2] = {0, 0};
    float minDH[2] = {0, 0};
    PointF minDVLoc[2] = {};
    PointF minDHLoc[2] = {};

    enum class Distance { Horizontal, Vertical };
    float minDistanceToBorder(const PointF& p, Distance mode);
    bool isInsideAll(const PointF& p, float& d);
    bool findEdgeMin(bool vertical, float fixed, float tol, const float range[2], float& loc, float& min);
    void computeEdgeMins();
    void setInitialBounds();
    bool updateBounds();
    void enforceConstraints();

  private:
    void rectifiedIntrinsics(double& fx, double& fy, double& px, double& py) const;
};

// Field of view in degrees of the normalised interval [a, b].
float intervalFOVDeg(float a, float b);

// The stereo form end to end: the common field of view of one or two stereo records.
void reportCommonFOV(const StereoRectParams& first, const StereoRectParams* second);
