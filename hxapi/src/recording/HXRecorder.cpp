/*
 * Writes grabbed frames to a directory, one file per image, beside a header of calibration, camera
 * information and a text configuration. The start of a capture writes the header if recording is
 * enabled; grabs are then counted, and when the interval is reached the images follow, while a
 * snapshot writes at once. The header goes first because it makes the folders the images go into.
 * Remembered frame numbers keep a frame from being written twice in a row, and the end of a
 * capture forgets them along with the header. File failures are logged, not passed to the caller.
 */
#include "recording/HXRecorder.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/HXLog.h"
#include "core/HXPlatform.h"
#include "frame/HXFrameSet.h"
#include "imagefiles/PnmIO.h"
#include "rectify/HXImage.h"
#include "state/HXCameraState.h"

namespace {

// Version texts are one word of one line in the configuration: line ends and other control
// characters would start new keys.
std::string oneLine(const std::string& text) {
    std::string line = text;
    for (char& c : line) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, so they
        // would count as below 0x20: 0xC3 would be -61, and UTF-8 letters would turn into blanks.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            c = ' ';
        }
    }
    return line;
}

// Six significant digits, trailing zeros dropped, exponent form only for extreme values; the
// same in every locale.
std::string sixDigits(double value) {
    // The longest text, such as -1.23457e-308, has 13 characters, so the conversion cannot run out
    // of room and its error code is not looked at.
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 6);
    return std::string(text, result.ptr);
}

// Keeps milliseconds in large times: 1700000000.123 stays as it is, where sixDigits would give
// 1.7e+09. The largest double has 309 digits before the point, which the buffer holds with sign
// and decimals.
std::string threeDecimals(double value) {
    char text[400];
    const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 3);
    return std::string(text, result.ptr);
}

void addLine(std::string& text, const char* key, const std::string& value) {
    text += key;
    text += ' ';
    text += value;
    text += '\n';
}

// A double passed here would convert silently and lose its fraction, 32.5 becoming 32, so such
// values go through sixDigits or threeDecimals first.
void addLine(std::string& text, const char* key, long long value) { addLine(text, key, std::to_string(value)); }

std::string joined(const std::string& directory, const char* name) { return directory + "/" + name; }

}  // namespace

// Forgets what was done in the directory, so the next header is written anew and, with overwrite
// set, clears the directory again. The settings and the grab count stay.
void HXRecorder::resetRecording() {
    headerWritten = false;
    clearedForHeader = false;
    lastLRZFrameNumber.reset();
    lastThirdFrameNumber.reset();
    reportedFailures = 0;
}

void HXRecorder::setDirectory(const std::string& newDirectory) {
    // Naming the same directory again must not reset: with overwrite set, the next header would
    // delete the frames already recorded. The texts are compared, so "rec" and "rec/" count as
    // different.
    if (newDirectory == directory) {
        return;
    }
    directory = newDirectory;
    resetRecording();
}

bool HXRecorder::setImageFileFormat(HXImageFileFormat format) {
    pnm = format == HX_PNM;
    return pnm;
}

void HXRecorder::enable(bool on, int32_t everyNth, bool clear) {
    enabled = on;
    interval = everyNth;
    overwrite = clear;
    grabCount = 0;
}

void HXRecorder::onStartCapture(const HXCameraState& state) {
    if (enabled) {
        writeHeader(state);
    }
}

void HXRecorder::onStopCapture() { resetRecording(); }

void HXRecorder::onGrab(const HXCameraState& state, HXLRZFrames& lrz, HXThirdFrame& third) {
    if (!enabled) {
        return;
    }
    ++grabCount;
    // With an interval of 3, grabs 3, 6 and 9 are written. An interval of 1 or less writes at each
    // grab.
    if (grabCount >= interval) {
        // Does nothing once the header is complete. It is needed here for recording enabled during
        // a capture and for a header that failed before.
        writeHeader(state);
        writeLRZFrames(state, lrz);
        writeThirdFrame(state, third);
        grabCount = 0;
    }
}

