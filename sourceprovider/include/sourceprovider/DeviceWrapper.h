#pragma once
// The provider's one road to the camera: an in-process SDK session, the client camera module's
// capture object and the connected camera's SDK device. Streams, frame reads, profiles, calibration
// and the notifications to the frame providers all go through it.
//
// Threads: the provider manager's thread (construction, ConnectToCamera), the frame providers'
// work items (streams, reads), the camera module's notification threads (device-list and
// client-streaming changes), the service watcher (ReinitializeDueToServiceRestart) and thread-pool
// work items of its own. Locks, in this order: the callback handler's mutex, the device-list mutex,
// the device's life (recursive: it orders the making and releasing of the capture and the device and
// the applying of sets, and may be held while the service is slow or gone), the recursive wrapper
// lock. The wrapper lock is short: it guards m_device, m_currentConfig, the started streams, the
// capture and the available profiles, and no capture or device is made or released under it (but
// in the destructor); a frame read takes it only to start and to end its read. A stop never waits
// for the device's life: when another holds it, the stop is recorded and its holder applies it.
// Source callbacks are called on the thread of the operation that raised them, with the wrapper
// lock held, so they must only queue work. The last release waits for the wrapper's own work item under way, so it must
// not come from a source callback.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "kzt/KZTCalibration.h"
#include "kzt/KZTCapture.h"
#include "kzt/KZTSession.h"
#include "platform/synch.h"
#include "platform/winrt_foundation.h"
#include "sourceprovider/ProviderUtils.h"
#include "sourceprovider/SourceObjects.h"

namespace TavrixCam {

// A stream's calibration and its pose, as the projection gives them.
struct _CalibrationData {
    KZTCalibration::StreamCalibration calibration;
    KZTCalibration::StreamTransform transform;
};
static_assert(sizeof(_CalibrationData) == 88);

// What one frame provider registers for its stream type; an empty target is not called.
struct SourceCallbacks {
    std::function<void(bool available)> onStreamAvailabilityChanged;
    std::function<void(ATL::CComPtr<VideoSourceDescription> description)> onStreamProfileChanged;
    std::function<void()> onDeviceConnect;
    std::function<void()> onDeviceLost;
    std::function<void(HSTRING serializedProjection, _CalibrationData& calibration)> onProjectionChanged;
};

using AvailableProfilesCallback =
    std::function<void(ABI::Windows::Foundation::Collections::IVector<IVideoSourceDescription*>* profiles)>;

class ClientNotificationsManager;
class TqsdkWrapperCallbackHandler;
class StreamingStatusForwarder;
class UpdateGate;

class DeviceWrapperBase {
public:
    // A frame read waits at most this long for the camera module.
    static constexpr int32_t kReadTimeoutMs = 2000;
    // ConnectToCamera waits at most this long for the first available-profiles update.
    static constexpr uint32_t kProfilesUpdateTimeoutMs = 2500;

    // Opens the session, chooses the capture module and starts following the device list; a
    // failure is logged and leaves the wrapper without session or capture.
    DeviceWrapperBase();
    virtual ~DeviceWrapperBase();
    DeviceWrapperBase(const DeviceWrapperBase&) = delete;
    DeviceWrapperBase& operator=(const DeviceWrapperBase&) = delete;

    // Some client of the camera started or stopped streaming: refreshes the available profiles on
    // a work item, which the destructor waits for when it is under way.
    virtual void OnClientStreamingUpdate();
    virtual kztStatus EnableFaceAutenticationProperties();
    virtual kztStatus DisableFaceAutenticationProperties();
    virtual void SetFaceAutenticationProfileSet(KZTCapture::Device::StreamProfileSet& set);
    // Copies plane 0 of an acquired image into the caller's buffer: 0, or -1 (nothing written)
    // when the buffer cannot hold h rows at the stride.
    virtual int32_t CameraDependentImageCopying(const KZTImage::ImageData& data, const KZTImage::ImageInfo& info,
                                                int32_t bytesPerPixel, uint8_t* buffer, uint32_t capacity, int32_t height,
                                                int32_t width, int32_t stride, BitmapPixelFormat format, HSTRING frameKind);

