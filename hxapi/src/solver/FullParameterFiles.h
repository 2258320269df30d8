#pragma once
// The full rectification parameter files: per camera the transposed rectifying rotation, the
// inverse rectified camera matrix and the raw intrinsics (54 values), then Cx, Cy, Cz; as text or as
// 456 bytes of big-endian doubles. And the appended list of triangulation constants per mode.

#include "geometry/RectificationMode.h"

struct CalibrationData;
struct StereoCalibration;

constexpr int kFullParsValues = 54;
constexpr int kFullParsBinarySize = 456;

// The 54 values of both cameras, then writeFullParsFiles with the record's constants and the left
// set's imageCnt.
bool saveFullPars(const char* textPath, const char* binaryPath, const CalibrationData& left,
                  const CalibrationData& right, const StereoCalibration& stereo, const RectificationMode& mode);
// The binary file when its path is given, then the text file when its path is given; false when
// either was asked for and not written completely.
bool writeFullParsFiles(const char* textPath, const char* binaryPath, const double values[kFullParsValues], double Cx,
                        double Cy, double Cz, int imageCount, const RectificationMode& mode);
// False when the file cannot be opened or a write or the close fails.
bool writeFullParsBinary(const char* path, const double values[kFullParsValues], double Cx, double Cy, double Cz);
// True when all 57 values were read.
bool readFullParsBinary(const char* path, double values[kFullParsValues], double& Cx, double& Cy, double& Cz);
// Appends the three constants of mode 1 to 4 to <directory>/../CamParamsToWrite.txt. An unknown
// mode or a path longer than 511 characters is refused before the file is opened.
bool appendCamParamsToWrite(const StereoCalibration& stereo, int mode, const char* directory);
