/*
 * Puts a finished stereo calibration to the test on its own corners. mapAllPairs() is the shared
 * path: it checks the inputs, builds one matrix per camera and hands each valid pair slot to
 * mapPair(), which writes xRect in both camera sets and triangulatedPts in the stereo record. The
 * callers differ only in the two callbacks they pass, one run per slot and one per corner.
 * reportRegistrationError() later reads triangulatedPts for its distance checks, so the mapping
 * has to run before them. The dump of a single camera stands apart and only reads its data.
 */
#include "solver/StereoReport.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/HXError.h"
#include "geometry/RectifyPt.h"
#include "maths/Check.h"
#include "maths/MatrixTools.h"
#include "solver/CalibrationLimits.h"
#include "solver/CalibrationModel.h"

namespace {

constexpr const char* kSource = "Calibration";
constexpr int kMaxGridSide = 300;

// A slot is a pair only when both cameras have a valid image in it: flags 1,1,0 on the left and
// 1,0,1 on the right give one pair.
int countPairs(const CalibrationData& left, const CalibrationData& right) {
    int p = 0;
    for (int i = 0; i < kCalibImageSlots; ++i) p += (left.imageValid[i] && right.imageValid[i]) ? 1 : 0;
    return p;
}

// Per corner of a pair slot: both rectified points and the triangulated point. onCorner(j, uL, vL, uR, vR)
// runs after each corner.
template <typename OnCorner>
void mapPair(CalibrationData& left, CalibrationData& right, const CalibrationOptions& options,
             StereoCalibration& stereo, const Matrix& ML, const Matrix& MR, int i, int width, int height,
             OnCorner onCorner) {
    // Integer halves, so an odd width of 641 puts the centre at 320.
    const int w2 = width / 2, h2 = height / 2;
    for (int j = 0; j < options.cornerCnt; ++j) {
        // A point the inverse cannot reach keeps these values: NaN, never stale ones.
        double uL = NAN, vL = NAN, uR = NAN, vR = NAN;
        if (inverseRectifyPt(left.x[i][j][0], left.x[i][j][1], ML, left.kc, left.fc, left.cc, -1, false, 1e-12, uL,
                             vL) != 0)
            uL = vL = NAN;
        if (inverseRectifyPt(right.x[i][j][0], right.x[i][j][1], MR, right.kc, right.fc, right.cc, -1, false, 1e-12,
                             uR, vR) != 0)
            uR = vR = NAN;
        left.xRect[i][j][0] = uL, left.xRect[i][j][1] = vL;
        right.xRect[i][j][0] = uR, right.xRect[i][j][1] = vR;
        // Depth from disparity: with Cz = 30000 and uL - uR = 50, Z is 600. Cx and Cy then scale
        // the offset from the image centre by that depth, so uL = 420 in a 640 wide image with Cx
        // = 0.002 gives X = 100 * 0.002 * 600 = 120. A NaN from either inverse passes through Z
        // into all three coordinates.
        const double Z = stereo.Cz / (uL - uR);
        double* P = stereo.triangulatedPts[i][j];
        P[0] = (uL - w2) * stereo.Cx * Z;
        P[1] = (vL - h2) * stereo.Cy * Z;
        P[2] = Z;
        // Called last, so the callback already finds xRect and triangulatedPts filled for this
        // corner.
        onCorner(j, uL, vL, uR, vR);
    }
}

// beforeSlot(i) runs for every slot, even one that is then skipped, while onCorner runs only for
// corners of valid pairs.
template <typename OnCorner, typename BeforeSlot>
void mapAllPairs(CalibrationData& left, CalibrationData& right, const CalibrationOptions& options,
                 StereoCalibration& stereo, int width, int height, BeforeSlot beforeSlot, OnCorner onCorner) {
    checkCalibrationCapacity(left, options, "registration");
    checkCalibrationCapacity(right, options, "registration");
    // Callers divide by pairCnt, so it must equal the number of slots the loop below will visit.
    hx::maths::require(countPairs(left, right) == stereo.pairCnt, kSource, "scal.pairCnt == p");
    Matrix ML(3, 3), MR(3, 3);
    // KinvRect turns a rectified pixel into a ray and the transposed rotation turns that ray back
    // into the raw camera's frame. mapPair() has this combined mapping inverted to get from raw to
    // rectified pixels.
    matMultiply(stereo.RrectLeftT, stereo.KinvRectLeft, ML);
    matMultiply(stereo.RrectRightT, stereo.KinvRectRight, MR);
    for (int i = 0; i < kCalibImageSlots; ++i) {
        beforeSlot(i);
        if (!left.imageValid[i] || !right.imageValid[i]) continue;
        mapPair(left, right, options, stereo, ML, MR, i, width, height,
                [&](int j, double uL, double vL, double uR, double vR) { onCorner(i, j, uL, vL, uR, vR); });
    }
}

double distance3(const double* a, const double* b) {
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

// Running error figures for each grid position, stored row by row in flat arrays that start at
// zero.
struct ErrorTable {
    ErrorTable(int rows, int cols) : cols(cols), sum(rows * cols), squares(rows * cols), maximum(rows * cols) {}
    // The maximum starts at 0, which suits the absolute errors passed in. A NaN fails the
    // comparison and leaves the maximum alone, but it turns both sums into NaN.
    void add(int r, int c, double e) {
        const int k = r * cols + c;
        sum[k] += e;
        squares[k] += e * e;
        if (e > maximum[k]) maximum[k] = e;
    }
    // pairs must be the number of add() calls made for this cell. Errors 1 and 3 over two pairs
    // give mean 2, spread sqrt(10 / 2 - 4) = 1 and maximum 3, printed as "2.00 (1.00, 3.00) ".
    void print(FILE* f, int r, int c, int pairs) const {
        const int k = r * cols + c;
        const double mean = sum[k] / pairs;
        std::fprintf(f, "%.2f (%.2f, %.2f) ", mean, std::sqrt(squares[k] / pairs - mean * mean), maximum[k]);
    }
    int cols;
    std::vector<double> sum, squares, maximum;
};

}  // namespace

// Runs the mapping for its stored results alone: the corner callback is empty, and the slot
// callback writes only a heading and a line end when there is a log.
void rectifyAndTriangulateCorners(CalibrationData& left, CalibrationData& right, const CalibrationOptions& options,
                                  StereoCalibration& stereo, int width, int height) {
    FILE* log = getLogFile();
    mapAllPairs(
        left, right, options, stereo, width, height,
        [&](int i) {
            if (!log) return;
            if (i == 0) std::fprintf(log, "Rect coord: \n");
            if (i == 1) std::fprintf(log, "\n");
        },
        [](int, int, double, double, double, double) {});
}

void reportRegistrationError(CalibrationData& left, CalibrationData& right, const CalibrationOptions& options,
                             StereoCalibration& stereo, int width, int height, FILE* report) {
    const int rows = options.gridRows, cols = options.gridCols;
    // Bounding each side first keeps every rows * cols product below at 90000 or less, well inside
    // an int.
    if (rows > kMaxGridSide || cols > kMaxGridSide || rows < 1 || cols < 1)
        throw HXError(HX_INVALID_ARG, "reportRegistrationError: a grid of %i x %i is outside 1 .. %i per side", cols,
                      rows, kMaxGridSide);
    // The grid loops index corners up to rows * cols - 1, and only the first cornerCnt are mapped.
    // A 9 x 7 grid therefore needs a cornerCnt of at least 63.
    if (static_cast<long>(rows) * cols > options.cornerCnt)
        throw HXError(HX_INVALID_ARG, "reportRegistrationError: the %i x %i grid has more corners than the %i visited",
                      cols, rows, options.cornerCnt);
    if (!report) throw HXError(HX_INVALID_ARG, "reportRegistrationError: no report stream");
    double rms, rmsx, rmsy;
    std::fprintf(report, "Left: \n");
    computeReprojectionErrors(left, options, rms, rmsx, rmsy);
    std::fprintf(report, "Right: \n");
    computeReprojectionErrors(right, options, rms, rmsx, rmsy);

    double sum = 0, squares = 0, maximum = 0;
    mapAllPairs(
        left, right, options, stereo, width, height,
        [&](int i) {
            if (i == 0) std::fprintf(report, "Rect coord: \n");
            if (i == 1) std::fprintf(report, "\n");
        },
        [&](int i, int j, double uL, double vL, double uR, double vR) {
            (void)uR;
            // Rectification should put a corner on the same row in both images, so the row
            // difference is the error: 120.3 against 120.1 counts as 0.2.
            const double dy = std::fabs(vL - vR);
            sum += dy;
            squares += dy * dy;
            if (dy > maximum) maximum = dy;
            // All pairs enter the sums, but only the corners of slot 0 are listed.
            if (i != 0) return;
            // Matrix indices start at 1 here; r is the ray KinvRectLeft * (uL, vL, 1).
            const Matrix& K = stereo.KinvRectLeft;
            const double r[3] = {K[1][1] * uL + K[1][2] * vL + K[1][3], K[2][1] * uL + K[2][2] * vL + K[2][3],
                                 K[3][1] * uL + K[3][2] * vL + K[3][3]};
            std::fprintf(report, "(%.3f, %.3f) (%.3f %.3f %.3f), ", uL, vR, r[0], r[1], r[2]);
            if (j % cols == cols - 1) std::fprintf(report, "\n");
        });
    // One sample per corner and pair; mapAllPairs() has already confirmed pairCnt against the
    // valid slots.
    const double N = static_cast<double>(options.cornerCnt) * stereo.pairCnt;
    const double mean = sum / N;
    std::fprintf(report, "\nRegistration Error:\n");
    std::fprintf(report, "y alignment error (mean, standard dev): %f %f\n", mean, std::sqrt(squares / N - mean * mean));
    std::fprintf(report, "y alignment error (Max): %f \n", maximum);
    std::fprintf(report, "y alignment error: mean of absolute error: %f \n", mean);

    // The grid's four outer corners, in order around it.
    const int outer[4] = {0, cols - 1, rows * cols - 1, (rows - 1) * cols};
    // For 9 columns and 7 rows the corners are 0, 8, 62 and 54, and k = 3 closes the loop from 54
    // back to 0.
    for (int i = 0; i < kCalibImageSlots; ++i) {
        if (!left.imageValid[i] || !right.imageValid[i]) continue;
        for (int k = 0; k < 4; ++k) {
            const int a = outer[k], b = outer[(k + 1) % 4];
            const double computed = distance3(stereo.triangulatedPts[i][a], stereo.triangulatedPts[i][b]);
            const double* Ta = left.targetPts[i][a];
            const double* Tb = left.targetPts[i][b];
            // The target is flat, so its true distance needs only x and y, whereas the
            // triangulated one uses all three coordinates.
            const double actual = std::sqrt((Tb[0] - Ta[0]) * (Tb[0] - Ta[0]) + (Tb[1] - Ta[1]) * (Tb[1] - Ta[1]));
            std::fprintf(report, "CornerDist %d: computed %lf actual %lf diff %lf\n", k, computed, actual,
                         actual - computed);
        }
    }

    ErrorTable widths(rows, cols), heights(rows, cols);
    for (int i = 0; i < kCalibImageSlots; ++i) {
        if (!left.imageValid[i] || !right.imageValid[i]) continue;
        const auto& P = stereo.triangulatedPts[i];
        const auto& T = left.targetPts[i];
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols / 2; ++c) {
                // Pairs a column with its mirror image in the same row. With 9 columns, 0 to 3
                // meet 8 to 5 and the middle column has no partner.
                const int a = r * cols + c, b = r * cols + (cols - 1 - c);
                // The target width is a signed difference, so it relies on target x growing with
                // the column.
                widths.add(r, c, std::fabs(distance3(P[a], P[b]) - (T[b][0] - T[a][0])));
            }
        for (int r = 0; r < rows / 2; ++r)
            for (int c = 0; c < cols; ++c) {
                // The same mirroring between rows: of 7 rows, 0 to 2 meet 6 to 4. Target y has to
                // grow with the row.
                const int a = r * cols + c, b = (rows - 1 - r) * cols + c;
                heights.add(r, c, std::fabs(distance3(P[a], P[b]) - (T[b][1] - T[a][1])));
            }
    }
    std::fprintf(report, "Metric error for targets points [widths]:  mean (stand dev, max)\n");
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols / 2; ++c) widths.print(report, r, c, stereo.pairCnt);
        std::fprintf(report, "\n");
    }
    std::fprintf(report, "Metric error for targets points [heights]:  mean (stand dev, max)\n");
    for (int r = 0; r < rows / 2; ++r) {
        for (int c = 0; c < cols; ++c) heights.print(report, r, c, stereo.pairCnt);
        std::fprintf(report, "\n");
    }
}

