// Recording control: settings of the recorder; none of these reports a failure.

#include "frame/HXFrameSet.h"
#include "live/HX7Impl.h"

void HX7Impl::setRecordingDirectory(const char* directory) {
    // A null text names no directory: the setting stays.
    if (directory != nullptr) {
        recorder.setDirectory(directory);
    }
}

bool HX7Impl::setRecordingFileFormat(HXImageFileFormat format) {
    recorder.pnm = format == HX_PNM;
    return recorder.pnm;
}

void HX7Impl::startRecording(bool enable, int interval, bool overwrite) {
    recorder.enabled = enable;
    recorder.interval = interval;
    recorder.grabCount = 0;
    recorder.overwrite = overwrite;
}

void HX7Impl::stopRecording() { recorder.enabled = false; }

bool HX7Impl::isRecording() { return recorder.enabled; }

int HX7Impl::getRecordingInterval() { return recorder.interval; }

void HX7Impl::takeSnapshot(bool overwrite) {
    // Before the first capture there are no frames to write: nothing happens.
    if (!frameSet) {
        return;
    }
    HXLRZFrames* lrz = frameSet->lrzFrames();
    HXThirdFrame* third = frameSet->thirdFrame();
    recorder.snapshot(state, *lrz, *third, overwrite);
}
