/*
 * Converts stereo rectification data between three forms: separate matrices and vectors per
 * camera, the flat array with the left half at 0 and the right half at 27, and the longer
 * parameter record that holds rotations as vectors. Packing and splitting go through one pair of
 * half-helpers, so both cameras use the same offsets. The path from the parameter record computes
 * inverse matrices and then packs them; the path back unpacks them and can multiply each pair into
 * one. The rest prints either form or fills in a default record.
 */
#include "maths/RectArray.h"

#include <algorithm>

#include "maths/MatrixTools.h"

namespace {

// Matrix indices start at 1, and the nine entries go out row by row, so m[2][1] lands in out[3].
// unpackMatrix has to keep the same order.
void packMatrix(const Matrix& m, double* out) {
    for (int r = 1; r <= 3; ++r)
        for (int c = 1; c <= 3; ++c) *out++ = m[r][c];
}

void unpackMatrix(const double* in, Matrix& m) {
    for (int r = 1; r <= 3; ++r)
        for (int c = 1; c <= 3; ++c) m[r][c] = *in++;
}

// Offsets within one half: 0 inverse rotation, 9 inverse camera matrix, 18 distortion, 23 focal
// lengths, 25 principal point, 27 values together. splitHalf and printHalfRectArray index the same
// offsets, so a change here must be made in all three.
void packHalf(const Matrix& invRot, const Matrix& kinv, const double* distortion, const double* rawFL,
              const double* rawPP, double* half) {
    packMatrix(invRot, half);
    packMatrix(kinv, half + 9);
    std::copy(distortion, distortion + 5, half + 18);
    std::copy(rawFL, rawFL + 2, half + 23);
    std::copy(rawPP, rawPP + 2, half + 25);
}

void splitHalf(const double* half, Matrix& invRot, Matrix& kinv, double* distortion, double* rawFL,
               double* rawPP) {
    unpackMatrix(half, invRot);
    unpackMatrix(half + 9, kinv);
    std::copy(half + 18, half + 23, distortion);
    std::copy(half + 23, half + 25, rawFL);
    std::copy(half + 25, half + 27, rawPP);
}

}  // namespace

void makeFullPars(const Matrix& invRotL, const Matrix& kinvL, const double distortionL[5],
                  const double rawFLL[2], const double rawPPL[2], const Matrix& invRotR, const Matrix& kinvR,
                  const double distortionR[5], const double rawFLR[2], const double rawPPR[2],
                  double rectArray[kRectArraySize]) {
    packHalf(invRotL, kinvL, distortionL, rawFLL, rawPPL, rectArray);
    packHalf(invRotR, kinvR, distortionR, rawFLR, rawPPR, rectArray + 27);
}

void splitRectArray(Matrix& invRotL, Matrix& kinvL, double distortionL[5], double rawFLL[2], double rawPPL[2],
                    Matrix& invRotR, Matrix& kinvR, double distortionR[5], double rawFLR[2], double rawPPR[2],
                    const double rectArray[kRectArraySize]) {
    splitHalf(rectArray, invRotL, kinvL, distortionL, rawFLL, rawPPL);
    splitHalf(rectArray + 27, invRotR, kinvR, distortionR, rawFLR, rawPPR);
}

void rectArrayToInvRotInvK(Matrix& invRotInvKL, double distortionL[5], double rawFLL[2], double rawPPL[2],
                           Matrix& invRotInvKR, double distortionR[5], double rawFLR[2], double rawPPR[2],
                           const double rectArray[kRectArraySize]) {
    // The factors are sized 3 x 3 up front because unpackMatrix writes by index and does not size
    // its target.
    Matrix invRL(3, 3), kinvL(3, 3), invRR(3, 3), kinvR(3, 3);
    splitRectArray(invRL, kinvL, distortionL, rawFLL, rawPPL, invRR, kinvR, distortionR, rawFLR, rawPPR,
                   rectArray);
    matMultiply(invRL, kinvL, invRotInvKL);
    matMultiply(invRR, kinvR, invRotInvKR);
}

