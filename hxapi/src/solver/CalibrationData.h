#pragma once
// Records of the stereo calibration solver: the options of a run, the per-camera record of detected
// features and estimates (fixed capacity: 201 image slots of 600 corners; several megabytes, so its
// owner keeps it on the heap), the stereo result record, the solver's log stream and module settings,
// and small numeric helpers. Single-threaded, like the rest of the solver.

#include <cstdint>
#include <cstdio>

#include "maths/Matrix.h"

constexpr int kCalibImageSlots = 201;   // slots 0..200; target points only in 0..199
constexpr int kCalibCornerSlots = 600;  // corners per image slot

struct CalibrationOptions {
    int32_t cornerCnt;
    int32_t gridCols;
    int32_t gridRows;
    double squareWidth;
    double squareHeight;
    bool estFocal;
    bool estPrincipalPoint;
    bool estDist[5];
    int32_t nDistParams;
    double fovLimitDeg;
};

void initCalibrationOptions(CalibrationOptions& options, double squareWidth, double squareHeight,
                            double fovLimitDeg);

struct CalibrationData {
    // A grid of more than 600 corners (or of negative size) is refused with HXError HX_INVALID_ARG.
    CalibrationData(const CalibrationOptions& options, int width, int height);

    int32_t width;
    int32_t height;
    int32_t imageCnt;
    int32_t cornerCnt;
    bool imageValid[kCalibImageSlots];
    double x[kCalibImageSlots][kCalibCornerSlots][2];          // (u, v); NaN u = missing corner
    double targetPts[kCalibImageSlots][kCalibCornerSlots][3];  // (X, Y, Z)
    double xRect[kCalibImageSlots][kCalibCornerSlots][2];
    bool selected[kCalibImageSlots][kCalibCornerSlots];
    double fc[2];
    double cc[2];
    double alpha;
    double kc[5];  // k1, k2, p1, p2, k3
    Matrix K;
    Matrix Kinv;
    Matrix H[kCalibImageSlots];
    double rotVect[kCalibImageSlots][3];
    double translation[kCalibImageSlots][3];
    Matrix R[kCalibImageSlots];
    double rmsx;
    double rmsy;
    double rms;
};

// Prepares a record for a new raw size, keeping its matrices and earlier estimates.
CalibrationData& reInitCalibration(CalibrationData& data, const CalibrationOptions& options, int width,
                                   int height);
// Both refuse a cornerCnt outside 0..599 with HXError HX_INVALID_ARG before marking anything.
int selectAllFeatures(CalibrationData& data);
int selectCenterFeatures(CalibrationData& data, bool printSummary, double radiusFraction);

struct StereoCalibration {
    StereoCalibration();

    int32_t pairCnt;
    bool estIntrinsics;
    double rotVect[3];
    double translation[3];
    double rotVectRectLeft[3];
    double rotVectRectRight[3];
    Matrix RrectLeft;
    Matrix RrectRight;
    Matrix RrectLeftT;
    Matrix RrectRightT;
    double fcRectLeft[2];
    double ccRectLeft[2];
    double alphaRectLeft;
    double kcRectLeft[5];
    Matrix KrectLeft;
    Matrix KinvRectLeft;
    double fcRectRight[2];
    double ccRectRight[2];
    double alphaRectRight;
    double kcRectRight[5];
    Matrix KrectRight;
    Matrix KinvRectRight;
    double rotVectRect[3];
    double translationRect[3];
    Matrix Rrect;
    double Cx, Cy, Cz;
    double rmsx;
    double rmsy;
    double rms;
    double triangulatedPts[kCalibImageSlots][kCalibCornerSlots][3];
};

// The stream all solver log lines go to; none (null) until set.
void setLogFile(FILE* stream);
FILE* getLogFile();
// The estimate's summary (focal length, principal point, distortion, final rms) into that stream.
void writeCalibrationResults(const CalibrationData& data);

// Module settings of the solver; 0 gives the default behaviour.
extern int calibrationVerbosity;
extern int calibrationDiagnostics;
extern int maxStepTries;
extern int suppressImageRmsLog;

void swapBytes32(uint32_t& word);
double swapBytes64(double value);
double radToDeg(double radians);
double norm3(double a, double b, double c);
double dot3(const double a[3], const double b[3]);
void cross3(const double a[3], const double b[3], double& x, double& y, double& z);
void useLimitedDistortion(CalibrationOptions& options);
