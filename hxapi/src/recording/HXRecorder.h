#pragma once
// Writes a recording directory while a camera object captures: the header (calibration record,
// camera-information block, "Configuration.txt" and one folder per recorded stream) and one image
// file per recorded frame. Writing is synchronous on the caller's thread and reports nothing to
// the caller; failures are logged at ERROR, once per capture and kind, and a header that was not
// written whole is tried again at the next write.
//
// Threads: no lock. Every call comes from one camera operation at a time (settings, start and
// stop of capture, grab, snapshot); the camera's caller serialises them.

#include <cstdint>
#include <optional>
#include <string>

#include "hxapi/HXEnums.h"
#include "imagefiles/PngIO.h"

struct HXCameraState;
class HXImage;
class HXLRZFrames;
class HXThirdFrame;

class HXRecorder {
  public:
    // A changed directory starts a new recording: the next write writes the header again.
    void setDirectory(const std::string& newDirectory);
    // PNM exactly for HX_PNM, PNG for any other value; the answer is the new PNM flag.
    bool setImageFileFormat(HXImageFileFormat format);
    // Stores the three settings and restarts the grab count.
    void enable(bool on, int32_t everyNth, bool clear);
    void disable() { enabled = false; }
    bool isEnabled() const { return enabled; }
    int32_t getInterval() const { return interval; }

    // Start of capture, once the start time is in the state: the header while enabled.
    void onStartCapture(const HXCameraState& state);
    // Stop of capture: the next recorded capture starts with a new header.
    void onStopCapture();
    // Each grab while enabled: counted; every interval-th grab writes the header (once) and the
    // frames, and restarts the count.
    void onGrab(const HXCameraState& state, HXLRZFrames& lrz, HXThirdFrame& third);
    // One write of the current frames whatever the settings; overwriteOnce stands in for the
    // overwrite flag during this snapshot only.
    void snapshot(const HXCameraState& state, HXLRZFrames& lrz, HXThirdFrame& third, bool overwriteOnce);

    // Nothing when the header is written already.
    void writeHeader(const HXCameraState& state);
    void writeLRZFrames(const HXCameraState& state, HXLRZFrames& lrz);
    void writeThirdFrame(const HXCameraState& state, HXThirdFrame& third);
    // One stream image into `folder` as frame `frameNumber`; an image without pixels writes nothing.
    void writeImage(const char* folder, int32_t frameNumber, const HXImage& image);

    // The file name of a frame: at least six digits and the extension of its format and form.
    static std::string frameFileName(int32_t frameNumber, HXPixelFormat format, bool pnm);
    // The whole "Configuration.txt" of a state, lines ended by the host's line end.
    static std::string configurationText(const HXCameraState& state);

    std::string directory = "./recording";
    bool enabled = false;
    bool headerWritten = false;
    bool overwrite = false;  // empty an existing directory at the first header write
    // Empty until a frame of the stream was written: matches no frame number, 0 included.
    std::optional<int32_t> lastLRZFrameNumber;
    std::optional<int32_t> lastThirdFrameNumber;
    int32_t interval = 0;  // record every Nth grab; 0 and 1 record every grab
    int32_t grabCount = 0;
    bool pnm = false;  // PNM files instead of PNG

  private:
    enum Failure : unsigned { kFolderNotMade = 1, kFileNotOpened = 2, kShortWrite = 4 };
    // Logs a failure of `kind` at ERROR unless one of that kind was logged since the last stop.
    void reportFailure(Failure kind, const std::string& text);
    // Creates or truncates `path` and writes `size` bytes; false (reported) on any failure.
    bool writeFile(const std::string& path, const void* bytes, size_t size);
    // Starts a new recording: header, clear and reports as at the start.
    void resetRecording();

    bool clearedForHeader = false;  // the overwrite flag acted for the header being written
    unsigned reportedFailures = 0;
    PngFileWriter pngWriter;
};
