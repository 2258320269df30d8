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
    bool isAvailable() const;
    // What the perception service is told: held back while a restart after a loss awaits its frame.
    bool AnnouncedAvailable() const;
    bool StartDevice();
    void StopDevice();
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

    // Streaming.
    void StartStreamingThread();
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
    std::mutex mutex_;  // the provider's own lock
    std::shared_ptr<std::mutex> sourcesMutex_;  // shared by the manager's providers; set by Initialize
    std::shared_ptr<DeviceWrapperBase> deviceWrapper_;  // set by Initialize
    ATL::CComPtr<TavrixSourcesManager> sourcesManager_;  // set by Initialize
    bool faceAuthSource_ = false;                        // set by Initialize
    std::atomic<bool> disposed_{false};
    std::atomic<bool> physicalAvailable_{true};
    std::atomic<bool> logicalAvailable_{true};
    std::atomic<bool> sourceActive_{false};  // written under mutex_
    // A loss with the camera still listed has restarted the stream, and no frame came since.
    std::atomic<bool> restartedAfterLoss_{false};
    // That restart streams and its first frame has not come: the service is not told of the camera
    // before it, since the loss may only be early news of a removal the device list has yet to see.
    std::atomic<bool> restartPending_{false};
    // Restarts after a loss within the last window; cleared when the camera or service returns.
    static constexpr size_t kRestartsPerWindow = 3;
    static constexpr std::chrono::seconds kRestartWindow{60};
    std::deque<std::chrono::steady_clock::time_point> restarts_;  // guarded by mutex_
    std::mutex announceMutex_;  // orders the announcements; calls only the perception service
    int announced_ = -1;        // guarded by announceMutex_: last told availability, -1 before any
    std::atomic<bool> isStreaming_{false};
    std::atomic<uint64_t> streamGeneration_{0};  // one per queued streaming item
    HANDLE stoppedStreamingEvent_ = nullptr;  // manual reset, signalled while no streaming item runs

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