    // Connection.
    bool ConnectToCamera();
    bool RestartDevice();
    // Whether the capture lists the camera. Off the wrapper lock: the capture of a service that is
    // gone may wait long on it, and stops and reads go on meanwhile.
    bool IsCameraPresent();
    void onDeviceListChanged();
    void ReinitializeDueToServiceRestart();
    void SetConnectionCallbacks(std::function<void()> onConnected, std::function<void()> onDisconnected);
    // The connected camera's device (none before ConnectToCamera); the providers read device
    // information and properties through it.
    KZTCapture::Device* Device() const { return m_device; }
    KZTCapture::DeviceModel DeviceModel() const { return m_deviceModel; }
    bool IsConnected() const { return m_connected; }
    // The wrapper lock (recursive), for a provider's own device calls that must not meet a device
    // being released and recreated.
    CRITICAL_SECTION* Lock() { return &m_lock; }
    // The version of the accepted (or last examined) capture module.
    KZTSession::ImplVersion ModuleVersion() const { return m_moduleVersion; }

    // Streams and frames.
    bool StartStream(HSTRING frameKind, IVideoSourceDescription* description, bool* profileChanged);
    void StopStream(HSTRING frameKind);
    void SimultaneousStart(const std::map<std::u16string, ATL::CComPtr<IVideoSourceDescription>>& sources,
                           KZTCapture::StreamType mask);
    kztStatus StartDeviceStreaming();
    void activateAnyValidProfile();
    bool QueryStreamProfile(HSTRING frameKind, int32_t index, BitmapPixelFormat* format, int32_t* width, int32_t* height,
                            int32_t* frameRate);
    ATL::CComPtr<VideoSourceDescription> GetCurrentProfile(HSTRING frameKind);
    // Reads the next image of the frame kind's stream into the buffer (plane 0 of the destination,
    // its height, width and stride): an _ISOURCE_STATUS. The time stamp (100 ns) only on success.
    int32_t ReadImage(HSTRING frameKind, uint8_t* buffer, uint32_t capacity, BitmapPixelFormat format, int32_t height,
                      int32_t width, int32_t stride, int64_t* timeStamp);
    static void LogProfileSet(const KZTCapture::Device::StreamProfileSet& set);
    static const char16_t* StreamTypeName(KZTCapture::StreamType type);
    static KZTCapture::StreamType ActiveStreams(const KZTCapture::Device::StreamProfileSet& set);
    // The set's entry of a stream type.
    static KZTCapture::Device::StreamProfile& Entry(KZTCapture::Device::StreamProfileSet& set, KZTCapture::StreamType type);
    static const KZTCapture::Device::StreamProfile& Entry(const KZTCapture::Device::StreamProfileSet& set,
                                                          KZTCapture::StreamType type);

    // Profiles, calibration and notifications.
    void RegisterSourceCallbacks(HSTRING frameKind, const SourceCallbacks* callbacks);
    ATL::CComPtr<ABI::Windows::Foundation::Collections::IVector<ABI::Windows::Foundation::Collections::IPropertySet*>>
    GetSupportedProfiles(HSTRING frameKind);
    bool UpdateSupportedProfiles(KZTCapture::Device* device);
    bool SubscribeToAvailableProfilesChangedEvent(HSTRING frameKind, AvailableProfilesCallback callback);
    void UnSubscribeToAvailableProfilesChangedEvent(HSTRING frameKind);
    void ImplicitlyUpdateAvailableProfiles();
    bool QueryCalibrationData(HSTRING frameKind, _CalibrationData* data);
    platform::winrt::HString QuerySerializedProjection();
    void notifyStreamsConfigChanged(KZTCapture::StreamType mask, KZTCapture::Device::StreamProfileSet set);
    void notifyProjectionChanged(KZTCapture::StreamType mask);
    void notifyStreamsAvailblilityChanged(KZTCapture::StreamType mask, bool available = false);

    // The stream type of a frame kind on this camera.
    KZTCapture::StreamType StreamTypeOf(HSTRING frameKind) const;
    const KZTCapture::Device::StreamProfileSet& CurrentConfig() const { return m_currentConfig; }

private:
    struct PendingRead;
    class DeviceLife;
    using Set = KZTCapture::Device::StreamProfileSet;

