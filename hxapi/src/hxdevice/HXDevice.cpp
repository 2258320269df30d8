/*
 * Drives one camera: takes hold of its streams and controls, reads firmware facts from its flash,
 * lists and selects modes, and runs a capture. Settings are merely stored while no capture runs;
 * startCapture checks them, prepares the camera, opens the enabled streams and tells the frame
 * synchroniser where to look in each frame. After that, grab takes matching images from the
 * synchroniser until stopCapture ends the streams and opens the settings again. The transport
 * underneath is shared by controls, flash access and streaming, so it has to outlive the objects
 * built on it.
 */
#include "hxdevice/HXDevice.h"

#include "core/HXError.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "device/HXUVC.h"
#include "device/HXUVCImpl.h"
#include "flash/HXFlash.h"
#include "flash/HXFlashFileSystem.h"
#include "hxdevice/HXDeviceMgr.h"
#include "hxdevice/HXFrameSync.h"
#include "hxdevice/HXTransportChannel.h"
#include "platform/clock.h"

namespace {

// Atomic, so the factory can be exchanged while another thread creates a transport.
// createHXTransport loads it once, so the pointer it tests is the pointer it calls.
std::atomic<HXTransportFactory> g_factory{nullptr};

constexpr int kBitZ = 1;
constexpr int kBitLR = 2;
constexpr int kBitThird = 4;
constexpr int kFormatYUY2 = 20;
constexpr int kFormatRaw10 = 21;
constexpr uint32_t kCompanionStatusAddress = 0xA9000;
// 10 polls with a pause of 100 ms after each busy one let waitWhileBusy wait about one second.
constexpr int kBusyPolls = 10;
constexpr auto kBusyPause = std::chrono::milliseconds(100);

// Used for the byte offsets in startCapture. A code not listed gives 0, and with it a row length
// of 0.
int bitsPerPixel(int code) {
    switch (code) {
        case 0:
            return 8;
        case 1:
        case 2:
        case 10:
        case 20:
            return 16;
        case 3:
            return 32;
        case 4:
            return 24;
        case 21:
            return 10;
        default:
            return 0;
    }
}

}  // namespace

HXTransportFactory setHXTransportFactory(HXTransportFactory factory) { return g_factory.exchange(factory); }

HXUVC* createHXTransport() {
    const HXTransportFactory factory = g_factory.load();
    return factory ? factory() : new CHXUVC();
}

// --- construction ---

HXDevice::HXDevice(int serial, bool unbufferedMode, bool openFlash, bool skipThird) {
    ownsTransport = true;
    ownsFlashObjects = true;
    unbuffered = unbufferedMode;
    serialNumber = serial;
    // The indices must be known before openControls, which chooses by lrIndex how to open the
    // camera. The synchroniser takes the transport pointer, so the transport has to exist first.
    refreshDeviceIndices();
    transport = createHXTransport();
    synchroniser = std::make_unique<HXFrameSync>(transport);
    openControls(skipThird);
    // Without openFlash, or without the camera, no flash objects are made and no firmware flags
    // are derived here.
    if (acquired && openFlash) openFlashObjects(nullptr, nullptr);
}

HXDevice::HXDevice(HXFlash* givenFlash, HXFlashFileSystem* givenFileSystem, int serial, bool skipThird) {
    ownsTransport = false;
    ownsFlashObjects = false;
    unbuffered = true;
    serialNumber = serial;
    flash = givenFlash;
    fileSystem = givenFileSystem;
    refreshDeviceIndices();
    // The transport the flash access really holds: the one it was built over or made itself, else
    // the one behind a device channel it was given.
    if (givenFlash) {
        transport = givenFlash->uvc();
        if (!transport) {
            if (auto* view = dynamic_cast<HXTransportChannel*>(givenFlash->channel()))
                transport = view->transport();
        }
    }
    synchroniser = std::make_unique<HXFrameSync>(transport);
    openControls(skipThird);
    if (acquired) openFlashObjects(givenFlash, givenFileSystem);
}

