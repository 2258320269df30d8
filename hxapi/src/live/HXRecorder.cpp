#include "live/HXRecorder.h"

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
