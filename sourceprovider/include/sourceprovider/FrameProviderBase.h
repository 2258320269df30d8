#pragma once
// The common base of the frame providers: provider information and availability, start and stop,
// camera loss and return, the streaming work item that publishes frames into the perception
// service, the video profiles, and the property set with its change requests (the platform's known
// keys and the camera's SDK properties under "Quorin.Tavrix." keys).
//
// Threads: the perception service's threads (the IPerceptionFrameProvider operations), the
// manager's thread (construction, Initialize, CreateSourceTransform, Close), the device wrapper's
// threads (the source callbacks and the available-profiles notice, which only queue work items or
// touch the provider's lists), and thread-pool work items (one streaming item while streaming,
// short items for camera loss and return, profile and availability changes, re-reading the
// profile after a configuration change).
//
// Locks, in order: mutex_ (start, stop, camera loss and return, profile changes), then the device
// wrapper's lock; listMutex_ guards the available list alone; leafMutex_ the replaceable members.
// No work item takes mutex_ while it holds the wrapper lock, and the wrapper's callbacks never take
// mutex_. Teardown (Close or the last release) runs once: it stops the stream and its work item,
// unregisters from the wrapper, waits for the work items it started and raises SourceDestructing.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kzt/KZTCapture.h"
#include "kzt/KZTCalibration.h"
#include "platform/handles.h"
#include "platform/winrt_perception.h"
#include "sourceprovider/SourceObjects.h"

namespace TavrixCam {

class DeviceWrapperBase;
class FrameProviderBase;
struct _CalibrationData;

// The delegate of SourceDestructing: Invoke gets the provider that is being torn down, possibly in
// its last release, so the handler must not take a reference to it.
struct SourceDestructingEventHandler : IUnknown {
    virtual HRESULT Invoke(FrameProviderBase* source) = 0;
};

// Answered by every frame provider of this component, so a provider can be told from a foreign one.
struct IFrameProviderBase : IInspectable {};

}  // namespace TavrixCam

HX_WINRT_IID(TavrixCam::SourceDestructingEventHandler, SourceDestructingEventHandler, 0x0C1D3E55, 0x8A2B, 0x4F6C, 0x9D, 0x31,
             0x7E, 0x40, 0x12, 0xB5, 0xC8, 0x03);
HX_WINRT_IID(TavrixCam::IFrameProviderBase, IFrameProviderBase, 0x0C1D3E55, 0x8A2B, 0x4F6C, 0x9D, 0x31, 0x7E, 0x40, 0x12, 0xB5,
             0xC8, 0x04);

namespace TavrixCam {

using PropertyChangeStatus = ABI::Windows::Devices::Perception::PerceptionFrameSourcePropertyChangeStatus;

// A frame provider's started state and availability, with every transition in one place. It locks
// itself and calls nothing, so any thread may ask it at any time.
//
// Physical: the camera (or, after a lost read, the stream) is there. Logical: the camera offers
// the stream a profile and the stream runs beside the others. A restart after a lost read with the
// camera still listed is pending until its first frame: the loss may only be early news of a
// removal. Each host start or stop begins a new epoch, so work that waited on the device can tell
// that the host stopped the source meanwhile.
class SourceState {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    // Restarts after a loss allowed within a window; the window opens again when the camera or
    // the service returns.
    static constexpr size_t kRestartsPerWindow = 3;
    static constexpr std::chrono::seconds kRestartWindow{60};

    struct Snapshot {
        bool active, physical, logical, restartPending;
    };
    Snapshot Read() const;
    bool Active() const;
    bool Physical() const;
    // Available to the provider's own view; faceAuth sources need no profile.
    bool Available(bool faceAuth) const;
    // What the host is told: held back while a restart awaits its frame.
    bool Announced(bool faceAuth) const;
    uint64_t Epoch() const;
    // Still started in this epoch.
    bool Current(uint64_t epoch) const;