void HXRecorder::snapshot(const HXCameraState& state, HXLRZFrames& lrz, HXThirdFrame& third, bool overwriteOnce) {
    // The flag given for the snapshot acts on the header alone and is put back for the running
    // recording. It has no effect if the header is already written. Neither enabled nor grabCount
    // matters here, but a frame just written is still skipped.
    const bool kept = overwrite;
    overwrite = overwriteOnce;
    writeHeader(state);
    overwrite = kept;
    writeLRZFrames(state, lrz);
    writeThirdFrame(state, third);
}

void HXRecorder::reportFailure(Failure kind, const std::string& text) {
    // The kinds are bits of one mask, so each must have a bit of its own. A kind is reported once
    // until resetRecording, or a full disk would fill the log at each written grab.
    if ((reportedFailures & kind) != 0) {
        return;
    }
    reportedFailures |= kind;
    const log4cxx::LoggerPtr& logger = hxLogger();
    if (logger->isErrorEnabled()) {
        LOG4CXX_ERROR(logger, text);
    }
}

bool HXRecorder::writeFile(const std::string& path, const void* bytes, size_t size) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        reportFailure(kFileNotOpened, "Recording: cannot open " + path + ": " + std::strerror(errno));
        return false;
    }
    const bool written = size == 0 || std::fwrite(bytes, 1, size, file) == size;
    // Closed even after a short write. Buffered bytes may reach the disk only here, so a full disk
    // can show up in this result alone.
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
        reportFailure(kShortWrite, "Recording: could not write all of " + path);
        return false;
    }
    return true;
}

std::string HXRecorder::configurationText(const HXCameraState& state) {
    std::string text;
    addLine(text, "file-version", 1);
    addLine(text, "firmware-version", oneLine(state.firmwareVersion));
    addLine(text, "software-version", oneLine(state.softwareVersion));
    text += '\n';
    const HXLRZResolutionMode& lrz = state.lrzMode;
    if (lrz.framerate > 0) {
        const HXImageShape& lr = state.lrShape();
        // The right camera brings in the device shape of the pair; without it the single shape
        // gives the native width.
        const HXImageShape& native = state.rightEnabled ? lrz.lrDevicePair : lrz.lrDeviceSingle;
        text += "# Left/right camera image settings\n";
        addLine(text, "left-enabled", state.leftEnabled ? 1 : 0);
        addLine(text, "right-enabled", state.rightEnabled ? 1 : 0);
        addLine(text, "lr-rectified", lr.isRectified() ? 1 : 0);
        addLine(text, "lr-framerate", lrz.framerate);
        addLine(text, "lr-nativewidth", native.getWidth());
        addLine(text, "lr-width", lr.getWidth());
        addLine(text, "lr-height", lr.getHeight());
        addLine(text, "lr-format", HXPixelFormatString(lr.getPixelFormat()));
        text += '\n';
        text += "# Z image settings\n";
        addLine(text, "z-enabled", state.zEnabled ? 1 : 0);
        addLine(text, "z-width", lrz.zOutput.getWidth());
        addLine(text, "z-height", lrz.zOutput.getHeight());
        addLine(text, "z-units", static_cast<uint32_t>(state.zUnits));
        addLine(text, "z-minvalue", state.minZ);
        addLine(text, "z-maxvalue", state.maxZ);
        addLine(text, "z-disparity-enabled", state.disparityOutputEnabled ? 1 : 0);
        addLine(text, "z-disparity-multiplier", sixDigits(state.disparityMultiplier));
        text += '\n';
    }
    const HXThirdResolutionMode& third = state.thirdMode;
    if (third.framerate > 0) {
        const HXImageShape& shape = third.thirdOutput;
        text += "# Third camera image settings\n";
        addLine(text, "third-enabled", state.thirdEnabled ? 1 : 0);
        addLine(text, "third-rectified", shape.isRectified() ? 1 : 0);
        addLine(text, "third-framerate", third.framerate);
        addLine(text, "third-width", shape.getWidth());
        addLine(text, "third-height", shape.getHeight());
        addLine(text, "third-format", HXPixelFormatString(shape.getPixelFormat()));
        text += '\n';
    }
    if (state.captureStartTime != 0.0) {
        addLine(text, "capture-start-time", threeDecimals(state.captureStartTime));
    }
    return text;
}

