// The header files of a recording: "Configuration.txt", the calibration and the camera state they
// describe.
#include "recording/HXRecordingReader.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "calib/CalibRectValidation.h"
#include "core/HXError.h"
#include "recording/RecordingFiles.h"

using namespace hxrecording;

namespace {

// What "Configuration.txt" says, with the defaults of a new camera state.
struct Configuration {
    std::string firmwareVersion;
    std::string softwareVersion;
    bool leftEnabled = false;
    bool rightEnabled = false;
    bool lrRectified = false;
    int32_t lrFramerate = 0;
    int32_t lrNativeWidth = 0;
    int32_t lrWidth = 0;
    int32_t lrHeight = 0;
    std::string lrFormat;
    bool zEnabled = false;
    int32_t zWidth = 0;
    int32_t zHeight = 0;
    uint32_t zUnits = 1000;
    uint16_t minZ = 0;
    uint16_t maxZ = 65535;
    bool disparityEnabled = false;
    double disparityMultiplier = 32.0;
    bool thirdEnabled = false;
    bool thirdRectified = false;
    int32_t thirdFramerate = 0;
    int32_t thirdWidth = 0;
    int32_t thirdHeight = 0;
    std::string thirdFormat;
    double captureStartTime = 0.0;
    // A key of the section occurred: its sizes and rate must then make sense.
    bool lrzSection = false;
    bool thirdSection = false;
    bool zWidthRead = false;
    // The first line whose value no recording can hold, with its number; 0 when none.
    int refusedLine = 0;
    std::string refusedText;
};

// A value that cannot be read leaves the destination as it was.
template <typename Number>
void readNumber(const std::string& word, Number& into) {
    Number value{};
    const char* end = word.data() + word.size();
    const auto result = std::from_chars(word.data(), end, value);
    if (result.ec == std::errc() && result.ptr == end && !word.empty()) {
        if constexpr (std::is_floating_point_v<Number>) {
            if (!std::isfinite(value)) {
                return;
            }
        }
        into = value;
    }
}

void readFlag(const std::string& word, bool& into) {
    if (word == "0" || word == "1") {
        into = word == "1";
    }
}

void readUint16(const std::string& word, uint16_t& into) {
    uint32_t value = into;
    readNumber(word, value);
    if (value <= 0xffff) {
        into = static_cast<uint16_t>(value);
    }
}

bool isSeparator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The first two whitespace-separated words of a line.
void splitWords(const std::string& line, std::string& key, std::string& value) {
    size_t i = 0;
    const auto word = [&](std::string& into) {
        while (i < line.size() && isSeparator(line[i])) ++i;
        const size_t start = i;
        while (i < line.size() && !isSeparator(line[i])) ++i;
        into.assign(line, start, i - start);
    };
    word(key);
    word(value);
}

// False for a value that no recording holds (a start time that is no number, Z in units of 0).
bool applyLine(const std::string& key, const std::string& value, Configuration& c) {
    const auto lrz = [&] { c.lrzSection = true; };
    const auto third = [&] { c.thirdSection = true; };
    if (key == "firmware-version") {
        c.firmwareVersion = value;
    } else if (key == "software-version") {
        c.softwareVersion = value;
    } else if (key == "left-enabled") {
        readFlag(value, c.leftEnabled);
    } else if (key == "right-enabled") {
        readFlag(value, c.rightEnabled);
    } else if (key == "lr-rectified") {
        readFlag(value, c.lrRectified);
    } else if (key == "lr-framerate") {
        lrz();
        readNumber(value, c.lrFramerate);
    } else if (key == "lr-nativewidth") {
        lrz();
        readNumber(value, c.lrNativeWidth);
    } else if (key == "lr-width") {
        lrz();
        readNumber(value, c.lrWidth);
    } else if (key == "lr-height") {
        lrz();
        readNumber(value, c.lrHeight);
    } else if (key == "lr-format") {
        c.lrFormat = value;
    } else if (key == "z-enabled") {
        readFlag(value, c.zEnabled);
    } else if (key == "z-width") {
        lrz();
        c.zWidthRead = true;
        readNumber(value, c.zWidth);
    } else if (key == "z-height") {
        lrz();
        readNumber(value, c.zHeight);
    } else if (key == "z-units") {
        readNumber(value, c.zUnits);
        // The state holds a positive 32-bit count.
        if (c.zUnits == 0 || c.zUnits > uint32_t{INT32_MAX}) return false;
    } else if (key == "z-minvalue") {
        readUint16(value, c.minZ);
    } else if (key == "z-maxvalue") {
        readUint16(value, c.maxZ);
    } else if (key == "z-disparity-enabled") {
        readFlag(value, c.disparityEnabled);
    } else if (key == "z-disparity-multiplier") {
        readNumber(value, c.disparityMultiplier);
    } else if (key == "third-enabled") {
        readFlag(value, c.thirdEnabled);
    } else if (key == "third-rectified") {
        readFlag(value, c.thirdRectified);
    } else if (key == "third-framerate") {
        third();
        readNumber(value, c.thirdFramerate);
    } else if (key == "third-width") {
        third();
        readNumber(value, c.thirdWidth);
    } else if (key == "third-height") {
        third();
        readNumber(value, c.thirdHeight);
    } else if (key == "third-format") {
        c.thirdFormat = value;
    } else if (key == "capture-start-time") {
        double time = 0;
        const char* end = value.data() + value.size();
        const auto result = std::from_chars(value.data(), end, time);
        if (result.ec == std::errc() && result.ptr == end && !value.empty() && !std::isfinite(time)) return false;
        readNumber(value, c.captureStartTime);
    }
    // "file-version" and unknown keys are ignored.
    return true;
}

// No line of the format comes near this; the rest of a longer line is dropped.
constexpr size_t kLongestLine = 4096;

void parseConfiguration(FILE* file, Configuration& c) {
    std::string line;
    std::string key;
    std::string value;
    int number = 0;
    const auto finish = [&] {
        ++number;
        splitWords(line, key, value);
        if (!key.empty() && key[0] != '#' && !applyLine(key, value, c) && c.refusedLine == 0) {
            c.refusedLine = number;
            c.refusedText = key + " " + value;
        }
        line.clear();
    };
    char buffer[4096];
    size_t count = 0;
    while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        for (size_t i = 0; i < count; ++i) {
            if (buffer[i] == '\n') {
                finish();
            } else if (line.size() < kLongestLine) {
                line += buffer[i];
            }
        }
    }
    finish();
}