    // The capture module's capture object, made anew (null when none fits). Caller holds the
    // device's life and not the wrapper lock: the session may wait on the service.
    KZTCapture* CreateSdkCapture();
    // Caller holds the device's life: drops from the running set the streams no provider wants
    // any more, unless the camera refuses the rest alone.
    void ApplyStops();
    // After the device's life was let go: takes it again for stops recorded meanwhile, unless
    // another holder has it and applies them itself.
    void ApplyLateStops();
    // Stream sets. Caller holds the wrapper lock.
    // The smallest set the camera runs that carries `needed`, keeps the running streams' profiles
    // and, where it can, gives `type` the profile asked for; false when there is none.
    bool FindServingSet(KZTCapture::StreamType needed, KZTCapture::StreamType type, const StreamProfile& asked, Set* chosen);
    // Applies `next` as the whole set; on failure the previous set runs again, or every stream that
    // was started is told that it is unavailable.
    bool ApplySet(const Set& next);
    // The current set without the streams no provider started.
    Set WantedSet() const;
    void StartCaptureCallbackTask();
    void SubscribeToCaptureCallbacks();
    // Creates m_device anew from the capture for the device at `index`, subscribed and with
    // property 302 at 1.0; the old one, if any, is unsubscribed (a failure is only logged when
    // `lenient`). Caller holds the device's life and not the wrapper lock: the old device is
    // released and the new one made off the lock, and reads meanwhile wait for the new one.
    bool RecreateDevice(int32_t index, bool lenient);
    // Takes the device out for a replacement, and puts one in; reads wait until the outermost
    // holder of the device's life ends the replacement, once the new device runs its set.
    KZTCapture::Device* TakeDeviceOut();
    void PutDeviceIn(KZTCapture::Device* device);
    void EndReplacement();
    int32_t FindColourDevice(KZTCapture::DeviceInfo* info);
    // After a service restart a camera still present is announced to the sources again.
    void onDeviceListChanged(bool serviceRestarted);
    void ReapAbandonedReads(int32_t timeoutMs);
    std::map<KZTCapture::StreamType, SourceCallbacks> SourceCallbacksCopy();
    void UpdateAvailableProfilesWork();
    friend class UpdateGate;

    uint32_t m_wantedImplementationId;
    KZTSession* m_session = nullptr;
    KZTCapture* m_capture = nullptr;  // written by ReinitializeDueToServiceRestart under the wrapper lock
    // Held shared while the capture is asked off the wrapper lock; a replaced capture is released
    // only once every such query of it has ended.
    std::shared_mutex m_captureQueries;
    KZTSession::ImplVersion m_moduleVersion{};
    KZTCapture::Device* m_device = nullptr;
    uint64_t m_deviceGeneration = 0;  // counts replacements of m_device, under the wrapper lock
    CRITICAL_SECTION m_lock;
    std::recursive_mutex m_deviceLife;
    int m_lifeDepth = 0;             // the device's life held this deep, by its holder
    bool m_stopsPending = false;     // a stop came while another held the device's life. GUARDED_BY(m_lock)
    // A replacement of the device is under way, until its set runs: a read waits for its end (or
    // for a stop).
    std::atomic<bool> m_replacing{false};
    std::atomic<uint64_t> m_stops{0};
    std::mutex m_replacedMutex;
    std::condition_variable_any m_replaced;
    // The set the camera runs. It may carry streams no provider started (a stop leaves them when
    // the camera would refuse the rest alone): their frames are not read. GUARDED_BY(m_lock)
    KZTCapture::Device::StreamProfileSet m_currentConfig;
    // The streams started and not stopped, always within m_currentConfig. GUARDED_BY(m_lock)
    KZTCapture::StreamType m_wantedStreams = 0;
    bool m_faceMode = false;
    // A provider's last release may unregister on any thread while the wrapper calls its sources:
    // the map is read as a copy taken under this leaf mutex, and called outside it.
    std::map<KZTCapture::StreamType, SourceCallbacks> m_sourceCallbacks;
    std::mutex m_sourceCallbacksMutex;
    std::shared_ptr<TqsdkWrapperCallbackHandler> m_callbackHandler;
    std::shared_ptr<StreamingStatusForwarder> m_streamingForwarder;
    std::shared_ptr<UpdateGate> m_updateGate;
    // Unnamed: another wrapper or process must never share them.
    HANDLE m_closeCaptureCallbacksHandle = nullptr;
    std::thread m_captureCallbackTask;
    HANDLE m_availableProfilesUpdateCompletedEvent = nullptr;
    std::atomic<bool> m_connected{false};
    std::mutex m_deviceListMutex;
    // Written by a reconnection under the lock; read without it by every stream-type lookup.
    std::atomic<KZTCapture::DeviceModel> m_deviceModel{0};
    std::function<void()> m_onDeviceConnected;
    std::function<void()> m_onDeviceDisconnected;
    std::unique_ptr<ClientNotificationsManager> m_clientNotifications;
    std::map<KZTCapture::StreamType, std::vector<StreamProfile>> m_supportedProfiles;
    // Reads whose wait timed out: the module may still fill their sample. GUARDED_BY(m_lock)
    std::list<std::unique_ptr<PendingRead>> m_abandonedReads;
};

class M710DeviceWrapper final : public DeviceWrapperBase {
public:
    M710DeviceWrapper();
    ~M710DeviceWrapper() override;
};

}  // namespace TavrixCam
