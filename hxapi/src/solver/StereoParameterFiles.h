#pragma once
// The stereo parameter vector (47 doubles) packed from and spread into the solver's records, and the
// stereo parameter files: text ("%25.18e" values, then the two words as "0x%04x") or 384 bytes of
// big-endian binary (47 doubles, then the two words).

#include <cstdint>

struct CalibrationData;
struct StereoCalibration;

constexpr int kStereoParameterCount = 47;
constexpr int kStereoBinaryFileSize = 384;

void packCalibrationParameters(const CalibrationData& left, const CalibrationData& right,
                               const StereoCalibration& stereo, const double initialFL[2],
                               const double initialPP[2], const double maxRect[4],
                               double values[kStereoParameterCount]);
// Values 35 to 42 exist only in the file and are not restored.
void unpackCalibrationParameters(const double values[kStereoParameterCount], CalibrationData& left,
                                 CalibrationData& right, StereoCalibration& stereo);

// False for a null or empty path, a file that cannot be opened, or a failed write.
bool writeStereoCalibrationText(const char* path, const double values[kStereoParameterCount], uint32_t word1,
                                uint32_t word2);
bool writeStereoCalibrationBinary(const char* path, const double values[kStereoParameterCount],
                                  uint32_t word1, uint32_t word2);
// Writes each file whose path is neither null nor empty (binary first); true when each was written.
bool writeStereoCalibrationFiles(const char* textPath, const char* binaryPath,
                                 const double values[kStereoParameterCount], uint32_t word1, uint32_t word2);