// Stride x height, in 64 bits, must fit the int of a shape's size; no format takes more than four
// bytes a pixel.
bool fitsImage(int64_t width, int64_t height) {
    return width > 0 && height > 0 && width <= INT_MAX / 4 && width * height * 4 <= INT_MAX;
}

HXError corruptFile(const std::string& directory, const char* name) {
    return HXError(HX_FILE_ERROR, "%s/%s is corrupt.", directory.c_str(), name);
}

// A header file of the recording, opened; HX_FILE_ERROR naming it when it is not there.
File openHeaderFile(const std::string& directory, const char* name) {
    File file = openFile(directory + "/" + name);
    if (!file) {
        throw HXError(HX_FILE_ERROR, "%s/%s not found.", directory.c_str(), name);
    }
    return file;
}

// "CalibRectParams.dat": a whole record that validates.
CalibRectParameters readCalibration(const std::string& directory) {
    CalibRectParameters record;
    const File file = openHeaderFile(directory, "CalibRectParams.dat");
    if (readBytes(file.get(), &record, sizeof record) != sizeof record || !validateCalibRectParameters(record)) {
        throw corruptFile(directory, "CalibRectParams.dat");
    }
    return record;
}

// "CameraInfo.dat": the whole camera information block.
void readCameraInfo(const std::string& directory, HXCameraState& state) {
    const File file = openHeaderFile(directory, "CameraInfo.dat");
    if (readBytes(file.get(), &state.cameraInfo, sizeof state.cameraInfo) != sizeof state.cameraInfo) {
        throw corruptFile(directory, "CameraInfo.dat");
    }
}

// "Configuration.txt", refused with the first line no recording can hold, or without the Z width
// when it has a left/right/Z section: that width places every image of the section.
Configuration readConfiguration(const std::string& directory) {
    Configuration c;
    {
        const File file = openHeaderFile(directory, "Configuration.txt");
        parseConfiguration(file.get(), c);
    }
    if (c.refusedLine != 0) {
        throw HXError(HX_FILE_ERROR, "%s/Configuration.txt is corrupt: line %d, \"%s\".", directory.c_str(),
                      c.refusedLine, c.refusedText.c_str());
    }
    if (c.lrzSection && !c.zWidthRead) {
        throw HXError(HX_FILE_ERROR, "%s/Configuration.txt is corrupt: no \"z-width\" line.", directory.c_str());
    }
    return c;
}

