// The platform camera back end over the capture engine.

#include "platformcam/MediaFoundationCameraBase.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "Failures.h"
#include "platform/comptr.h"
#include "platform/ks.h"
#include "platform/clock.h"
#include "platform/mfapi.h"
#include "platform/strings.h"
#include "service/common/LogUtil.h"
#include "service/common/Win32Exception.h"

using ATL::CComPtr;

namespace {

constexpr const char* kInitFailed = "Failed to init Media Foundation device";
// Set in a profile's options for YUY2 and NV12 only. SameProfile compares options too, so a caller
// has to hand back the flag it was given.
constexpr int32_t kOptionsUnrectified = 0x10000;
constexpr int32_t kImageOption = int32_t(0xE3861150u);
// Camera controls and video processing controls both use 1 for automatic and 2 for manual, so this
// one pair serves the properties of both maps.
constexpr LONG kFlagsAuto = 1;
constexpr LONG kFlagsManual = 2;

// The comparison is byte for byte: frame rates must be bit-identical, and fields that
// ProfileFromMediaType leaves zero must be zero in the caller's profile as well. A profile
// obtained from the query methods into a zeroed struct meets this.
bool SameProfile(const KZTCapture::Device::StreamProfile& a, const KZTCapture::Device::StreamProfile& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// A value for a control: truncated toward zero; false for one no control can hold.
bool ControlValue(float value, LONG* out) {
    // The finiteness test rejects NaN, which would pass both comparisons since each is false for
    // it. The upper bound is the first float above the LONG maximum, and casting such a value
    // would be undefined. In range, 2.9 becomes 2 and -2.9 becomes -2.
    if (!std::isfinite(value) || value <= -2147483649.0f || value >= 2147483648.0f) return false;
    *out = LONG(std::trunc(value));
    return true;
}

// Property methods use this for a failed device call, while bad arguments come back as a status.
// The cast wraps a negative status modulo 2^32, so -201 would be carried as 4294967095.
[[noreturn]] void ThrowControlFailure(const char* signature, kztStatus status) {
    throw quorin::win32::Win32Exception(signature, DWORD(status));
}

}  // namespace

// A subtype outside these four yields 0. CreateImage treats 0 as a format it cannot build an image
// from, so a new format needs its case here first.
KZTImage::PixelFormat PixelFormatFromSubtype(const GUID& subtype) {
    if (subtype == MFVideoFormat_RGB32) return KZTImage::PIXEL_FORMAT_RGB32;
    if (subtype == MFVideoFormat_RGB24) return KZTImage::PIXEL_FORMAT_RGB24;
    if (subtype == MFVideoFormat_YUY2) return KZTImage::PIXEL_FORMAT_YUY2;
    if (subtype == MFVideoFormat_NV12) return KZTImage::PIXEL_FORMAT_NV12;
    return 0;
}

// Returns false without touching the profile when the frame size is not positive. ReadProfile
// reports that as an unavailable item, the same status as the end of the list.
bool ProfileFromMediaType(const MediaTypeInfo& info, KZTCapture::Device::StreamProfile* profile) {
    if (info.width <= 0 || info.height <= 0) return false;
    *profile = {};
    profile->width = info.width;
    profile->height = info.height;
    profile->format = int32_t(PixelFormatFromSubtype(info.subtype));
    profile->frameRateMin = info.frameRateMin;
    profile->frameRateMax = info.frameRateMax;
    // Only the two YUV formats carry the unrectified flag. ReportResolution draws the same line
    // between formats, so the two tests must change together.
    profile->options = profile->format == int32_t(KZTImage::PIXEL_FORMAT_YUY2) ||
                               profile->format == int32_t(KZTImage::PIXEL_FORMAT_NV12)
                           ? kOptionsUnrectified
                           : 0;
    return true;
}

// A throw from here means the destructor never runs, so the subscription to power events is made
// last, after each step that reports its failure by throwing kInitFailed.
MediaFoundationCameraBase::MediaFoundationCameraBase(std::shared_ptr<CameraDetector> detector, KZTSession* session,
                                                     KZTPlatformCamera* platformCamera,
                                                     std::shared_ptr<BaseWinEventsNotifier> notifier)
    : m_detector(std::move(detector)), m_platformCamera(platformCamera) {
    // Checked once here because ReportResolution later uses the pointer without a test. It is held
    // as a raw pointer, so the platform camera must outlive its use by this object.
    if (!m_platformCamera) ThrowDeviceFailed(kInitFailed);
    // The device comes first and the pool is made only if that worked. Nearly every public method
    // tests m_initialized before it goes on.
    m_initialized = InitDevice() && CreateImagePool(session);
    if (!m_initialized) ThrowDeviceFailed(kInitFailed);
    // Each property is in exactly one of the two maps. The map that knows it therefore also
    // decides which set of device controls GetControl and SetControl address.
    m_cameraControlMap = {{KZTCapture::Device::PROPERTY_COLOR_EXPOSURE, CameraControl_Exposure}};
    m_videoProcAmpMap = {{KZTCapture::Device::PROPERTY_COLOR_BRIGHTNESS, VideoProcAmp_Brightness},
                         {KZTCapture::Device::PROPERTY_COLOR_CONTRAST, VideoProcAmp_Contrast},
                         {KZTCapture::Device::PROPERTY_COLOR_SATURATION, VideoProcAmp_Saturation},
                         {KZTCapture::Device::PROPERTY_COLOR_HUE, VideoProcAmp_Hue},
                         {KZTCapture::Device::PROPERTY_COLOR_GAMMA, VideoProcAmp_Gamma},
                         {KZTCapture::Device::PROPERTY_COLOR_WHITE_BALANCE, VideoProcAmp_WhiteBalance},
                         {KZTCapture::Device::PROPERTY_COLOR_SHARPNESS, VideoProcAmp_Sharpness},
                         {KZTCapture::Device::PROPERTY_COLOR_BACK_LIGHT_COMPENSATION,
                          VideoProcAmp_BacklightCompensation},
                         {KZTCapture::Device::PROPERTY_COLOR_GAIN, VideoProcAmp_Gain}};
    m_notifier = notifier ? std::move(notifier) : std::make_shared<InteractiveWinEventsNotifier>(true);
    // The callback captures the gate instead of this, and reaches the camera only through the
    // gate's pointer. While that pointer is null, events are dropped. The gate's mutex is held for
    // the whole call and is taken before m_stateLock; keep that order. State 0 suspends, 1
    // resumes, and other states are ignored.
    m_powerSubscription = m_notifier->PowerSubscribers().Subscribe([gate = m_powerGate](PowerEventArgs event) {
        std::lock_guard open(gate->mutex);
        MediaFoundationCameraBase* camera = gate->camera;
        if (!camera) return;
        std::lock_guard lock(camera->m_stateLock);
        if (event.state == 0) camera->HandleSuspend();
        else if (event.state == 1) camera->HandleResume();
    });
}

// Power events have no effect until this call, so it belongs after the object is completely built.
// Before it the gate lets no event reach the camera.
void MediaFoundationCameraBase::PowerReady() {
    std::lock_guard lock(m_powerGate->mutex);
    m_powerGate->camera = this;
}

// Because the callback keeps the gate's mutex while it works, this waits for a suspend or resume
// in progress, which can take seconds when the camera is slow to return. After it returns no power
// event touches the object. A second call just writes null again.
void MediaFoundationCameraBase::PowerClosed() {
    std::lock_guard lock(m_powerGate->mutex);
    m_powerGate->camera = nullptr;
}

// The order matters: power events are cut off first so that no resume can rebuild the device, then
// the engine goes so that no new photo task is queued, and only then are the remaining tasks
// awaited. Those tasks use this object and its image pool.
MediaFoundationCameraBase::~MediaFoundationCameraBase() {
    if (m_notifier) m_notifier->PowerSubscribers().Unsubscribe(m_powerSubscription);
    PowerClosed();
    ReleaseDevice();
    std::vector<std::future<void>> tasks;
    {
        // The list is moved out under the lock and waited for outside it, so the lock is not held
        // while handlers finish their photos.
        std::lock_guard lock(m_photoLock);
        tasks.swap(m_photoTasks);
    }
    tasks.clear();  // each future waits for its delivery
}

void MediaFoundationCameraBase::ReleaseDevice() {
    // Dropped outside the stream lock: stopping waits for the engine's sample threads, which take it.
    std::shared_ptr<MFStreaming> streaming;
    {
        std::lock_guard lock(m_streamLock);
        streaming = std::move(m_streaming);
    }
    streaming.reset();
}

// Runs at construction and again for every resume attempt that finds the camera. If detection
// fails the current engine stays. If a later step fails m_streaming is left null, and the methods
// that use it then report failure.
bool MediaFoundationCameraBase::InitDevice() {
    if (!m_detector) return false;
    CaptureSourceRecord record;
    if (!m_detector->Detect(&record) || !record.activate) return false;
    std::shared_ptr<MFStreaming> previous;
    {
        std::lock_guard lock(m_streamLock);
        previous = std::move(m_streaming);
    }
    // The old engine is let go before the new one is initialised on the device. It happens outside
    // m_streamLock for the reason given in ReleaseDevice.
    previous.reset();
    auto streaming = std::make_shared<MFStreaming>();
    if (FAILED(streaming->InitializeEngine(record.activate))) return false;
    // Slot 0 is preview, 1 is record and 2 is photo. ReadProfile uses the same numbers for its
    // streams, and StopStream uses them for preview and record.
    MFCaptureEngineSampleCallback* callbacks[3] = {streaming->SampleCallback(0), streaming->SampleCallback(1),
                                                   streaming->SampleCallback(2)};
    for (auto* callback : callbacks)
        if (!callback) return false;
    // The callbacks hold a plain this, which is why the destructor drops the engine before the
    // members go. Each takes m_streamLock before it calls its On... method, and those methods rely
    // on that for the handlers and the photo queue.
    callbacks[0]->SetCallback([this](IMFSample* sample) {
        std::lock_guard lock(m_streamLock);
        OnPreviewSample(sample);
    });
    callbacks[1]->SetCallback([this](IMFSample* sample) {
        std::lock_guard lock(m_streamLock);
        OnRecordSample(sample);
    });
    callbacks[2]->SetCallback([this](IMFSample* sample) {
        std::lock_guard lock(m_streamLock);
        OnPhotoSample(sample);
    });
    streaming->SetErrorCallback([this] {
        std::lock_guard lock(m_streamLock);
        OnStreamingError();
    });
    // The engine is published only once it is initialised and all its callbacks are set, so other
    // methods do not see a half-prepared one.
    std::lock_guard lock(m_streamLock);
    m_streaming = std::move(streaming);
    return true;
}

// Only a status below KZT_STATUS_NO_ERROR counts as failure, so a positive one passes provided an
// object was made.
bool MediaFoundationCameraBase::CreateImagePool(KZTSession* session) {
    if (!session) return false;
    void* made = nullptr;
    if (session->CreateImpl(nullptr, 0, KZTImagePool::CUID, &made) < KZT_STATUS_NO_ERROR || !made) return false;
    // The pool is reference counted, so the shared pointer gives back its reference with Release
    // instead of deleting the object.
    m_imagePool = std::shared_ptr<KZTImagePool>(static_cast<KZTImagePool*>(made), [](KZTImagePool* pool) {
        pool->Release();
    });
    return true;
}

// The output is written only on a hit. Callers try this map first, then the video processing one,
// and keep the result as the flag that selects the control set.
bool MediaFoundationCameraBase::MapCameraControlProperty(Property property, int32_t* control) {
    auto it = m_cameraControlMap.find(property);
    if (it == m_cameraControlMap.end()) return false;
    *control = it->second;
    return true;
}

bool MediaFoundationCameraBase::MapVideoProcAmpProperty(Property property, int32_t* control) {
    auto it = m_videoProcAmpMap.find(property);
    if (it == m_videoProcAmpMap.end()) return false;
    *control = it->second;
    return true;
}

// Every failed control call maps to this one status, whatever the HRESULT was. The result ends up
// as the code inside the thrown exception.
kztStatus MediaFoundationCameraBase::StatusFromHResult(HRESULT) { return KZT_STATUS_ITEM_UNAVAILABLE; }

// ---- Suspend and resume -------------------------------------------------------------------------------

namespace {

constexpr int kResumeAttempts = 50;
// The camera may take a while to come back on the bus: the attempts are spread over 5 seconds.
constexpr std::chrono::milliseconds kResumeRetryInterval{100};
constexpr const char* kResumeFunction = "kztStatus MediaFoundationCameraBase::HandleResume()";

void LogWide(int32_t level, const std::u16string& text, const char* function, int line) {
    KZTLoggingService* logger = tqsdk::ModuleLogger();
    if (!logger->IsLevelEnabled(level)) return;
    // WCHAR and char16_t are both 16-bit units on Windows, which is what lets the text be passed
    // on without conversion.
    logger->LogWide(level, reinterpret_cast<const WCHAR*>(text.c_str()), "MediaFoundationCameraBase", line,
                    function);
}

// An exception of a body becomes -201 and an ERROR record.
template <class Body>
kztStatus Guarded(Body body, const char* function) {
    // Suspend and resume run inside a notifier callback, so a standard exception is logged and
    // turned into a status here instead of travelling into the notifier. Exceptions not derived
    // from std::exception still pass through.
    try {
        return body();
    } catch (const std::exception& e) {
        KZTLoggingService* logger = tqsdk::ModuleLogger();
        if (logger->IsLevelEnabled(tqsdk::LOG_ERROR))
            tqsdk::WriteRecord(logger, tqsdk::LOG_ERROR, "MediaFoundationCameraBase", __LINE__, function, "%s",
                               e.what());
        return KZT_STATUS_DEVICE_FAILED;
    }
}

}  // namespace

// A repeated suspend returns success without doing anything. The flag is set before the work, so a
// resume will still rebuild the device when stopping a stream failed or threw.
kztStatus MediaFoundationCameraBase::HandleSuspend() {
    if (!m_initialized || m_suspended) return KZT_STATUS_NO_ERROR;
    m_suspended = true;
    return Guarded(
        [&]() -> kztStatus {
            BeforeSuspend();
            bool failed = false;
            // The handlers stay: resume restarts the same streams.
            if (m_previewHandler) failed |= !m_streaming || FAILED(m_streaming->StopStream(0));
            // The |= operator does not short-circuit, so the record stream is stopped even when
            // stopping preview has already failed.
            if (m_recordHandler) failed |= !m_streaming || FAILED(m_streaming->StopStream(1));
            return failed ? KZT_STATUS_DEVICE_FAILED : KZT_STATUS_NO_ERROR;
        },
        "kztStatus MediaFoundationCameraBase::HandleSuspend()");
}

// Unlike StartCaptureStream, this leaves the handlers alone and reuses the type index chosen
// before the suspend. A negative index means no type was chosen. The sink must be set up before
// the stream starts, and && keeps a failed setup from starting it.
bool MediaFoundationCameraBase::RestartCaptureStream(int32_t stream) {
    const int32_t index = stream == 0 ? m_previewTypeIndex : m_recordTypeIndex;
    if (!m_streaming || index < 0) return false;
    return SUCCEEDED(stream == 0 ? m_streaming->SetupPreviewSink(uint32_t(index))
                                 : m_streaming->SetupRecordSink(uint32_t(index))) &&
           SUCCEEDED(stream == 0 ? m_streaming->StartPreview() : m_streaming->StartRecord());
}

// Retries until the camera is present and each stream that has a handler runs again. The flag is
// cleared up front, so a further resume event without a new suspend does nothing, even if all
// attempts here failed.
kztStatus MediaFoundationCameraBase::HandleResume() {
    if (!m_initialized || !m_suspended) return KZT_STATUS_NO_ERROR;
    m_suspended = false;
    for (int attempt = 0; attempt < kResumeAttempts; ++attempt) {
        // The first attempt runs at once, so 50 attempts sleep 49 times: 4.9 seconds, plus
        // whatever the attempts themselves take.
        if (attempt != 0) platform::clock()->sleepFor(kResumeRetryInterval);
        // A null record asks only whether the camera is there. InitDevice detects again to get the
        // source it activates.
        if (m_detector && m_detector->Detect(nullptr)) {
            const kztStatus status = Guarded(
                [&]() -> kztStatus {
                    // Every attempt builds a fresh engine, since the one from before the suspend,
                    // or from a failed attempt, is not reused.
                    if (!InitDevice()) return KZT_STATUS_DEVICE_FAILED;
                    // The settings go to the new engine before either stream restarts.
                    RestoreDeviceSettings();
                    bool failed = false;
                    // Both streams are tried, and one failure fails the whole attempt. The next
                    // attempt then rebuilds the engine and restarts both.
                    if (m_previewHandler) failed |= !RestartCaptureStream(0);
                    if (m_recordHandler) failed |= !RestartCaptureStream(1);
                    return failed ? KZT_STATUS_DEVICE_FAILED : KZT_STATUS_NO_ERROR;
                },
                kResumeFunction);
            if (status >= 0) return status;
            LogWide(tqsdk::LOG_INFO,
                    u"Platform Camera ResumeStreaming: Failed to restore streams after suspend. Attempt: " +
                        platform::toUtf16(std::to_string(attempt)),
                    kResumeFunction, __LINE__);
        } else {
            LogWide(tqsdk::LOG_INFO, u"Platform Camera ResumeStreaming: Camera not found after suspend",
                    kResumeFunction, __LINE__);
        }
    }
    // The streams that ran stay stopped: their handlers hear of it rather than wait for samples (once
    // for a handler of both streams).
    std::lock_guard lock(m_streamLock);
    // The handlers are told under m_streamLock, as they are for samples, and they stay registered
    // afterwards.
    if (m_previewHandler) m_previewHandler->OnError();
    if (m_recordHandler && m_recordHandler != m_previewHandler) m_recordHandler->OnError();
    return KZT_STATUS_DEVICE_FAILED;
}

// ---- Profiles -----------------------------------------------------------------------------------------

kztStatus MediaFoundationCameraBase::ReadProfile(int32_t stream, uint32_t index, StreamProfile* profile) {
    // The basis of all profile lookups. The index counts the engine's media types for the stream,
    // so it can go straight to the sink setup calls. Callers walk it upward from 0 and stop at the
    // first status other than success.
    if (!m_initialized || !m_streaming) return KZT_STATUS_ITEM_UNAVAILABLE;
    MediaTypeInfo info{};
    const HRESULT hr = m_streaming->GetAvailableMediaType(stream, index, &info);
    // Running off the end is the normal way for a search to finish, so it gets its own status,
    // apart from a real device failure.
    if (hr == MF_E_NO_MORE_TYPES) return KZT_STATUS_ITEM_UNAVAILABLE;
    if (FAILED(hr)) return KZT_STATUS_DEVICE_FAILED;
    return ProfileFromMediaType(info, profile) ? KZT_STATUS_NO_ERROR : KZT_STATUS_ITEM_UNAVAILABLE;
}

// Fills counts[0] for preview (stream 0) and counts[1] for photos (stream 2) by probing. With
// three types offered, indexes 0, 1 and 2 succeed, index 3 reports the end and the count is 3.
kztStatus MediaFoundationCameraBase::QueryProfileNum(int32_t counts[2]) {
    if (!m_initialized) return KZT_STATUS_ITEM_UNAVAILABLE;
    if (!counts) return KZT_STATUS_HANDLE_INVALID;
    for (int32_t k = 0; k < 2; ++k) {
        StreamProfile profile{};
        int32_t n = 0;
        while (ReadProfile(k == 0 ? 0 : 2, uint32_t(n), &profile) == KZT_STATUS_NO_ERROR) ++n;
        counts[k] = n;
    }
    return KZT_STATUS_NO_ERROR;
}

// Only records the index of the matching type. A running preview is not changed; the choice takes
// effect at the next StartStreaming or at a resume. Without a match the loop ends on ReadProfile's
// status and the earlier choice stands.
kztStatus MediaFoundationCameraBase::SetStreamProfile(const StreamProfile& profile) {
    if (!m_initialized) return KZT_STATUS_ITEM_UNAVAILABLE;
    for (uint32_t i = 0;; ++i) {
        StreamProfile offered{};
        const kztStatus status = ReadProfile(0, i, &offered);
        if (status != KZT_STATUS_NO_ERROR) return status;
        if (SameProfile(offered, profile)) {
            m_previewTypeIndex = int32_t(i);
            return KZT_STATUS_NO_ERROR;
        }
    }
}

namespace {
// The caller's reserved fields keep their contents.
void CopyOffered(const KZTCapture::Device::StreamProfile& offered, KZTCapture::Device::StreamProfile* profile) {
    profile->width = offered.width;
    profile->height = offered.height;
    profile->format = offered.format;
    profile->frameRateMin = offered.frameRateMin;
    profile->frameRateMax = offered.frameRateMax;
    profile->options = offered.options;
}
}  // namespace

// The index is checked before the pointer, so a negative index with a null pointer reports an
// unavailable item. The profile is read into a local first, which leaves the caller's struct
// untouched on failure.
kztStatus MediaFoundationCameraBase::QueryStreamProfile(int32_t index, StreamProfile* profile) {
    if (!m_initialized || index < 0) return KZT_STATUS_ITEM_UNAVAILABLE;
    if (!profile) return KZT_STATUS_HANDLE_INVALID;
    StreamProfile offered{};
    const kztStatus status = ReadProfile(0, uint32_t(index), &offered);
    if (status != KZT_STATUS_NO_ERROR) return status;
    CopyOffered(offered, profile);
    return KZT_STATUS_NO_ERROR;
}

// Works like QueryStreamProfile but lists stream 2, the list that TakePhoto searches for its
// match.
kztStatus MediaFoundationCameraBase::QueryPhotoProfile(int32_t index, StreamProfile* profile) {
    if (!m_initialized || index < 0) return KZT_STATUS_ITEM_UNAVAILABLE;
    if (!profile) return KZT_STATUS_HANDLE_INVALID;
    StreamProfile offered{};
    const kztStatus status = ReadProfile(2, uint32_t(index), &offered);
    if (status != KZT_STATUS_NO_ERROR) return status;
    CopyOffered(offered, profile);
    return KZT_STATUS_NO_ERROR;
}

// ---- Streaming ----------------------------------------------------------------------------------------

kztStatus MediaFoundationCameraBase::StopCaptureStream(int32_t stream) {
    if (!m_initialized) return KZT_STATUS_DEVICE_FAILED;
    // The engine is stopped without m_streamLock, because stopping waits for sample threads that
    // need that lock. The handler is cleared only afterwards, and even when the stop failed, so
    // samples arriving later are dropped. With no engine, E_HANDLE makes the call report failure.
    const HRESULT hr = m_streaming ? m_streaming->StopStream(stream) : E_HANDLE;
    {
        std::lock_guard lock(m_streamLock);
        (stream == 0 ? m_previewHandler : m_recordHandler) = nullptr;
    }
    return FAILED(hr) ? KZT_STATUS_DEVICE_FAILED : KZT_STATUS_NO_ERROR;
}

// The handler is registered before the engine starts, because the first sample can arrive before
// the start call returns and would be dropped without one.
kztStatus MediaFoundationCameraBase::StartCaptureStream(int32_t stream, Handler* handler) {
    if (!m_initialized || (stream != 0 && stream != 1)) return KZT_STATUS_DEVICE_FAILED;
    // The status is ignored: the stream need not have been running, and the old handler is cleared
    // either way.
    StopCaptureStream(stream);
    {
        std::lock_guard lock(m_streamLock);
        (stream == 0 ? m_previewHandler : m_recordHandler) = handler;
    }
    const int32_t index = stream == 0 ? m_previewTypeIndex : m_recordTypeIndex;
    if (index < 0) return KZT_STATUS_DEVICE_FAILED;
    const bool started =
        m_streaming &&
        SUCCEEDED(stream == 0 ? m_streaming->SetupPreviewSink(uint32_t(index))
                              : m_streaming->SetupRecordSink(uint32_t(index))) &&
        SUCCEEDED(stream == 0 ? m_streaming->StartPreview() : m_streaming->StartRecord());
    if (!started) {
        // Takes back the handler registered above, along with any part of the stream that did
        // start.
        StopCaptureStream(stream);
        return KZT_STATUS_DEVICE_FAILED;
    }
    return KZT_STATUS_NO_ERROR;
}

// Passes on 1 for rectified formats and 0 for YUY2 and NV12. An RGB32 type of 640 by 480 gives (1,
// {640, 480}), the same size in NV12 gives (0, {640, 480}).
kztStatus MediaFoundationCameraBase::ReportResolution(int32_t stream) {
    const int32_t index = stream == 0 ? m_previewTypeIndex : m_recordTypeIndex;
    if (index < 0) return KZT_STATUS_ITEM_UNAVAILABLE;
    StreamProfile profile{};
    const kztStatus status = ReadProfile(stream, uint32_t(index), &profile);
    if (status != KZT_STATUS_NO_ERROR) return status;
    const bool rectified = profile.format != int32_t(KZTImage::PIXEL_FORMAT_YUY2) &&
                           profile.format != int32_t(KZTImage::PIXEL_FORMAT_NV12);
    return m_platformCamera->SetResolution(rectified ? 1 : 0, {profile.width, profile.height});
}

kztStatus MediaFoundationCameraBase::StartStreaming(Handler* handler) {
    if (!m_initialized) return KZT_STATUS_DEVICE_FAILED;
    const kztStatus started = StartCaptureStream(0, handler);
    if (started != KZT_STATUS_NO_ERROR) return started;
    const kztStatus reported = ReportResolution(0);
    // A preview whose resolution could not be reported is stopped again, so a status other than
    // success means it was not left running on purpose.
    if (reported != KZT_STATUS_NO_ERROR) StopCaptureStream(0);
    return reported;
}

kztStatus MediaFoundationCameraBase::StopStreaming() { return StopCaptureStream(0); }

// The value goes to the engine unchecked. A refused value and an absent device give the same
// status.
kztStatus MediaFoundationCameraBase::SetFocus(int32_t value) {
    if (!m_initialized || !m_streaming) return KZT_STATUS_ITEM_UNAVAILABLE;
    return FAILED(m_streaming->SetFocus(value)) ? KZT_STATUS_ITEM_UNAVAILABLE : KZT_STATUS_NO_ERROR;
}

// The profile must match one of the photo types exactly. The index found is passed to the photo
// sink with this request, so nothing about the choice is stored.
kztStatus MediaFoundationCameraBase::TakePhoto(const StreamProfile& profile, Handler* handler) {
    if (!m_initialized || !handler) return KZT_STATUS_ITEM_UNAVAILABLE;
    uint32_t index = 0;
    for (;; ++index) {
        StreamProfile offered{};
        if (ReadProfile(2, index, &offered) != KZT_STATUS_NO_ERROR) return KZT_STATUS_ITEM_UNAVAILABLE;
        if (SameProfile(offered, profile)) break;
    }
    {
        std::lock_guard lock(m_streamLock);
        // Queued before the engine is asked, since the photo may arrive before TakePhoto returns.
        // OnPhotoSample takes requests from the front, so photos are answered in the order they
        // were queued.
        m_pendingPhotos.push_back(handler);
    }
    // No lock is held here, because the photo callback needs m_streamLock to make progress.
    if (m_streaming && SUCCEEDED(m_streaming->SetupPhotoSink(index)) && SUCCEEDED(m_streaming->TakePhoto()))
        return KZT_STATUS_NO_ERROR;
    {
        // Withdraw this request: the newest entry of this handler, unless its photo came after all.
        std::lock_guard lock(m_streamLock);
        for (auto it = m_pendingPhotos.rbegin(); it != m_pendingPhotos.rend(); ++it) {
            if (*it == handler) {
                // A reverse iterator's base lies one element past the one it refers to, so the
                // next one's base is the element itself. With A, B, A queued and A withdrawn, the
                // last entry goes and A, B remain.
                m_pendingPhotos.erase(std::next(it).base());
                break;
            }
        }
    }
    return KZT_STATUS_ITEM_UNAVAILABLE;
}

// Preview and record samples are delivered on the engine's thread with m_streamLock held, photos
// on a task of their own. The image may be null if it could not be built, and the handler is
// called even then. The reference made here is dropped once OnSample returns.
void MediaFoundationCameraBase::Deliver(Handler* handler, IMFSample* sample) {
    KZTCapture::Sample delivered{};
    sample->AddRef();  // CreateImage consumes one reference
    delivered.images[0] = CreateImage(sample);
    handler->OnSample(delivered);
    for (KZTImage* image : delivered.images)
        if (image) image->Release();
}

// The caller holds m_streamLock. A sample that arrives after the handler was cleared is dropped.
void MediaFoundationCameraBase::OnPreviewSample(IMFSample* sample) {
    if (sample && m_previewHandler) Deliver(m_previewHandler, sample);
}

void MediaFoundationCameraBase::OnRecordSample(IMFSample* sample) {
    if (sample && m_recordHandler) Deliver(m_recordHandler, sample);
}

void MediaFoundationCameraBase::OnPhotoSample(IMFSample* sample) {
    Handler* handler = nullptr;
    if (!m_pendingPhotos.empty()) {
        handler = m_pendingPhotos.front();
        m_pendingPhotos.pop_front();
    }
    // Taken while m_streamLock is already held by the callback. Code that needs both locks must
    // keep this order.
    std::lock_guard lock(m_photoLock);
    // Finished tasks are cleared whenever a photo arrives, which keeps the list from growing for
    // the life of the camera. Waiting zero seconds only polls, so a delivery still running is left
    // in place.
    std::erase_if(m_photoTasks, [](std::future<void>& task) {
        if (task.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
        task.get();
        return true;
    });
    if (!handler || !sample) return;
    // The engine's reference covers only this call, so the task gets one of its own and releases
    // it after delivery.
    sample->AddRef();
    try {
        // Delivery on another thread lets m_streamLock go while the handler works. The async
        // policy is needed: a deferred task would not run until someone waited for it, and the
        // poll above would never see it ready.
        m_photoTasks.push_back(std::async(std::launch::async, [this, handler, sample] {
            Deliver(handler, sample);
            sample->Release();
        }));
    } catch (const std::exception&) {
        sample->Release();
        handler->OnError();  // no task could be started: the photo is answered all the same
    }
}

void MediaFoundationCameraBase::OnStreamingError() {
    if (m_previewHandler) m_previewHandler->OnError();
    if (m_recordHandler) m_recordHandler->OnError();
    // Each outstanding photo request gets its own OnError, so a handler queued twice is called
    // twice. The entry is removed before the call, so no request is answered again later.
    while (!m_pendingPhotos.empty()) {
        Handler* handler = m_pendingPhotos.front();
        m_pendingPhotos.pop_front();
        handler->OnError();
    }
}

// ---- Images -------------------------------------------------------------------------------------------

KZTImage* MediaFoundationCameraBase::CreateImage(IMFSample* sampleIn) {
    CComPtr<IMFSample> sample;
    // Attach takes over the caller's reference without adding one, so every return below releases
    // it. This is why Deliver adds a reference first.
    sample.Attach(sampleIn);
    if (!sample || !m_imagePool) return nullptr;
    UINT32 width = 0, height = 0;
    GUID subtype{};
    UINT64 timestamp = 0;
    // Size, subtype and time are read from the sample itself, not from the stream's media type. A
    // sample that lacks any one of them yields no image.
    if (FAILED(MFGetAttributeSize(sample, MF_MT_FRAME_SIZE, &width, &height)) ||
        FAILED(sample->GetGUID(MF_MT_SUBTYPE, &subtype)) ||
        FAILED(sample->GetUINT64(MFSampleExtension_DeviceTimestamp, &timestamp)))
        return nullptr;
    // Both sizes are cast to int32_t further down, and the height is used as a divisor for the
    // pitch, so zero and values above the signed maximum are turned away here.
    if (width == 0 || height == 0 || width > 0x7FFFFFFF || height > 0x7FFFFFFF) return nullptr;
    CComPtr<IMFMediaBuffer> buffer;
    if (FAILED(sample->GetBufferByIndex(0, &buffer)) || !buffer) return nullptr;

    const KZTImage::PixelFormat format = PixelFormatFromSubtype(subtype);
    const bool nv12 = format == KZTImage::PIXEL_FORMAT_NV12;
    CComPtr<IMF2DBuffer> buffer2d;
    BYTE* data = nullptr;
    LONG pitch = 0;
    DWORD length = 0;
    // A 2D buffer reports its true pitch, padding included, and a negative one when the rows run
    // bottom-up. The plain lock reports only a length.
    if (SUCCEEDED(buffer->QueryInterface(&buffer2d))) {
        if (FAILED(buffer2d->Lock2D(&data, &pitch))) return nullptr;
        // If this call fails the length stays 0, and the size check below then rejects the buffer.
        buffer->GetCurrentLength(&length);
    } else {
        // NV12 at 640 by 480 holds 460800 bytes, and 460800 * 2 / (480 * 3) gives a pitch of 640.
        // RGB32 at that size holds 1228800 bytes, and dividing by 480 gives 2560.
        if (FAILED(buffer->Lock(&data, nullptr, &length))) return nullptr;
        // Rows of a plain buffer: its length over the image's rows (NV12 has half as many again).
        pitch = LONG(nv12 ? uint64_t(length) * 2 / (uint64_t(height) * 3) : length / height);
    }
    // Made only after a lock has succeeded, so it always has something to undo, and by the same
    // interface that locked it. Being declared after the two buffer pointers it is destroyed
    // before them, while the buffers are still alive.
    struct Unlock {
        IMFMediaBuffer* plain;
        IMF2DBuffer* twoD;
        ~Unlock() {
            if (twoD) twoD->Unlock2D();
            else plain->Unlock();
        }
    } unlock{buffer, buffer2d};

    // A zero pitch must stop here, because it would make the needed size 0 and let any buffer
    // through.
    if (format == 0 || !data || pitch == 0) return nullptr;
    // The buffer must hold every row the image reads.
    const uint64_t rowBytes = uint64_t(std::llabs(pitch));
    // The sum is done in 64 bits. With the pitch at most 2^31 and the height below 2^31, even the
    // product times 3 stays under 2^64. NV12 with 640-byte rows and 480 lines needs 460800 bytes.
    const uint64_t needed = nv12 ? rowBytes * height * 3 / 2 : rowBytes * height;
    if (length < needed) return nullptr;

    KZTImage::ImageInfo info{int32_t(width), int32_t(height), format, 0};
    KZTImage* image = m_imagePool->CreateImage(&info, 2);
    if (!image) return nullptr;
    image->SetStreamType(KZTCapture::STREAM_TYPE_COLOR);
    KZTImage::ImageData planes{};
    planes.format = format;
    planes.pitches[0] = int32_t(pitch);
    planes.planes[0] = data;
    if (nv12) {
        // Top-down, the chroma rows follow the luma rows; bottom-up, the luma rows (last one first in
        // memory) are followed by the chroma rows the same way, so the chroma plane's first scan line
        // lies half a luma plane above the luma plane's.
        planes.planes[1] = pitch > 0 ? data + rowBytes * height : data + rowBytes * (height / 2);
        // Chroma rows are as long as luma rows and run in the same direction, so the signed pitch
        // is shared. With 640-byte rows and 480 lines the chroma plane starts 307200 bytes past
        // data when top-down and 153600 when bottom-up.
        planes.pitches[1] = int32_t(pitch);
    }
    // The planes point into the locked buffer, so the import has to happen before the guard
    // unlocks it. On any status but success the new image is released here, since the caller gets
    // only null.
    if (image->ImportData(&planes, 0) != KZT_STATUS_NO_ERROR) {
        image->Release();
        return nullptr;
    }
    image->SetOptions(kImageOption);
    image->SetTimeStamp(int64_t(timestamp));
    return image;
}

// ---- Properties ---------------------------------------------------------------------------------------

kztStatus MediaFoundationCameraBase::QueryProperty(Property property, float* value) {
    int32_t control = 0;
    // An unknown property is reported before a null pointer is looked at. All five property
    // methods resolve the control this way first.
    const bool camera = MapCameraControlProperty(property, &control);
    if (!camera && !MapVideoProcAmpProperty(property, &control)) return KZT_STATUS_ITEM_UNAVAILABLE;
    if (!value) return KZT_STATUS_HANDLE_INVALID;
    LONG current = 0, flags = kFlagsManual;
    // With no engine, for instance after a resume that failed, E_HANDLE leads to the same
    // exception as a failed device call.
    const HRESULT hr = m_streaming ? m_streaming->GetControl(camera, control, &current, &flags) : E_HANDLE;
    if (FAILED(hr))
        ThrowControlFailure(
            "kztStatus __cdecl MediaFoundationCameraBase::QueryProperty(KZTCapture::Device::Property, float *)",
            StatusFromHResult(hr));
    *value = float(current);
    return KZT_STATUS_NO_ERROR;
}

kztStatus MediaFoundationCameraBase::QueryPropertyInfo(Property property, PropertyInfo* info) {
    int32_t control = 0;
    const bool camera = MapCameraControlProperty(property, &control);
    if (!camera && !MapVideoProcAmpProperty(property, &control)) return KZT_STATUS_ITEM_UNAVAILABLE;
    if (!info) return KZT_STATUS_HANDLE_INVALID;
    LONG min = 0, max = 0, step = 0, def = 0, caps = 0;
    const HRESULT hr = m_streaming ? m_streaming->GetControlRange(camera, control, &min, &max, &step, &def, &caps)
                                   : E_HANDLE;
    if (FAILED(hr))
        ThrowControlFailure("kztStatus __cdecl MediaFoundationCameraBase::QueryPropertyInfo(KZTCapture::Device::"
                            "Property, KZTCapture::Device::PropertyInfo *)",
                            StatusFromHResult(hr));
    // A float holds whole numbers exactly up to 16777216, so larger limits may be rounded:
    // 16777217 comes back as 16777216.
    info->minimum = float(min);
    info->maximum = float(max);
    info->step = float(step);
    info->defaultValue = float(def);
    // The lowest capability bit says the control can run automatically. Capabilities of 3 give 1
    // here, and 2 (manual only) gives 0.
    info->automatic = caps & 1;
    return KZT_STATUS_NO_ERROR;
}

kztStatus MediaFoundationCameraBase::QueryPropertyAuto(Property property, int32_t* automatic, float* value) {
    int32_t control = 0;
    const bool camera = MapCameraControlProperty(property, &control);
    if (!camera && !MapVideoProcAmpProperty(property, &control)) return KZT_STATUS_ITEM_UNAVAILABLE;
    if (!automatic || !value) return KZT_STATUS_HANDLE_INVALID;
    // Automatic is reported only when the flags equal 1 exactly. Flags of 2, or a combination such
    // as 3, read as 0.
    LONG current = 0, flags = kFlagsManual;
    const HRESULT hr = m_streaming ? m_streaming->GetControl(camera, control, &current, &flags) : E_HANDLE;
    if (FAILED(hr))
        ThrowControlFailure("kztStatus __cdecl MediaFoundationCameraBase::QueryPropertyAuto(KZTCapture::Device::"
                            "Property, int *, float *)",
                            StatusFromHResult(hr));
    *automatic = flags == kFlagsAuto ? 1 : 0;
    *value = float(current);
    return KZT_STATUS_NO_ERROR;
}

// Only an automatic argument of exactly 1 selects automatic mode, and any other value means
// manual. The value is checked and passed to the device in both modes, so it must be a usable
// number even when automatic is asked for.
kztStatus MediaFoundationCameraBase::SetPropertyAuto(Property property, int32_t automatic, float value) {
    int32_t control = 0;
    const bool camera = MapCameraControlProperty(property, &control);
    if (!camera && !MapVideoProcAmpProperty(property, &control)) return KZT_STATUS_ITEM_UNAVAILABLE;
    LONG target = 0;
    if (!ControlValue(value, &target)) return KZT_STATUS_PARAM_UNSUPPORTED;
    const HRESULT hr = m_streaming ? m_streaming->SetControl(camera, control, target,
                                                             automatic == 1 ? kFlagsAuto : kFlagsManual)
                                   : E_HANDLE;
    if (FAILED(hr))
        ThrowControlFailure(
            "kztStatus __cdecl MediaFoundationCameraBase::SetPropertyAuto(KZTCapture::Device::Property, int, float)",
            StatusFromHResult(hr));
    return KZT_STATUS_NO_ERROR;
}

// Always writes with the manual flag, so setting a value also takes the control out of automatic
// mode. A value of 12.7 is sent as 12.
kztStatus MediaFoundationCameraBase::SetProperty(Property property, float value) {
    int32_t control = 0;
    const bool camera = MapCameraControlProperty(property, &control);
    if (!camera && !MapVideoProcAmpProperty(property, &control)) return KZT_STATUS_ITEM_UNAVAILABLE;
    LONG target = 0;
    if (!ControlValue(value, &target)) return KZT_STATUS_PARAM_UNSUPPORTED;
    const HRESULT hr = m_streaming ? m_streaming->SetControl(camera, control, target, kFlagsManual) : E_HANDLE;
    if (FAILED(hr))
        ThrowControlFailure(
            "kztStatus __cdecl MediaFoundationCameraBase::SetProperty(KZTCapture::Device::Property, float)",
            StatusFromHResult(hr));
    return KZT_STATUS_NO_ERROR;
}