void HXRecorder::writeHeader(const HXCameraState& state) {
    if (headerWritten) {
        return;
    }
    // The overwrite flag acts once per header: a header tried again keeps what was written since.
    const bool exists = directoryExists(directory);
    // The whole tree goes, including files that no recording wrote.
    if (exists && overwrite && !clearedForHeader) {
        removeDirectoryTree(directory);
        clearedForHeader = true;
        createDirectory(directory);
    } else if (!exists) {
        createDirectory(directory);
    }
    if (!directoryExists(directory)) {
        reportFailure(kFolderNotMade, "Recording: cannot create the folder " + directory);
        return;
    }
    bool complete = writeFile(joined(directory, "CalibRectParams.dat"), &state.calibration, sizeof state.calibration);
    // The call stands left of && so that this file is written even if the one before failed.
    complete = writeFile(joined(directory, "CameraInfo.dat"), &state.cameraInfo, sizeof state.cameraInfo) && complete;
    const std::string text = configurationText(state);
    complete = writeFile(joined(directory, "Configuration.txt"), text.data(), text.size()) && complete;

    const auto folder = [this](bool wanted, const char* name) {
        if (!wanted) {
            return;
        }
        const std::string path = joined(directory, name);
        createDirectory(path);
        if (!directoryExists(path)) {
            reportFailure(kFolderNotMade, "Recording: cannot create the folder " + path);
        }
    };
    if (state.lrzMode.framerate > 0) {
        folder(state.zEnabled, "Z");
        folder(state.leftEnabled, "Left");
        folder(state.rightEnabled, "Right");
    }
    if (state.thirdMode.framerate > 0) {
        folder(state.thirdEnabled, "Third");
    }
    // The three files alone decide this. While it stays false, the next grab that is due, or a
    // snapshot, tries the header again.
    headerWritten = complete;
}

void HXRecorder::writeLRZFrames(const HXCameraState& state, HXLRZFrames& lrz) {
    const int32_t n = lrz.getFrameNumber();
    // An empty optional equals no number, so the first frame is written even if its number is 0.
    // Only the last number is kept: when frames start over, they are written again under the same
    // names.
    if (lastLRZFrameNumber == n) {
        return;
    }
    if (state.zEnabled) {
        // The device frame where the output would only copy it: the same bytes, one copy fewer.
        const HXImage device = lrz.getUnconvertedZImage();
        writeImage("Z", n, device.getConstData() != nullptr ? device : lrz.getZImage());
    }
    if (state.leftEnabled) {
        writeImage("Left", n, lrz.getLeftImage());
    }
    if (state.rightEnabled) {
        writeImage("Right", n, lrz.getRightImage());
    }
    // Set whether or not the images could be written: a failed frame is not tried again.
    lastLRZFrameNumber = n;
}

void HXRecorder::writeThirdFrame(const HXCameraState& state, HXThirdFrame& third) {
    const int32_t n = third.getFrameNumber();
    if (lastThirdFrameNumber == n) {
        return;
    }
    if (state.thirdEnabled) {
        const HXImage device = third.getUnconvertedThirdImage();
        writeImage("Third", n, device.getConstData() != nullptr ? device : third.getThirdImage());
    }
    lastThirdFrameNumber = n;
}

std::string HXRecorder::frameFileName(int32_t frameNumber, HXPixelFormat format, bool pnm) {
    char digits[16];
    // Six digits are a minimum: 42 gives 000042 and 1234567 keeps all seven. The longest int32_t,
    // with its sign, has 11 characters and fits.
    std::snprintf(digits, sizeof digits, "%06d", frameNumber);
    const char* extension = ".raw";
    switch (format) {
        case HX_LUMINANCE8:
            extension = pnm ? ".pgm" : ".png";
            break;
        case HX_LUMINANCE16:
            extension = pnm ? ".psm" : ".png";
            break;
        case HX_RGB8:
            extension = pnm ? ".ppm" : ".png";
            break;
        case HX_BGRA8:
            // PNM has no four-channel form: the bytes go to ".raw", which playback reads for BGRA8.
            extension = pnm ? ".raw" : ".png";
            break;
        default:
            break;
    }
    return digits + std::string(extension);
}

