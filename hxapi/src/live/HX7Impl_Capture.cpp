// Capture, grab and the frames of the last grab, and the client's frame-buffer callbacks. Start
// of capture writes every stored setting in one fixed order; one grab at a time fills the
// object's frame set (whose lock guards record look-ups).

#include <algorithm>
#include <chrono>
#include <memory>

#include "core/HXError.h"
#include "core/HXStage.h"
#include "frame/HXFrameSet.h"
#include "hxdevice/HXDevice.h"
#include "image/PixelFormatInfo.h"
#include "live/FrameTiming.h"
#include "live/HX7Impl.h"
#include "live/StreamModeTables.h"

namespace {

// Stride in bytes over bytes per pixel, both integer divisions: the width the device is told.
int deviceWidth(const HXImageShape& shape) {
    // Rows may carry padding, so the result can exceed the image width: a 640-pixel row at 2 bytes
    // per pixel with a stride of 1312 bytes gives 656.
    const auto& info = hx::image::getPixelFormatInfo(shape.getPixelFormat());
    // A format whose group has more pixels than bytes gives 0 here; the plain width is then
    // returned instead of dividing by zero.
    const int bytesPerPixel = info.bytesPerGroup / info.pixelsPerGroup;
    return bytesPerPixel > 0 ? shape.getStrideInBytes() / bytesPerPixel : shape.getWidth();
}

// Seconds since the system clock's epoch, cut to whole 100-nanosecond ticks before the division:
// 12345678 ticks become 1.2345678.
double systemClockSeconds() {
    using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
    const auto ticks = std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch());
    return static_cast<double>(ticks.count()) / 10000000.0;
}

// Depth, left and right share one resolution mode, so a single enabled stream is enough to need it
// sent.
bool lrzOn(const HXCameraState& state) { return state.zEnabled || state.leftEnabled || state.rightEnabled; }

}  // namespace

// The stage changes only in the last statement, so a throw on the way leaves it as it was;
// settings already sent to the device are not taken back.
bool HX7Impl::startCapture() {
    return HXTry(lastError, [this] {
        stage.requireCalled(HX_STAGE_PROBED, "startCapture");
        HXDevice& device = requireDevice("startCapture");
        // A true result ends the start before any setting is sent.
        if (device.waitWhileBusy()) {
            throw HXError(HX_HARDWARE_IN_USE, "Device is in Use.");
        }
        // The enables are passed on even when false, so the device also hears about streams that
        // are off.
        device.enableZ(state.zEnabled);
        // The device has one switch for left and right: right alone turns it on too, and
        // applyLRPixelFormat is told separately whether right is wanted.
        device.enableLR(state.leftEnabled || state.rightEnabled);
        const HXLRZResolutionMode& lrz = state.lrzMode;
        // Without a chosen mode there is nothing to send: the mode checks below report it.
        if (lrzOn(state) && lrz.framerate > 0) {
            // The width sent is the padded one from deviceWidth, while the third stream below
            // sends its plain image width.
            checkDevice("startCapture", device.setLRZResolutionMode(deviceWidth(lrz.zDevice), lrz.zDevice.getHeight(),
                                                                                                                            lrz.framerate));
            checkDevice("startCapture", device.setLRRectification(lrz.lrDevicePair.isRectified()));
            checkDevice("startCapture", applyLRPixelFormat(device, lrz, state.rightEnabled));
        }
        device.enableThird(state.thirdEnabled);
        const HXThirdResolutionMode& third = state.thirdMode;
        // An enabled third stream without a positive framerate is passed over here and refused by
        // the last mode check.
        if (state.thirdEnabled && third.framerate > 0) {
            checkDevice("startCapture", device.setThirdResolutionMode(third.thirdDevice.getWidth(),
                                                                                                                                third.thirdDevice.getHeight(), third.framerate));
            checkDevice("startCapture",
                                    device.setThirdPixelFormat(toDevicePixelFormat(third.thirdDevice.getPixelFormat())));
        }
        // Only what differs from the defaults: a default configuration costs no requests here.
        if (state.zUnits != 1000) {
            // Going back to 1000 is not repeated here, because setZUnits sends every value at the
            // time it is called.
            checkDevice("startCapture", device.setZUnits(static_cast<uint32_t>(state.zUnits)));
        }
        // One bound off its default sends both, as they form one request: a range of 0 to 4000
        // goes out as (0, 4000).
        if (state.minZ != 0 || state.maxZ != 65535) {
            checkDevice("startCapture", device.setMinMaxZ(state.minZ, state.maxZ));
        }
        if (state.disparityShift != 0) {
            checkDevice("startCapture", device.setDisParityShift(static_cast<uint32_t>(state.disparityShift)));
        }
        // Flag and multiplier share one request, so a multiplier of 16.0 is sent even while the
        // output is off.
        if (state.disparityOutputEnabled || state.disparityMultiplier != 32.0) {
            checkDevice("startCapture", device.setDisparityOutputMode(state.disparityOutputEnabled, state.disparityMultiplier));
        }
        if (!state.emitterEnabled) {
            checkDevice("startCapture", device.setEmitterControl(false));
        }
        // A framerate of 0 or less marks a mode that was never chosen. The checks below run in the
        // order depth, left, right, so with depth and left both enabled the error names enableZ.
        // They come before the streams start, so there is nothing to stop when they throw.
        const bool lrzRateMissing = lrz.framerate <= 0;
        if (state.zEnabled && lrzRateMissing) {
            throw HXError(HX_UNSUPPORTED_CONFIG, "setLRZResolutionMode(...) must be called if enableZ(true) is used!");
        }
        if (state.leftEnabled && lrzRateMissing) {
            throw HXError(HX_UNSUPPORTED_CONFIG, "setLRZResolutionMode(...) must be called if enableLeft(true) is used!");
        }
        if (state.rightEnabled && lrzRateMissing) {
            throw HXError(HX_UNSUPPORTED_CONFIG, "setLRZResolutionMode(...) must be called if enableRight(true) is used!");
        }
        if (state.thirdEnabled && third.framerate <= 0) {
            throw HXError(HX_UNSUPPORTED_CONFIG,
                                        "setThirdResolutionMode(...) must be called if enableThird(true) is used!");
        }
        if (!device.startCapture()) {
            throw HXError(HX_HARDWARE_ERROR, "Unable to start capture!");
        }
        // Set before the recorder and the frame set are prepared, since both work from the state.
        state.captureStartTime = systemClockSeconds();
        try {
            recorder.onStartCapture(state);
            const HXMemoryAllocator& allocator = HXMemoryAllocator::instance();
            // Either pooling mode makes the set pooled. The mode is read once per start, and each
            // start builds a new set; a holder of the previous shared pointer keeps the old set
            // alive.
            const bool pooled = allocator.isHeapPooled() || allocator.isClientPooled();
            frameSet = std::make_shared<HXFrameSet>(pooled);
            frameSet->start(frameSetConfigOf(state));
        } catch (...) {
            // The streams run by now: stop them, or every later start would find the camera in use.
            device.stopCapture();
            // Rethrown so that HXTry records the original failure and not a successful start.
            throw;
        }
        // Set last because grab dereferences frameSet without a test: the capturing stage promises
        // that the set exists.
        stage.value = HX_STAGE_CAPTURING;
    });
}

