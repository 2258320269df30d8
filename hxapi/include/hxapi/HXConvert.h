#pragma once
// Conversions of the camera's native layouts into plain luminance, RGB8 and BGRA8 images.
// Destinations are packed rows; the caller owns and sizes every buffer. The functions keep no
// state, report nothing and throw nothing. Calls whose sizes they cannot handle safely write
// nothing: a width or height of 0 or less, a negative shift or one above 16, an odd YUY2 width
// for the colour conversions, and for RAW10 a width that is no multiple of 4, a height below 2,
// and (colour conversions) an odd height or a width above 2048.
// The overloads without srcStride treat the image as one run of width x height pixel positions.
#include "hxapi/export.h"

// Interleaved left/right luminance: the straight splits put sample 0 in dst0; the functions
// that unpack or narrow put sample 1 in dst0 and sample 0 in dst1.
HXAPI_EXPORT void HXConvertRLLuminance8ToLuminance8(const void* src, int width, int height, int srcStride,
                                                    unsigned char* dst0, unsigned char* dst1);
HXAPI_EXPORT void HXConvertRLLuminance8ToLuminance8(const void* src, int width, int height,
                                                    unsigned char* dst0, unsigned char* dst1);
HXAPI_EXPORT void HXConvertRLLuminance16ToLuminance16(const void* src, int width, int height, int srcStride,
                                                      unsigned short* dst0, unsigned short* dst1);
HXAPI_EXPORT void HXConvertRLLuminance16ToLuminance16(const void* src, int width, int height,
                                                      unsigned short* dst0, unsigned short* dst1);
HXAPI_EXPORT void HXConvertRLLuminance12ToLuminance16(const void* src, int width, int height, int srcStride,
                                                      unsigned short* dst0, unsigned short* dst1);
HXAPI_EXPORT void HXConvertRLLuminance12ToLuminance16(const void* src, int width, int height,
                                                      unsigned short* dst0, unsigned short* dst1);
HXAPI_EXPORT void HXConvertRLLuminance12ToLuminance8(const void* src, int width, int height, int srcStride,
                                                     int shift, unsigned char* dst0, unsigned char* dst1);
HXAPI_EXPORT void HXConvertRLLuminance12ToLuminance8(const void* src, int width, int height, int shift,
                                                     unsigned char* dst0, unsigned char* dst1);
HXAPI_EXPORT void HXConvertRLLuminance16ToLuminance8(const void* src, int width, int height, int srcStride,
                                                     int shift, unsigned char* dst0, unsigned char* dst1);
HXAPI_EXPORT void HXConvertRLLuminance16ToLuminance8(const void* src, int width, int height, int shift,
                                                     unsigned char* dst0, unsigned char* dst1);

HXAPI_EXPORT void HXConvertYUY2ToLuminance8(const void* src, int width, int height, unsigned char* dst);
HXAPI_EXPORT void HXConvertYUY2ToLuminance16(const void* src, int width, int height, int shift,
                                             unsigned short* dst);
HXAPI_EXPORT void HXConvertNV12ToLuminance16(const void* src, int width, int height, int shift,
                                             unsigned short* dst);
HXAPI_EXPORT void HXConvertYUY2ToRGB8(const void* src, int width, int height, unsigned char* dst);
HXAPI_EXPORT void HXConvertYUY2ToBGRA8(const void* src, int width, int height, unsigned char* dst);

// RAW10 Bayer mosaic, red at the top-left.
HXAPI_EXPORT void HXConvertRaw10ToLuminance16(const void* src, int width, int height, int shift,
                                              unsigned short* dst);
HXAPI_EXPORT void HXConvertRaw10ToRGB8(const void* src, int width, int height, unsigned char* dst);
HXAPI_EXPORT void HXConvertRaw10ToBGRA8(const void* src, int width, int height, unsigned char* dst);
