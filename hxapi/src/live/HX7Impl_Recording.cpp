// Recording control: settings of the recorder; none of these reports a failure.

#include "frame/HXFrameSet.h"
#include "live/HX7Impl.h"

void HX7Impl::setRecordingDirectory(const char* directory) {
    // A null text names no directory: the setting stays.
    if (directory != nullptr) {
        recorder.setDirectory(directory);
    }
}

bool HX7Impl::setRecordingFileFormat(HXImageFileFormat format) { return recorder.setImageFileFormat(format); }

void HX7Impl::startRecording(bool enable, int interval, bool overwrite) { recorder.enable(enable, interval, overwrite); }

void HX7Impl::stopRecording() { recorder.disable(); }

bool HX7Impl::isRecording() { return recorder.isEnabled(); }

int HX7Impl::getRecordingInterval() { return recorder.getInterval(); }

void HX7Impl::takeSnapshot(bool overwrite) {
    // Before the first capture there are no frames to write: nothing happens.
    if (!frameSet) {
        return;
    }
    HXLRZFrames* lrz = frameSet->lrzFrames();
    HXThirdFrame* third = frameSet->thirdFrame();
    recorder.snapshot(state, *lrz, *third, overwrite);
}
