// Capture, grab and the frames of the last grab; playback control; recording of what is played;
// the client's frame-buffer callbacks. Every grab reads one recorded frame and hands it to the
// frame set as the live camera hands over camera frames; frame times come from frame numbers.

#include <memory>

#include "frame/HXFrameSet.h"
#include "frame/HXMemoryAllocator.h"
#include "live/FrameTiming.h"
#include "playback/HX7FileImpl.h"

bool HX7FileImpl::startCapture() {
    return HXTry(lastError, [this] {
        state.requireCalled(HX_STAGE_PROBED, "startCapture");
        const bool lrzRateMissing = cameraState.lrzMode.framerate <= 0;
        if (cameraState.zEnabled && lrzRateMissing) {
            throw HXError(HX_UNSUPPORTED_CONFIG, "setLRZResolutionMode(...) must be called if enableZ(true) is used!");
        }
        if (cameraState.leftEnabled && lrzRateMissing) {
            throw HXError(HX_UNSUPPORTED_CONFIG,
                          "setLRZResolutionMode(...) must be called if enableLeft(true) is used!");
        }
        if (cameraState.rightEnabled && lrzRateMissing) {
            throw HXError(HX_UNSUPPORTED_CONFIG,
                          "setLRZResolutionMode(...) must be called if enableRight(true) is used!");
        }
        if (cameraState.thirdEnabled && cameraState.thirdMode.framerate <= 0) {
            throw HXError(HX_UNSUPPORTED_CONFIG,
                          "setThirdResolutionMode(...) must be called if enableThird(true) is used!");
        }
        const HXFrameSetConfig config = frameSetConfigOf(cameraState);
        // A capture already running is stopped first: its frame set returns its block and pool.
        if (state.value >= HX_STAGE_CAPTURING) {
            endCapture();
        }
        reader.prepareImages(cameraState);
        const HXMemoryAllocator& allocator = HXMemoryAllocator::instance();
        const bool pooled = allocator.isHeapPooled() || allocator.isClientPooled();
        frameSet = std::make_shared<HXFrameSet>(pooled);
        frameSet->start(config);
        recorder.onStartCapture(cameraState);
        state.value = HX_STAGE_CAPTURING;
    });
}

bool HX7FileImpl::grab() {
    return HXTry(lastError, [this] {
        state.requireCalled(HX_STAGE_CAPTURING, "grab");
        HXFrameSet& frames = *frameSet;
        frames.takeFrames();
        if (!reader.imagesPlaced()) {
            placeStreamImages(frames);
        }
        reader.readNextFrame();
        // Nothing read yet for a group: its frame set record keeps what it holds.
        if (reader.lrzRead) {
            const int32_t n = reader.lrzFrameNumber;
            frames.lrzFrames()->setFrames(n, frameTimeFromNumber(cameraState, n), 0.0, reader.leftImage,
                                          reader.rightImage, reader.zImage);
        }
        if (reader.thirdRead) {
            const int32_t m = reader.thirdFrameNumber;
            frames.thirdFrame()->setStreamFrame(m, 0.0, frameTimeFromNumber(cameraState, m), reader.thirdImage);
        }
        recorder.onGrab(cameraState, *frames.lrzFrames(), *frames.thirdFrame());
        state.value = HX_STAGE_GRABBED;
    });
}

namespace {

// The frame set hands an image of `device`'s shape over into `output` byte for byte: no crop,
// conversion or rectification, and rows laid out alike.
bool handedOverAsIs(const HXImageShape& device, const HXImageShape& output) {
    return device.getSizeInBytes() > 0 && !device.isStrided() &&
           device.getPixelFormat() == output.getPixelFormat() && device.isRectified() == output.isRectified() &&
           device.getDimensions() == output.getDimensions() &&
           device.getPrincipalPoint() == output.getPrincipalPoint() &&
           device.getStrideInBytes() == output.getStrideInBytes();
}

}  // namespace

// Only the capture's own heap pool keeps one block for the whole capture, so only there can the
// block hold the frames the reader keeps; a client's pool may hand out another block every grab.
void HX7FileImpl::placeStreamImages(const HXFrameSet& frames) {
    auto* const block = static_cast<unsigned char*>(frames.getBlock());
    const auto memory = [&](int32_t key, const HXImage& image) -> unsigned char* {
        const auto found = frames.getLayout().find(key);
        if (!frames.keepsOwnBlock() || block == nullptr || found == frames.getLayout().end() ||
            !handedOverAsIs(image.getShape(), found->second.shape)) {
            return nullptr;
        }
        return block + found->second.offset;
    };
    reader.placeImages(memory(HX_STREAM_LEFT, reader.leftImage), memory(HX_STREAM_RIGHT, reader.rightImage),
                       memory(HX_STREAM_Z, reader.zImage), memory(HX_STREAM_THIRD, reader.thirdImage));
}

void HX7FileImpl::endCapture() {
    if (frameSet) {
        frameSet->stop();
    }
    recorder.onStopCapture();
    state.value = HX_STAGE_PROBED;
}

bool HX7FileImpl::stopCapture() {
    return HXTry(lastError, [this] {
        if (state.value >= HX_STAGE_CAPTURING) {
            endCapture();
        }
    });
}

