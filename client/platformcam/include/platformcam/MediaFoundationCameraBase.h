#pragma once
// The back end of the platform camera: the host's colour camera through the capture engine, as
// the platform-camera device of the enhanced module drives it.
//
// Threads: callers' threads for the interface; the engine's sample threads deliver preview and
// record samples, its event thread errors, both under m_streamLock; photo samples are delivered on
// tasks of their own; power events arrive on the notifier's thread and run under m_stateLock.
// Lock order: notifier subscriber list, m_stateLock, m_streamLock, m_photoLock.

#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "kzt/KZTBaseImpl.h"
#include "kzt/KZTImagePool.h"
#include "kzt/KZTPlatformCamera.h"
#include "kzt/KZTSession.h"
#include "platformcam/CameraDetector.h"
#include "platformcam/MFStreaming.h"
#include "platformcam/WinEventsNotifier.h"

// The SDK pixel format of a media subtype; 0 when not supported.
KZTImage::PixelFormat PixelFormatFromSubtype(const GUID& subtype);
// The stream profile of a device media type; false when its width or height is not positive.
bool ProfileFromMediaType(const MediaTypeInfo& info, KZTCapture::Device::StreamProfile* profile);

class MediaFoundationCameraBase : public KZTBaseImpl<KZTPlatformCameraBase> {
public:
    using Handler = KZTPlatformCameraControl::Handler;

    // Without a notifier the camera makes and starts its own InteractiveWinEventsNotifier.
    // Throws kiv::DeviceFailedException ("Failed to init Media Foundation device", -201) for a null
    // platform camera, a camera not found, an engine that did not start or no image pool.
    MediaFoundationCameraBase(std::shared_ptr<CameraDetector> detector, KZTSession* session,
                              KZTPlatformCamera* platformCamera,
                              std::shared_ptr<BaseWinEventsNotifier> notifier = nullptr);
    ~MediaFoundationCameraBase() override;

    kztStatus QueryProfileNum(int32_t counts[2]) override;
    kztStatus SetStreamProfile(const StreamProfile& profile) override;
    kztStatus QueryStreamProfile(int32_t index, StreamProfile* profile) override;
    kztStatus QueryPhotoProfile(int32_t index, StreamProfile* profile) override;
    kztStatus StartStreaming(Handler* handler) override;
    kztStatus StopStreaming() override;
    kztStatus TakePhoto(const StreamProfile& profile, Handler* handler) override;
    kztStatus QueryProperty(Property property, float* value) override;
    kztStatus QueryPropertyInfo(Property property, PropertyInfo* info) override;
    kztStatus QueryPropertyAuto(Property property, int32_t* automatic, float* value) override;
    kztStatus SetPropertyAuto(Property property, int32_t automatic, float value) override;
    kztStatus SetProperty(Property property, float value) override;

    virtual kztStatus SetFocus(int32_t value);
    virtual void OnPreviewSample(IMFSample* sample);
    virtual void OnRecordSample(IMFSample* sample);
    virtual void OnPhotoSample(IMFSample* sample);
    virtual void OnStreamingError();
    virtual kztStatus HandleSuspend();
    virtual kztStatus HandleResume();
    virtual bool InitDevice();
    virtual bool CreateImagePool(KZTSession* session);
    virtual bool MapCameraControlProperty(Property property, int32_t* control);
    virtual bool MapVideoProcAmpProperty(Property property, int32_t* control);
    virtual kztStatus StatusFromHResult(HRESULT hr);
    virtual void BeforeSuspend() {}
    virtual void RestoreDeviceSettings() {}

    // The SDK image of a sample (null when it cannot be made), with one hold for the caller. The
    // buffer must hold height x |pitch| bytes (x 1.5 for NV12). Consumes the caller's reference on
    // the sample.
    KZTImage* CreateImage(IMFSample* sample);

protected:
    // Called at the end of the most derived constructor and at the start of its destructor: power
    // events reach HandleSuspend and HandleResume only in between. Closing waits for a running one.
    void PowerReady();
    void PowerClosed();
    // Drops the capture engine (both streams stop): a subclass's destructor calls it first, so no
    // sample reaches its overrides while its members go.
    void ReleaseDevice();
    // Reads the profile of a device media type of a capture stream: 0, -3 (no more types or no
    // profile) or -201.
    kztStatus ReadProfile(int32_t stream, uint32_t index, StreamProfile* profile);
    // Stops capture stream 0 or 1 and clears its handler.
    kztStatus StopCaptureStream(int32_t stream);
    // Tells the platform camera the resolution of capture stream 0 or 1.
    kztStatus ReportResolution(int32_t stream);
    // Sets up and starts capture stream 0 or 1 with `handler`; -201 on failure (stream stopped).
    kztStatus StartCaptureStream(int32_t stream, Handler* handler);
    // Sets up and starts capture stream 0 or 1 again with its last media type, its handler kept.
    bool RestartCaptureStream(int32_t stream);
    // Delivers a sample to a handler with its colour image in the first place.
    void Deliver(Handler* handler, IMFSample* sample);

    std::shared_ptr<MFStreaming> m_streaming;
    std::shared_ptr<CameraDetector> m_detector;
    bool m_initialized = false;
    int32_t m_previewTypeIndex = -1;
    int32_t m_recordTypeIndex = -1;
    KZTPlatformCamera* m_platformCamera = nullptr;
    Handler* m_previewHandler = nullptr;  // guarded by m_streamLock while streaming
    Handler* m_recordHandler = nullptr;   // guarded by m_streamLock while streaming
    std::mutex m_stateLock;
    std::mutex m_streamLock;
    std::deque<Handler*> m_pendingPhotos;  // guarded by m_streamLock
    std::map<int32_t, int32_t> m_cameraControlMap;
    std::map<int32_t, int32_t> m_videoProcAmpMap;
    std::shared_ptr<KZTImagePool> m_imagePool;
    std::shared_ptr<BaseWinEventsNotifier> m_notifier;
    int32_t m_powerSubscription = -1;
    bool m_suspended = false;
    // The power subscription reaches the camera through this gate, which outlives it: a notifier may
    // still hold a copy of the subscription after Unsubscribe.
    struct PowerGate {
        std::mutex mutex;
        MediaFoundationCameraBase* camera = nullptr;  // guarded by mutex; null: closed
    };
    std::shared_ptr<PowerGate> m_powerGate = std::make_shared<PowerGate>();
    std::vector<std::future<void>> m_photoTasks;  // guarded by m_photoLock
    std::mutex m_photoLock;
};