HXDevice::HXDevice(HXUVC* given, bool unbufferedMode, bool skipThird) {
    // A transport handed in stays the caller's and must outlive this object; one made here is
    // deleted by the destructor.
    ownsTransport = given == nullptr;
    ownsFlashObjects = true;
    unbuffered = unbufferedMode;
    serialNumber = -1;
    transport = given ? given : createHXTransport();
    synchroniser = std::make_unique<HXFrameSync>(transport);
    openControls(skipThird);
    if (acquired) openFlashObjects(nullptr, nullptr);
}

// Opens by index when the left/right stream is known, else by name, then waits for the camera to
// be idle. A camera that stays busy counts as not acquired, with busyAtOpen telling that case from
// a failed open. Without a transport nothing is tried.
void HXDevice::openControls(bool skipThird) {
    if (!transport) return;
    acquired = lrIndex == -1 ? transport->openControlsByName(nullptr, skipThird)
                             : transport->openControls(lrIndex, thirdIndex);
    if (acquired) {
        busyAtOpen = waitWhileBusy();
        if (busyAtOpen) acquired = false;
    }
    if (!acquired) hold.reset();  // it says nothing more to the camera
}

void HXDevice::openFlashObjects(HXFlash* givenFlash, HXFlashFileSystem* givenFileSystem) {
    if (!givenFlash) {
        // The channel comes first because HXFlash is built over it and goes on using it.
        channel = std::make_unique<HXTransportChannel>(transport);
        flash = new HXFlash(*channel);
    }
    // An empty first character makes getFirmwareVersion read the version anew through the flash
    // object now in place; the flags derived next decide whether the companion status is read.
    std::memset(firmwareVersion, 0, sizeof firmwareVersion);
    deriveFirmwareFlags();
    if (companionCheckSupported) {
        uint8_t page[4096];
        // Only a first byte of 0 leaves companionImageGood alone. With the 0xFF fill, a read that
        // does not touch the buffer counts as not good.
        std::memset(page, 0xFF, sizeof page);
        flash->readPages(kCompanionStatusAddress, page, 16);
        if (page[0] != 0) companionImageGood = false;
    }
    if (!givenFileSystem) fileSystem = new HXFlashFileSystem(flash);
    fileSystem->mountUntilWrite();
}

HXDevice::~HXDevice() {
    if (ownsFlashObjects) {
        // Torn down from the top: the file system works on the flash, the flash on the channel,
        // and the channel and the synchroniser on the transport, which therefore goes last.
        if (fileSystem) {
            fileSystem->close();
            delete fileSystem;
        }
        delete flash;
        channel.reset();
    }
    synchroniser.reset();
    if (ownsTransport) delete transport;
}

void HXDevice::deriveFirmwareFlags() {
    char text[sizeof firmwareVersion];
    const char* version = getFirmwareVersion();
    std::snprintf(text, sizeof text, "%s", version ? version : "");
    for (char* p = text; *p; ++p)
        if (*p == '.') *p = ' ';
    int a = 0, b = 0, c = 0, d = 0;
    // A version that cannot be read becomes an empty string and lands here as well. It is treated
    // like newer firmware except for the companion check, which stays off.
    if (std::sscanf(text, "%d %d %d %d", &a, &b, &c, &d) != 4) {
        rawWidthInBytes = discoveryControls = powerLineSupported = true;
        companionCheckSupported = false;
    } else if (c == 0) {
        rawWidthInBytes = d > 60;
        discoveryControls = d > 61;
        powerLineSupported = false;
        companionCheckSupported = false;
    } else {
        rawWidthInBytes = discoveryControls = powerLineSupported = true;
        companionCheckSupported = c > 66;
    }
}

// Reads the version once and then answers from the member buffer, to which the result points. 16
// characters are kept and the 17th is the terminator. Null means that there is no flash or that
// its read failed; the next call tries again.
const char* HXDevice::getFirmwareVersion() {
    if (firmwareVersion[0] == '\0') {
        char version[17] = {};
        if (!flash || !flash->readVersion(version)) return nullptr;
        std::memcpy(firmwareVersion, version, 16);
        firmwareVersion[16] = '\0';
    }
    return firmwareVersion;
}

