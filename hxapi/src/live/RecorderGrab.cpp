// The recorder's grab and snapshot hooks. This build writes no recording files; it keeps the
// counting and bookkeeping that decide which grabs a recording would hold.

#include "frame/HXFrameSet.h"
#include "live/HXRecorder.h"

void HXRecorder::onGrab(const HXCameraState& /*state*/, const HXLRZFrames& /*lrz*/, const HXThirdFrame& /*third*/) {
  if (!enabled) {
    return;
  }
  ++grabCount;
  if (grabCount >= interval) {
    // Here the header (once) and this grab's frames would be written.
    grabCount = 0;
  }
}

void HXRecorder::snapshot(const HXCameraState& /*state*/, const HXLRZFrames& lrz, const HXThirdFrame& third,
                          bool overwriteOnce) {
  const bool kept = overwrite;
  overwrite = overwriteOnce;
  // Each stream whose frame differs from the last one written would be written now.
  lastLRZFrameNumber = lrz.getFrameNumber();
  lastThirdFrameNumber = third.getFrameNumber();
  overwrite = kept;
}