void* HX7FileImpl::streamImage(int32_t key) {
    const bool enabled = key == HX_STREAM_Z       ? cameraState.zEnabled
                         : key == HX_STREAM_LEFT  ? cameraState.leftEnabled
                         : key == HX_STREAM_RIGHT ? cameraState.rightEnabled
                                                  : cameraState.thirdEnabled;
    HXFrameSet* frames = frameSet.get();
    // A group that has read no frame since the start of capture has no pixels to show: its output
    // memory was never written.
    const bool read = key == HX_STREAM_THIRD ? reader.thirdRead : reader.lrzRead;
    if (!enabled || !read || frames == nullptr || frames->isStopped()) {
        return nullptr;
    }
    // The frame set keeps the buffer: the pointer stays valid until the next grab or stop.
    return frames->streamImage(key).getData();
}

void* HX7FileImpl::getZImage() { return streamImage(HX_STREAM_Z); }
void* HX7FileImpl::getLeftImage() { return streamImage(HX_STREAM_LEFT); }
void* HX7FileImpl::getRightImage() { return streamImage(HX_STREAM_RIGHT); }
void* HX7FileImpl::getThirdImage() { return streamImage(HX_STREAM_THIRD); }

// 0 and 0.0 before the first capture.
int HX7FileImpl::getFrameNumber() { return frameSet ? frameSet->lrzFrames()->getFrameNumber() : 0; }

// The one computed time, whichever stamp is asked for.
double HX7FileImpl::getFrameTime(bool) { return frameSet ? frameSet->lrzFrames()->getFirstTime() : 0.0; }

int HX7FileImpl::getThirdFrameNumber() { return frameSet ? frameSet->thirdFrame()->getFrameNumber() : 0; }

// The computed time lies in the second stamp; both flags give it, as for the left/right/Z frames.
double HX7FileImpl::getThirdFrameTime(bool) { return frameSet ? frameSet->thirdFrame()->getSecondTime() : 0.0; }

// ---- HXFile

void HX7FileImpl::openRecording(const char* directory, int32_t firstFrameNumber, int32_t maxFrameCount) {
    // A null text names no directory: nothing is listed.
    reader.scanFrames(directory != nullptr ? directory : "", firstFrameNumber, maxFrameCount);
}

const char* HX7FileImpl::getRecordingRange(int32_t& firstFrameNumber, int32_t& frameCount) {
    firstFrameNumber = reader.frameNumbers.empty() ? 0 : reader.frameNumbers.front();
    frameCount = static_cast<int32_t>(reader.frameNumbers.size());
    return reader.directory.c_str();
}

bool HX7FileImpl::isLeftRecorded() { return reader.leftImage.getShape().getSizeInBytes() > 0; }
bool HX7FileImpl::isRightRecorded() { return reader.rightImage.getShape().getSizeInBytes() > 0; }
bool HX7FileImpl::isZRecorded() { return reader.zImage.getShape().getSizeInBytes() > 0; }
bool HX7FileImpl::isThirdRecorded() { return reader.thirdImage.getShape().getSizeInBytes() > 0; }

bool HX7FileImpl::isLRRecordedRectified() {
    return (isLeftRecorded() && reader.leftImage.getShape().isRectified()) ||
           (isRightRecorded() && reader.rightImage.getShape().isRectified());
}

bool HX7FileImpl::isThirdRecordedRectified() {
    return isThirdRecorded() && reader.thirdImage.getShape().isRectified();
}

void HX7FileImpl::setLooping(bool looping) { reader.loop = looping; }
bool HX7FileImpl::isLooping() { return reader.loop; }
int32_t HX7FileImpl::seekFrame(int32_t frameNumber) { return reader.seekFrame(frameNumber); }
int32_t HX7FileImpl::getCurrentFrameNumber() { return reader.getCurrentFrameNumber(); }

// ---- Recording of the played frames

void HX7FileImpl::setRecordingDirectory(const char* directory) {
    if (directory != nullptr) {
        recorder.setDirectory(directory);
    }
}

bool HX7FileImpl::setRecordingFileFormat(HXImageFileFormat format) { return recorder.setImageFileFormat(format); }
void HX7FileImpl::startRecording(bool enable, int interval, bool overwrite) { recorder.enable(enable, interval, overwrite); }
void HX7FileImpl::stopRecording() { recorder.disable(); }
bool HX7FileImpl::isRecording() { return recorder.isEnabled(); }
int HX7FileImpl::getRecordingInterval() { return recorder.getInterval(); }

void HX7FileImpl::takeSnapshot(bool overwrite) {
    // Before the first capture there are no frames to write.
    if (!frameSet) {
        return;
    }
    recorder.snapshot(cameraState, *frameSet->lrzFrames(), *frameSet->thirdFrame(), overwrite);
}

// Taken only while no capture runs, with all five set: a running frame set keeps the pool it
// started with, and the process-wide allocator is not switched under it.
void HX7FileImpl::setClientBufferCallbacks(HXCreatePoolFunction createPool, HXGetBufferFunction getBuffer,
                                           HXReleaseBufferFunction releaseBuffer,
                                           HXDestroyPoolFunction destroyPool, void* context) {
    if (state.value >= HX_STAGE_CAPTURING || createPool == nullptr || getBuffer == nullptr ||
        releaseBuffer == nullptr || destroyPool == nullptr || context == nullptr) {
        return;
    }
    HXMemoryAllocator::instance().setMode(createPool, getBuffer, releaseBuffer, destroyPool, context);
}