void dumpCalibrationData(const CalibrationData& data, const CalibrationOptions& options, FILE* stream, int level) {
    if (!stream || level <= 0) return;
    // Checked before the loops below use cornerCnt as an index limit.
    checkCornerCapacity(options.cornerCnt, "dumpCalibrationData");
    std::fprintf(stream, "CalibrationData: \n");
    std::fprintf(stream, "Width, Height: %d %d\n", data.width, data.height);
    std::fprintf(stream, "Image count: %d\n", data.imageCnt);
    std::fprintf(stream, "Detected feature locations (u,v):\n");
    if (level > 1)
        for (int i = 0; i < kCalibImageSlots; ++i) {
            if (!data.imageValid[i]) continue;
            std::fprintf(stream, "Image %d\n", i);
            for (int j = 0; j < options.cornerCnt; ++j)
                std::fprintf(stream, "x[%d][%d] %f %f\n", i, j, data.x[i][j][0], data.x[i][j][1]);
        }
    std::fprintf(stream, "Focal length: %f %f\n", data.fc[0], data.fc[1]);
    std::fprintf(stream, "Princ Point:  %f %f\n", data.cc[0], data.cc[1]);
    if (level > 1)
        for (int i = 0; i < kCalibImageSlots; ++i)
            if (data.imageValid[i])
                std::fprintf(stream, "Image %d: translation vector %f %f %f\n", i, data.translation[i][0],
                             data.translation[i][1], data.translation[i][2]);
}

void dumpCalibrationDataFile(const char* path) {
    // Appending creates a missing file and leaves an existing one as it is.
    FILE* f = path ? std::fopen(path, "a") : nullptr;
    // A null path ends up here as well; it is replaced in the message because %s must not be given
    // a null pointer.
    if (!f) {
        std::fprintf(stderr, "Can't open file '%s' to dump CalibrationData", path ? path : "(null)");
        return;
    }
    std::fclose(f);
}
