#pragma once
// Recording settings of a camera object and the hooks capture calls. This build keeps the
// settings and their bookkeeping but writes no files yet. Called from the object's one calling
// thread; no lock.

#include <cstdint>
#include <string>

struct HXCameraState;
class HXLRZFrames;
class HXThirdFrame;

class HXRecorder {
  public:
    // A changed directory starts a new recording: the next write writes the header again.
    void setDirectory(const std::string& newDirectory);
    // Start of capture: the header would be written here while recording is enabled.
    void onStartCapture(const HXCameraState& state);
    // Stop of capture: the next recorded capture starts with a new header.
    void onStopCapture();
    // Each grab while enabled: counted; every interval-th grab is recorded and restarts the count.
    void onGrab(const HXCameraState& state, const HXLRZFrames& lrz, const HXThirdFrame& third);
    // One write of the current frames whatever the settings; overwriteOnce stands in for overwrite.
    void snapshot(const HXCameraState& state, const HXLRZFrames& lrz, const HXThirdFrame& third,
                  bool overwriteOnce);

    std::string directory = "./recording";
    bool enabled = false;
    bool headerWritten = false;
    bool overwrite = false;
    int32_t lastLRZFrameNumber = 0;
    int32_t lastThirdFrameNumber = 0;
    int32_t interval = 0;  // record every Nth grab; 0 and 1 record every grab
    int32_t grabCount = 0;
    bool pnm = false;  // PNM files instead of PNG
};
