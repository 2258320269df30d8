/*
 * Loads one stereo parameter record from disk, choosing text or binary by the last four characters
 * of the path. Text is parsed as a whole and copied only when the count fits; binary is decoded
 * value by value straight into the caller's record. Numbers are assembled from the most
 * significant byte down, so the result does not depend on the byte order of the machine.
 */
#include "modes/CalibrationFileReader.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "maths/NumericText.h"

namespace {

// Compares exactly the last four characters, so a suffix has to be four long, and its case must
// match.
bool endsWith(const char* path, const char* suffix) {
    const size_t n = std::strlen(path);
    return n > 3 && std::strcmp(path + n - 4, suffix) == 0;
}

bool readBigEndian(FILE* f, uint8_t* bytes, size_t n) { return std::fread(bytes, 1, n, f) == n; }

bool readDouble(FILE* f, double& value) {
    uint8_t b[8];
    if (!readBigEndian(f, b, sizeof b)) return false;
    uint64_t bits = 0;
    // The bytes 3F F0 followed by six zeros assemble to the bit pattern of 1.0, which memcpy
    // transfers without a numeric conversion.
    for (uint8_t byte : b) bits = (bits << 8) | byte;
    std::memcpy(&value, &bits, sizeof value);
    return true;
}

bool readWord(FILE* f, uint32_t& value) {
    uint8_t b[4];
    if (!readBigEndian(f, b, sizeof b)) return false;
    value = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    return true;
}

// Truncation towards zero; a value outside the unsigned 32-bit range (or NaN) gives 0 rather than an
// undefined conversion.
uint32_t truncatedWord(double v) { return v >= 0.0 && v < 4294967296.0 ? static_cast<uint32_t>(v) : 0u; }

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

}  // namespace

bool readAnyCalibrationFile(double record[kCalibrationFileValues], const char* path, uint32_t* width,
                            uint32_t* height) {
    if (!path) return false;
    if (endsWith(path, ".txt")) {
        double* values = nullptr;
        const int count = readDoublesFromTextFile(path, &values);
        // Takes ownership before the count is tested, so the early return frees the array as well.
        const std::unique_ptr<double[]> owned(values);
        if (count != kCalibrationFileValues && count != kCalibrationFileValues + 2) {
            std::fprintf(stderr,
                         "readAnyCalibrationFile: '%s' contains wrong number %i of values. Not copying data",
                         path, count);
            return false;
        }
        std::memcpy(record, values, sizeof(double) * kCalibrationFileValues);
        // With exactly 47 values *width and *height keep what the caller put there; the binary
        // branch writes 0 for a missing size.
        if (count == kCalibrationFileValues + 2) {
            if (width) *width = truncatedWord(values[kCalibrationFileValues]);
            if (height) *height = truncatedWord(values[kCalibrationFileValues + 1]);
        }
        return true;
    }

    if (!endsWith(path, ".dat")) std::printf("readAnyCalibrationFile('%s'): Assuming binary file\n", path);
    const std::unique_ptr<FILE, FileCloser> file(std::fopen(path, "rb"));
    if (!file) return false;
    for (int i = 0; i < kCalibrationFileValues; ++i)
        if (!readDouble(file.get(), record[i])) return false;
    uint32_t w = 0;
    uint32_t h = 0;
    // The size is optional: a file that ends after the 47 * 8 = 376 bytes of the record still
    // succeeds.
    if (readWord(file.get(), w)) {
        if (!readWord(file.get(), h)) h = 0;
    } else {
        w = 0;
    }
    if (width) *width = w;
    if (height) *height = h;
    return true;
}
