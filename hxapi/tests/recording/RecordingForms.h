#pragma once
// The forms the recording and playback tests record a live capture in, and the modes a form sets
// on the live camera before it captures.

#include <gtest/gtest.h>

#include "hxapi/HXAPI.h"
#include "hxapi/HXThird.h"

namespace hxtest {

struct RecordingForm {
  const char* name;
  HXImageFileFormat fileFormat;
  bool lrRectified;
  HXPixelFormat lrFormat;
  HXPixelFormat thirdFormat;
  bool crop = false;  // the left/right images cropped to the depth image's size
};

// The first mode of the wanted kind at 30 frames a second, whatever its size.
template <typename Get>
bool chooseMode(int count, Get&& get, HXPixelFormat format, int& width, int& height) {
  for (int i = 0; i < count; ++i) {
    int w = 0, h = 0, f = 0;
    HXPixelFormat p = HX_LUMINANCE8;
    if (get(i, w, h, f, p) && f == 30 && p == format) {
      width = w;
      height = h;
      return true;
    }
  }
  return false;
}

// Sets the form's left/right/depth and Third modes at 30 frames a second on a probed camera.
inline void setFormModes(HXAPI* api, const RecordingForm& form) {
  HXThird* third = api->getThirdInterface();
  ASSERT_NE(third, nullptr);
  int w = 0, h = 0;
  ASSERT_TRUE(chooseMode(
      api->getLRZResolutionModeCount(form.lrRectified),
      [&](int i, int& mw, int& mh, int& f, HXPixelFormat& p) {
        return api->getLRZResolutionMode(form.lrRectified, i, mw, mh, f, p);
      },
      form.lrFormat, w, h));
  ASSERT_TRUE(api->setLRZResolutionMode(form.lrRectified, w, h, 30, form.lrFormat)) << api->getLastErrorText();
  ASSERT_TRUE(chooseMode(
      third->getThirdResolutionModeCount(false),
      [&](int i, int& mw, int& mh, int& f, HXPixelFormat& p) {
        return third->getThirdResolutionMode(false, i, mw, mh, f, p);
      },
      form.thirdFormat, w, h));
  ASSERT_TRUE(third->setThirdResolutionMode(false, w, h, 30, form.thirdFormat)) << api->getLastErrorText();
}

}  // namespace hxtest
