#pragma once
// Lookup-table rectification of colour images. A table has target width x height entries, each a
// source position in 1/32 pixel: bits 0-15 the column, bits 16-31 the row. Source images up to
// 2048 x 2048 pixels fit that form; for larger (or empty) sources HXRectificationTable logs the
// refusal and fills the table with entries pointing at pixel 0 with fraction 0. Entries never point
// past the last source column or row.
#include "hxapi/CalibRectParameters.h"
#include "hxapi/export.h"

// rotation: 3x3 row-major, from the rectified camera frame to the raw camera frame.
HXAPI_EXPORT void HXRectificationTable(const HXCalibIntrinsicsNonRectified& source, const double rotation[9],
                                       const HXCalibIntrinsicsRectified& target, unsigned int* table);
// srcWidth: width of the source image in pixels; width, height: those of the table and target.
HXAPI_EXPORT void HXRectifyRGB8ToRGB8(const unsigned int* table, const void* src, int srcWidth, int width,
                                      int height, unsigned char* dst);
HXAPI_EXPORT void HXRectifyBGRA8ToBGRA8(const unsigned int* table, const void* src, int srcWidth, int width,
                                        int height, unsigned char* dst);
