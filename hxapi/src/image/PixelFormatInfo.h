#pragma once
// The pixel-format table: every byte-level size of an image comes from here.
#include <cstdint>

#include "hxapi/HXEnums.h"

namespace hx::image {

struct PixelFormatInfo {
  HXPixelFormat format;
  bool interleaved;  // left and right samples side by side in one pixel position
  int32_t channels;
  int32_t channelBits;
  int32_t pixelsPerGroup;  // smallest group of whole pixels ...
  int32_t bytesPerGroup;   // ... and its size in bytes
};

// Throws HXError (HX_INVALID_ARG, "Invalid pixel format") for a value outside the table.
const PixelFormatInfo& getPixelFormatInfo(HXPixelFormat format);

}  // namespace hx::image
