#pragma once
// Playback control of a recording player (HXCreate with HX_PLATFORM_FILE). A live camera has none.

#include <cstdint>

#include "hxapi/export.h"

class HXAPI_EXPORT HXFile {
  public:
    HXFile(const HXFile&) = delete;
    HXFile& operator=(const HXFile&) = delete;

    virtual void openRecording(const char* directory, int32_t firstFrameNumber, int32_t maxFrameCount) = 0;
    // Returns the directory text; writes the first recorded frame number and the frame count.
    virtual const char* getRecordingRange(int32_t& firstFrameNumber, int32_t& frameCount) = 0;
    virtual bool isLeftRecorded() = 0;
    virtual bool isRightRecorded() = 0;
    virtual bool isZRecorded() = 0;
    virtual bool isThirdRecorded() = 0;
    virtual bool isLRRecordedRectified() = 0;
    virtual bool isThirdRecordedRectified() = 0;
    virtual void setLooping(bool looping) = 0;
    virtual bool isLooping() = 0;
    // Moves to the first recorded frame numbered at least `frameNumber`; returns the position.
    virtual int32_t seekFrame(int32_t frameNumber) = 0;
    virtual int32_t getCurrentFrameNumber() = 0;

  protected:
    HXFile();
    virtual ~HXFile();
};
