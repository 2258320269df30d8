/*
 * Loads reference values from fixed-name files and counts how many solver results deviate from a
 * reference. The readers assemble numbers byte by byte, collect a complete block in temporary
 * storage and then copy it to the target matrix. The counting functions add one per deviating
 * entry, using a relative limit for plain matrices and an absolute one for calibration records.
 */
#include "solver/CalibrationDiagnostics.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "maths/Check.h"

namespace {

constexpr const char* kSource = "Calibration";

// unique_ptr does not call its deleter for a null pointer, so a failed fopen never reaches fclose.
struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Little-endian values, whatever the host order.
bool readInt32(FILE* f, int32_t& value) {
    unsigned char b[4];
    if (std::fread(b, 1, 4, f) != 4) return false;
    // Each byte is widened to unsigned before its shift, because a byte of 128 or more shifted by
    // 24 would not fit a signed int. Bytes 3, 1, 0, 0 give 3 + 256 = 259.
    const uint32_t u = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    std::memcpy(&value, &u, 4);
    return true;
}

bool readDouble(FILE* f, double& value) {
    unsigned char b[8];
    if (std::fread(b, 1, 8, f) != 8) return false;
    uint64_t u = 0;
    // Going from the last byte down leaves b[7] in the top eight bits and b[0] in the lowest.
    for (int i = 7; i >= 0; --i) u = u << 8 | b[i];
    std::memcpy(&value, &u, 8);
    return true;
}

// One stored matrix into M, only when its shape is M's and all its values are there.
bool readMatrixBlock(FILE* f, Matrix& M) {
    int32_t rows = 0, cols = 0;
    if (!readInt32(f, rows) || !readInt32(f, cols)) return false;
    // Comparing the shape before allocating means that a damaged or negative size in the file
    // never determines the size of the buffer.
    if (rows != M.rows() || cols != M.cols()) return false;
    std::vector<double> values(static_cast<size_t>(rows) * static_cast<size_t>(cols));
    for (double& v : values)
        if (!readDouble(f, v)) return false;
    // The buffer counts from 0 and Matrix from 1, hence the + 1 on both indices.
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) M[r + 1][c + 1] = values[static_cast<size_t>(r) * cols + c];
    return true;
}

int countIfDifferent(double a, double b, double limit) { return std::fabs(a - b) > limit ? 1 : 0; }

}  // namespace

int readOutputMatrices(Matrix& M1, Matrix& M2) {
    const File f(std::fopen("OutputMatrix.dat", "rb"));
    if (!f) return 0;
    if (!readMatrixBlock(f.get(), M1)) return 0;
    // If this second block fails, the result is 0 although M1 already holds the new values.
    if (!readMatrixBlock(f.get(), M2)) return 0;
    return 1;
}

int countMatrixDifferences(const Matrix& a, const Matrix& b) {
    hx::maths::require(a.rows() == b.rows() && a.cols() == b.cols(), kSource,
                       "a.rows() == b.rows() && a.cols() == b.cols()");
    int count = 0;
    for (int r = 1; r <= a.rows(); ++r)
        for (int c = 1; c <= a.cols(); ++c) {
            const double x = a[r][c], y = b[r][c];
            // The zero test comes first so that the division never sees x == 0. The deviation is
            // relative to a, so swapping the arguments can change the count: 2 against 2.03
            // deviates by 0.015 and counts, 2 against 2.01 by 0.005 and does not.
            if ((x == 0) != (y == 0) || (x != 0 && std::fabs(x - y) / std::fabs(x) > 0.01)) ++count;
        }
    return count;
}

int countCalibrationDifferences(const CalibrationData& a, const CalibrationData& b) {
    constexpr double kLimit = 3e-7;
    int count = 0;
    for (int k = 0; k < 2; ++k) count += countIfDifferent(a.fc[k], b.fc[k], kLimit);
    for (int k = 0; k < 2; ++k) count += countIfDifferent(a.cc[k], b.cc[k], kLimit);
    for (int k = 0; k < 5; ++k) count += countIfDifferent(a.kc[k], b.kc[k], kLimit);
    for (int i = 0; i < kCalibImageSlots; ++i) {
        // A slot valid in just one record adds nothing to the count, so differing validity flags
        // have to be compared separately.
        if (!a.imageValid[i] || !b.imageValid[i]) continue;
        for (int k = 0; k < 3; ++k) count += countIfDifferent(a.rotVect[i][k], b.rotVect[i][k], kLimit);
        for (int k = 0; k < 3; ++k) count += countIfDifferent(a.translation[i][k], b.translation[i][k], kLimit);
        for (int r = 1; r <= 3; ++r)
            for (int c = 1; c <= 3; ++c) count += countIfDifferent(a.R[i][r][c], b.R[i][r][c], kLimit);
    }
    return count;
}

int readOutputDelta(Matrix& M) {
    hx::maths::require(M.rows() >= 80 && M.cols() >= 1, kSource, "M.rows() >= 80");
    const File f(std::fopen("OutputDelta.dat", "rb"));
    if (!f) return 0;
    double values[80];
    for (double& v : values)
        if (!readDouble(f.get(), v)) return 0;
    for (int i = 0; i < 80; ++i) M[i + 1][1] = values[i];
    return 1;
}
