// The wrapper's capture path: the stream slots, the library's configuration for them, the grab task
// that turns each grabbed frame group into one image for the stream pin, and the library's frame
// memory callbacks into the shared-memory allocator.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include "CameraWrapperStream.h"
#include "LibraryFailure.h"
#include "ProjectionData.h"
#include "SharedMemoryAllocator.h"
#include "hx7/CameraWrapper.h"
#include "hxapi/HXAPI.h"
#include "kiv/Exceptions.h"
#include "kiv/ScopeLog.h"
#include "kiv/StreamPin.h"
#include "platform/clock.h"
#include "platform/synch.h"

// Records under the source name the capture path's texts belong to.
#define HX7_LOG(source, level, ...)                                                                \
    do {                                                                                           \
        KZTLoggingService* hxLogger_ = ::tqsdk::ModuleLogger();                                    \
        if (hxLogger_->IsLevelEnabled(level))                                                      \
            ::tqsdk::WriteRecord(hxLogger_, level, source, __LINE__, __PRETTY_FUNCTION__, __VA_ARGS__); \
    } while (0)

namespace hx7 {

namespace {

// These failure codes reach the stream through ReportFailure. GrabThread picks kDeviceInvalidated
// when the camera is gone, kFail when a callback threw, and FailureOf's choice for the other
// failures.
constexpr long kFailedStartStreaming = static_cast<long>(0xC00D3704u);  // MF_E_HW_MFT_FAILED_START_STREAMING
constexpr long kDeviceInvalidated = static_cast<long>(0xC00D3EA2u);     // MF_E_VIDEO_RECORDING_DEVICE_INVALIDATED
constexpr long kFail = static_cast<long>(0x80004005u);                  // E_FAIL
// A profile option bit. ConfigureThird takes the rectified colour mode when it is clear, so a
// profile without options gets rectified colour.
constexpr uint32_t kUnrectifiedOption = 0x10000;
constexpr DWORD kRetryPauseMs = 100;  // after a failed grab, so a camera that fails at once is not spun on
// How long grabs may fail with the camera still there before the stream hears of it. The library gives
// up on a colour-only grab after two frame periods, which a busy machine overruns; a stream is failing
// only once no frame group came for about a grab's full time-out.
constexpr auto kFailingAfter = std::chrono::milliseconds(2000);
// The 11,644,473,600 seconds between 1601 and 1970, counted in 100 ns units. TimeStamp adds it to
// a time that counts from 1970.
constexpr int64_t kEpochTo1601 = 116444736000000000LL;

// Tells a camera held by someone else from the rest. A lost camera is sorted out by GrabThread
// before it asks here, so HX_HARDWARE_MISSING has no case of its own.
long FailureOf(int status) { return status == HX_HARDWARE_IN_USE ? kFailedStartStreaming : kFail; }

// The default of 2 covers 16-bit luminance and YUY2, and also a format this switch does not know.
// A 640x480 YUY2 image thus comes to 2 * 640 * 480 = 614400 bytes.
uint32_t BytesPerPixel(HXPixelFormat format) {
    switch (format) {
        case HX_LUMINANCE8: return 1;
        case HX_RGB8: return 3;
        case HX_BGRA8: return 4;
        default: return 2;
    }
}

// Goes the opposite way to ToKztPixelFormat, but not one to one: 0x20000 and 0x40000 both become
// HX_LUMINANCE16, because the library does not tell depth from left or right by format. A value
// not listed, zero included, asks for YUY2.
HXPixelFormat LibraryFormat(KZTImage::PixelFormat format) {
    switch (format) {
        case 0x10002: return HX_BGRA8;
        case 0x10003: return HX_RGB8;
        case 0x20000:
        case 0x40000: return HX_LUMINANCE16;
        case 0x10004: return HX_LUMINANCE8;
        default: return HX_NATIVE_YUY2;
    }
}

// Camera clock times with a platform camera and depth; else calendar time in 100 ns since 1601.
int64_t TimeStamp(double (*read)(void*, bool), void* object, bool cameraClock) {
    // Seconds to 100 ns units: 1.5 s becomes 15,000,000. No epoch is added, so these times cannot
    // be compared with those of the other branch.
    if (cameraClock) return static_cast<int64_t>(read(object, true) * 10000000.0);
    // The cast cuts the time to whole milliseconds before it is scaled: 1.2345 s becomes 1234 ms,
    // then 12,340,000 units, then the shift to 1601. Anything finer than a millisecond is lost
    // here.
    return static_cast<int64_t>(read(object, false) * 1000.0) * 10000 + kEpochTo1601;
}

// This and ThirdTime give both library objects the one function type TimeStamp takes. The void
// pointer is cast back unchecked, so each reader must be paired with an object of its own type.
double LrzTime(void* camera, bool second) { return static_cast<HXAPI*>(camera)->getFrameTime(second); }
double ThirdTime(void* third, bool second) { return static_cast<HXThird*>(third)->getThirdFrameTime(second); }

// Negative sizes are clamped to zero before they turn unsigned; otherwise -1 would become a width
// of over four billion. The stream type matters because the same library format maps to different
// image formats for depth and for left or right.
PlaneDescription Describe(int width, int height, HXPixelFormat format, uint32_t type, int64_t time) {
    PlaneDescription plane;
    plane.timeStamp = time;
    plane.width = static_cast<uint32_t>(std::max(width, 0));
    plane.height = static_cast<uint32_t>(std::max(height, 0));
    plane.format = ToKztPixelFormat(format, type);
    plane.byteSize = BytesPerPixel(format) * plane.width * plane.height;
    return plane;
}

}  // namespace

// Colour has no case here, so asking for it logs an error even though the index returned is the
// right one. CreateVideoStream therefore maps the colour bit itself.
int StreamTypeToIndex(KZTCapture::StreamType type) {
    switch (type) {
        case KZTCapture::STREAM_TYPE_DEPTH: return kDepthIndex;
        case KZTCapture::STREAM_TYPE_LEFT: return kLeftIndex;
        case KZTCapture::STREAM_TYPE_RIGHT: return kRightIndex;
        default:
            HX7_LOG("common", tqsdk::LOG_ERROR, "Unknown stream type !");
            return kColorIndex;
    }
}

// The library format alone does not settle the result. HX_LUMINANCE16 gives 0x20000 for depth,
// 0x40000 for left and right, and 0 for another stream; 8-bit luminance has no depth form and
// gives 0 there. Zero stands for a pair with no mapping.
KZTImage::PixelFormat ToKztPixelFormat(int libraryFormat, uint32_t streamType) {
    switch (libraryFormat) {
        case HX_LUMINANCE8: return streamType == KZTCapture::STREAM_TYPE_DEPTH ? 0 : 0x10004;
        case HX_LUMINANCE16:
            if (streamType == KZTCapture::STREAM_TYPE_DEPTH) return 0x20000;
            return streamType == KZTCapture::STREAM_TYPE_LEFT || streamType == KZTCapture::STREAM_TYPE_RIGHT ? 0x40000 : 0;
        case HX_RGB8: return 0x10003;
        case HX_BGRA8: return 0x10002;
        case HX_NATIVE_YUY2: return 0x10000;
        default: return 0;
    }
}

// Planes are stored as offsets from m_data, not as addresses. The address must not lie below
// m_data, or the unsigned offset wraps round; ImageCallback ensures this by taking the lowest
// image address as the base.
void ImageWrapper::AddPlane(const PlaneDescription& plane, const unsigned char* address, uint32_t streamType) {
    // Bytes per row: a 640x480 plane of 16-bit pixels has 614400 / 480 = 1280. The test avoids a
    // division by zero for a plane whose height was clamped to zero.
    const uint32_t pitch = plane.height ? plane.byteSize / plane.height : 0;
    m_infos.push_back({plane.timeStamp, streamType, plane.format, plane.format, plane.width, plane.height, pitch,
                       static_cast<uint32_t>(address - m_data), 0});
    // One entry for each plane, so that m_caps and m_infos keep the same length and order.
    m_caps.emplace_back();
    m_scope |= streamType;
}

CameraWrapperStream::CameraWrapperStream(const kiv::ProfileSet& profiles, const StreamCallbacks& callbacks,
                                         HXAPI* camera, HXThird* third, bool platformCamera,
                                         KZTPowerState::State state, CameraWrapper& owner)
    : IStreamWrapper(profiles, callbacks),
      m_camera(camera),
      m_third(third),
      m_platformCamera(platformCamera),
      m_powerState(state),
      m_owner(owner) {}

// The stream type is ignored in both power methods: the whole stream set shares one state.
void CameraWrapperStream::SetPowerState(KZTCapture::StreamType, KZTPowerState::State state) { m_powerState = state; }

KZTPowerState::State CameraWrapperStream::QueryPowerState(KZTCapture::StreamType) { return m_powerState; }

// Ends the capture through the owner, which joins the grab thread. Frame and failure callbacks run
// on that very thread, so calling this from one of them would make the thread wait for itself. A
// standard exception is logged and goes no further.
void CameraWrapperStream::Close() {
    kiv::ScopeLog log("void hx7::CameraWrapperStream::Close()");
    try {
        m_owner.onCameraWrapperStreamDestroy();
    } catch (const std::exception& e) {
        HX7_LOG("CameraWrapperStream", tqsdk::LOG_WARN, "%s", e.what());
    }
}

// A stream without a failure callback throws instead of dropping the report. GrabThread catches
// that and stops grabbing.
void CameraWrapperStream::ReportFailure(long hr) {
    const auto& onFailure = Callbacks().onFrameFailure;
    if (!onFailure) throw std::bad_function_call();
    onFailure(hr);
}

// Tests and records in one step, so a second call with the same number returns false; ask once per
// stream index and frame group. Numbers are compared for being different, not greater, so a
// counter that starts again from a low value still counts as new.
bool CameraWrapperStream::IsFrameValid(StreamIndex index, int frame) {
    kiv::ScopeLog log("bool hx7::CameraWrapperStream::IsFrameValid(hx7::StreamIndex, int)");
    const bool changed = m_lastFrame[index] != frame;
    if (changed)
        HX7_LOG("CameraWrapperStream", tqsdk::LOG_VERBOSE, "Some frame received - not skippings, streamIndex %d, frame %d",
                static_cast<int>(index), frame);
    else
        HX7_LOG("CameraWrapperStream", tqsdk::LOG_VERBOSE, "Same frame received - skipping, streamIndex %d, frame %d",
                static_cast<int>(index), frame);
    m_lastFrame[index] = frame;
    return changed;
}

// Runs on the grab thread, with m_streamMutex held by GrabThread. Addresses and descriptions are
// gathered under m_cameraMutex, which is let go before delivery so that property calls need not
// wait for the receiver. The pixels are not copied here; the next grab comes from this same
// thread, after this method returns.
void CameraWrapperStream::ImageCallback() {
    kiv::ScopeLog log("void hx7::CameraWrapperStream::ImageCallback()");
    const uint32_t mask = Profiles().streams;
    // Decided once for the whole group, so that colour, depth, left and right are all stamped from
    // the same clock.
    const bool cameraClock = m_platformCamera && (mask & KZTCapture::STREAM_TYPE_DEPTH);
    unsigned char* color = nullptr;
    bool colorValid = false;
    unsigned char* lrz[3] = {};  // depth, left, right
    PlaneDescription planes[4];  // colour, depth, left, right
    {
        // The library's object takes one caller at a time; its frames stay put until the next grab.
        // The grab succeeded: the library's last error is that of whatever call came since (a
        // property the camera refused, say), which is no fault of this frame group.
        std::lock_guard lock(m_owner.m_cameraMutex);
        if ((mask & KZTCapture::STREAM_TYPE_COLOR) && m_third) {
            // The address is kept even when the frame number turns out to be a repeat. It then
            // still takes part in the choice of the base address below, but no colour plane is
            // added.
            color = static_cast<unsigned char*>(m_third->getThirdImage());
            colorValid = IsFrameValid(kColorIndex, m_third->getThirdFrameNumber());
            if (colorValid)
                planes[0] = Describe(m_third->getThirdWidth(), m_third->getThirdHeight(),
                                     m_third->getThirdPixelFormat(), KZTCapture::STREAM_TYPE_COLOR,
                                     TimeStamp(ThirdTime, m_third, cameraClock));
        }
        // 0x1A is 2 + 8 + 16 and lets in the three streams handled below. They share one frame
        // number, which is tested once under the depth index; a test per stream would refuse the
        // second and third as repeats.
        if ((mask & 0x1A) && IsFrameValid(kDepthIndex, m_camera->getFrameNumber())) {
            // One format and one time serve all three planes. Describe still gives depth and left
            // or right different image formats, by the stream type.
            const HXPixelFormat format = m_camera->getLRPixelFormat();
            const int64_t time = TimeStamp(LrzTime, m_camera, cameraClock);
            // A slot left active by an earlier set can enable a stream this set lacks: it is left out.
            if ((mask & KZTCapture::STREAM_TYPE_DEPTH) && m_camera->isZEnabled()) {
                lrz[0] = static_cast<unsigned char*>(m_camera->getZImage());
                planes[1] = Describe(m_camera->getZWidth(), m_camera->getZHeight(), format,
                                     KZTCapture::STREAM_TYPE_DEPTH, time);
            }
            if ((mask & KZTCapture::STREAM_TYPE_LEFT) && m_camera->isLeftEnabled()) {
                lrz[1] = static_cast<unsigned char*>(m_camera->getLeftImage());
                planes[2] = Describe(m_camera->getLRWidth(), m_camera->getLRHeight(), format,
                                     KZTCapture::STREAM_TYPE_LEFT, time);
            }
            if ((mask & KZTCapture::STREAM_TYPE_RIGHT) && m_camera->isRightEnabled()) {
                lrz[2] = static_cast<unsigned char*>(m_camera->getRightImage());
                planes[3] = Describe(m_camera->getLRWidth(), m_camera->getLRHeight(), format,
                                     KZTCapture::STREAM_TYPE_RIGHT, time);
            }
        }
    }
    // Stored for each successful grab, even if all its frames were repeats, so it tells when the
    // library last answered rather than when a new image came. It is an atomic, so a reader needs
    // none of the wrapper's mutexes.
    m_owner.m_lastFrameFromLibrary.store(
        std::chrono::duration_cast<std::chrono::nanoseconds>(platform::clock()->now().time_since_epoch()).count(),
        std::memory_order_release);
    // The lowest image address becomes the base, which keeps the offsets in AddPlane from going
    // negative. With colour at 0x5000, depth at 0x3000 and left at 0x4000 the base is 0x3000 and
    // the offsets are 0x2000, 0 and 0x1000. It stays null when there is no image.
    unsigned char* data = color;
    for (unsigned char* address : lrz)
        if (address && (!data || address < data)) data = address;
    HX7_LOG("CameraWrapperStream", tqsdk::LOG_DEBUG, "base addr of allocated buffer %p", static_cast<void*>(data));

    ImageWrapper image(data);
    // The planes go in as colour, depth, left, right, with gaps closed up; the stream type stored
    // with a plane, not its position, tells which it is.
    if (colorValid && color) image.AddPlane(planes[0], color, KZTCapture::STREAM_TYPE_COLOR);
    constexpr uint32_t kTypes[3] = {KZTCapture::STREAM_TYPE_DEPTH, KZTCapture::STREAM_TYPE_LEFT,
                                    KZTCapture::STREAM_TYPE_RIGHT};
    // The planes array has colour at 0, hence the shift by one against lrz and kTypes.
    for (int i = 0; i < 3; ++i)
        if (lrz[i]) image.AddPlane(planes[i + 1], lrz[i], kTypes[i]);
    // Reached even when no plane was added, for instance when all frame numbers were repeats, so
    // the receiver must cope with an image without planes.
    DeliverFrame(image);
}

// Stops the running capture, records the profiles in the slots, publishes the stream and starts
// again, all under m_controlMutex. StopCapture and StartCapture lock that mutex again on the same
// thread, so it has to be a recursive one. Failure to start is reported by exception, with the
// status taken from m_startStatus.
std::shared_ptr<kiv::IStreamWrapper> CameraWrapper::CreateVideoStream(const kiv::ProfileSet& profiles,
                                                                      kiv::IStreamWrapper::StreamCallbacks& callbacks,
                                                                      KZTPowerState::State state) {
    static constexpr char kSignature[] =
        "std::shared_ptr<kiv::IStreamWrapper> hx7::CameraWrapper::CreateVideoStream(const kiv::ProfileSet &, "
        "kiv::IStreamWrapper::StreamCallbacks &, KZTPowerState::State)";
    kiv::ScopeLog log(kSignature);
    std::lock_guard control(m_controlMutex);
    if (!m_camera)
        throw kiv::CameraNotFoundException(std::string(kSignature) + " @ \"CameraWrapper\"(579) ",
                                           KZT_STATUS_DEVICE_LOST);
    // A camera closed after a loss is opened again for the new stream: it may have come back while
    // device objects stayed attached, and nothing else would reopen it.
    if (m_deviceLost.load()) StopCapture();
    // StopCapture above is what turns a noticed loss into m_closedAfterLoss, so this test has to
    // follow it. The reopening must in turn come before the stream is made, since the stream is
    // given the camera and colour pointers.
    if (m_closedAfterLoss.load()) {
        HX7_LOG("CameraWrapper", tqsdk::LOG_INFO, "Reopening the camera closed after a loss");
        initHxapiPtrs();
    }
    m_powerState = state;
    std::shared_ptr<CameraWrapperStream> stream;
    {
        // The lock covers getThirdInterface, a call into the library like any other.
        std::lock_guard lock(m_cameraMutex);
        stream = std::make_shared<CameraWrapperStream>(profiles, callbacks, m_camera, m_camera->getThirdInterface(),
                                                       m_platformCamera != nullptr, state, *this);
    }
    HX7_LOG("CameraWrapper", tqsdk::LOG_DEBUG, "cameraWrapperStream created - Image Types %s ",
            kiv::StreamTypesToString(profiles.streams).c_str());
    HX7_LOG("CameraWrapper", tqsdk::LOG_DEBUG, "cameraWrapperStream created - Saving profile ");
    // The grab thread is joined before slots and stream change, so no frame group is delivered
    // while the set is half replaced, and ConfigureLRZ and ConfigureThird may read the slots
    // without m_profileMutex.
    StopCapture();
    {
        std::lock_guard lock(m_profileMutex);
        // Visits the bits 1, 2, 4, 8 and 16. Slots whose bit is not in the set are left as they
        // were, not reset.
        for (uint32_t bit = 1; bit <= 16; bit <<= 1) {
            if (!(profiles.streams & bit)) continue;
            const int index = bit == 1 ? kColorIndex : StreamTypeToIndex(static_cast<KZTCapture::StreamType>(bit));
            // Takes the first profile whose type contains the bit, so one profile may fill several
            // slots. A stream without a profile still becomes active, with the values of the reset
            // profile.
            auto found = std::find_if(profiles.profiles.begin(), profiles.profiles.end(),
                                      [bit](const kiv::ProfileInfo& p) { return (p.streamType & bit) != 0; });
            m_slots[index] = {found != profiles.profiles.end() ? *found : kResetSlot.profile, true};
        }
    }
    {
        std::lock_guard lock(m_streamMutex);
        // Published before StartCapture so that the first frame group finds its receiver.
        // GrabThread reaches the stream through lock(), so m_stream does not keep it alive; the
        // returned pointer does.
        m_stream = stream;
    }
    if (StartCapture()) return stream;
    HX7_LOG("CameraWrapper", tqsdk::LOG_WARN, "Start Capture failed");
    // Zero here means that StartCapture gave up before or without a library error, as with no
    // active slot or no hardware object, because StopCapture cleared the status beforehand.
    const int status = m_startStatus.load();
    if (status == HX_HARDWARE_IN_USE)
        throw kiv::CameraStatusException(std::to_string(KZT_STATUS_DEVICE_BUSY), KZT_STATUS_DEVICE_BUSY);
    std::string text = "Start Capture failed";
    // The library's text is asked for when it reported a status; otherwise its last error could
    // belong to some earlier call.
    if (status != 0) {
        std::lock_guard lock(m_cameraMutex);
        if (const char* library = m_camera->getLastErrorText(); library && *library) text = library;
    }
    throw kiv::DeviceFailedException(text, KZT_STATUS_DEVICE_FAILED);
}

// Configures the library from the slots, starts it and launches the grab thread. False means that
// nothing was launched: no active slot, no camera or hardware object, or a nonzero library status,
// which is left in m_startStatus for the caller. Call it after StopCapture, since it does not stop
// a running capture itself.
bool CameraWrapper::StartCapture() {
    kiv::ScopeLog log("bool hx7::CameraWrapper::StartCapture()");
    std::lock_guard control(m_controlMutex);
    HX7_LOG("CameraWrapper", tqsdk::LOG_DEBUG, "Starting capture HX7");
    bool any = false;
    {
        std::lock_guard lock(m_profileMutex);
        for (const StreamSlot& slot : m_slots) any = any || slot.active;
    }
    if (!any) {
        HX7_LOG("CameraWrapper", tqsdk::LOG_DEBUG, "No Active profiles - not starting HX7");
        return false;
    }
    {
        std::lock_guard lock(m_cameraMutex);
        if (!m_camera || !m_hardware) {
            HX7_LOG("CameraWrapper", tqsdk::LOG_DEBUG, "m_camera or m_hardware is NULL!");
            return false;
        }
        // Both configuration steps call the library without locking, so they depend on the
        // m_cameraMutex taken here, and they come before startCapture so that it starts with the
        // new modes.
        ConfigureLRZ();
        ConfigureThird();
        ResetEvent(m_stopEvent);
        HX7_CHECK(m_camera, m_camera->startCapture());
        // Read under the same lock as startCapture, so that a property call from another thread
        // cannot put its own error in between.
        m_startStatus = m_camera->getLastErrorStatus();
    }
    if (m_startStatus.load() != 0) return false;
    LaunchThread();
    // Set after the launch, but still under m_controlMutex, so StopCapture cannot run between the
    // two and miss the new thread.
    m_capturing = true;
    return true;
}

// Depth, left and right share one resolution mode in the library. Expects m_cameraMutex to be held
// and m_camera to be set.
void CameraWrapper::ConfigureLRZ() {
    kiv::ScopeLog log("void hx7::CameraWrapper::ConfigureLRZ()");
    HX7_LOG("CameraWrapper", tqsdk::LOG_DEBUG, "Configuring LRZ");
    // Read without m_profileMutex: the slots were filled on this thread under m_controlMutex.
    int width = 0, height = 0, rate = 0;
    // Each call overwrites the last, so right wins over left and left over depth. With depth at 60
    // frames per second and left at 30, the mode is set to 30 for both.
    auto take = [&](const StreamSlot& slot) {
        width = static_cast<int>(slot.profile.width);
        height = static_cast<int>(slot.profile.height);
        rate = static_cast<int>(slot.profile.fps);
    };
    const bool depth = m_slots[kDepthIndex].active;
    if (depth) {
        HX7_LOG("CameraWrapper", tqsdk::LOG_DEBUG, "DEPTH stream active - enabling Z");
        take(m_slots[kDepthIndex]);
    }
    const bool left = m_slots[kLeftIndex].active;
    if (left) {
        HX7_LOG("CameraWrapper", tqsdk::LOG_DEBUG, "Left stream active - enabling left");
        take(m_slots[kLeftIndex]);
    }
    const bool right = m_slots[kRightIndex].active;
    if (right) {
        HX7_LOG("CameraWrapper", tqsdk::LOG_DEBUG, "Right stream active - enabling right");
        take(m_slots[kRightIndex]);
    }
    HX7_LOG("CameraWrapper", tqsdk::LOG_DEBUG, "DEPTH is %s", depth ? "Enabled" : "Disabled");
    HX7_LOG("CameraWrapper", tqsdk::LOG_DEBUG, "LEFT is %s", left ? "Enabled" : "Disabled");
    HX7_LOG("CameraWrapper", tqsdk::LOG_DEBUG, "RIGHT is %s", right ? "Enabled" : "Disabled");
    // The flags are written for inactive streams too, which switches off what an earlier
    // configuration had enabled.
    HX7_CHECK(m_camera, m_camera->enableZ(depth));
    HX7_CHECK(m_camera, m_camera->enableLeft(left));
    HX7_CHECK(m_camera, m_camera->enableRight(right));
    HX7_CHECK(m_camera, m_camera->enableLRCrop(false));
    // With none of the three active, the mode and the emitter stay untouched and the crop stays
    // off.
    if (!depth && !left && !right) return;
    HX7_LOG("CameraWrapper", tqsdk::LOG_DEBUG, "DEPTH/LEFT/RIGHT stream settings -%dx%dx%d", width, height, rate);
    // The format is fixed and the profile's own is not looked at. This is why ToKztPixelFormat has
    // to tell depth from left and right by stream type.
    HX7_CHECK(m_camera, m_camera->setLRZResolutionMode(true, width, height, rate, HX_LUMINANCE16));
    m_camera->enableLRCrop(true);
    if (HXEmitter* emitter = m_camera->getEmitterInterface()) HX7_CHECK(m_camera, emitter->enableEmitter(true));
}

// Sets the colour camera's mode and fills m_colorCalibration, which UpdateProjectionData later
// copies into the blob. Without a colour interface it does nothing. Expects m_cameraMutex to be
// held.
void CameraWrapper::ConfigureThird() {
    kiv::ScopeLog log("void hx7::CameraWrapper::ConfigureThird()");
    if (!m_third) return;
    const StreamSlot& slot = m_slots[kColorIndex];
    if (!slot.active) {
        HX7_CHECK(m_camera, m_third->enableThird(false));
        return;
    }
    const bool rectified = (static_cast<uint32_t>(slot.profile.options) & kUnrectifiedOption) == 0;
    const int width = static_cast<int>(slot.profile.width);
    const int height = static_cast<int>(slot.profile.height);
    const int rate = static_cast<int>(slot.profile.fps);
    const HXPixelFormat format = LibraryFormat(slot.profile.format);
    HX7_LOG("CameraWrapper", tqsdk::LOG_DEBUG, "THIRD stream settings -%dx%dx%d", width, height, rate);
    HX7_LOG("CameraWrapper", tqsdk::LOG_DEBUG, "Third enabled with format %s%s", HXPixelFormatString(format),
            rectified ? "" : "u");

    // Both modes' calibration for the projection blob; a mode the camera lacks leaves its half zero.
    CameraSection& cache = *m_colorCalibration;
    // Cleared first, so that a mode refused below does not keep numbers from an earlier
    // resolution.
    cache = CameraSection{};
    // Each mode is selected in turn because its calibration is read while it is set. A refusal
    // here is not an error, so it is not logged; it just means the camera has no such mode at this
    // size, rate and format.
    if (m_third->setThirdResolutionMode(true, width, height, rate, format)) {
        HX7_CHECK(m_camera, m_third->getCalibExtrinsicsZToRectThird(cache.zToRectifiedTranslation));
        HX7_CHECK(m_camera, m_third->getCalibIntrinsicsRectThird(cache.rectified));
    }
    if (m_third->setThirdResolutionMode(false, width, height, rate, format)) {
        HX7_CHECK(m_camera, m_third->getCalibExtrinsicsZToNonRectThird(cache.zToNonRectifiedRotation,
                                                                       cache.zToNonRectifiedTranslation));
        HX7_CHECK(m_camera, m_third->getCalibIntrinsicsNonRectThird(cache.nonRectified));
    }
    // The probes above may have left the other mode selected, so the wanted one is set last, and
    // colour is enabled only after that.
    HX7_CHECK(m_camera, m_third->setThirdResolutionMode(rectified, width, height, rate, format));
    HX7_CHECK(m_camera, m_third->enableThird(true));
}

void CameraWrapper::LaunchThread() {
    kiv::ScopeLog log("void hx7::CameraWrapper::LaunchThread()");
    HX7_LOG("CameraWrapper", tqsdk::LOG_DEBUG, "Launching thread");
    // StopCapture leaves the event set. Without this reset the new task would see the old stop
    // signal in its first test and end at once.
    ResetEvent(m_stopEvent);
    // Every start follows a StopCapture; a task that ended by itself (no camera) is joined here.
    if (m_grabThread.joinable()) m_grabThread.join();
    // Assigning to a std::thread that is still joinable calls std::terminate, hence the join
    // before this line.
    m_grabThread = std::thread([this] { GrabThread(); });
}

// True when the stop was signalled, false when the time ran out. Zero just polls and INFINITE
// sleeps until the stop. GrabThread drops the result of its retry pause and tests again, so the
// event must stay set after a wait has seen it.
bool CameraWrapper::WaitForStop(DWORD milliseconds) {
    return WaitForSingleObject(m_stopEvent, milliseconds) == WAIT_OBJECT_0;
}

// Each round grabs under m_cameraMutex, lets it go, then calls the stream under m_streamMutex.
// ImageCallback takes m_cameraMutex inside that, so the order is stream before camera: code
// holding m_cameraMutex must not ask for m_streamMutex, or the two can deadlock.
void CameraWrapper::GrabThread() {
    kiv::ScopeLog log("void hx7::CameraWrapper::GrabThread()");
    HX7_LOG("CameraWrapper", tqsdk::LOG_DEBUG, "Grab Thread started");
    if (!m_camera) {
        HX7_LOG("CameraWrapper", tqsdk::LOG_ERROR, "Camera is NULL!");
        return;
    }
    bool ended = false;  // device lost or a fault: grab no more, wait for StopCapture
    // Counted from the start of the task, so the first frame group also has the full kFailingAfter
    // to arrive.
    platform::Clock::TimePoint lastGroup = platform::clock()->now();
    while (!ended && !WaitForStop(0)) {
        bool grabbed = false;
        // Keeps a round that skipped the grab because of the start status from passing as a late
        // frame group; its failure is reported at once.
        bool tried = false;
        int status = 0;
        bool lost = false;
        {
            std::lock_guard lock(m_cameraMutex);
            if (m_startStatus.load() == 0) {
                tried = true;
                grabbed = m_camera->grab();
                if (!grabbed) WriteLibraryFailure(m_camera, __FILE__, __LINE__);
            }
            if (!grabbed) {
                // Still under the lock of the grab, so the status is that of the grab and not of
                // another thread's call.
                status = m_camera->getLastErrorStatus();
                // A camera gone from the host stays gone for this capture: every later grab fails the same way.
                lost = status == HX_HARDWARE_MISSING || !m_hardware || !m_hardware->isHardwareReady();
                // The task does not close the device itself. The flag leaves that to StopCapture,
                // and also tells CreateVideoStream to stop and reopen.
                if (lost) m_deviceLost = true;
            }
        }
        const platform::Clock::TimePoint now = platform::clock()->now();
        if (grabbed) lastGroup = now;
        // A late frame group is not a failing stream: the grab is tried again while the camera is there.
        const bool late = tried && !grabbed && !lost && now - lastGroup < kFailingAfter;
        try {
            // Held through the callback, while the local shared pointer keeps the stream alive
            // until the call returns.
            std::unique_lock lock(m_streamMutex);
            if (std::shared_ptr<CameraWrapperStream> stream = m_stream.lock()) {
                // A late group is passed over in silence. If the last group came at 0 ms, failures
                // up to 1999 ms go unreported; from 2000 ms on each failed round is reported until
                // a group arrives and sets lastGroup again.
                if (grabbed)
                    stream->ImageCallback();
                else if (!late)
                    stream->ReportFailure(lost ? kDeviceInvalidated : FailureOf(status));
            }
        } catch (const std::exception& e) {
            HX7_LOG("CameraWrapper", tqsdk::LOG_ERROR, "%s", e.what());
            ended = true;
        }
        // True here just for a fault caught above, because a loss sets the flag further down. A
        // stream told of the lost device therefore does not also get kFail. The mutex was released
        // when the exception left the block, so it can be taken again.
        if (ended) {
            // The stream hears of it once; a callback that throws again is not retried.
            try {
                std::lock_guard lock(m_streamMutex);
                if (std::shared_ptr<CameraWrapperStream> stream = m_stream.lock()) stream->ReportFailure(kFail);
            } catch (const std::exception& e) {
                HX7_LOG("CameraWrapper", tqsdk::LOG_ERROR, "%s", e.what());
            }
        }
        // Cleared after the round that reported it, so that the next round tries a grab.
        m_startStatus = 0;
        if (lost) {
            HX7_LOG("CameraWrapper", tqsdk::LOG_ERROR, "Device lost");
            ended = true;
        } else if (!grabbed && !ended) {
            // Waits on the stop event rather than sleeping, so that StopCapture does not have to
            // sit out the pause.
            WaitForStop(kRetryPauseMs);
        }
    }
    // The thread stays until StopCapture signals, so after a loss or a fault the library's
    // stopCapture below is still made as part of an ordered stop.
    if (ended) WaitForStop(INFINITE);
    HX7_LOG("CameraWrapper", tqsdk::LOG_DEBUG, "Grab Thread got stop signal!");
    std::lock_guard lock(m_cameraMutex);
    HX7_CHECK(m_camera, m_camera->stopCapture());
}

// Can be called repeatedly and with nothing running: the exchange lets one call signal and join
// for each started capture. It then closes a device that was lost, which CreateVideoStream later
// reopens.
void CameraWrapper::StopCapture() {
    kiv::ScopeLog log("void hx7::CameraWrapper::StopCapture()");
    std::lock_guard control(m_controlMutex);
    if (m_camera && m_capturing.exchange(false)) {
        HX7_LOG("CameraWrapper", tqsdk::LOG_DEBUG, "Stopping capturing");
        SetEvent(m_stopEvent);
        // m_cameraMutex must not be held here, because the task takes it for its last library call
        // before it ends.
        if (m_grabThread.joinable()) m_grabThread.join();
        HX7_LOG("CameraWrapper", tqsdk::LOG_DEBUG, "Grab Thread finished execution");
    }
    if (m_camera) {
        std::lock_guard lock(m_cameraMutex);
        // Taking the flag also clears it, so one loss is handled once. The hardware is asked as
        // well, since the camera may have gone while nothing was grabbing.
        const bool lost = m_deviceLost.exchange(false) || (m_hardware && !m_hardware->isHardwareReady());
        // A missing hardware object also closes the device, but only a loss marks it for
        // reopening.
        if (lost || !m_hardware) CloseDeviceLocked();
        if (lost) m_closedAfterLoss = true;
    }
    // Leaves the next start with a clean status, so that CreateVideoStream does not report an
    // error from an earlier capture.
    m_startStatus = 0;
}

void CameraWrapper::onCameraWrapperStreamDestroy() {
    kiv::ScopeLog log("void hx7::CameraWrapper::onCameraWrapperStreamDestroy()");
    std::lock_guard control(m_controlMutex);
    HX7_LOG("CameraWrapper", tqsdk::LOG_DEBUG, "cameraWrapperStream destroyed");
    // Has to come before m_streamMutex is taken: the grab thread needs that mutex in its rounds
    // and could not finish while this thread held it and waited in the join.
    StopCapture();
    {
        std::lock_guard lock(m_streamMutex);
        m_stream.reset();
    }
    {
        std::lock_guard lock(m_profileMutex);
        m_slots.fill(kResetSlot);
    }
    // Looks at the slots afresh and returns without starting when none is active. The result is
    // ignored, as there is no stream left to tell.
    StartCapture();
}

// The library gets the bare allocator pointer as context for the four callbacks, so the allocator
// must outlive the library's use of them. Needs m_camera to be set, and takes no lock itself.
void CameraWrapper::RegisterBufferCallbacks() {
    m_camera->setClientBufferCallbacks(CreateBufferPoolCallback, GetBufferCallback, ReleaseBufferCallback,
                                       ReleaseBufferPoolCallback, m_allocator.get());
}

// Like the other three callbacks, it turns a standard exception into a log record and false,
// because the caller is the library and learns of failure through the return value.
bool CameraWrapper::CreateBufferPoolCallback(int32_t size, void* context) {
    kiv::ScopeLog log("bool hx7::CameraWrapper::CreateBufferPoolCallback(int, void *)");
    if (!context) {
        HX7_LOG("CameraWrapper", tqsdk::LOG_ERROR, "user context null");
        return false;
    }
    try {
        static_cast<SharedMemoryAllocator*>(context)->CreateBufferPool(size);
        return true;
    } catch (const std::exception& e) {
        HX7_LOG("CameraWrapper", tqsdk::LOG_ERROR, "%s", e.what());
        return false;
    }
}

bool CameraWrapper::GetBufferCallback(void** buffer, void* context) {
    kiv::ScopeLog log("bool hx7::CameraWrapper::GetBufferCallback(unsigned char **, void *)");
    if (!context || !buffer) {
        HX7_LOG("CameraWrapper", tqsdk::LOG_ERROR, "user context/buffer null");
        return false;
    }
    *buffer = nullptr;
    // The output was set to null first, so if GetBuffer throws, the library is left with a null
    // pointer and not an old address.
    try {
        *buffer = static_cast<SharedMemoryAllocator*>(context)->GetBuffer();
        return true;
    } catch (const std::exception& e) {
        HX7_LOG("CameraWrapper", tqsdk::LOG_ERROR, "%s", e.what());
        return false;
    }
}

// Refuses a null buffer before the allocator sees it, so a release after a failed
// GetBufferCallback, which leaves null, ends with a log record and false.
bool CameraWrapper::ReleaseBufferCallback(void* buffer, void* context) {
    kiv::ScopeLog log("bool hx7::CameraWrapper::ReleaseBufferCallback(unsigned char *, void *)");
    if (!context || !buffer) {
        HX7_LOG("CameraWrapper", tqsdk::LOG_ERROR, "user context/buffer null");
        return false;
    }
    try {
        static_cast<SharedMemoryAllocator*>(context)->ReleaseBuffer(static_cast<unsigned char*>(buffer));
        return true;
    } catch (const std::exception& e) {
        HX7_LOG("CameraWrapper", tqsdk::LOG_ERROR, "%s", e.what());
        return false;
    }
}

bool CameraWrapper::ReleaseBufferPoolCallback(int32_t size, void* context) {
    kiv::ScopeLog log("bool hx7::CameraWrapper::ReleaseBufferPoolCallback(int, void *)");
    if (!context) {
        HX7_LOG("CameraWrapper", tqsdk::LOG_ERROR, "user context is null");
        return false;
    }
    try {
        static_cast<SharedMemoryAllocator*>(context)->ReleaseBufferPool(size);
        return true;
    } catch (const std::exception& e) {
        HX7_LOG("CameraWrapper", tqsdk::LOG_ERROR, "%s", e.what());
        return false;
    }
}

}  // namespace hx7