void rectArrayFromFullPars(const double fullPars[kFullParsSize], int width, int height,
                           double rectArray[kRectArraySize]) {
    const double* p = fullPars;
    Matrix invRL(3, 3), invRR(3, 3), invK(3, 3);
    // Negating a rotation vector keeps the axis and reverses the angle, which yields the inverse
    // rotation without inverting a matrix.
    rotationFromVector(invRL, -p[26], -p[27], -p[28]);
    rotationFromVector(invRR, -p[29], -p[30], -p[31]);
    // Entries 39..42 bound the part of the image plane that the output covers. The scale puts x0
    // on pixel 0 and x1 on pixel width - 1, so x0 and x1 must differ, as must y0 and y1. With
    // setDefaultFullPars and a 640 x 480 output both scales are 1, giving fx = 740 and cx = 319.5.
    const double x0 = p[39], x1 = p[40], y0 = p[41], y1 = p[42];
    const double Sx = (width - 1) / (x1 - x0), Sy = (height - 1) / (y1 - y0);
    const double fx = p[35] * Sx, fy = p[36] * Sy, cx = (p[37] - x0) * Sx, cy = (p[38] - y0) * Sy;
    // Closed-form inverse of a camera matrix without skew: pixel x becomes x / fx - cx / fx. For
    // fx = 740 and cx = 319.5 the first row is 1/740, 0, -0.43176.
    invK.setIdentity();
    invK[1][1] = 1 / fx;
    invK[2][2] = 1 / fy;
    invK[1][3] = -cx / fx;
    invK[2][3] = -cy / fy;
    // Both cameras get the same invK because they share one rectified image plane. Entries 4 and
    // 14 of the record have no place in the array and are dropped.
    makeFullPars(invRL, invK, p + 5, p + 0, p + 2, invRR, invK, p + 15, p + 10, p + 12, rectArray);
}

void printHalfRectArray(const double h[27]) {
    std::printf(
        "    invR = [%11.8f, %11.8f, %11.8f;\\\n            %11.8f, %11.8f, %11.8f;\\\n"
        "            %11.8f, %11.8f, %11.8f];\n",
        h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7], h[8]);
    std::printf(
        "    invK = [%11.8f, %11.8f, %11.8f;\\\n            %11.8f, %11.8f, %11.8f;\\\n"
        "            %11.8f, %11.8f, %11.8f];\n",
        h[9], h[10], h[11], h[12], h[13], h[14], h[15], h[16], h[17]);
    std::printf("    distortion = [%11.8f, %11.8f, %11.8f, %11.8f, %11.8f];\n", h[18], h[19], h[20], h[21],
                h[22]);
    std::printf("    rawFL =      [%10.5f, %10.5f];\n", h[23], h[24]);
    std::printf("    rawPP =      [%10.5f, %10.5f];\n", h[25], h[26]);
}

void printRectArray(const double rectArray[kRectArraySize]) {
    std::printf("  Left half of rectArray:\n");
    printHalfRectArray(rectArray);
    std::printf("  Right half of rectArray:\n");
    printHalfRectArray(rectArray + 27);
}

void printFullPars(const double p[kFullParsSize], FILE* file) {
    // A null file means standard output.
    if (!file) file = stdout;
    std::fprintf(file,
                 "FCP l (%3.1lf, %3.1lf), (%3.1lf, %3.1lf), %lf, (%3.1lf, %3.1lf, %3.1lf, %3.1lf, %3.1lf)\n",
                 p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9]);
    std::fprintf(file,
                 "FCP r (%3.1lf, %3.1lf), (%3.1lf, %3.1lf), %lf, (%3.1lf, %3.1lf, %3.1lf, %3.1lf, %3.1lf)\n",
                 p[10], p[11], p[12], p[13], p[14], p[15], p[16], p[17], p[18], p[19]);
    std::fprintf(file, "(%6.4lf, %6.4lf, %6.4lf), (%3.1lf, %3.1lf, %3.1lf)\n", p[20], p[21], p[22], p[23],
                 p[24], p[25]);
    std::fprintf(file, "(%6.4lf, %6.4lf, %6.4lf), (%6.4lf, %6.4lf, %6.4lf), (%3.1lf, %3.1lf, %3.1lf)\n",
                 p[26], p[27], p[28], p[29], p[30], p[31], p[32], p[33], p[34]);
    std::fprintf(file, "(%3.1lf, %3.1lf), (%3.1lf, %3.1lf), (%3.1lf, %3.1lf, %3.1lf, %3.1lf)\n", p[35], p[36],
                 p[37], p[38], p[39], p[40], p[41], p[42]);
    std::fprintf(file, "(%3.1lf, %3.1lf), (%3.1lf, %3.1lf)\n", p[43], p[44], p[45], p[46]);
}

void setDefaultFullPars(double p[kFullParsSize]) {
    // The fill has to come first, since the rotation vectors and the lower ends of the rectangle
    // in 39..42 keep its zeros. The centres are those of a 640 x 480 image: (640 - 1) / 2 = 319.5
    // and (480 - 1) / 2 = 239.5.
    std::fill(p, p + kFullParsSize, 0.0);
    for (const int i : {0, 1, 10, 11, 35, 36, 43, 44}) p[i] = 740.0;
    for (const int i : {2, 12, 37, 45}) p[i] = 319.5;
    for (const int i : {3, 13, 38, 46}) p[i] = 239.5;
    p[23] = p[32] = -30.0;
    p[40] = 639.0;
    p[42] = 479.0;
}
