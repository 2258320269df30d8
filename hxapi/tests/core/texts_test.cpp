/*
 * Fixes the text that each enum-to-string function gives for its enumerators, together with the
 * numbers behind them. Every text test hands a function and a table of raw values to one shared
 * helper, which casts each value to the enum and compares the strings. The tables run from 0
 * without gaps and go on past the last enumerator and below zero, where a "{bad ...}" text naming
 * the enum is expected in place of null. The last test checks a few numbers and sizes directly.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hxapi/HXEnums.h"

namespace {

// The value is kept as a plain integer so that a table can also list numbers that have no
// enumerator.
struct TextCase {
  int32_t value;
  const char* text;
};

// Enum is deduced from the function pointer alone, which lets callers pass the table as a braced
// list. The expectation is not fatal, so one wrong text does not hide the rows after it, and the
// printed value tells which row failed.
template <typename Enum>
void expectTexts(const char* (*toText)(Enum), const std::vector<TextCase>& cases) {
  for (const TextCase& c : cases) {
    EXPECT_STREQ(toText(static_cast<Enum>(c.value)), c.text) << "value " << c.value;
  }
}

// Besides 12 and -1, the neighbours of the valid range, the extremes of int32_t are tried: a
// lookup that checks only one bound, or narrows the value first, would fail on them.
TEST(CoreTexts, Status) {
  expectTexts(HXStatusString, {{0, "HX_NO_ERROR"},
                               {1, "HX_FAILURE"},
                               {2, "HX_INVALID_CALL"},
                               {3, "HX_INVALID_ARG"},
                               {4, "HX_INVALID_CALIBRATION"},
                               {5, "HX_HARDWARE_MISSING"},
                               {6, "HX_HARDWARE_ERROR"},
                               {7, "HX_HARDWARE_IN_USE"},
                               {8, "HX_FILE_ERROR"},
                               {9, "HX_MEMORY_ERROR"},
                               {10, "HX_UNSUPPORTED_CONFIG"},
                               {11, "HX_FIRMWARE_OUT_OF_DATE"},
                               {12, "{bad HXStatus}"},
                               {-1, "{bad HXStatus}"},
                               {INT32_MIN, "{bad HXStatus}"},
                               {INT32_MAX, "{bad HXStatus}"}});
}

// The valid range ends at 10 because this enum has no count enumerator with a text of its own; 11
// is already bad.
TEST(CoreTexts, PixelFormat) {
  expectTexts(HXPixelFormatString, {{0, "HX_LUMINANCE8"},
                                    {1, "HX_LUMINANCE16"},
                                    {2, "HX_RGB8"},
                                    {3, "HX_BGRA8"},
                                    {4, "HX_NATIVE_L_LUMINANCE8"},
                                    {5, "HX_NATIVE_L_LUMINANCE16"},
                                    {6, "HX_NATIVE_RL_LUMINANCE8"},
                                    {7, "HX_NATIVE_RL_LUMINANCE12"},
                                    {8, "HX_NATIVE_RL_LUMINANCE16"},
                                    {9, "HX_NATIVE_YUY2"},
                                    {10, "HX_NATIVE_RAW10"},
                                    {11, "{bad HXPixelFormat}"},
                                    {-1, "{bad HXPixelFormat}"}});
}

// The count enumerator is an ordinary value with its own text, so 3 gives "HX_EMITTER_COUNT" and
// the first bad value is 4. A new emitter type placed before it moves both numbers.
TEST(CoreTexts, EmitterType) {
  expectTexts(HXEmitterTypeString, {{0, "HX_EMITTER_NONE"},
                                    {1, "HX_EMITTER_LD2"},
                                    {2, "HX_EMITTER_LD3"},
                                    {3, "HX_EMITTER_COUNT"},
                                    {4, "{bad HXEmitterType}"},
                                    {-1, "{bad HXEmitterType}"}});
}

TEST(CoreTexts, ImageFileFormat) {
  expectTexts(HXImageFileFormatString, {{0, "HX_PNG"},
                                        {1, "HX_PNM"},
                                        {2, "{bad HXImageFileFormat}"},
                                        {-1, "{bad HXImageFileFormat}"}});
}

// As with the emitters, the count has a text: 5 is valid and 6 is the first bad value.
TEST(CoreTexts, LensCoatingType) {
  expectTexts(HXLensCoatingTypeString, {{0, "HX_LENS_COATING_UNKNOWN"},
                                        {1, "HX_LENS_COATING_IR_CUT"},
                                        {2, "HX_LENS_COATING_ALL_PASS"},
                                        {3, "HX_LENS_COATING_IR_PASS"},
                                        {4, "HX_LENS_COATING_IR_PASS_859_43"},
                                        {5, "HX_LENS_COATING_COUNT"},
                                        {6, "{bad HXLensCoatingType}"},
                                        {-1, "{bad HXLensCoatingType}"}});
}

// Values 0 to 13 are the lens entries, with unknown as 0, and 14 is their count. The texts repeat
// the enumerators' spelling exactly, including the mixed case of value 8.
TEST(CoreTexts, LensType) {
  expectTexts(HXLensTypeString, {{0, "HX_LENS_UNKNOWN"},
                                 {1, "HX_LENS_HXL103"},
                                 {2, "HX_LENS_HXL821C"},
                                 {3, "HX_LENS_HXL202A"},
                                 {4, "HX_LENS_HXL203"},
                                 {5, "HX_LENS_PENTAR2514"},
                                 {6, "HX_LENS_HXL924A"},
                                 {7, "HX_LENS_AZW58"},
                                 {8, "HX_LENS_Largo9386"},
                                 {9, "HX_LENS_HX6100"},
                                 {10, "HX_LENS_HX6177"},
                                 {11, "HX_LENS_HX6237"},
                                 {12, "HX_LENS_HX6233"},
                                 {13, "HX_LENS_HX917"},
                                 {14, "HX_LENS_COUNT"},
                                 {15, "{bad HXLensType}"},
                                 {-1, "{bad HXLensType}"}});
}

TEST(CoreTexts, PlatformImagerType) {
  expectTexts(HXPlatformImagerTypeString, {{0, "HX_IMAGER_UNKNOWN"},
                                           {1, "HX_IMAGER_PLT8858"},
                                           {2, "HX_IMAGER_COUNT"},
                                           {3, "{bad HXPlatformImagerType}"},
                                           {-1, "{bad HXPlatformImagerType}"}});
}

// The tables above use bare numbers and would not notice if an enumerator in the header changed
// its value. Checking a late enumerator catches an insertion or removal anywhere before it, as
// that shifts the implicit numbering. The size of 4 bytes matches the int32_t values used in the
// tables.
TEST(CoreTexts, EnumeratorsCarryTheirValues) {
  EXPECT_EQ(HX_FIRMWARE_OUT_OF_DATE, 11);
  EXPECT_EQ(HX_NATIVE_RAW10, 10);
  EXPECT_EQ(HX_LENS_COUNT, 14);
  EXPECT_EQ(sizeof(HXStatus), 4u);
  EXPECT_EQ(sizeof(HXPixelFormat), 4u);
}

}  // namespace
