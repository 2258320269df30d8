#pragma once
// Entry checks of the calibration stages. The work storage of the solver holds 600 corners per
// image and 200 images; anything larger, or a record whose image count disagrees with its valid
// slots, is refused with HXError HX_INVALID_ARG before a stage writes anything.

#include "solver/CalibrationData.h"

constexpr int kCalibMaxImages = 200;

// A per-image corner count outside 0 .. 600.
void checkCornerCapacity(int cornerCnt, const char* stage);
// The options' counts and grid, the record's cornerCnt (at most 599) and its imageCnt (equal to the
// number of set imageValid flags, at most 200).
void checkCalibrationCapacity(const CalibrationData& data, const CalibrationOptions& options, const char* stage);
// The image count alone: at most 200 valid slots, and imageCnt equal to their number.
void checkImageCount(const CalibrationData& data, const char* stage);
// Every corner below the options' count of every valid image present (its u a number).
void checkEveryCornerPresent(const CalibrationData& data, const CalibrationOptions& options, const char* stage);
// Number of set imageValid flags.
int countValidImages(const CalibrationData& data);
