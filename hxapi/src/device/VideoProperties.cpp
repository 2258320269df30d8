/*
 * Maps a numeric property kind to one of three driver interfaces and an identifier, then sets,
 * gets or queries the range through it. The three public functions follow one path: look up the
 * kind, check that its interface is present, make the call with retries, and accept S_OK alone as
 * success. No state is kept between calls.
 */
#include "device/VideoProperties.h"

#include <chrono>

#include "platform/clock.h"

namespace {

enum class Target { None, CameraControl, ProcAmp, PowerLine };

// The identifier has a meaning only within its target; the power-line calls take none, so it is 0
// there.
struct Property {
  Target target;
  LONG id;
};

Property propertyOf(int kind) {
  switch (kind) {
    case 0: return {Target::CameraControl, CameraControl_Exposure};
    case 1: return {Target::ProcAmp, VideoProcAmp_Gain};
    case 2: return {Target::ProcAmp, VideoProcAmp_Brightness};
    case 3: return {Target::ProcAmp, VideoProcAmp_Contrast};
    case 4: return {Target::ProcAmp, VideoProcAmp_Saturation};
    case 5: return {Target::ProcAmp, VideoProcAmp_Hue};
    case 6: return {Target::ProcAmp, VideoProcAmp_Gamma};
    case 7: return {Target::ProcAmp, VideoProcAmp_WhiteBalance};
    case 8: return {Target::ProcAmp, VideoProcAmp_Sharpness};
    case 9: return {Target::ProcAmp, VideoProcAmp_BacklightCompensation};
    case 10: return {Target::PowerLine, 0};
    case 11: return {Target::ProcAmp, VideoProcAmp_WhiteBalance};
    // Negative kinds end here as well as those above 11, and present then rejects them.
    default: return {Target::None, 0};
  }
}

// Must be checked before a driver call, because the switches in the calls send every target other
// than the first two to ksProcAmp.
bool present(const VideoPropertyInterfaces& ifs, Target target) {
  switch (target) {
    case Target::CameraControl: return ifs.cameraControl != nullptr;
    case Target::ProcAmp: return ifs.procAmp != nullptr;
    case Target::PowerLine: return ifs.ksProcAmp != nullptr;
    default: return false;
  }
}

// Calls again after a pause while the failure is neither E_HANDLE nor E_INVALIDARG, up to the
// retry count in all.
template <class Call>
HRESULT withRetries(const VideoPropertyRetries& retries, Call call) {
  HRESULT hr = call();
  // The first call counts, so a count of 1 or less means a single call. The defaults of 300 and 10
  // ms allow 299 pauses, blocking the caller for about 3 s plus the time of the calls.
  for (int made = 1; FAILED(hr) && hr != E_HANDLE && hr != E_INVALIDARG && made < retries.count; ++made) {
    platform::clock()->sleepFor(std::chrono::milliseconds(retries.pauseMs));
    hr = call();
  }
  return hr;
}

}  // namespace

bool setVideoProperty(const VideoPropertyInterfaces& ifs, const VideoPropertyRetries& retries, int kind,
                      int autoFlag, long value) {
  const Property p = propertyOf(kind);
  if (!present(ifs, p.target)) return false;
  // Only exactly 1 selects automatic; any other autoFlag is sent as manual.
  const LONG flags = autoFlag == 1 ? 1 : 2;
  HRESULT hr = withRetries(retries, [&] {
    switch (p.target) {
      case Target::CameraControl: return ifs.cameraControl->Set(p.id, LONG(value), flags);
      case Target::ProcAmp: return ifs.procAmp->Set(p.id, LONG(value), flags);
      default: return ifs.ksProcAmp->put_PowerlineFrequency(LONG(value), flags);
    }
  });
  // Another success code such as S_FALSE ends the retries but is still reported as false.
  return hr == S_OK;
}

bool getVideoProperty(const VideoPropertyInterfaces& ifs, const VideoPropertyRetries& retries, int kind,
                      long* flags, long* value) {
  const Property p = propertyOf(kind);
  // An unknown kind reports manual flags, whereas a known kind whose interface is null returns
  // below with both outputs untouched.
  if (p.target == Target::None) {
    if (flags) *flags = 2;
    return false;
  }
  if (!present(ifs, p.target)) return false;
  LONG got = 0, gotFlags = 0;
  HRESULT hr = withRetries(retries, [&] {
    switch (p.target) {
      case Target::CameraControl: return ifs.cameraControl->Get(p.id, &got, &gotFlags);
      case Target::ProcAmp: return ifs.procAmp->Get(p.id, &got, &gotFlags);
      default: return ifs.ksProcAmp->get_PowerlineFrequency(&got, &gotFlags);
    }
  });
  // Flags are written after a failed call too, as 2, and any driver flags other than 1 also become
  // 2. The value is stored only on success.
  if (flags) *flags = (hr == S_OK && gotFlags == 1) ? 1 : 2;
  if (value && hr == S_OK) *value = got;
  return hr == S_OK;
}

bool getVideoPropertyRange(const VideoPropertyInterfaces& ifs, const VideoPropertyRetries& retries, int kind,
                           long* minimum, long* maximum, long* step, long* defaultValue, long* capsFlags) {
  const Property p = propertyOf(kind);
  if (!present(ifs, p.target)) return false;
  LONG mn = 0, mx = 0, st = 0, df = 0, caps = 0;
  HRESULT hr = withRetries(retries, [&] {
    switch (p.target) {
      case Target::CameraControl: return ifs.cameraControl->GetRange(p.id, &mn, &mx, &st, &df, &caps);
      case Target::ProcAmp: return ifs.procAmp->GetRange(p.id, &mn, &mx, &st, &df, &caps);
      default: return ifs.ksProcAmp->getRange_PowerlineFrequency(&mn, &mx, &st, &df, &caps);
    }
  });
  // The outputs are written only past this point, so a failure changes none of them. Each pointer
  // may be null if the caller does not need that part.
  if (hr != S_OK) return false;
  if (minimum) *minimum = mn;
  if (maximum) *maximum = mx;
  if (step) *step = st;
  if (defaultValue) *defaultValue = df;
  if (capsFlags) *capsFlags = caps;
  return true;
}
