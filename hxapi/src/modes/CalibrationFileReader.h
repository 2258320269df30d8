#pragma once
// Reader of stereo rectification parameter files: the 47 full parameters (the layout of
// StereoRectParams::fullPars), optionally followed by the raw image width and height. Names ending in
// ".txt" are text files of numbers; every other name is the 384-byte big-endian binary form.

#include <cstdint>

constexpr int kCalibrationFileValues = 47;

// width and height may be null. False when the file cannot be read or holds the wrong number of
// values; a text file then leaves the record untouched, a short binary file may have overwritten part
// of it.
bool readAnyCalibrationFile(double record[kCalibrationFileValues], const char* path, uint32_t* width,
                            uint32_t* height);
