/*
 * Moves the 54 rectification values and the three constants between memory and disk, and appends
 * the constants to a running list. saveFullPars packs both cameras into one array and passes it to
 * writeFullParsFiles, which writes the binary form before the text form. readFullParsBinary reads
 * back what writeFullParsBinary wrote, so the value order and the byte order must change in both
 * together. The writers gather their results in a flag instead of returning early, so an opened
 * file also gets closed after a failed write.
 */
#include "solver/FullParameterFiles.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "maths/RectArray.h"
#include "solver/CalibrationData.h"

namespace {

// Shifts the most significant byte out first, which makes the file independent of the host's byte
// order. 1.0 has the bits 0x3FF0000000000000 and is written as 3F F0 and six zero bytes.
bool putBigEndian(FILE* f, double value) {
    uint64_t u;
    std::memcpy(&u, &value, 8);
    unsigned char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(u >> (56 - 8 * i));
    return std::fwrite(b, 1, 8, f) == 8;
}

// On a short read value keeps what it held.
bool getBigEndian(FILE* f, double& value) {
    unsigned char b[8];
    if (std::fread(b, 1, 8, f) != 8) return false;
    uint64_t u = 0;
    for (int i = 0; i < 8; ++i) u = u << 8 | b[i];
    std::memcpy(&value, &u, 8);
    return true;
}

}  // namespace

bool saveFullPars(const char* textPath, const char* binaryPath, const CalibrationData& left,
                  const CalibrationData& right, const StereoCalibration& stereo, const RectificationMode& mode) {
    double values[kFullParsValues];
    makeFullPars(stereo.RrectLeftT, stereo.KinvRectLeft, left.kc, left.fc, left.cc, stereo.RrectRightT,
                 stereo.KinvRectRight, right.kc, right.fc, right.cc, values);
    return writeFullParsFiles(textPath, binaryPath, values, stereo.Cx, stereo.Cy, stereo.Cz, left.imageCnt, mode);
}

bool writeFullParsFiles(const char* textPath, const char* binaryPath, const double values[kFullParsValues], double Cx,
                        double Cy, double Cz, int imageCount, const RectificationMode& mode) {
    // A binary file that was asked for and not written is a failure too.
    bool ok = true;
    if (binaryPath) ok = writeFullParsBinary(binaryPath, values, Cx, Cy, Cz);
    if (!textPath) return ok;
    FILE* f = std::fopen(textPath, "w");
    if (!f) return false;
    bool written = true;
    for (int half = 0; half < 2; ++half) {
        for (int i = 0; i < 27; ++i) {
            // The call stands before "&& written", so later values are still written after a
            // failure while the flag stays false. Nineteen significant digits are more than the 17
            // a double needs to survive the trip through text.
            written = std::fprintf(f, "%25.18e ", values[27 * half + i]) > 0 && written;
            if (i % 9 == 8) written = std::fputc('\n', f) != EOF && written;
        }
        written = std::fputc('\n', f) != EOF && written;
    }
    written = std::fprintf(f, "%25.18e %25.18e %25.18e\n", Cx, Cy, Cz) > 0 && written;
    // Height comes before width in both size lines.
    written = std::fprintf(f, "0\n%i\n%i %i\n%i %i\n0\n", imageCount, mode.rawSourceImageHeight,
                           mode.rawSourceImageWidth, mode.rectImageHeight, mode.rectImageWidth) > 0 &&
              written;
    // Closing flushes the buffer, so a full disk may show up here first.
    written = std::fclose(f) == 0 && written;
    return ok && written;
}

bool writeFullParsBinary(const char* path, const double values[kFullParsValues], double Cx, double Cy, double Cz) {
    if (!path) return false;
    FILE* f = std::fopen(path, "wb");
    if (!f) return false;
    bool written = true;
    for (int i = 0; i < kFullParsValues; ++i) written = putBigEndian(f, values[i]) && written;
    // These follow 54 * 8 = 432 bytes and add 24, which makes 456.
    for (double c : {Cx, Cy, Cz}) written = putBigEndian(f, c) && written;
    written = std::fclose(f) == 0 && written;
    return written;
}

bool readFullParsBinary(const char* path, double values[kFullParsValues], double& Cx, double& Cy, double& Cz) {
    if (!path) return false;
    FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    // Reading into a local array first leaves the caller's outputs unchanged when the file is too
    // short.
    double read[kFullParsValues + 3];
    bool ok = true;
    for (double& v : read)
        if (!(ok = getBigEndian(f, v))) break;
    std::fclose(f);
    if (!ok) return false;
    std::memcpy(values, read, sizeof(double) * kFullParsValues);
    Cx = read[kFullParsValues];
    Cy = read[kFullParsValues + 1];
    Cz = read[kFullParsValues + 2];
    return true;
}

bool appendCamParamsToWrite(const StereoCalibration& stereo, int mode, const char* directory) {
    static const char* const kNames[4] = {"QRES", "SPECIAL", "BIG", "FULL"};
    if (mode < 1 || mode > 4) {
        std::fprintf(stderr, "Unhandled Mode\n");
        return false;
    }
    if (!directory) return false;
    char path[512];
    // snprintf returns the length it needed without the terminator: 511 just fits, 512 or more
    // means the path was cut.
    const int length = std::snprintf(path, sizeof path, "%s/../CamParamsToWrite.txt", directory);
    if (length < 0 || length >= static_cast<int>(sizeof path)) {
        std::fprintf(stderr, "Can't open file: path too long\n");
        return false;
    }
    FILE* f = std::fopen(path, "a");
    if (!f) {
        std::fprintf(stderr, "Can't open file: %s", path);
        return false;
    }
    // Mode 3 gives "BIG" and so lines such as "CxBIG: ...".
    const char* name = kNames[mode - 1];
    bool written = std::fprintf(f, "Cx%s: %lf\nCy%s: %lf\nCz%s: %lf\n", name, stereo.Cx, name, stereo.Cy, name,
                                stereo.Cz) > 0;
    written = std::fclose(f) == 0 && written;
    return written;
}
