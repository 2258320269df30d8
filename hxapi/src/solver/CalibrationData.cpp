/*
 * Sets up the solver's records and marks which detected corners take part in a run. The options
 * need their defaults and then their grid before a CalibrationData is built or re-initialised,
 * because both steps derive the planar target points from that grid. Once corners, validity flags
 * and cornerCnt are filled in, the two select functions mark corners of the valid images only. One
 * process-wide stream pointer decides whether the results summary is written at all. The rest are
 * small byte-order and vector helpers and an option switch.
 */
#include "solver/CalibrationData.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/HXError.h"

int calibrationVerbosity = 0;
int calibrationDiagnostics = 0;
int maxStepTries = 0;
int suppressImageRmsLog = 0;

namespace {

// The atomic covers only the pointer; it does not keep the stream open while another caller is
// using it.
std::atomic<FILE*> logFile{nullptr};

// The grid is written into every image slot's corner array: it must fit before anything is filled.
void checkGrid(const CalibrationOptions& options) {
    // Each sign is tested by itself because two negative sizes would multiply to a positive
    // product. A grid of 20 x 30 = 600 corners just fits.
    if (options.gridRows < 0 || options.gridCols < 0 ||
        static_cast<long>(options.gridRows) * options.gridCols > kCalibCornerSlots)
        throw HXError(HX_INVALID_ARG, "Calibration grid of %i x %i corners exceeds %i corners",
                      options.gridCols, options.gridRows, kCalibCornerSlots);
}

// cornerCnt is the index of the last corner, not a count: the select loops run j <= cornerCnt, so
// 599 already covers all 600 slots.
void checkCornerCount(const CalibrationData& data) {
    if (data.cornerCnt < 0 || data.cornerCnt > kCalibCornerSlots - 1)
        throw HXError(HX_INVALID_ARG, "Calibration corner count %i is outside 0 .. %i", data.cornerCnt,
                      kCalibCornerSlots - 1);
}

// Corners are stored row by row on the plane Z = 0. With 9 columns, row 2 and column 3 give index
// 21 at (3 * squareWidth, 2 * squareHeight, 0). Entries beyond the grid are not touched, so a
// smaller grid on a reused record leaves older points behind it.
void generateTargetPoints(CalibrationData& data, const CalibrationOptions& options) {
    for (int i = 0; i < kCalibImageSlots - 1; ++i)
        for (int r = 0; r < options.gridRows; ++r)
            for (int c = 0; c < options.gridCols; ++c) {
                double* p = data.targetPts[i][r * options.gridCols + c];
                p[0] = c * options.squareWidth;
                p[1] = r * options.squareHeight;
                p[2] = 0;
            }
}

// Clearing imageValid is what retires the old images: their corners, selection flags and poses
// stay in memory, and the loops over slots skip them.
void resetEstimates(CalibrationData& data, int width, int height) {
    data.width = width;
    data.height = height;
    data.alpha = 0;
    for (double& k : data.kc) k = 0;
    for (bool& v : data.imageValid) v = false;
}

}  // namespace

// The grid starts at 0 x 0, for which no target points are generated, so the caller must set
// gridCols and gridRows before passing the options on.
void initCalibrationOptions(CalibrationOptions& options, double squareWidth, double squareHeight,
                            double fovLimitDeg) {
    options.cornerCnt = 0;
    options.gridCols = 0;
    options.gridRows = 0;
    options.squareWidth = squareWidth;
    options.squareHeight = squareHeight;
    options.estFocal = true;
    options.estPrincipalPoint = true;
    options.estDist[0] = options.estDist[1] = options.estDist[2] = options.estDist[3] = true;
    options.estDist[4] = false;
    options.nDistParams = -1;
    options.fovLimitDeg = fovLimitDeg;
}

CalibrationData::CalibrationData(const CalibrationOptions& options, int width_, int height_)
    : width(0),
      height(0),
      imageCnt(0),
      cornerCnt(0),
      imageValid{},
      x{},
      targetPts{},
      xRect{},
      selected{},
      fc{},
      cc{},
      alpha(0),
      kc{},
      K(3, 3),
      Kinv(3, 3),
      rotVect{},
      translation{},
      rmsx(0),
      rmsy(0),
      rms(0) {
    // This must come before generateTargetPoints, whose index r * gridCols + c is not checked
    // again.
    checkGrid(options);
    resetEstimates(*this, width_, height_);
    for (int i = 0; i < kCalibImageSlots; ++i) {
        // The solver addresses these as 3 x 3 matrices with indices from 1, so each slot gets its
        // shape here, valid or not.
        H[i] = Matrix(3, 3);
        R[i] = Matrix(3, 3);
    }
    generateTargetPoints(*this, options);
}

CalibrationData& reInitCalibration(CalibrationData& data, const CalibrationOptions& options, int width,
                                   int height) {
    checkGrid(options);
    // A zero size is only reported; the reset still goes ahead with it.
    if (width == 0 || height == 0) std::fprintf(stderr, "reInitCalibration: invalid raw source size");
    resetEstimates(data, width, height);
    generateTargetPoints(data, options);
    data.imageCnt = 0;
    data.cornerCnt = 0;
    return data;
}

