#pragma once
// Reads a recording directory back: its header files into what a live camera would have found on
// the camera (a camera state and the stream modes the recording can play), the list of recorded
// frame numbers with the position of the next frame to play, and one frame's image files per read
// into the four stream images.
//
// Frame files are read through the stream folders opened when the frames were listed: a folder
// or file that is a link, and anything but a regular file, is never read. A file is taken only
// when it holds exactly the stream's shape, and it is decoded into a second buffer that replaces
// the stream image only once complete, so a damaged or missing file leaves the last frame read.
// A stream image placed over memory of the caller's (placeImages) is read into in place instead:
// PNM and raw files once their size is checked, PNG files through the second buffer.
//
// Threads: no lock. readHeader reads files only and changes nothing shared (any thread); the other
// operations are called by the playback object on its caller's one thread.

#include <cstdint>
#include <string>
#include <vector>

#include "core/HXPlatform.h"
#include "hxapi/HXEnums.h"
#include "imagefiles/PngIO.h"
#include "rectify/HXImage.h"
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

// The frame number a frame file name stands for: the decimal digits before its first "." (the
// whole name without one), 1 to 10 of them with a value that fits 32 bits. Names with anything
// else there ("+12.png", " 7.pgm", "abc") stand for none: false.
bool parseFrameFileName(const std::string& name, int32_t& frameNumber);

class HXRecordingReader {
  public:
    // Throws HXError HX_FILE_ERROR naming the first missing or corrupt file, the files tried in
    // the order calibration, camera information, configuration. Header files are regular files,
    // never links.
    HXRecordingHeader readHeader() const;

    // Takes `path` as the directory and lists the frame numbers of its folders "Left", "Right",
    // "Z" and "Third": ascending, once each, from the first number at least `firstFrameNumber`
    // (when that is 0 or more and some number reaches it), at most `maxFrameCount` of them (when
    // that is 0 or more). Rewinds. A missing directory or folder lists nothing.
    void scanFrames(const std::string& path, int32_t firstFrameNumber, int32_t maxFrameCount);
    // Moves to the first listed number at least `frameNumber`; past the end to the first (loop on)
    // or the last (-1 for an empty list). The new position.
    int32_t seekFrame(int32_t frameNumber);
    // The number at the position; 0 for an empty list.
    int32_t getCurrentFrameNumber() const;

    // New stream images in the current modes' shapes of the enabled streams (zero-filled), empty
    // images for the others; forgets which frames were read and every placement. Throws
    // std::bad_alloc and then changes nothing.
    void prepareImages(const HXCameraState& state);
    // Places each stream image given non-null memory over that memory, cleared: at least the
    // image's size in bytes, valid and written by nobody else until the next prepareImages. Frames
    // are then read straight into it, so memory that the caller hands out needs no copy per frame.
    // Call once after prepareImages and before the first readNextFrame; empty images stay as they are.
    void placeImages(unsigned char* left, unsigned char* right, unsigned char* z, unsigned char* third);
    // placeImages was called since the last prepareImages.
    bool imagesPlaced() const { return placed_; }
    // Reads the frame at the position and moves on: past the last number to the first (loop on)
    // or stays on the last. While the stream images of a group are all prepared and none of that
    // group has been read since prepareImages, later numbers are tried in the same call, at most
    // one pass over the list.
    void readNextFrame();

    std::string directory;
    std::vector<int32_t> frameNumbers;
    int32_t position = 0;
    bool loop = false;
    // The frame each group last read, valid once its flag is set (frame 0 included).
    int32_t lrzFrameNumber = 0;
    int32_t thirdFrameNumber = 0;
    bool lrzRead = false;
    bool thirdRead = false;
    HXImage leftImage;
    HXImage rightImage;
    HXImage zImage;
    HXImage thirdImage;

  private:
    // A stream's folder, its decoding buffer and the frame its image holds.
    struct Stream {
        HXFolder folder;
        HXImage spare;
        int32_t heldNumber = 0;
        bool holding = false;
        bool inPlace = false;  // the image lies over placed memory: no buffer exchange
    };
    // Reads frame `n` of one stream into `image` (PNG, then PNM, then raw, as the format allows).
    // True when the image holds frame n afterwards; an empty image is never read.
    bool readStreamImage(HXImage& image, Stream& stream, int32_t n);

    Stream left_;
    Stream right_;
    Stream z_;
    Stream third_;
    PngFileReader pngReader_;
    bool placed_ = false;
};