    // The host starts the source: false when it is started already; the new epoch otherwise.
    bool Start(uint64_t* epoch);
    // The start cannot be served while the camera is there: the source is stopped again.
    void StartRefused(uint64_t epoch);
    // The host stops the source: false when it was not started. *restartWasPending tells that a
    // restart awaited its frame, which no longer holds back the availability.
    bool Stop(bool* restartWasPending);
    // Logical availability; true when it changed.
    bool SetLogical(bool logical);
    // A lost read or the camera's loss: false when it was lost already.
    bool Lose();
    // A lost read with the camera still listed may start the stream once more, unless a restart
    // already awaits its frame.
    bool MayRestart() const;
    // Counts a restart in the window: false (with the failures in the window) when too many came.
    bool TakeRestart(TimePoint now, size_t* failures);
    // The restart awaits its first frame; false, and nothing changes, when the source was stopped
    // or started again since `epoch`.
    bool BeginRestart(uint64_t epoch);
    void RestartFailed();
    // A published frame: true when it ends a restart's wait.
    bool FrameCame();
    // No frame will come for a pending restart.
    void EndPendingRestart();
    // The camera or its service is back: true when it had been lost.
    bool Return();

private:
    mutable std::mutex mutex_;
    bool active_ = false;
    bool physical_ = true;
    bool logical_ = true;
    bool restartedAfterLoss_ = false;  // a restart after a loss began, and no frame came since
    bool restartPending_ = false;      // that restart streams and its first frame has not come
    uint64_t epoch_ = 0;
    std::deque<TimePoint> restarts_;
};

class FrameProviderBase : public platform::winrt::RuntimeObject<ABI::Windows::Devices::Perception::Provider::IPerceptionFrameProvider,
                                                                IClosable, IFrameProviderBase> {
public:
    // The provider behind an object of this component; null for anything else.
    static FrameProviderBase* From(IUnknown* object);

    // IPerceptionFrameProvider
    HRESULT get_FrameProviderInfo(ABI::Windows::Devices::Perception::Provider::IPerceptionFrameProviderInfo** value) override;
    HRESULT get_Available(boolean* value) override;
    HRESULT get_Properties(ABI::Windows::Foundation::Collections::IPropertySet** value) override;
    HRESULT Start() override;
    HRESULT Stop() override;
    HRESULT SetProperty(ABI::Windows::Devices::Perception::Provider::IPerceptionPropertyChangeRequest* request) override;
    // IClosable: the teardown.
    HRESULT Close() override;

    HRESULT add_SourceDestructing(SourceDestructingEventHandler* handler, EventRegistrationToken* token);
    HRESULT remove_SourceDestructing(EventRegistrationToken token);

    // The provider's own operations, in their slot order.
    virtual PropertyChangeStatus SetSpecificFrameProviderProperty(HSTRING name, IInspectable* value);
    // Once, right after construction; raises the platform's exceptions (E_BOUNDS without any profile).
    virtual void Initialize(std::shared_ptr<DeviceWrapperBase> deviceWrapper, std::shared_ptr<std::mutex> sourcesMutex,
                            TavrixSourcesManager* sourcesManager, bool faceAuthSource);
    virtual void UpdateSourceSpecificFrameProperties(ABI::Windows::Devices::Perception::Provider::IPerceptionFrame* frame);
    virtual void UpdateSpecificFrameProviderMicrosoftProperties();
    virtual void RefreshSpecificProperties();

    // The stream's pose for the correlation group; the identity when the camera gives no calibration.
    ATL::CComPtr<TavrixSourceTransform> CreateSourceTransform();

    // Tells the perception service the availability when it differs from what it was last told.
    void UpdateAvailability();
    // True when the requested profile is current afterwards; only available profiles are taken.
    bool TrySetVideoProfile(ABI::Windows::Foundation::Collections::IPropertySet* requested);
    // Applies the profile options of the property set to the current profile and records it with the
    // sources manager.
    void UpdateVideoProfile();

    // The current video profile (a reference of the caller's own).
    ATL::CComPtr<VideoSourceDescription> SourceDescription() const;
    HSTRING FrameKind() const { return frameKind_.Get(); }

protected:
    // frameKind: a KnownPerceptionFrameKind text; className: the subclass's runtime class name.
    explicit FrameProviderBase(HSTRING frameKind, const char16_t* className = u"TavrixCam.FrameProviderBase");
    ~FrameProviderBase() override;
    void Teardown() noexcept override;

    // For the subclasses: the property set, the device wrapper and its SDK device (null before
    // Initialize or without a camera), and an insert into the property set.
    ATL::CComPtr<ABI::Windows::Foundation::Collections::IPropertySet> PropertiesSet() const;
    const std::shared_ptr<DeviceWrapperBase>& DeviceWrapper() const { return deviceWrapper_; }
    KZTCapture::Device* Device() const;
    void InsertProperty(std::u16string_view key, IInspectable* value);
    void InsertProperty(HSTRING key, IInspectable* value);
    // The allocator of 2 frames for a profile; E_INVALIDARG for a negative width or height.
    ATL::CComPtr<ABI::Windows::Devices::Perception::Provider::IPerceptionVideoFrameAllocator> CreatePerceptionVideoFrameAllocator(
        VideoSourceDescription* description);

private:
    struct WorkItemScope;

    // Lifecycle and availability.
    bool StartDevice();
    void StopDevice();
    // Caller holds mutex_, after a StartDevice for `epoch`: true when the source is still started;
    // otherwise the host stopped it meanwhile and the stream just started is stopped again.
    bool StillStarted(uint64_t epoch);
    // A started source whose stream cannot run now: it is not available until it runs.
    void MarkUnserved();
    // Caller holds mutex_: the started source's stream in the wrapper, and its streaming item.
    void ResumeStreaming();
    // Caller holds mutex_: true, and counted, when a restart after a loss is still allowed.
    bool TakeRestart();
    void OnDeviceLostHandler();
    void OnDeviceConnectHandler();
    void OnDeviceLost();
    // From the streaming item on each published frame: ends a pending restart's wait.
    void OnRestartedFrame();
    void OnDeviceConnect();
    // Queues body on the thread pool with a reference to this provider; false (nothing queued) once
    // the teardown began. The teardown waits for every item queued here.
    bool QueueWorkItem(const char* what, std::function<void(FrameProviderBase&)> body);
    void SetSourceDescription(ATL::CComPtr<VideoSourceDescription> description);
    // Wakes a streaming item that waits for a camera-loss or configuration item.
    void WakeStreaming();

    // Streaming. The item is started only while the source is started in `epoch`.
    void StartStreamingThread(uint64_t epoch);
    void StopStreamingThread();
    void StreamingWorkItem(uint64_t generation);
    // The read's _ISOURCE_STATUS; the frame holds a new image on 0.
    int32_t GetNewImage(ABI::Windows::Media::IVideoFrame* frame);
    // The mirror setting of the device under the wrapper lock; false when it cannot be read.
    bool QueryMirror(bool* mirrored, int32_t* truncated, int32_t* status);

    // Video profiles.
    void SetNewStreamConfig();
    void UpdateSupportedSourceDescriptions();
    void OnAvailableProfilesChangedHandler(ABI::Windows::Foundation::Collections::IVector<IVideoSourceDescription*>* profiles);
    void OnStreamProfileChanged(ATL::CComPtr<VideoSourceDescription> profile);
    void OnStreamAvailabilityChanged(bool available);

    // Properties.
    PropertyChangeStatus SetSourceKnownPerceptionProperties(HSTRING name, IInspectable* value);
    void UpdateProperties(const KZTCapture::DeviceInfo& info);
    void UpdateProjectionProperties();
    void OnProjectionChanged(HSTRING serializedProjection, const _CalibrationData& calibration);
    // Rebuilds the calibration object from the record and publishes its CameraIntrinsics; nothing
    // without a valid calibration.
    void RebuildCalibration(bool valid);
    void UpdateTqsdkProperties(const KZTCapture::DeviceInfo& info);
    PropertyChangeStatus SetTqsdkProperty(HSTRING name, IInspectable* value);

    const platform::winrt::HString frameKind_;
    ATL::CComPtr<ABI::Windows::Devices::Perception::Provider::IPerceptionFrameProviderInfo> frameProviderInfo_;
    // The provider's own lock: start, camera loss and return, profile changes. A stop does not take
    // it: the work under it may wait on the device.
    std::mutex mutex_;
    std::shared_ptr<std::mutex> sourcesMutex_;  // shared by the manager's providers; set by Initialize
    std::shared_ptr<DeviceWrapperBase> deviceWrapper_;  // set by Initialize
    ATL::CComPtr<TavrixSourcesManager> sourcesManager_;  // set by Initialize
    bool faceAuthSource_ = false;                        // set by Initialize
    std::atomic<bool> disposed_{false};
    SourceState state_;
    // Orders a stop against the start of a streaming item, so no item starts after a stop.
    std::mutex streamingMutex_;
    std::mutex announceMutex_;  // orders the announcements; calls only the perception service
    int announced_ = -1;        // guarded by announceMutex_: last told availability, -1 before any
    std::atomic<bool> isStreaming_{false};
    std::atomic<uint64_t> streamGeneration_{0};  // one per queued streaming item
    HANDLE stoppedStreamingEvent_ = nullptr;  // manual reset, signalled while no streaming item runs
    // Held by the streaming item while it publishes a frame: a stop whose item another caller is
    // already stopping still returns only once nothing more of that item can be published.
    std::mutex publishMutex_;

    mutable std::mutex leafMutex_;  // calls nothing while held
    ATL::CComPtr<ABI::Windows::Foundation::Collections::IPropertySet> properties_;  // guarded by leafMutex_
    ATL::CComPtr<VideoSourceDescription> sourceDescription_;                        // guarded by leafMutex_
    std::unique_ptr<_CalibrationData> calibrationData_;                            // guarded by leafMutex_
    ATL::CComPtr<TavrixSourceCalibration> calibration_;  // null without calibration; guarded by leafMutex_

    std::mutex listMutex_;  // guards the available list's content against a walk
    ATL::CComPtr<ABI::Windows::Foundation::Collections::IVector<ABI::Windows::Foundation::Collections::IPropertySet*>>
        availableSourceDescriptions_;

    std::mutex itemsMutex_;
    std::condition_variable itemsDone_;
    int pendingItems_ = 0;   // guarded by itemsMutex_
    bool closing_ = false;   // guarded by itemsMutex_: no item is queued after it is set
    // A streaming item that queued a camera-loss or configuration item waits for it on this, and one
    // whose stream is not running in the device waits a frame's time before it reads again.
    std::mutex wakeMutex_;
    std::condition_variable_any wake_;
    std::atomic<int> itemsAwaited_{0};  // queued by the streaming item and not yet run

    std::mutex eventMutex_;
    std::vector<std::pair<INT64, ATL::CComPtr<SourceDestructingEventHandler>>> sourceDestructing_;  // guarded by eventMutex_
    INT64 lastToken_ = 0;  // guarded by eventMutex_
};

}  // namespace TavrixCam