// The result counts marked slots, missing corners included: cornerCnt = 53 with 10 valid images
// returns 540.
int selectAllFeatures(CalibrationData& data) {
    checkCornerCount(data);
    if (data.cornerCnt < 4) std::printf("selectAllFeatures: Suspicious cornerCnt=%i\n", data.cornerCnt);
    int marked = 0;
    for (int i = 0; i < kCalibImageSlots; ++i) {
        if (!data.imageValid[i]) continue;
        for (int j = 0; j <= data.cornerCnt; ++j) data.selected[i][j] = true;
        marked += data.cornerCnt + 1;
    }
    return marked;
}

int selectCenterFeatures(CalibrationData& data, bool printSummary, double radiusFraction) {
    checkCornerCount(data);
    if (data.cornerCnt < 4) std::printf("selectCenterFeatures: Suspicious cornerCnt=%i\n", data.cornerCnt);
    // For width 640 and fraction 0.5 the radius is 0.5 * 319.5 = 159.75. Comparing squared
    // distances with its square avoids a root per corner.
    const double radius = radiusFraction * (0.5 * data.width - 0.5);
    const double threshold = radius * radius;
    int total = 0, maximum = 0;
    for (int i = 0; i < kCalibImageSlots; ++i) {
        if (!data.imageValid[i]) continue;
        maximum += data.cornerCnt + 1;
        int defined = 0, inside = 0;
        for (int j = 0; j <= data.cornerCnt; ++j) {
            const double u = data.x[i][j][0], v = data.x[i][j][1];
            // A missing corner keeps its earlier flag; extrinsicJacobian tests for NaN itself, so
            // the flag does not bring it into the fit.
            if (std::isnan(u)) continue;
            ++defined;
            // The centre is 0.5 * width + 0.5, the middle of pixel numbers 1 to width: 320.5 for
            // 640.
            const double dx = u - 0.5 * data.width - 0.5, dy = v - 0.5 * data.height - 0.5;
            const bool in = dx * dx + dy * dy < threshold;
            data.selected[i][j] = in;
            inside += in ? 1 : 0;
        }
        // Integer halving rounds down: of 5 defined corners, 2 inside pass silently and 1 inside
        // prints the message.
        if (inside < defined / 2)
            std::printf(
                "In image %i, only %i out of %i defined features (cornerCnt=%i) fall within selected area.\n",
                i, inside, defined, data.cornerCnt);
        total += inside;
    }
    if (printSummary) std::printf("selected %i out of a maximum of %i features\n", total, maximum);
    return total;
}

StereoCalibration::StereoCalibration()
    : pairCnt(0),
      estIntrinsics(true),
      rotVect{},
      translation{},
      rotVectRectLeft{},
      rotVectRectRight{},
      RrectLeft(3, 3),
      RrectRight(3, 3),
      RrectLeftT(3, 3),
      RrectRightT(3, 3),
      fcRectLeft{},
      ccRectLeft{},
      alphaRectLeft(0),
      kcRectLeft{},
      KrectLeft(3, 3),
      KinvRectLeft(3, 3),
      fcRectRight{},
      ccRectRight{},
      alphaRectRight(0),
      kcRectRight{},
      KrectRight(3, 3),
      KinvRectRight(3, 3),
      rotVectRect{},
      translationRect{},
      Rrect(3, 3),
      Cx(0),
      Cy(0),
      Cz(0),
      rmsx(0),
      rmsy(0),
      rms(0),
      triangulatedPts{} {}

// Only the pointer is stored. The previous stream is neither flushed nor closed, so the caller
// keeps ownership and must keep the stream open while it is set.
void setLogFile(FILE* stream) { logFile.store(stream); }
FILE* getLogFile() { return logFile.load(); }

void writeCalibrationResults(const CalibrationData& d) {
    FILE* log = getLogFile();
    if (!log) return;
    const double fxfy = d.fc[0] * d.fc[1];
    std::fprintf(log, "Results:\n");
    std::fprintf(log, "f: %f %f\n", d.fc[0], d.fc[1]);
    std::fprintf(log, "p: %f %f\n", d.cc[0], d.cc[1]);
    std::fprintf(log, "k: %f %f %f %f %f (%e %e)\n", d.kc[0], d.kc[1], d.kc[2], d.kc[3], d.kc[4], d.kc[0] / fxfy,
                 d.kc[0] / (fxfy * fxfy));
    std::fprintf(log, "\n Final rms  %f [%f, %f]\n", d.rms, d.rmsx, d.rmsy);
}

void swapBytes32(uint32_t& word) { word = __builtin_bswap32(word); }

// The bits go through an integer by memcpy, since accessing a double through an integer pointer
// would break the aliasing rules.
double swapBytes64(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    bits = __builtin_bswap64(bits);
    std::memcpy(&value, &bits, sizeof bits);
    return value;
}

double radToDeg(double radians) { return radians * 180.0 / M_PI; }

double norm3(double a, double b, double c) { return std::sqrt(a * a + b * b + c * c); }

double dot3(const double a[3], const double b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// x, y and z must not refer to elements of a or b: x is written before the inputs for y and z are
// read.
void cross3(const double a[3], const double b[3], double& x, double& y, double& z) {
    x = a[1] * b[2] - a[2] * b[1];
    y = a[2] * b[0] - a[0] * b[2];
    z = a[0] * b[1] - a[1] * b[0];
}

void useLimitedDistortion(CalibrationOptions& options) {
    // An nDistParams of 0 switches off all five terms; any other value, including the default -1,
    // leaves just the first one estimated.
    options.estDist[0] = options.nDistParams != 0;
    for (int i = 1; i < 5; ++i) options.estDist[i] = false;
}