void HXDevice::refreshDeviceIndices() {
    // All three go back to -1 first, so a stream that is not found cannot keep an index from an
    // earlier lookup. A serial of -1 asks for no particular camera and leaves them so.
    zIndex = lrIndex = thirdIndex = -1;
    if (serialNumber == -1) return;
    hold = HXDeviceMgr::instance().holdStreams(serialNumber, zIndex, lrIndex, thirdIndex);
}

// False once the camera is idle, true if it is still busy after the last poll. A failed status
// read throws, so callers never take a silent camera for an idle one.
bool HXDevice::waitWhileBusy() {
    auto clock = platform::clock();
    for (int i = 0; i < kBusyPolls; ++i) {
        // Starts with all bits set, so a read that reports success without filling the value
        // counts as busy. Any of the low three bits means busy.
        uint32_t status = 0xFFFFFFFFu;
        uint32_t length = 4;
        if (!transport || !transport->XURead(20, &status, &length)) {
            throw std::runtime_error("XURead failed HXDevice::GetStatus");
        }
        if ((status & 7u) == 0) return false;
        clock->sleepFor(kBusyPause);
    }
    return true;
}

// --- configuration ---

void HXDevice::requireBeforeCapture(const char* method) const {
    if (!beforeCapture)
        throw std::logic_error(std::string(method) + " can only be used before capture started");
}

bool HXDevice::enableZ(bool on) {
    requireBeforeCapture("HXDevice::enableZ");
    streamBits = on ? streamBits | kBitZ : streamBits & ~kBitZ;
    return true;
}

bool HXDevice::enableLR(bool on) {
    requireBeforeCapture("HXDevice::enableLR");
    streamBits = on ? streamBits | kBitLR : streamBits & ~kBitLR;
    return true;
}

bool HXDevice::enableThird(bool on) {
    requireBeforeCapture("HXDevice::enableThird");
    streamBits = on ? streamBits | kBitThird : streamBits & ~kBitThird;
    return true;
}

bool HXDevice::setLRPixelFormat(int format) {
    requireBeforeCapture("HXDevice::setLRPixelFormat");
    lrPixelFormat = format;
    return true;
}

bool HXDevice::setThirdPixelFormat(int format) {
    requireBeforeCapture("HXDevice::setThirdPixelFormat");
    thirdPixelFormat = format;
    return true;
}

bool HXDevice::setLRZResolutionMode(int width, int height, int fps) {
    requireBeforeCapture("HXDevice::setLRZResolutionMode");
    lrzWidth = width;
    // Partner of getLRZResolutionMode, which shows a stored 241 as 240. Setting 240 stores 241,
    // and startCapture adds the extra row: depth is opened with 242 rows, left/right with 241 + 13
    // = 254.
    lrzHeight = height == 240 ? 241 : height;
    lrzFps = fps;
    return true;
}

void HXDevice::getLRZResolutionModeSelected(int& width, int& height, int& fps) const {
    width = lrzWidth;
    height = lrzHeight;
    fps = lrzFps;
}

bool HXDevice::setThirdResolutionMode(int width, int height, int fps) {
    requireBeforeCapture("HXDevice::setThirdResolutionMode");
    thirdWidth = width;
    thirdHeight = height;
    thirdFps = fps;
    return true;
}

void HXDevice::getThirdResolutionModeSelected(int& width, int& height, int& fps) const {
    width = thirdWidth;
    height = thirdHeight;
    fps = thirdFps;
}

