/*
 * Turns a stream and a firmware version into the list of modes on offer, and a mode into the byte
 * layout of its frames. One size table feeds both the depth and the left/right lists, so an edit
 * to it changes both streams. Except in YUY2, a mode's height counts one trailer row below the
 * picture, which frameLayout takes off again. The last two functions store a frame number in the
 * low bits of image bytes and read it back.
 */
#include "simcam/VideoModes.h"

#include <cstdio>
#include <sstream>

#include "platform/mfapi.h"

namespace simcam {

// Packs the code with its first character in the lowest byte. All four characters are read, so the
// shorter names need their padding spaces.
GUID subtypeOf(PixelFormat format) {
    const char* code = fourccOf(format);
    return MFVideoSubtypeFromFourCC(DWORD(uint8_t(code[0])) | (DWORD(uint8_t(code[1])) << 8) |
                                    (DWORD(uint8_t(code[2])) << 16) | (DWORD(uint8_t(code[3])) << 24));
}

const char* fourccOf(PixelFormat format) {
    switch (format) {
        case PixelFormat::Z16: return "Z16 ";
        case PixelFormat::Y8i: return "Y8i ";
        case PixelFormat::Y12i: return "Y12i";
        case PixelFormat::Y16i: return "Y16i";
        case PixelFormat::YUY2: return "YUY2";
        default: return "RW10";
    }
}

uint32_t bitsPerPixel(PixelFormat format) {
    switch (format) {
        case PixelFormat::Z16:
        case PixelFormat::Y8i:
        case PixelFormat::YUY2: return 16;
        case PixelFormat::Y12i: return 24;
        case PixelFormat::Y16i: return 32;
        default: return 10;
    }
}

bool rawWidthInBytes(const std::string& firmwareVersion) {
    std::string text = firmwareVersion;
    for (char& c : text)
        if (c == '.') c = ' ';
    std::istringstream in(text);
    long a, b, c, d;
    if (!(in >> a >> b >> c >> d)) return true;
    return c != 0 || d > 60;
}

namespace {

struct LrzSize {
    uint32_t w, h;
    std::vector<uint32_t> rates;
};
const std::vector<LrzSize>& lrzSizes() {
    static const std::vector<LrzSize> sizes = {
        {628, 468, {30, 60}},     {628, 360, {30, 60}},     {628, 241, {30, 60, 90}},
        {480, 360, {30, 60, 90}}, {320, 241, {30, 60, 90}}};
    return sizes;
}

VideoMode mode(PixelFormat f, uint32_t w, uint32_t h, uint32_t fps) {
    VideoMode m;
    m.format = f;
    m.width = w;
    m.height = h;
    m.fpsNumerator = fps;
    return m;
}

}  // namespace

std::vector<VideoMode> sourceModes(Stream stream, const std::string& firmwareVersion) {
    std::vector<VideoMode> out;
    switch (stream) {
        case Stream::Depth:
            for (auto& s : lrzSizes())
                for (uint32_t r : s.rates) out.push_back(mode(PixelFormat::Z16, s.w, s.h + 1, r));
            break;
        case Stream::LeftRight:
            for (PixelFormat f : {PixelFormat::Y8i, PixelFormat::Y12i, PixelFormat::Y16i})
                for (auto& s : lrzSizes())
                    for (uint32_t r : s.rates) out.push_back(mode(f, s.w + 12, s.h + 13, r));
            break;
        case Stream::Third: {
            bool inBytes = rawWidthInBytes(firmwareVersion);
            for (uint32_t r : {30u, 15u}) out.push_back(mode(PixelFormat::YUY2, 1920, 1080, r));
            for (uint32_t r : {60u, 30u, 15u}) out.push_back(mode(PixelFormat::YUY2, 640, 480, r));
            for (uint32_t r : {30u, 15u}) out.push_back(mode(PixelFormat::RAW10, inBytes ? 2400 : 1920, 1081, r));
            for (uint32_t r : {60u, 30u, 15u}) out.push_back(mode(PixelFormat::RAW10, inBytes ? 800 : 640, 481, r));
            break;
        }
    }
    return out;
}

// A format that does not belong to the stream, or an unusable size, gives a default layout;
// renderImage tests for this through frameBytes. Z16 at 628 x 469 gives 1256-byte rows, 468
// picture rows, a trailer at 587808 and a clock at 589060, the last four bytes of the frame.
FrameLayout frameLayout(Stream stream, const VideoMode& m) {
    FrameLayout l;
    if (m.width == 0 || m.height < 2) return l;
    switch (m.format) {
        case PixelFormat::Z16:
            if (stream != Stream::Depth) return l;
            l.pixelWidth = m.width;
            l.imageRows = m.height - 1;
            l.rowBytes = 2 * m.width;
            l.frameBytes = l.rowBytes * m.height;
            l.trailerOffset = int64_t(l.rowBytes) * l.imageRows;
            l.clockOffset = l.frameBytes - 4;
            break;
        case PixelFormat::Y8i:
        case PixelFormat::Y12i:
        case PixelFormat::Y16i:
            if (stream != Stream::LeftRight) return l;
            l.pixelWidth = m.width;
            l.imageRows = m.height - 1;
            l.rowBytes = m.width * bitsPerPixel(m.format) / 8;
            l.frameBytes = l.rowBytes * m.height;
            l.trailerOffset = int64_t(l.rowBytes) * l.imageRows;
            break;
        case PixelFormat::YUY2:
            // Two neighbouring pixels share one pair of chroma bytes, so an odd width cannot be
            // stored.
            if (stream != Stream::Third || m.width % 2) return l;
            l.pixelWidth = m.width;
            l.imageRows = m.height;
            l.rowBytes = 2 * m.width;
            l.frameBytes = l.rowBytes * m.height;
            break;
        case PixelFormat::RAW10: {
            if (stream != Stream::Third) return l;
            // Widths of 2400 and 800 are byte counts of 1920 and 640 pixels.
            uint32_t pixels = (m.width == 2400 || m.width == 800) ? m.width * 4 / 5 : m.width;
            // Four pixels pack into five bytes, so a row must hold whole groups.
            if (pixels % 4) return l;
            l.pixelWidth = pixels;
            l.imageRows = m.height - 1;
            l.rowBytes = pixels * 5 / 4;
            l.frameBytes = l.rowBytes * m.height;
            l.trailerOffset = int64_t(l.rowBytes) * l.imageRows;
            break;
        }
    }
    // The trailer has to fit in a single row, with 16 bytes more when a clock offset is set, so
    // very narrow modes are rejected here.
    if (l.trailerOffset >= 0 && l.rowBytes < kTrailerWords * 4 + (l.clockOffset >= 0 ? 16 : 0)) return FrameLayout{};
    return l;
}

// Bits are taken in the order 30, 31, 28, 29 and so on down to 0, 1, and go into the lowest bit of
// bytes 0, 2, 4 up to 62. The buffer therefore needs at least 63 bytes. Number 1 sets the low bit
// of byte 60 only.
void embedFrameNumber(uint8_t* bytes, uint32_t number) {
    for (int i = 0; i < 32; ++i) {
        int bit = (i % 2 == 0) ? 30 - i : 32 - i;
        bytes[2 * i] = uint8_t((bytes[2 * i] & ~1u) | ((number >> bit) & 1u));
    }
}

// The bit order must stay the same as in embedFrameNumber, or numbers come back scrambled.
uint32_t embeddedFrameNumber(const uint8_t* bytes) {
    uint32_t number = 0;
    for (int i = 0; i < 32; ++i) {
        int bit = (i % 2 == 0) ? 30 - i : 32 - i;
        number |= uint32_t(bytes[2 * i] & 1u) << bit;
    }
    return number;
}

}  // namespace simcam
