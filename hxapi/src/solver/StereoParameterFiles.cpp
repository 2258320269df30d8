/*
 * Moves a stereo calibration between the solver's records and a flat vector, and writes that
 * vector to disk as text or binary. The index order is the contract between packing, unpacking and
 * the files, so an index moved in one place has to move in the others. Packing copies stored
 * values, while unpacking also rebuilds what follows from them: the rectifying rotation matrices,
 * their transposes and the rectified camera matrices.
 */
#include "solver/StereoParameterFiles.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "maths/MatrixTools.h"
#include "solver/CalibrationData.h"

namespace {

// Fills ten values, so the right camera starts at index 10 and the stereo part at 20. unpackCamera
// must mirror this order.
void packCamera(const CalibrationData& d, double* v) {
    v[0] = d.fc[0];
    v[1] = d.fc[1];
    v[2] = d.cc[0];
    v[3] = d.cc[1];
    v[4] = d.alpha;
    for (int i = 0; i < 5; ++i) v[5 + i] = d.kc[i];
}

void unpackCamera(const double* v, CalibrationData& d) {
    d.fc[0] = v[0];
    d.fc[1] = v[1];
    d.cc[0] = v[2];
    d.cc[1] = v[3];
    d.alpha = v[4];
    for (int i = 0; i < 5; ++i) d.kc[i] = v[5 + i];
}

void copy3(const double* from, double* to) {
    for (int i = 0; i < 3; ++i) to[i] = from[i];
}

// The skew is a fraction of the x focal length: alpha 0.01 with fc[0] = 800 puts 8 into K[1][2].
void rectifiedCamera(const double fc[2], const double cc[2], double alpha, Matrix& K, Matrix& Kinv) {
    K.setZero();
    K[1][1] = fc[0];
    K[1][2] = alpha * fc[0];
    K[1][3] = cc[0];
    K[2][2] = fc[1];
    K[2][3] = cc[1];
    K[3][3] = 1;
    Kinv = K;
    // A zero focal length has no inverse camera; say so in the matrix instead of keeping stale values.
    if (!matInverse(Kinv)) Kinv.fill(std::numeric_limits<double>::quiet_NaN());
}

// Shifting gives the same bytes whatever the host's byte order: 0x01020304 with bytes = 4 yields
// 01 02 03 04, the first from a shift by 24.
void putBigEndian(unsigned char* out, uint64_t bits, int bytes) {
    for (int i = 0; i < bytes; ++i) out[i] = static_cast<unsigned char>(bits >> (8 * (bytes - 1 - i)));
}

bool hasPath(const char* path) { return path && path[0] != '\0'; }

}  // namespace

void packCalibrationParameters(const CalibrationData& left, const CalibrationData& right,
                               const StereoCalibration& stereo, const double initialFL[2],
                               const double initialPP[2], const double maxRect[4],
                               double v[kStereoParameterCount]) {
    packCamera(left, v);
    packCamera(right, v + 10);
    copy3(stereo.rotVect, v + 20);
    copy3(stereo.translation, v + 23);
    copy3(stereo.rotVectRectLeft, v + 26);
    copy3(stereo.rotVectRectRight, v + 29);
    copy3(stereo.translationRect, v + 32);
    v[35] = initialFL[0];
    v[36] = initialFL[1];
    v[37] = initialPP[0];
    v[38] = initialPP[1];
    for (int i = 0; i < 4; ++i) v[39 + i] = maxRect[i];
    // Just the left rectified camera is stored, since unpacking hands the same focal lengths and
    // centre to both sides.
    v[43] = stereo.fcRectLeft[0];
    v[44] = stereo.fcRectLeft[1];
    v[45] = stereo.ccRectLeft[0];
    v[46] = stereo.ccRectLeft[1];
}