// Builds the list on the first call and keeps it; while it is empty, each call asks the transport
// again. An entry pairs a left/right mode with a depth mode of the same rate that is 12 smaller in
// both directions.
int HXDevice::getLRZResolutionModeCount() {
    if (lrzModeCount == 0 && transport) {
        const HXUVCMode* zModes = nullptr;
        const HXUVCMode* lrModes = nullptr;
        const int zCount = transport->getModes(0, &zModes, zIndex);
        const int lrCount = transport->getModes(1, &lrModes, lrIndex);
        if (zCount > 0 && lrCount > 0 && zModes && lrModes) {
            for (int i = 0; i < lrCount; ++i) {
                for (int j = 0; j < zCount && lrzModeCount < kMaxModes; ++j) {
                    const HXUVCMode& lr = lrModes[i];
                    const HXUVCMode& z = zModes[j];
                    if (lr.width != z.width + 12 || lr.height != z.height + 12 || lr.fps != z.fps) continue;
                    // Heights are stored without the extra row that each of these frames carries;
                    // startCapture adds it again.
                    const int entry[7] = {z.width,       z.height - 1, z.format, lr.width,
                                          lr.height - 1, lr.format,    lr.fps};
                    // Compares with the previous entry only, so it removes repeats that follow
                    // each other directly.
                    if (lrzModeCount > 0 && std::memcmp(entry, lrzModes[lrzModeCount - 1], sizeof entry) == 0)
                        continue;
                    std::memcpy(lrzModes[lrzModeCount++], entry, sizeof entry);
                }
            }
        }
    }
    return lrzModeCount;
}

bool HXDevice::getLRZResolutionMode(int index, int& zWidth, int& zHeight, int& zFormat, int& lrWidth,
                                    int& lrHeight, int& lrFormat, int& fps) {
    // Asking for the count also fills the list, so a mode can be read without calling the count
    // method first.
    if (index < 0 || index >= getLRZResolutionModeCount()) {
        throw std::logic_error("Index out of range in HXDevice::getLRZResolutionMode");
    }
    const int* e = lrzModes[index];
    zWidth = e[0];
    zHeight = e[1] == 241 ? 240 : e[1];
    zFormat = e[2];
    lrWidth = e[3];
    lrHeight = e[4] == 253 ? 252 : e[4];
    lrFormat = e[5];
    fps = e[6];
    return true;
}

int HXDevice::getThirdResolutionModeCount() {
    if (thirdModeCount == 0 && transport) {
        const HXUVCMode* modes = nullptr;
        const int count = transport->getModes(2, &modes, thirdIndex);
        for (int i = 0; modes && i < count && thirdModeCount < kMaxModes; ++i) {
            const HXUVCMode& m = modes[i];
            // YUY2 modes have no extra row, so their height is taken as it is; the other formats
            // lose one row here and get it back in startCapture.
            const int entry[4] = {m.width, m.format == kFormatYUY2 ? m.height : m.height - 1, m.fps,
                                  m.format};
            if (thirdModeCount > 0 && std::memcmp(entry, thirdModes[thirdModeCount - 1], sizeof entry) == 0)
                continue;
            std::memcpy(thirdModes[thirdModeCount++], entry, sizeof entry);
        }
    }
    return thirdModeCount;
}

bool HXDevice::getThirdResolutionMode(int index, int& width, int& height, int& fps, int& format) {
    if (index < 0 || index >= getThirdResolutionModeCount()) {
        throw std::logic_error("Index out of range in HXDevice::getThirdResolutionMode");
    }
    const int* e = thirdModes[index];
    width = e[0];
    // Such firmware lists packed 10-bit widths in bytes: 1920 pixels take 1920 * 10 / 8 = 2400
    // bytes, and 640 take 800. Callers see pixels; startCapture turns them back into bytes.
    if (rawWidthInBytes && e[3] == kFormatRaw10) {
        if (width == 2400)
            width = 1920;
        else if (width == 800)
            width = 640;
    }
    height = e[1];
    fps = e[2];
    format = e[3];
    return true;
}

// --- capture ---

bool HXDevice::initializeCamera() {
    try {
        uint32_t value = 0;
        getQARLIMConstant(250, value);
        if (value != 0) setQARLIMConstant(250, 0);
        getQARLIMConstant(161, value);
        if (value != kHostMarker) setQARLIMConstant(161, kHostMarker);
    } catch (const std::exception&) {
        throw std::runtime_error("Failed to initialize the camera");
    }
    return SetStreamIntent(static_cast<uint8_t>(streamBits));
}

