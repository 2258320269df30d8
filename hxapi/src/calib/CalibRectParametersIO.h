#pragma once
// Packed big-endian form of the calibration record as the camera keeps it in its flash, the
// record's text form (TCSV) and binary record files.
//
// Messages go to standard output, as the rest of the record code does; every failure also
// gives a false result.

#include <cstddef>
#include <string>

#include "calib/CalibRectParametersV0.h"
#include "hxapi/CalibRectParameters.h"

inline constexpr std::size_t kCalibRectPackedSize = 1664;    // versions 1 and 2
inline constexpr std::size_t kCalibRectPackedSizeV0 = 1712;  // version 0
inline constexpr std::size_t kCalibRectAreaSize = 2048;      // the area the block lives in

// Decodes a packed block of version 0, 1 or 2 into the current layout (older versions are
// converted on the fast path: Third modes are carried over by formula). The caller
// guarantees kCalibRectPackedSizeV0 readable bytes at blob.
bool loadCalibRectParametersMem(CalibRectParameters& record, const void* blob);
// The same with the block's size known: a block too short for its version is refused.
bool loadCalibRectParametersMem(CalibRectParameters& record, const void* blob, std::size_t size);

// Reads the version-1/2 form field by field; true when the stored version is 1 or 2.
bool loadCalibRectParametersMemV1(CalibRectParameters& record, const void* blob);
// Reads the version-0 form; true when the stored version is 0.
bool loadCalibRectParametersMemV0(CalibRectParametersV0& record, const void* blob);

// Writes the version-1/2 form (kCalibRectPackedSize bytes) and the number of bytes written.
bool saveCalibRectParametersMem(const CalibRectParameters& record, void* blob, int& bytesWritten);

bool saveCalibRectParametersTCSV(const CalibRectParameters& record, const char* path, bool tabular);
bool saveCalibRectParametersTCSVV0(const CalibRectParametersV0& record, const char* path, bool tabular);
bool saveCalibRectParametersBin(const CalibRectParameters& record, const char* path);
bool loadCalibRectParametersBin(CalibRectParameters& record, const char* path);
bool loadCalibRectParametersBinV0(CalibRectParametersV0& record, const char* path);

std::string describeRectifiedMode(const HXCalibIntrinsicsRectified& mode);
// Prints the label, the address and the big-endian float stored there.
void dumpBigEndianFloat(const char* label, const void* p);
