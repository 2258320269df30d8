/*
 * Guards the calibration stages by comparing the counts in a record and its options with the fixed
 * array sizes, throwing HXError on the first mismatch. The checks only read their arguments, and
 * the stage name passed in serves to label the message. The wider checks build on the narrow ones,
 * so a corner count is bounded before it is used as a loop limit.
 */
#include "solver/CalibrationLimits.h"

#include <cmath>

#include "core/HXError.h"

void checkCornerCapacity(int cornerCnt, const char* stage) {
    if (cornerCnt < 0 || cornerCnt > kCalibCornerSlots)
        throw HXError(HX_INVALID_ARG, "%s: corner count %i is outside 0 .. %i", stage, cornerCnt,
                      kCalibCornerSlots);
}

int countValidImages(const CalibrationData& data) {
    int valid = 0;
    for (bool v : data.imageValid) valid += v ? 1 : 0;
    return valid;
}

void checkImageCount(const CalibrationData& data, const char* stage) {
    const int valid = countValidImages(data);
    if (valid > kCalibMaxImages)
        throw HXError(HX_INVALID_ARG, "%s: %i valid images; at most %i fit", stage, valid, kCalibMaxImages);
    // valid is already known to be at most 200 here, so equality bounds imageCnt as well.
    if (data.imageCnt != valid)
        throw HXError(HX_INVALID_ARG, "%s: image count %i differs from the %i valid image slots", stage,
                      data.imageCnt, valid);
}

void checkCalibrationCapacity(const CalibrationData& data, const CalibrationOptions& options, const char* stage) {
    checkCornerCapacity(options.cornerCnt, stage);
    // The signs are tested first because two negative factors would pass the product test: -2 x -3
    // is 6. A 20 x 30 grid just fits at 600, while 25 x 25 is refused at 625.
    if (options.gridRows < 0 || options.gridCols < 0 ||
        static_cast<long>(options.gridRows) * options.gridCols > kCalibCornerSlots)
        throw HXError(HX_INVALID_ARG, "%s: grid of %i x %i corners exceeds %i corners", stage, options.gridCols,
                      options.gridRows, kCalibCornerSlots);
    if (data.cornerCnt < 0 || data.cornerCnt > kCalibCornerSlots - 1)
        throw HXError(HX_INVALID_ARG, "%s: record corner count %i is outside 0 .. %i", stage, data.cornerCnt,
                      kCalibCornerSlots - 1);
    checkImageCount(data, stage);
}

void checkEveryCornerPresent(const CalibrationData& data, const CalibrationOptions& options, const char* stage) {
    // Must come before the loop, which indexes x[i] up to this count.
    checkCornerCapacity(options.cornerCnt, stage);
    for (int i = 0; i < kCalibImageSlots; ++i) {
        if (!data.imageValid[i]) continue;
        for (int c = 0; c < options.cornerCnt; ++c)
            if (std::isnan(data.x[i][c][0]))
                throw HXError(HX_INVALID_ARG, "%s: corner %i of image %i is missing; this form needs every corner", stage,
                              c, i);
    }
}