bool HXDevice::startCapture() {
    if (streamBits == 0) throw std::runtime_error("No stream eanabled");
    if ((streamBits & kBitThird) && (streamBits & (kBitZ | kBitLR))) {
        if (thirdFps > lrzFps)
            throw std::logic_error("The LRZ frame rate is lower than the color camera frame rate");
        if (lrzFps == 90 && thirdFps == 60) {
            throw std::logic_error("Unsupported LRZ framerate and Third framerate combination");
        }
    }
    if (waitWhileBusy()) throw std::runtime_error("Camera is streaming already");
    // The order matters: if a capture is already running here, the test stops before
    // initializeCamera writes to the camera.
    if (!beforeCapture || !initializeCamera())
        throw std::runtime_error("Initialization failed in HXDevice::startCapture");

    lrzTime = lrzSecondTime = thirdTime = -1.0;
    // Buffered matching needs at least two streams and a left/right/depth rate that is 1, 2 or 3
    // times the third one: 60 and 30 qualify, 60 and 15 do not. The tests for positive rates come
    // first because they protect the remainder and the division.
    ratesCompatible = lrzFps > 0 && thirdFps > 0 && streamBits != kBitZ && streamBits != kBitLR &&
                      streamBits != kBitThird && lrzFps % thirdFps == 0 && lrzFps / thirdFps <= 3;
    const bool buffered = ratesCompatible;

    // Once a stream fails to open, opened stays false and the remaining ones are skipped.
    bool opened = transport != nullptr;
    int lrOffset = 0, zOffset = 0, thirdOffset = 0, zTimeOffset = 0;
    if (opened && (streamBits & kBitLR)) {
        opened =
            transport->openStream(1, lrIndex, lrzWidth + 12, lrzHeight + 13, lrzFps, lrPixelFormat, buffered);
        // Bytes before the extra last row. For 628 x 360 at 8 bits, the frame is 640 x 373 and the
        // offset 640 * 372 = 238080.
        lrOffset = ((lrzWidth + 12) * bitsPerPixel(lrPixelFormat) / 8) * (lrzHeight + 12);
    }
    if (opened && (streamBits & kBitZ)) {
        opened = transport->openStream(0, zIndex, lrzWidth, lrzHeight + 1, lrzFps, 10, buffered);
        // Counts 16-bit depth values, not bytes, up to the extra row: 628 * 360 = 226080. The time
        // offset is in bytes, 16 before the end of the frame: 2 * 628 * 361 - 16 = 453400.
        zOffset = lrzWidth * lrzHeight;
        zTimeOffset = 2 * lrzWidth * (lrzHeight + 1) - 16;
    }
    if (opened && (streamBits & kBitThird)) {
        int width = thirdWidth;
        if (rawWidthInBytes && thirdPixelFormat == kFormatRaw10) {
            if (width == 1920)
                width = 2400;
            else if (width == 640)
                width = 800;
        }
        const int height = thirdPixelFormat == kFormatYUY2 ? thirdHeight : thirdHeight + 1;
        opened = transport->openStream(2, thirdIndex, width, height, thirdFps, thirdPixelFormat, buffered);
        // Uses the width in pixels, so the result is the same whether or not the stream was opened
        // with a width in bytes. YUY2 has no extra row; there the offset points to the last 64
        // bytes of the image: 3840 * 1080 - 64 = 4147136 for 1920 x 1080.
        thirdOffset = (thirdWidth * bitsPerPixel(thirdPixelFormat) / 8) * thirdHeight;
        if (thirdPixelFormat == kFormatYUY2) thirdOffset -= 64;
    }
    if (!opened) throw std::runtime_error("Failed to start the streaming in HXDevice::startCapture");
    // The layout is handed over before the streams start, so that it is in place when the first
    // frame arrives.
    synchroniser->configure(streamBits, thirdPixelFormat == kFormatYUY2, lrOffset, zOffset, thirdOffset,
                            lrzFps, thirdFps, buffered, zTimeOffset);
    if (!transport->startStreams(static_cast<uint32_t>(streamBits))) {
        throw std::runtime_error("Failed to start the streaming in HXDevice::startCapture");
    }
    // Set only after everything has started, so after a failure the settings can still be changed
    // and the start repeated.
    beforeCapture = false;
    return true;
}

