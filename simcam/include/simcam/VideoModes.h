#pragma once
// The media types the module's three capture sources announce and the byte layout of every frame
// they deliver.
//
// Sizes are as announced, extra rows and columns included:
// - depth "Z16 ": W x (H + 1), 16-bit depth in millimetres; the last row holds the trailer at its
//   start and the camera clock group in its last 16 bytes (clock = u32 in the last 4 bytes).
// - left/right "Y8i " / "Y12i" / "Y16i": (W + 12) x (H + 13); sample 0 of each pair is the left
//   imager and sample 1 the right, except in "Y12i", whose pairs hold the right sample first (as
//   the host's 12-bit unpacking reads them); the last row holds the trailer.
// - colour "YUY2": 1920 x 1080 or 640 x 480 with no extra row; the frame number is embedded in bit
//   0 of the 32 luminance bytes among the last 64 bytes of the frame.
// - colour "RW10": 1920 x 1081 or 640 x 481 (RAW10, 5 bytes per 4 pixels, red top-left); the last
//   row holds the trailer. Firmware that counts RAW10 widths in bytes (third version number not 0,
//   or fourth above 60, or a version text without four numbers) announces 2400 and 800 wide;
//   older firmware (such as "1.0.0.60") announces 1920 and 640.
// Depth and left/right sizes pair up as (W, H) = (628, 468), (628, 360), (628, 241), (480, 360),
// (320, 241). The 628-wide ones carry the camera's 640-pixel left/right lines (full, and cropped to
// 492 x 372 and 332 x 252); the narrower two are skipped by the library.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/types.h"
#include "simcam/Camera.h"

namespace simcam {

enum class PixelFormat { Z16, Y8i, Y12i, Y16i, YUY2, RAW10 };

struct VideoMode {
    PixelFormat format = PixelFormat::Z16;
    uint32_t width = 0, height = 0;  // as announced in the media type
    uint32_t fpsNumerator = 30, fpsDenominator = 1;
    // Fault and edge types a test adds: a non-square pixel aspect ratio, interlacing.
    bool interlaced = false;
    uint32_t aspectNumerator = 1, aspectDenominator = 1;

    double fps() const { return fpsDenominator ? double(fpsNumerator) / fpsDenominator : 0.0; }
    bool operator==(const VideoMode&) const = default;
};

// The frame layout of one mode.
struct FrameLayout {
    uint32_t pixelWidth = 0;  // real pixels per row
    uint32_t imageRows = 0;   // rows of picture (without the trailer row)
    uint32_t rowBytes = 0;
    uint32_t frameBytes = 0;
    int64_t trailerOffset = -1;  // bytes from the frame start; -1: none (YUY2)
    int64_t clockOffset = -1;    // depth only: the u32 camera clock
};

GUID subtypeOf(PixelFormat format);
const char* fourccOf(PixelFormat format);
uint32_t bitsPerPixel(PixelFormat format);

// Whether this firmware announces RAW10 widths in bytes.
bool rawWidthInBytes(const std::string& firmwareVersion);

// The announced types of one source, in announcement order.
std::vector<VideoMode> sourceModes(Stream stream, const std::string& firmwareVersion);

// Layout of a frame of `mode` on `stream`; frameBytes 0 when the mode is not one of the module's.
FrameLayout frameLayout(Stream stream, const VideoMode& mode);

// Trailer words (little-endian u32 from the trailer start).
constexpr uint32_t kMagicDepth = 0x04030201;
constexpr uint32_t kMagicLeftRight = 0x08070605;
constexpr uint32_t kMagicThird = 0x8A8B8C8D;
constexpr uint32_t kTrailerWords = 15;
constexpr int kWordMagic = 0, kWordFrameNumber = 1, kWordFrameStatus = 2, kWordModuleStatus = 9, kWordVdfStatus = 14;

// Writes the number into bit 0 of the 32 luminance bytes at `bytes` (stride 2): byte 2i carries
// bit 30 - i for even i and bit 32 - i for odd i.
void embedFrameNumber(uint8_t* bytes, uint32_t number);
uint32_t embeddedFrameNumber(const uint8_t* bytes);

}  // namespace simcam