void HXRecorder::writeImage(const char* folder, int32_t frameNumber, const HXImage& image) {
    const unsigned char* pixels = image.getConstData();
    if (pixels == nullptr) {
        return;
    }
    const HXImageShape& shape = image.getShape();
    const HXPixelFormat format = shape.getPixelFormat();
    const std::string name = frameFileName(frameNumber, format, pnm);
    const std::string path = directory + "/" + folder + "/" + name;
    const bool raw = name.compare(name.size() - 4, 4, ".raw") == 0;
    const int width = shape.getWidth();
    const int height = shape.getHeight();
    if (raw) {
        // The bytes as they lie, stride included: stride x height in all.
        const int64_t stride = shape.getStrideInBytes();
        // Multiplied in 64 bits, as stride x height may exceed an int.
        const int64_t size = stride * static_cast<int64_t>(height);
        if (stride <= 0 || height <= 0) {
            reportFailure(kShortWrite, "Recording: image of no size for " + path);
            return;
        }
        if (!shape.isStrided()) {
            writeFile(path, pixels, static_cast<size_t>(size));
            return;
        }
        // A view into a larger image: its last row's padding need not lie in the buffer, so the
        // rows are gathered and the padding after the last row is written as zeros.
        std::vector<unsigned char> bytes(static_cast<size_t>(size), 0);
        // For BGRA8 at width 320, stride 2048 and height 240, size is 491520. Copied are 2048 x
        // 239 + 1280 = 490752 bytes, and the last 768 stay zero.
        const int64_t used = std::min<int64_t>(stride, shape.flattenShape().getStrideInBytes());
        std::memcpy(bytes.data(), pixels, static_cast<size_t>(stride * (height - 1) + used));
        writeFile(path, bytes.data(), bytes.size());
        return;
    }
    // The PNG and PNM writers take rows of width pixels without gaps.
    const HXImage flat = shape.isStrided() ? image.flattened(false) : HXImage();
    // Points into flat, which must therefore live until the writers are done.
    const unsigned char* rows = shape.isStrided() ? flat.getConstData() : pixels;
    bool written = false;
    int pnmResult = 0;
    switch (format) {
        case HX_LUMINANCE8:
            if (pnm) {
                pnmResult = save_image_to_pgm_file(path.c_str(), rows, width, height);
            } else {
                written = pngWriter.writeGray8(path.c_str(), width, height, rows, 0);
            }
            break;
        case HX_LUMINANCE16: {
            const auto* samples = reinterpret_cast<const uint16_t*>(rows);
            if (pnm) {
                pnmResult = save_image_to_psm_file(path.c_str(), samples, width, height, 65535);
            } else {
                written = pngWriter.writeGray16(path.c_str(), width, height, samples, 0);
            }
            break;
        }
        case HX_RGB8:
            if (pnm) {
                pnmResult = save_image_to_ppm_file(path.c_str(), rows, width, height);
            } else {
                written = pngWriter.writeRGB8(path.c_str(), width, height, rows, 0);
            }
            break;
        // No other format gets here: with pnm set BGRA8 is raw, and formats unknown to
        // frameFileName are raw too, so both have returned above.
        default:  // HX_BGRA8 in PNG form
            written = pngWriter.writeBGRA8(path.c_str(), width, height, rows, 0);
            break;
    }
    if (pnm) {
        if (pnmResult == 0) {
            return;
        }
        // The PNM writers tell by number what failed: 1 is an incomplete file, other non-zero
        // values a file that did not open. The PNG writer gives just a bool.
        if (pnmResult == 1) {
            reportFailure(kShortWrite, "Recording: could not write all of " + path);
        } else {
            reportFailure(kFileNotOpened, "Recording: cannot open " + path);
        }
        return;
    }
    if (!written) {
        reportFailure(kShortWrite, "Recording: could not write " + path);
    }
}
