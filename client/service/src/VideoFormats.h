#pragma once
// The lookups between the SDK's pixel formats and the service's video formats, over the core's
// constant pairs: they may run while the process's statics are destroyed.

#include "kiv/CoreTypes.h"

namespace kiv::com {

// std::out_of_range "invalid map<K, T> key" for a pixel format outside the table.
_ZtVideoFormat WireFormatOf(KZTImage::PixelFormat format);
// std::out_of_range "ZtVideoFormat no found." for a video format outside the table.
KZTImage::PixelFormat PixelFormatOf(_ZtVideoFormat format);

}  // namespace kiv::com