// Where the recorded left/right/Z images lie: the full left/right shape, of which the Z image is
// the rectangle at (border / 2, border / 2); a cropped recording's left/right images are that
// rectangle too.
struct LrzLayout {
    bool cropped = false;
    int64_t border = 0;
    int64_t fullWidth = 0;
    int64_t fullHeight = 0;
};

LrzLayout lrzLayout(const Configuration& c) {
    LrzLayout l;
    l.cropped = c.lrWidth == c.zWidth && c.lrHeight == c.zHeight;
    l.border = int64_t{c.lrNativeWidth} - c.zWidth;
    const int64_t grow = l.cropped ? l.border : 0;
    l.fullWidth = c.lrWidth + grow;
    l.fullHeight = c.lrHeight + grow;
    return l;
}

// The sizes and rates of each section the configuration has make images that can be held.
void checkSections(const std::string& directory, const Configuration& c, const LrzLayout& l) {
    if (c.lrzSection) {
        const bool sized = c.lrFramerate > 0 && c.lrNativeWidth > 0 && c.lrWidth > 0 && c.lrHeight > 0 &&
                           c.zWidth > 0 && c.zHeight > 0;
        if (!sized || l.border < 0 || !fitsImage(l.fullWidth, l.fullHeight) || l.border / 2 + c.zWidth > l.fullWidth ||
            l.border / 2 + c.zHeight > l.fullHeight) {
            throw corruptFile(directory, "Configuration.txt");
        }
    }
    if (c.thirdSection && (c.thirdFramerate <= 0 || !fitsImage(c.thirdWidth, c.thirdHeight))) {
        throw corruptFile(directory, "Configuration.txt");
    }
}

// The camera state's settings that the configuration gives directly.
void applySettings(const Configuration& c, HXCameraState& state) {
    state.zEnabled = c.zEnabled;
    state.leftEnabled = c.leftEnabled;
    state.rightEnabled = c.rightEnabled;
    state.thirdEnabled = c.thirdEnabled;
    state.firmwareVersion = c.firmwareVersion;
    state.softwareVersion = c.softwareVersion;
    state.zUnits = static_cast<int32_t>(c.zUnits);
    state.minZ = c.minZ;
    state.maxZ = c.maxZ;
    state.disparityOutputEnabled = c.disparityEnabled;
    state.disparityMultiplier = c.disparityMultiplier;
    state.captureStartTime = c.captureStartTime;
}

bool matches(uint32_t w, uint32_t h, int64_t width, int64_t height) {
    return int64_t{w} == width && int64_t{h} == height;
}

// The calibration's left/right mode the recording was made in, and where its images lie in that
// mode's full shape; false when none fits.
//
// The recorded border is the width's only, and a live camera may transfer a cropped mode at its
// Z width, which records a border of 0. Such a recording, matching no entry, is matched to the
// smallest entry around it with an even border on each side (the crop is centred), as the live
// camera crops its modes.
bool findLrzShape(const Configuration& c, const LrzLayout& l, const CalibRectParameters& record, HXImageShape& full,
                  int64_t& originX, int64_t& originY) {
    bool found = false;
    originX = l.border / 2;
    originY = l.border / 2;
    const auto search = [&](bool around) {
        int64_t smallest = INT64_MAX;
        const auto consider = [&](uint32_t w, uint32_t h, const auto& make) {
            if (!around) {
                if (matches(w, h, l.fullWidth, l.fullHeight)) {
                    full = make();
                    found = true;
                }
                return;
            }
            const int64_t dx = int64_t{w} - c.lrWidth;
            const int64_t dy = int64_t{h} - c.lrHeight;
            const int64_t area = int64_t{w} * h;
            if (dx >= 0 && dy >= 0 && dx % 2 == 0 && dy % 2 == 0 && fitsImage(w, h) && area < smallest) {
                smallest = area;
                full = make();
                originX = dx / 2;
                originY = dy / 2;
                found = true;
            }
        };
        if (c.lrRectified) {
            const int count = std::min<int>(record.numRectifiedModesLR, 4);
            for (int i = 0; i < count; ++i) {
                const HXCalibIntrinsicsRectified& mode = record.modesLR[0][i];
                consider(mode.rw, mode.rh, [&] { return HXImageShape(parsePixelFormat(c.lrFormat), 10, mode); });
            }
        } else {
            const HXCalibIntrinsicsNonRectified& left = record.intrinsicsLeft;
            consider(left.w, left.h, [&] { return HXImageShape(parsePixelFormat(c.lrFormat), 10, left); });
        }
    };
    search(false);
    if (!found && l.cropped && l.border == 0) {
        search(true);
    }
    return found;
}

