/*
 * Turns the modes a camera reports and its calibration record into three sorted lists of stream
 * modes, and answers count, index and exact-match queries on them. The left/right/Z and Third
 * builders keep device entries whose size the calibration also describes; the platform list comes
 * from the calibration alone. Each build emits one record per usable output format, then sorts and
 * drops equal keys. The lookups scan linearly and number rectified and non-rectified modes
 * separately. The lists live in the caller's HXResolutionModeTables, which must be filled first:
 * an empty list counts zero and makes the get and find functions throw.
 */
#include "live/StreamModeTables.h"

#include <algorithm>
#include <tuple>

#include "core/HXError.h"
#include "core/HXStage.h"
#include "hxdevice/HXDevice.h"
#include "image/PixelFormatInfo.h"

namespace {

// Left/right heights the depth pipeline takes, each with the columns it crops from the 640-pixel line.
int cropForLRHeight(int lrHeight) {
    // buildLRZModes subtracts the crop from 640 to get the usable width: 480 lines keep 640
    // columns, 372 lines keep 492 and 252 lines keep 332. Other heights give -1, which has to be
    // negative because 0 is a valid crop and the caller skips a mode on crop < 0.
    switch (lrHeight) {
        case 480:
            return 0;
        case 372:
            return 148;
        case 252:
            return 308;
        default:
            return -1;
    }
}

// Bytes per line. Multiplying before dividing keeps the integer result exact for formats that pack
// several pixels into one group, as long as the pixel count is a multiple of the group; otherwise
// it rounds down.
int strideOf(HXPixelFormat format, int pixels) {
    const auto& info = hx::image::getPixelFormatInfo(format);
    return pixels * info.bytesPerGroup / info.pixelsPerGroup;
}

// Counts in the record are not trusted beyond the arrays they count.
int clampCount(int count, int capacity) { return std::clamp(count, 0, capacity); }

// Rectified entries of right camera 0, read as flat lists.
const HXCalibIntrinsicsRectified* modesThird0(const CalibRectParameters& c) { return &c.modesThird[0][0][0]; }
const HXCalibIntrinsicsRectified* modesPlatform0(const CalibRectParameters& c) {
    return &c.modesPlatform[0][0][0];
}
constexpr int kModesPlatformPerCamera = 4;
// Both the limit on k and the row length of the flat list: entry k for intrinsics j sits at 3 * j
// + k, so with j and k at most 2 the highest index is 8.
constexpr int kModesThirdPerCamera = 3;

// Larger sizes first, then smaller format values, then higher frame rates; non-rectified first.
auto lrzKey(const HXLRZResolutionMode& m) {
    // The key is also a mode's identity for sortUnique. Device formats, strides and intrinsics are
    // not in it, so records differing only in those collapse into one. False sorts before true,
    // and negation turns ascending order into descending: 60 FPS gives -60 and comes ahead of 30
    // FPS with -30.
    const vec2<int> d = m.getDimensions();
    return std::make_tuple(m.isRectified(), -d.x, -d.y, static_cast<int>(m.getPixelFormat()), -m.framerate);
}
auto thirdKey(const HXThirdResolutionMode& m) {
    const vec2<int> d = m.getDimensions();
    return std::make_tuple(m.isRectified(), -d.x, -d.y, static_cast<int>(m.getPixelFormat()), -m.framerate);
}
// A platform mode is a bare image shape without a frame rate, so its key ends at the format.
auto platformKey(const HXImageShape& s) {
    const vec2<int> d = s.getDimensions();
    return std::make_tuple(s.isRectified(), -d.x, -d.y, static_cast<int>(s.getPixelFormat()));
}

template <typename T, typename Key>
void sortUnique(std::vector<T>& list, Key key) {
    // std::unique only removes neighbours, so equal keys must first be brought together, and both
    // steps must use the same key. std::sort promises no order among equal keys, so do not rely on
    // which of several equal records survives.
    std::sort(list.begin(), list.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
    list.erase(
        std::unique(list.begin(), list.end(), [&](const T& a, const T& b) { return key(a) == key(b); }),
        list.end());
}

// Returns the entry with the given flag at position index among entries of that flag, or null when
// index is negative or too large. The pointer refers into the list and dies with the next change
// to it.
template <typename T, typename Pred>
const T* nthWithFlag(const std::vector<T>& list, bool rectified, int index, Pred isRectified) {
    if (index < 0) return nullptr;
    for (const T& item : list) {
        // The && evaluates index-- only for entries whose flag matches, so the others do not use
        // up a position. With flags false, true, true and index 1 for rectified, the second entry
        // lowers index to 0 and the third is returned.
        if (isRectified(item) == rectified && index-- == 0) return &item;
    }
    return nullptr;
}

const char* rectifiedWord(bool rectified) { return rectified ? "rectified" : "non-rectified"; }

}  // namespace

std::vector<LRZDeviceMode> readLRZDeviceModes(HXDevice& device) {
    std::vector<LRZDeviceMode> modes;
    const int count = device.getLRZResolutionModeCount();
    for (int i = 0; i < count; ++i) {
        LRZDeviceMode m{};
        // An entry the device fails to report is left out instead of ending the loop, so the list
        // may be shorter than count and its positions need not equal device indices.
        if (device.getLRZResolutionMode(i, m.zWidth, m.zHeight, m.zCode, m.lrWidth, m.lrHeight, m.lrCode,
                                        m.framerate)) {
            modes.push_back(m);
        }
    }
    return modes;
}

std::vector<ThirdDeviceMode> readThirdDeviceModes(HXDevice& device) {
    std::vector<ThirdDeviceMode> modes;
    const int count = device.getThirdResolutionModeCount();
    for (int i = 0; i < count; ++i) {
        ThirdDeviceMode m{};
        if (device.getThirdResolutionMode(i, m.width, m.height, m.framerate, m.code)) modes.push_back(m);
    }
    return modes;
}

// The Z size and Z code play no part in the match: a left/right format counts as offered if some
// entry of this size and rate carries it, whatever Z mode it is paired with.
bool isDeviceLRFormatOffered(const std::vector<LRZDeviceMode>& modes, int lrWidth, int lrHeight,
                             int framerate, int code) {
    return std::any_of(modes.begin(), modes.end(), [&](const LRZDeviceMode& m) {
        return m.lrWidth == lrWidth && m.lrHeight == lrHeight && m.framerate == framerate && m.lrCode == code;
    });
}

std::vector<LRFormatChoice> chooseLRFormats(const std::vector<LRZDeviceMode>& modes, int lrHeight,
                                            int framerate) {
    constexpr int none = LRFormatChoice::kNoDeviceCode;
    auto offered = [&](int code) { return isDeviceLRFormatOffered(modes, 640, lrHeight, framerate, code); };
    // Choice a delivers 8-bit output and prefers code 0 for the left image alone and 2 for the
    // pair; choice b delivers 16-bit output and prefers 1 alone and 4, then 3, for the pair.
    LRFormatChoice a{HX_LUMINANCE8};
    LRFormatChoice b{HX_LUMINANCE16};
    if (offered(0)) a.single = 0;
    if (offered(1)) b.single = 1;
    if (offered(2)) a.pair = 2;
    if (offered(4)) {
        b.pair = 4;
    } else if (offered(3)) {
        b.pair = 3;
    }
    // The order of these fallbacks matters. Each choice first reuses its own pair code for the
    // single image, and only then does the 8-bit choice borrow from the 16-bit one, which by now
    // may have been filled itself. If only code 4 is offered, b.pair is 4, b.single becomes 4, and
    // a.single and a.pair follow with 4. The 16-bit choice never borrows from the 8-bit one, and
    // with no pair code offered both pairs stay at kNoDeviceCode.
    if (a.single == none && a.pair != none) a.single = a.pair;
    if (b.single == none && b.pair != none) b.single = b.pair;
    if (a.single == none && b.single != none) a.single = b.single;
    if (a.pair == none && b.pair != none) a.pair = b.pair;

    std::vector<LRFormatChoice> choices{a, b};
    // Pass-through formats use one code for both single and pair, so switching the right image on
    // or off does not change what is transferred.
    constexpr struct {
        HXPixelFormat format;
        int code;
    } kPassThrough[] = {{HX_NATIVE_L_LUMINANCE8, 0},
                        {HX_NATIVE_L_LUMINANCE16, 1},
                        {HX_NATIVE_RL_LUMINANCE8, 2},
                        {HX_NATIVE_RL_LUMINANCE12, 4},
                        {HX_NATIVE_RL_LUMINANCE16, 3}};
    for (const auto& p : kPassThrough) {
        if (offered(p.code)) choices.push_back({p.format, p.code, p.code});
    }
    return choices;
}

// The Z geometry comes from rectified entry j in both kinds of mode; the rectified flag only
// decides whether the left/right shapes use that entry or intrinsicsLeft. zW is the Z width after
// the crop has been taken off.
HXLRZResolutionMode makeLRZMode(bool rectified, const CalibRectParameters& c, int j, int zW, int zH,
                                int framerate, const LRFormatChoice& choice, int crop) {
    const HXCalibIntrinsicsRectified& m = c.modesLR[0][j];
    // Offset that centres the Z image in the left/right image. With a 492-pixel entry and a
    // cropped Z width of 480, dx is (492 - 480) / 2 = 6.
    const int dx = (static_cast<int>(m.rw) - zW) / 2;
    const int dy = (static_cast<int>(m.rh) - zH) / 2;
    const HXPixelFormat single = fromDevicePixelFormat(choice.single);
    const HXPixelFormat pair = fromDevicePixelFormat(choice.pair);

    HXCalibIntrinsicsRectified zIntrinsics = m;
    // The Z image starts dx columns and dy rows further in, so its principal point moves by the
    // same amount to keep pointing along the same ray; the focal length is unaffected.
    zIntrinsics.rpx -= static_cast<float>(dx);
    zIntrinsics.rpy -= static_cast<float>(dy);
    zIntrinsics.rw = static_cast<uint32_t>(zW);
    zIntrinsics.rh = static_cast<uint32_t>(zH);

    // The left/right stride keeps the full transferred line, in both kinds of mode.
    const int lrPixels = static_cast<int>(m.rw) + crop;
    auto lrShape = [&](HXPixelFormat format) {
        const int stride = strideOf(format, lrPixels);
        return rectified ? HXImageShape(format, 10, m, stride)
                         : HXImageShape(format, 10, c.intrinsicsLeft, stride);
    };

    HXLRZResolutionMode mode;
    // The crop is added back for the stride because the device still sends the full line at two
    // bytes a pixel: a 628-pixel line cropped by 148 has zW 480 and a stride of (480 + 148) * 2 =
    // 1256 bytes.
    mode.zDevice = HXImageShape(HX_LUMINANCE16, 16, zIntrinsics, (zW + crop) * 2);
    mode.lrDevicePair = lrShape(pair);
    mode.lrDeviceSingle = lrShape(single);
    mode.zOutput = mode.zDevice.getUnstridedShape();
    mode.lrOutput = mode.lrDevicePair.getConvertedShape(choice.output);
    // Cuts the window that starts at dx, dy and has the Z output's size, the same offset used for
    // the Z principal point, so the cropped left/right image covers the same area as the Z image.
    mode.lrOutputCropped =
        mode.lrOutput.getSubRectShape(vec2<int>{dx, dy}, mode.zOutput.getDimensions()).getUnstridedShape();
    mode.framerate = framerate;
    return mode;
}

std::vector<HXLRZResolutionMode> buildLRZModes(const std::vector<LRZDeviceMode>& deviceModes,
                                               const CalibRectParameters& c, bool withRectified) {
    // Codes are dropped here; the format choice asks the full list again.
    std::vector<LRZDeviceMode> sizes;
    // Keeps the first entry of each size and rate. Without this, a size listed once per code would
    // run through the whole format choice again for each code.
    for (const LRZDeviceMode& d : deviceModes) {
        const bool seen = std::any_of(sizes.begin(), sizes.end(), [&](const LRZDeviceMode& s) {
            return s.lrWidth == d.lrWidth && s.lrHeight == d.lrHeight && s.zWidth == d.zWidth &&
                   s.zHeight == d.zHeight && s.framerate == d.framerate;
        });
        if (!seen) sizes.push_back(d);
    }

    const int rectifiedCount = clampCount(c.numRectifiedModesLR, 4);
    std::vector<HXLRZResolutionMode> modes;
    for (const LRZDeviceMode& d : sizes) {
        const int crop = cropForLRHeight(d.lrHeight);
        // chooseLRFormats asks for offers at a width of 640 only, so entries of another width
        // cannot be served and are passed over, as are heights without a known crop.
        if (d.lrWidth != 640 || crop < 0) continue;
        const std::vector<LRFormatChoice> choices = chooseLRFormats(deviceModes, d.lrHeight, d.framerate);
        const int w = 640 - crop;
        const int zW = d.zWidth - crop;

        // The non-rectified kind exists only when the left calibration was made for exactly this
        // cropped size; a 372-line entry needs intrinsicsLeft to be 492 x 372.
        if (static_cast<uint32_t>(w) == c.intrinsicsLeft.w &&
            static_cast<uint32_t>(d.lrHeight) == c.intrinsicsLeft.h) {
            for (const LRFormatChoice& f : choices) {
                modes.push_back(makeLRZMode(false, c, 0, zW, d.zHeight, d.framerate, f, crop));
            }
        }
        if (withRectified) {
            for (int j = 0; j < rectifiedCount; ++j) {
                const HXCalibIntrinsicsRectified& m = c.modesLR[0][j];
                if (m.rw == static_cast<uint32_t>(w) && m.rh == static_cast<uint32_t>(d.lrHeight)) {
                    for (const LRFormatChoice& f : choices) {
                        modes.push_back(makeLRZMode(true, c, j, zW, d.zHeight, d.framerate, f, crop));
                    }
                    // The first calibration entry of the right size wins, so a size gets at most
                    // one rectified geometry.
                    break;
                }
            }
        }
    }
    sortUniqueLRZModes(modes);
    return modes;
}

std::vector<HXLRZResolutionMode> buildLRZModes(HXDevice& device, const CalibRectParameters& c,
                                               bool withRectified) {
    return buildLRZModes(readLRZDeviceModes(device), c, withRectified);
}

// Each device mode needs intrinsics of exactly its size; without them it yields no records. A mode
// with code 20 and three rectified entries yields 1 + 2 * (1 + 3) = 9 records before sorting, and
// a mode with another code yields one.
std::vector<HXThirdResolutionMode> buildThirdModes(const std::vector<ThirdDeviceMode>& deviceModes,
                                                   const CalibRectParameters& c) {
    const int intrinsicsCount = clampCount(c.numIntrinsicsThird, 3);
    const int rectifiedCount = clampCount(c.numRectifiedModesThird, kModesThirdPerCamera);
    std::vector<HXThirdResolutionMode> modes;
    for (const ThirdDeviceMode& d : deviceModes) {
        int j = 0;
        while (j < intrinsicsCount && !(c.intrinsicsThird[j].w == static_cast<uint32_t>(d.width) &&
                                        c.intrinsicsThird[j].h == static_cast<uint32_t>(d.height))) {
            ++j;
        }
        if (j == intrinsicsCount) continue;
        const HXImageShape device(fromDevicePixelFormat(d.code), 10, c.intrinsicsThird[j]);
        // The unconverted mode, handed out in the device's own format: the same shape serves as
        // device and output shape.
        modes.push_back({device, device, d.framerate});
        if (d.code != 20) continue;
        for (HXPixelFormat output : {HX_RGB8, HX_BGRA8}) {
            modes.push_back({device, device.getConvertedShape(output), d.framerate});
            for (int k = 0; k < rectifiedCount; ++k) {
                // The rectified output still names the non-rectified device shape as its source,
                // since rectification changes only what is handed out. For j 1 and k 2 the entry
                // read is 3 * 1 + 2 = 5.
                modes.push_back({device,
                                 HXImageShape(output, 8, modesThird0(c)[kModesThirdPerCamera * j + k]),
                                 d.framerate});
            }
        }
    }
    sortUniqueThirdModes(modes);
    return modes;
}

std::vector<HXThirdResolutionMode> buildThirdModes(HXDevice& device, const CalibRectParameters& c) {
    return buildThirdModes(readThirdDeviceModes(device), c);
}

// Needs no device: sizes come from the calibration record, and the output is 8-bit luminance
// throughout. A record with no platform intrinsics gives an empty list, whatever its rectified
// count says.
std::vector<HXPlatformResolutionMode> buildPlatformModes(const CalibRectParameters& c) {
    const int intrinsicsCount = clampCount(c.numIntrinsicsPlatform, 4);
    const int rectifiedCount = clampCount(c.numRectifiedModesPlatform, kModesPlatformPerCamera);
    std::vector<HXPlatformResolutionMode> modes;
    for (int i = 0; i < intrinsicsCount; ++i) {
        modes.emplace_back(HX_LUMINANCE8, 8, c.intrinsicsPlatform[i]);
        // Entry i + k, kept inside right camera 0's part.
        for (int k = 0; k < rectifiedCount && i + k < kModesPlatformPerCamera; ++k) {
            modes.emplace_back(HX_LUMINANCE8, 8, modesPlatform0(c)[i + k]);
        }
    }
    // Neighbouring intrinsics read overlapping rectified entries, and sorting removes the repeats.
    // With four intrinsics and two rectified modes the entries read are 0, 1, 1, 2, 2, 3 and 3.
    sortUniquePlatformModes(modes);
    return modes;
}

void sortUniqueLRZModes(std::vector<HXLRZResolutionMode>& modes) { sortUnique(modes, lrzKey); }
void sortUniqueThirdModes(std::vector<HXThirdResolutionMode>& modes) { sortUnique(modes, thirdKey); }
void sortUniquePlatformModes(std::vector<HXPlatformResolutionMode>& modes) { sortUnique(modes, platformKey); }

// --- lookups ---

namespace {
// Generic so that one flag reader serves all three lists, whose element types differ but share
// isRectified().
auto modeFlag = [](const auto& m) { return m.isRectified(); };
}  // namespace

// The result is the end of the index range getLRZMode accepts for the same flag.
int countLRZModes(const HXResolutionModeTables& t, bool rectified) {
    return static_cast<int>(
        std::count_if(t.lrzModes.begin(), t.lrzModes.end(),
                      [&](const HXLRZResolutionMode& m) { return m.isRectified() == rectified; }));
}

// The size reported is that of the Z output, while the format is that of the left/right output.
// The index counts only modes with the given flag.
void getLRZMode(const HXResolutionModeTables& t, bool rectified, int index, int& zWidth, int& zHeight,
                int& framerate, HXPixelFormat& format) {
    const HXLRZResolutionMode* m = nthWithFlag(t.lrzModes, rectified, index, modeFlag);
    if (!m) throw HXError(HX_INVALID_ARG, "Invalid left/right/Z resolution mode index: %d", index);
    zWidth = m->zOutput.getWidth();
    zHeight = m->zOutput.getHeight();
    framerate = m->framerate;
    format = m->lrOutput.getPixelFormat();
}

// Every property must match exactly; there is no nearest mode. The result is a copy, so it stays
// usable after the tables are rebuilt.
HXLRZResolutionMode findLRZMode(const HXResolutionModeTables& t, bool rectified, int zWidth, int zHeight,
                                int framerate, HXPixelFormat format) {
    for (const HXLRZResolutionMode& m : t.lrzModes) {
        if (m.isRectified() == rectified && m.getDimensions() == vec2<int>{zWidth, zHeight} &&
            m.framerate == framerate && m.getPixelFormat() == format) {
            return m;
        }
    }
    throw HXError(HX_INVALID_ARG, "No matching Z %s resolution to %d x %d at %d FPS with format %s",
                  rectifiedWord(rectified), zWidth, zHeight, framerate, HXPixelFormatString(format));
}

bool hasLRPixelFormat(const HXResolutionModeTables& t, HXPixelFormat format) {
    return std::any_of(t.lrzModes.begin(), t.lrzModes.end(), [&](const HXLRZResolutionMode& m) {
        return m.lrDevicePair.getPixelFormat() == format || m.lrDeviceSingle.getPixelFormat() == format;
    });
}

int countThirdModes(const HXResolutionModeTables& t, bool rectified) {
    return static_cast<int>(
        std::count_if(t.thirdModes.begin(), t.thirdModes.end(),
                      [&](const HXThirdResolutionMode& m) { return m.isRectified() == rectified; }));
}

void getThirdMode(const HXResolutionModeTables& t, bool rectified, int index, int& width, int& height,
                  int& framerate, HXPixelFormat& format) {
    const HXThirdResolutionMode* m = nthWithFlag(t.thirdModes, rectified, index, modeFlag);
    if (!m) throw HXError(HX_INVALID_ARG, "Invalid third resolution mode index: %d", index);
    width = m->thirdOutput.getWidth();
    height = m->thirdOutput.getHeight();
    format = m->thirdOutput.getPixelFormat();
    framerate = m->framerate;
}

HXThirdResolutionMode findThirdMode(const HXResolutionModeTables& t, bool rectified, int width, int height,
                                    int framerate, HXPixelFormat format) {
    for (const HXThirdResolutionMode& m : t.thirdModes) {
        if (m.isRectified() == rectified && m.getDimensions() == vec2<int>{width, height} &&
            m.framerate == framerate && m.getPixelFormat() == format) {
            return m;
        }
    }
    throw HXError(HX_INVALID_ARG, "No matching third %s resolution to %d x %d at %d FPS with format %s",
                  rectifiedWord(rectified), width, height, framerate, HXPixelFormatString(format));
}

// Looks at what the device sends, so a format that exists only as a converted output does not
// count.
bool hasThirdPixelFormat(const HXResolutionModeTables& t, HXPixelFormat format) {
    return std::any_of(t.thirdModes.begin(), t.thirdModes.end(), [&](const HXThirdResolutionMode& m) {
        return m.thirdDevice.getPixelFormat() == format;
    });
}

int countPlatformModes(const HXResolutionModeTables& t, bool rectified) {
    return static_cast<int>(
        std::count_if(t.platformModes.begin(), t.platformModes.end(),
                      [&](const HXImageShape& s) { return s.isRectified() == rectified; }));
}

void getPlatformMode(const HXResolutionModeTables& t, bool rectified, int index, int& width, int& height) {
    const HXImageShape* s = nthWithFlag(t.platformModes, rectified, index, modeFlag);
    if (!s) throw HXError(HX_INVALID_ARG, "Invalid platform camera resolution mode index: %d", index);
    width = s->getWidth();
    height = s->getHeight();
}

// The format is fixed to HX_LUMINANCE8, the one buildPlatformModes gives its shapes, so flag and
// size are enough to identify a mode.
HXPlatformResolutionMode findPlatformMode(const HXResolutionModeTables& t, bool rectified, int width,
                                          int height) {
    for (const HXImageShape& s : t.platformModes) {
        if (s.isMatch(rectified, vec2<int>{width, height}, HX_LUMINANCE8)) return s;
    }
    throw HXError(HX_INVALID_ARG, "No matching platform camera %s resolution to %d x %d",
                  rectifiedWord(rectified), width, height);
}

// Single and pair formats of one mode can differ, so a change of the right flag can call for a
// different device format even though the mode stays the same. The shape holds the translated
// format, not the device code, hence the translation back.
bool applyLRPixelFormat(HXDevice& device, const HXLRZResolutionMode& mode, bool rightEnabled) {
    const HXImageShape& shape = rightEnabled ? mode.lrDevicePair : mode.lrDeviceSingle;
    return device.setLRPixelFormat(toDevicePixelFormat(shape.getPixelFormat()));
}

void rebuildModeTables(HXDevice& device, const CalibRectParameters& calibration, bool withRectified,
                       HXResolutionModeTables& tables) {
    auto platformModes = buildPlatformModes(calibration);
    auto thirdModes = buildThirdModes(device, calibration);
    auto lrzModes = buildLRZModes(device, calibration, withRectified);
    // An exception during building leaves the old tables whole, and moving vectors in does not
    // throw, so the three lists always come from the same calibration.
    tables.platformModes = std::move(platformModes);
    tables.thirdModes = std::move(thirdModes);
    tables.lrzModes = std::move(lrzModes);
}
