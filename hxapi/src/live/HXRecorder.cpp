#include "live/HXRecorder.h"

#include "frame/HXFrameSet.h"

void HXRecorder::setDirectory(const std::string& newDirectory) {
    if (newDirectory == directory) {
        return;
    }
    directory = newDirectory;
    headerWritten = false;
    lastLRZFrameNumber = 0;
    lastThirdFrameNumber = 0;
}

void HXRecorder::onStartCapture(const HXCameraState& /*state*/) {
    // No recording files are written by this build: the header stays unwritten.
}

void HXRecorder::onStopCapture() {
    headerWritten = false;
    lastLRZFrameNumber = 0;
    lastThirdFrameNumber = 0;
}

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