// One grab collects buffers, numbers and times from the device first, then fills the frame set,
// then informs the recorder. Both stream groups are refreshed each time; a stream without a buffer
// gets an empty image.
bool HX7Impl::grab() {
    return HXTry(lastError, [this] {
        stage.requireCalled(HX_STAGE_CAPTURING, "grab");
        HXDevice& device = requireDevice("grab");
        // On a timeout the frame set still holds the previous grab and the stage is unchanged.
        if (!device.grab()) {
            throw HXError(HX_HARDWARE_ERROR, "Stream timeout while grabbing next frame!");
        }
        HXFrameSet& frames = *frameSet;
        const auto lrzNumber = static_cast<int32_t>(device.getLRZFrameNumber());
        const auto thirdNumber = static_cast<int32_t>(device.getThirdFrameNumber());
        // With right enabled the buffer holds both images, so the pair shape describes it;
        // otherwise the single shape does.
        const HXImageShape& lrShape = state.rightEnabled ? state.lrzMode.lrDevicePair : state.lrzMode.lrDeviceSingle;
        const auto wrap = [](const HXImageShape& shape, uint8_t* pixels) {
            return pixels != nullptr ? HXImage::fromForeignBuffer(shape, pixels, 2) : HXImage();
        };
        const HXImage leftRight = wrap(lrShape, device.getLRImage());
        const HXImage depth = wrap(state.lrzMode.zDevice, device.getZImage());
        const HXImage thirdImage = wrap(state.thirdMode.thirdDevice, device.getThirdImage());
        const double lrzTime = device.getLRZTime();
        const double lrzSecond = device.getLRZSecondTime();
        const double thirdTime = device.getThirdTime();

        // All device reads are finished by now, so a throw among them leaves the last frames
        // untouched.
        frames.takeFrames();
        // A missing second time becomes 0.0; it is not worked out from the frame number as the
        // first time is.
        const double second = lrzSecond > 0 ? lrzSecond : 0.0;
        // A device time of 0 or less counts as absent and is replaced by one derived from the
        // frame number; 12.5 would be kept.
        const double first = lrzTime > 0 ? lrzTime : frameTimeFromNumber(state, lrzNumber);
        // Left and right come interleaved in one buffer: never a separate right image.
        frames.lrzFrames()->setFrames(lrzNumber, first, second, leftRight, HXImage(), depth);
        const double thirdFirst = thirdTime > 0 ? thirdTime : frameTimeFromNumber(state, thirdNumber);
        // The third frame is given the same second time as the depth and left/right frames.
        frames.thirdFrame()->setStreamFrame(thirdNumber, thirdFirst, second, thirdImage);
        recorder.onGrab(state, *frames.lrzFrames(), *frames.thirdFrame());
        stage.value = HX_STAGE_GRABBED;
    });
}

