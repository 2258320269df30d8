/*
 * Finds a pixel format by linear search in a constant table and hands back a reference to the row,
 * which stays valid for the whole run.
 */
#include "image/PixelFormatInfo.h"

#include "core/HXError.h"

namespace hx::image {
namespace {

// HX_NATIVE_RAW10 packs 4 pixels of 10 bits into 5 bytes; HX_NATIVE_RL_LUMINANCE12 needs 3 because
// its group holds two samples.
constexpr PixelFormatInfo kTable[] = {
    {HX_LUMINANCE8, false, 1, 8, 1, 1},
    {HX_LUMINANCE16, false, 1, 16, 1, 2},
    {HX_RGB8, false, 3, 8, 1, 3},
    {HX_BGRA8, false, 4, 8, 1, 4},
    {HX_NATIVE_L_LUMINANCE8, false, 1, 8, 1, 1},
    {HX_NATIVE_L_LUMINANCE16, false, 1, 16, 1, 2},
    {HX_NATIVE_RL_LUMINANCE8, true, 1, 8, 1, 2},
    {HX_NATIVE_RL_LUMINANCE12, true, 1, 12, 1, 3},
    {HX_NATIVE_RL_LUMINANCE16, true, 1, 16, 1, 4},
    {HX_NATIVE_YUY2, false, 3, 8, 2, 4},
    {HX_NATIVE_RAW10, false, 3, 10, 4, 5},
};

}  // namespace

const PixelFormatInfo& getPixelFormatInfo(HXPixelFormat format) {
  for (const PixelFormatInfo& row : kTable) {
    if (row.format == format) return row;
  }
  throw HXError(HX_INVALID_ARG, "Invalid pixel format");
}

}  // namespace hx::image
