/*
 * Answers format and name queries by scanning two constant tables: one row per format code with
 * its bits per pixel and subtypes, and a pair of source names per stream. Nothing is modified, so
 * calls need no order or lock.
 */
#include "device/DeviceFormats.h"

#include <cstring>

#include "platform/mfapi.h"

namespace {

// The parameter takes exactly four characters and the terminator, so shorter codes are padded with
// spaces.
constexpr GUID sub(const char (&code)[5]) { return MFVideoSubtypeFromFourCC(MFMakeFourCC(code)); }

// Codes have gaps (4, then 10), so a row's index is not its code and lookups must scan.
const HXDeviceFormat kFormats[] = {
    {0, 8, sub("Y8l "), sub("Y8  ")},    {1, 16, sub("Y16l"), sub("Y16 ")}, {2, 16, sub("Y8i "), sub("Y8I ")},
    {3, 32, sub("Y16i"), sub("Y16I")},   {4, 24, sub("Y12i"), sub("Y12I")}, {10, 16, sub("Z16 "), sub("Z16 ")},
    {20, 16, sub("YUY2"), sub("YUY2")},  {21, 10, sub("RW10"), sub("RW10")},
};

}  // namespace

const HXDeviceFormat* findDeviceFormat(int code) {
  for (const auto& f : kFormats)
    if (f.code == code) return &f;
  return nullptr;
}

int deviceFormatBitsPerPixel(int code) {
  const HXDeviceFormat* f = findDeviceFormat(code);
  return f ? f->bitsPerPixel : 0;
}

int deviceFormatOfSubtype(const GUID& subtype, int stream) {
  for (const auto& f : kFormats) {
    if (!(f.subtype1 == subtype) && !(f.subtype2 == subtype)) continue;
    if (f.code == 20 && stream != 2) return -1;
    return f.code;
  }
  return -1;
}

const char* const kHXStreamNames[3][2] = {
    {"Quorin(R) Tavrix(TM) 3D Camera (M710) Depth", "HX7 Depth Camera"},
    {"Quorin(R) Tavrix(TM) 3D Camera (M710) Left-Right", "HX7 VaDu Camera"},
    {"Quorin(R) Tavrix(TM) 3D Camera (M710) RGB", "HX7 WebCam"},
};

int streamKindOfName(const char* name) {
  if (name == nullptr) return -1;
  for (int s = 0; s < 3; ++s)
    for (const char* n : kHXStreamNames[s])
      if (std::strcmp(name, n) == 0) return s;
  return -1;
}
