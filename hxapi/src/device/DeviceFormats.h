#pragma once
// Device format codes of the camera's streams, their bits per pixel and the two media subtypes
// each accepts, and the capture sources' friendly names.

#include <cstdint>

#include "platform/types.h"

struct HXDeviceFormat {
  int code;
  int bitsPerPixel;
  GUID subtype1;
  GUID subtype2;
};

// The row of `code`, or null for a code the camera does not have (0 bits per pixel).
const HXDeviceFormat* findDeviceFormat(int code);
int deviceFormatBitsPerPixel(int code);
// The code of a media subtype read back from a stream's types, or -1 when it is not a mode of
// `stream` (YUY2 is a mode of stream 2 only).
int deviceFormatOfSubtype(const GUID& subtype, int stream);

// Friendly names of the capture sources by stream: [stream][0 or 1].
extern const char* const kHXStreamNames[3][2];
// 0, 1 or 2 for one of the six stream names, -1 for any other text (also for a source that only
// shares this camera's name prefix). The camera list and the search by position both count sources
// by it.
int streamKindOfName(const char* name);