// Collects a group in local pointers and publishes it only when each enabled stream has delivered,
// so a failed call leaves the image pointers of the previous group in place.
bool HXDevice::grab() {
    uint8_t* z = nullptr;
    uint8_t* lr = nullptr;
    uint8_t* third = nullptr;
    try {
        synchroniser->grabGroup(z, lr, third, lrzFrameNumber, thirdFrameNumber, lrzTime, lrzSecondTime,
                                thirdTime);
    } catch (const HXError& error) {
        // A camera gone ends the capture here: its readers are released now; the rings stay lost,
        // so every later grab fails at once the same way.
        if (error.status == HX_HARDWARE_MISSING && transport) transport->stopStreams();
        throw;
    }
    if (((streamBits & kBitZ) && !z) || ((streamBits & kBitLR) && !lr) ||
        ((streamBits & kBitThird) && !third)) {
        throw std::runtime_error("Failed to grab the frame(s)");
    }
    zImage = z;
    lrImage = lr;
    thirdImage = third;
    return true;
}

// Does nothing and reports success when no capture runs. Otherwise each way out, by return or by
// exception, first sets beforeCapture and clears the image pointers, so the settings are open
// again. True needs both a clean stop of the streams and an idle camera.
bool HXDevice::stopCapture() {
    if (beforeCapture) return true;
    const bool stopped = transport && transport->stopStreams();
    // Tested before the status poll, which would fail on a missing camera and hide the reason
    // behind a general error.
    if (transport && (transport->streamLost(0) || transport->streamLost(1) || transport->streamLost(2))) {
        // The camera left while capturing: nothing is streaming, and it can no longer be asked.
        beforeCapture = true;
        zImage = lrImage = thirdImage = nullptr;
        throw HXError(HX_HARDWARE_MISSING, "The camera was removed while capturing");
    }
    bool busy = true;
    try {
        busy = waitWhileBusy();
    } catch (...) {
        // The device is no longer capturing whatever the camera answers; the failure is the result.
        beforeCapture = true;
        zImage = lrImage = thirdImage = nullptr;
        throw;
    }
    beforeCapture = true;
    zImage = lrImage = thirdImage = nullptr;
    return stopped && !busy;
}

// Starts and at once stops the depth stream in one fixed mode, taking no frame and leaving the
// stored settings alone. It returns early without a word if the camera refuses a step, but throws
// if the camera is busy at the outset.
void HXDevice::tryDepthStream() {
    if (!acquired || !transport) return;
    if (waitWhileBusy()) throw std::runtime_error("Camera is streaming already");
    if (!SetStreamIntent(1)) return;
    lrzTime = lrzSecondTime = thirdTime = -1.0;
    ratesCompatible = false;
    if (!transport->openStream(0, zIndex, 628, 361, 60, 10, false)) return;
    // The offsets follow startCapture's formulas for 628 x 360: 226080 depth values before the
    // extra row, and 453400 bytes to the last 16 bytes of the frame.
    synchroniser->configure(kBitZ, false, 0, 226080, 0, 60, 0, false, 453400);
    if (transport->startStreams(kBitZ)) {
        transport->stopStreams();
        // Gives the camera time to become idle before the streams are closed. The answer is not
        // used, though a failed status read still throws.
        waitWhileBusy();
        zImage = lrImage = thirdImage = nullptr;
        transport->closeAll();
    }
}

// Like the two methods below, answers false when there is no transport instead of throwing.
bool HXDevice::setControlRetry(int count, int intervalMs) {
    return transport && transport->setRetries(count, intervalMs);
}

bool HXDevice::getControlRetry(int& count, int& intervalMs) {
    return transport && transport->getRetries(&count, &intervalMs);
}

bool HXDevice::setXUEventCallback(HXXUEventCallback* callback) {
    return transport && transport->setXUEventCallback(callback);
}