// Stopping while not capturing does nothing and raises no error. The device goes first: if it
// refuses, the frame set and the stage stay as they are, so the stop can be tried again.
bool HX7Impl::stopCapture() {
    return HXTry(lastError, [this] {
        if (stage.value != HX_STAGE_CAPTURING && stage.value != HX_STAGE_GRABBED) {
            return;
        }
        if (!requireDevice("stopCapture").stopCapture()) {
            throw HXError(HX_HARDWARE_ERROR, "Unable to stop capture!");
        }
        // The set is stopped but not released: the number and time getters still have an object to
        // ask, while streamImage sees isStopped and returns null.
        if (frameSet) {
            frameSet->stop();
        }
        recorder.onStopCapture();
        stage.value = HX_STAGE_PROBED;
    });
}

void* HX7Impl::streamImage(int32_t key) {
    // A key other than depth, left or right is treated as the third stream.
    const bool enabled = key == HX_STREAM_Z       ? state.zEnabled
                                              : key == HX_STREAM_LEFT  ? state.leftEnabled
                                              : key == HX_STREAM_RIGHT ? state.rightEnabled
                                                                                                : state.thirdEnabled;
    HXFrameSet* frames = frameSet.get();
    // Before the first capture and after stop there is nothing to hand out.
    if (!enabled || frames == nullptr || frames->isStopped()) {
        return nullptr;
    }
    // The frame set keeps the buffer: the pointer stays valid until the next grab or stop.
    return frames->streamImage(key).getData();
}

void* HX7Impl::getZImage() { return streamImage(HX_STREAM_Z); }
void* HX7Impl::getLeftImage() { return streamImage(HX_STREAM_LEFT); }
void* HX7Impl::getRightImage() { return streamImage(HX_STREAM_RIGHT); }
void* HX7Impl::getThirdImage() { return streamImage(HX_STREAM_THIRD); }

// Sizes come from the output shapes of the chosen mode and not from a frame, so they need no
// capture; startCapture and grab use the device shapes instead.
int HX7Impl::getZWidth() { return state.lrzMode.zOutput.getWidth(); }
int HX7Impl::getZHeight() { return state.lrzMode.zOutput.getHeight(); }
int HX7Impl::getLRWidth() { return state.lrShape().getWidth(); }
int HX7Impl::getLRHeight() { return state.lrShape().getHeight(); }
int HX7Impl::getLRUsedChannelBits() { return state.lrShape().getUsedChannelBits(); }
int HX7Impl::getThirdWidth() { return state.thirdMode.thirdOutput.getWidth(); }
int HX7Impl::getThirdHeight() { return state.thirdMode.thirdOutput.getHeight(); }

// Frame numbers and times of the last grab; 0 and 0.0 before the first capture.
int HX7Impl::getFrameNumber() { return frameSet ? frameSet->lrzFrames()->getFrameNumber() : 0; }

// 0.0 is also the answer when the second time is asked for and the device gave none.
double HX7Impl::getFrameTime(bool secondTime) {
    if (!frameSet) return 0.0;
    const HXLRZFrames* frames = frameSet->lrzFrames();
    return secondTime ? frames->getSecondTime() : frames->getFirstTime();
}

int HX7Impl::getThirdFrameNumber() { return frameSet ? frameSet->thirdFrame()->getFrameNumber() : 0; }

double HX7Impl::getThirdFrameTime(bool secondTime) {
    if (!frameSet) return 0.0;
    const HXThirdFrame* frame = frameSet->thirdFrame();
    return secondTime ? frame->getSecondTime() : frame->getFirstTime();
}

// Accepted only when probed and not capturing, with all five arguments set.
void HX7Impl::setClientBufferCallbacks(HXCreatePoolFunction createPool, HXGetBufferFunction getBuffer,
                                       HXReleaseBufferFunction releaseBuffer, HXDestroyPoolFunction destroyPool,
                                       void* context) {
    // A refused call returns without recording an error. A null context is refused too, so a
    // client without state of its own must still pass some non-null pointer.
    if (stage.value != HX_STAGE_PROBED || createPool == nullptr || getBuffer == nullptr ||
        releaseBuffer == nullptr || destroyPool == nullptr || context == nullptr) {
        return;
    }
    // The callbacks go to the shared allocator; startCapture asks it for its mode when it builds
    // the frame set.
    HXMemoryAllocator::instance().setMode(createPool, getBuffer, releaseBuffer, destroyPool, context);
}