void unpackCalibrationParameters(const double v[kStereoParameterCount], CalibrationData& left,
                                 CalibrationData& right, StereoCalibration& s) {
    unpackCamera(v, left);
    unpackCamera(v + 10, right);
    copy3(v + 20, s.rotVect);
    copy3(v + 23, s.translation);
    copy3(v + 26, s.rotVectRectLeft);
    copy3(v + 29, s.rotVectRectRight);
    rotationFromVector(s.RrectLeft, v[26], v[27], v[28]);
    matTranspose(s.RrectLeft, s.RrectLeftT);  // the inverse of a rotation
    rotationFromVector(s.RrectRight, v[29], v[30], v[31]);
    matTranspose(s.RrectRight, s.RrectRightT);
    copy3(v + 32, s.translationRect);
    s.fcRectLeft[0] = s.fcRectRight[0] = v[43];
    s.fcRectLeft[1] = s.fcRectRight[1] = v[44];
    s.ccRectLeft[0] = s.ccRectRight[0] = v[45];
    s.ccRectLeft[1] = s.ccRectRight[1] = v[46];
    // The vector holds no rectified skew, so both alphas are used as they already stand in s.
    rectifiedCamera(s.fcRectLeft, s.ccRectLeft, s.alphaRectLeft, s.KrectLeft, s.KinvRectLeft);
    rectifiedCamera(s.fcRectRight, s.ccRectRight, s.alphaRectRight, s.KrectRight, s.KinvRectRight);
    // From here K and Kinv describe the rectified cameras, while fc, cc and kc hold the
    // unrectified ones.
    left.K = s.KrectLeft;
    left.Kinv = s.KinvRectLeft;
    right.K = s.KrectRight;
    right.Kinv = s.KinvRectRight;
}

bool writeStereoCalibrationText(const char* path, const double v[kStereoParameterCount], uint32_t word1,
                                uint32_t word2) {
    if (!hasPath(path)) return false;
    FILE* file = std::fopen(path, "w");
    if (!file) return false;
    // Values per line, in vector order.
    static const int kLineLengths[] = {2, 2, 1, 5, 2, 2, 1, 5, 3, 3, 3, 3, 3, 2, 2, 4, 2, 2};
    // The line lengths add up to 47, so index ends exactly at kStereoParameterCount; a change to
    // either must keep that.
    bool ok = true;
    int index = 0;
    for (const int count : kLineLengths) {
        // 19 significant digits are more than the 17 that bring a double back exactly. The write
        // stands before "&& ok" so that it still runs, and index still advances, after a failure.
        for (int i = 0; i < count; ++i) ok = std::fprintf(file, "%25.18e ", v[index++]) >= 0 && ok;
        ok = std::fputc('\n', file) != EOF && ok;
    }
    ok = std::fprintf(file, "0x%04x\n0x%04x\n", word1, word2) >= 0 && ok;
    // Closing flushes the buffer, so a write error may show up only here; fclose stands first so
    // that the file is closed after failed writes too.
    return std::fclose(file) == 0 && ok;
}

bool writeStereoCalibrationBinary(const char* path, const double v[kStereoParameterCount], uint32_t word1,
                                  uint32_t word2) {
    if (!hasPath(path)) return false;
    unsigned char bytes[kStereoBinaryFileSize];
    for (int i = 0; i < kStereoParameterCount; ++i) {
        uint64_t bits;
        // Copies the bit pattern, because reading a double through an integer pointer would be
        // undefined behaviour.
        std::memcpy(&bits, &v[i], sizeof bits);
        putBigEndian(bytes + 8 * i, bits, 8);
    }
    putBigEndian(bytes + 376, word1, 4);
    putBigEndian(bytes + 380, word2, 4);
    FILE* file = std::fopen(path, "wb");
    if (!file) return false;
    const bool written = std::fwrite(bytes, 1, sizeof bytes, file) == sizeof bytes;
    return std::fclose(file) == 0 && written;
}

bool writeStereoCalibrationFiles(const char* textPath, const char* binaryPath,
                                 const double v[kStereoParameterCount], uint32_t word1, uint32_t word2) {
    // With neither path given, nothing is written and the result is true. A failed binary write
    // does not keep the text from being tried.
    bool ok = true;
    if (hasPath(binaryPath)) ok = writeStereoCalibrationBinary(binaryPath, v, word1, word2) && ok;
    if (hasPath(textPath)) ok = writeStereoCalibrationText(textPath, v, word1, word2) && ok;
    return ok;
}
