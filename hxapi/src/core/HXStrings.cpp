// Names of the exported enumerations, one constant table each.

#include <cstddef>
#include <cstdint>

#include "hxapi/HXEnums.h"

namespace {

// N is deduced from the table, so the bound follows the table's length without a separate
// constant. With the 12 status names, 11 gives the last one, while 12 and -1 (4294967295 as
// unsigned) give `bad`. The result points to a string literal, so callers must not free it.
template <std::size_t N>
const char* lookup(const char* const (&names)[N], int32_t value, const char* bad) {
  // Negative values wrap to large unsigned ones and fall outside the table as well.
  const auto index = static_cast<uint32_t>(value);
  return index < N ? names[index] : bad;
}

// The position in a table is the numeric value it names. Adding, removing or moving a line shifts
// the names after it, so the order must stay in step with the enumeration.
constexpr const char* kStatusNames[] = {
    "HX_NO_ERROR",         "HX_FAILURE",        "HX_INVALID_CALL",       "HX_INVALID_ARG",
    "HX_INVALID_CALIBRATION", "HX_HARDWARE_MISSING", "HX_HARDWARE_ERROR", "HX_HARDWARE_IN_USE",
    "HX_FILE_ERROR",       "HX_MEMORY_ERROR",   "HX_UNSUPPORTED_CONFIG", "HX_FIRMWARE_OUT_OF_DATE",
};

// These positions are library values, not the device codes in HXStage.cpp: HX_LUMINANCE16 is entry
// 1 here but device code 10 there.
constexpr const char* kPixelFormatNames[] = {
    "HX_LUMINANCE8",          "HX_LUMINANCE16",           "HX_RGB8",
    "HX_BGRA8",               "HX_NATIVE_L_LUMINANCE8",   "HX_NATIVE_L_LUMINANCE16",
    "HX_NATIVE_RL_LUMINANCE8", "HX_NATIVE_RL_LUMINANCE12", "HX_NATIVE_RL_LUMINANCE16",
    "HX_NATIVE_YUY2",         "HX_NATIVE_RAW10",
};

// The closing COUNT entry is a name like the others: value 3 gives "HX_EMITTER_COUNT", and 4 is
// the first value to give the bad text.
constexpr const char* kEmitterTypeNames[] = {
    "HX_EMITTER_NONE", "HX_EMITTER_LD2", "HX_EMITTER_LD3", "HX_EMITTER_COUNT"};

// This table has no COUNT entry, so 2 already gives the bad text.
constexpr const char* kImageFileFormatNames[] = {"HX_PNG", "HX_PNM"};

constexpr const char* kLensCoatingTypeNames[] = {
    "HX_LENS_COATING_UNKNOWN", "HX_LENS_COATING_IR_CUT",         "HX_LENS_COATING_ALL_PASS",
    "HX_LENS_COATING_IR_PASS", "HX_LENS_COATING_IR_PASS_859_43", "HX_LENS_COATING_COUNT",
};

constexpr const char* kLensTypeNames[] = {
    "HX_LENS_UNKNOWN",    "HX_LENS_HXL103",  "HX_LENS_HXL821C",   "HX_LENS_HXL202A",
    "HX_LENS_HXL203",     "HX_LENS_PENTAR2514", "HX_LENS_HXL924A", "HX_LENS_AZW58",
    "HX_LENS_Largo9386",  "HX_LENS_HX6100",  "HX_LENS_HX6177",    "HX_LENS_HX6237",
    "HX_LENS_HX6233",     "HX_LENS_HX917",   "HX_LENS_COUNT",
};

constexpr const char* kPlatformImagerTypeNames[] = {
    "HX_IMAGER_UNKNOWN", "HX_IMAGER_PLT8858", "HX_IMAGER_COUNT"};

}  // namespace

// The fallback text carries the enumeration's name, so a printed bad value still shows which type
// it came from.
const char* HXStatusString(HXStatus value) {
  return lookup(kStatusNames, value, "{bad HXStatus}");
}

const char* HXPixelFormatString(HXPixelFormat value) {
  return lookup(kPixelFormatNames, value, "{bad HXPixelFormat}");
}

const char* HXEmitterTypeString(HXEmitterType value) {
  return lookup(kEmitterTypeNames, value, "{bad HXEmitterType}");
}

const char* HXImageFileFormatString(HXImageFileFormat value) {
  return lookup(kImageFileFormatNames, value, "{bad HXImageFileFormat}");
}

const char* HXLensCoatingTypeString(HXLensCoatingType value) {
  return lookup(kLensCoatingTypeNames, value, "{bad HXLensCoatingType}");
}

const char* HXLensTypeString(HXLensType value) {
  return lookup(kLensTypeNames, value, "{bad HXLensType}");
}

const char* HXPlatformImagerTypeString(HXPlatformImagerType value) {
  return lookup(kPlatformImagerTypeNames, value, "{bad HXPlatformImagerType}");
}