// The recording's left/right/Z mode, made current, when the calibration has one that fits.
void addLrzMode(const Configuration& c, const LrzLayout& l, const CalibRectParameters& record,
                HXRecordingHeader& header) {
    HXImageShape full;
    int64_t originX = 0;
    int64_t originY = 0;
    if (!findLrzShape(c, l, record, full, originX, originY)) {
        return;
    }
    const HXImageShape sub = full.getSubRectShape(vec2<int>(static_cast<int>(originX), static_cast<int>(originY)),
                                                  vec2<int>(c.zWidth, c.zHeight))
                                 .getUnstridedShape();
    const HXImageShape lr = l.cropped ? sub : full;
    const HXImageShape z = sub.getConvertedShape(HX_LUMINANCE16);
    HXLRZResolutionMode mode;
    mode.zDevice = z;
    mode.lrDevicePair = lr;
    mode.lrDeviceSingle = lr;
    mode.zOutput = z;
    mode.lrOutput = lr;
    mode.lrOutputCropped = sub;
    mode.framerate = c.lrFramerate;
    header.state.lrzMode = mode;
    header.modes.lrzModes.push_back(mode);
}

// The Third modes of the calibration's cameras whose size is the recording's: rectified, each
// matching rectified mode; not rectified, the camera's native mode (made current) and its
// rectified modes after it.
void addThirdModes(const Configuration& c, const CalibRectParameters& record, HXRecordingHeader& header) {
    const int cameras = std::min<int>(record.numIntrinsicsThird, 3);
    const int rectified = std::min<int>(record.numRectifiedModesThird, 3);
    const auto add = [&](const HXImageShape& native, const HXImageShape& output, bool current) {
        HXThirdResolutionMode mode;
        mode.thirdDevice = native;
        mode.thirdOutput = output;
        mode.framerate = c.thirdFramerate;
        if (current) {
            header.state.thirdMode = mode;
        }
        header.modes.thirdModes.push_back(mode);
    };
    for (int i = 0; i < cameras; ++i) {
        if (c.thirdRectified) {
            for (int j = 0; j < rectified; ++j) {
                const HXCalibIntrinsicsRectified& r = record.modesThird[0][i][j];
                if (matches(r.rw, r.rh, c.thirdWidth, c.thirdHeight)) {
                    const HXImageShape s(parsePixelFormat(c.thirdFormat), 10, r);
                    add(s, s, true);
                }
            }
        } else if (matches(record.intrinsicsThird[i].w, record.intrinsicsThird[i].h, c.thirdWidth, c.thirdHeight)) {
            const HXImageShape s(parsePixelFormat(c.thirdFormat), 10, record.intrinsicsThird[i]);
            add(s, s, true);
            for (int j = 0; j < rectified; ++j) {
                add(s, s.getRectifiedShape(record.modesThird[0][i][j]), false);
            }
        }
    }
}

}  // namespace

HXPixelFormat parsePixelFormat(const std::string& text) {
    for (int value = 0; value <= 10; ++value) {
        const auto format = static_cast<HXPixelFormat>(value);
        if (text == HXPixelFormatString(format)) {
            return format;
        }
    }
    throw HXError(HX_FILE_ERROR, "Invalid pixel format: %s\n", text.c_str());
}

HXRecordingHeader HXRecordingReader::readHeader() const {
    const CalibRectParameters record = readCalibration(directory);
    auto header = std::make_unique<HXRecordingHeader>();
    HXCameraState& state = header->state;
    state.assignCalibration(true, acceptCalibRectParametersExtra(record), record);
    readCameraInfo(directory, state);
    const Configuration c = readConfiguration(directory);
    const LrzLayout layout = lrzLayout(c);
    checkSections(directory, c, layout);
    applySettings(c, state);
    if (c.lrzSection) {
        addLrzMode(c, layout, record, *header);
    }
    if (c.thirdSection) {
        addThirdModes(c, record, *header);
    }
    state.lrCropEnabled = layout.cropped;
    return *header;
}
