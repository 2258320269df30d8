#pragma once
// Reads the header files of a recording directory back into what a live camera would have found
// on the camera: a camera state and the stream modes the recording can play.
//
// Threads: readHeader reads files only and changes nothing shared; any thread.

#include <string>

#include "hxapi/HXEnums.h"
#include "state/HXCameraState.h"
#include "state/HXResolutionModeTables.h"

struct HXRecordingHeader {
    HXCameraState state;
    // At most one left/right/Z mode; the Third modes in the order found; no platform modes.
    HXResolutionModeTables modes;
};

// The format whose HXPixelFormatString is exactly `text`; else HXError HX_FILE_ERROR
// "Invalid pixel format: <text>\n".
HXPixelFormat parsePixelFormat(const std::string& text);

class HXRecordingReader {
  public:
    // Throws HXError HX_FILE_ERROR naming the first missing or corrupt file, the files tried in
    // the order calibration, camera information, configuration.
    HXRecordingHeader readHeader() const;

    std::string directory;
};
