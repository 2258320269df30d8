#pragma once
// The core's camera for one M710, over the camera module library: opening and closing the camera,
// its profiles from the library's modes, its identity and device information.
//
// Threads: called from COM threads, the service's event tasks and the pin manager at once. The
// library's camera object takes calls from one thread at a time, so every library call is made
// under m_cameraMutex. Opening, closing, suspend and resume are serialised by the capture device
// (its own mutex); the profile lists are rebuilt by OnDeviceConnected, also while clients of a kept
// device read them, so they are handed out as copies taken under m_profilesMutex. Properties and the projection blob run under m_cameraMutex too; the platform
// camera's mode switches and chosen resolution also under m_platformMutex, taken after it.
// Streaming: CreateVideoStream, Close and StopCapture are serialised by m_controlMutex, taken
// before every other; the grab task takes m_streamMutex for one pass and m_cameraMutex for each
// library call, never m_controlMutex, so StopCapture can wait for it.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kiv/CameraWrapperBase.h"

class HXAPI;
class HXThird;
class HXHardware;
class HXPlatformCamera;

namespace hx7 {

class CameraWrapperStream;
class SharedMemoryAllocator;
class PropertiesManager;
struct CameraSection;
struct ProjectionData;

class CameraWrapper final : public kiv::CameraWrapperBase {
public:
    // `serial` selects the camera in the library; 0xFFFFFFFF (-1) opens the first camera found.
    explicit CameraWrapper(unsigned int serial);
    ~CameraWrapper() override;
    CameraWrapper(const CameraWrapper&) = delete;
    CameraWrapper& operator=(const CameraWrapper&) = delete;

    std::shared_ptr<kiv::IStreamWrapper> CreateVideoStream(const kiv::ProfileSet& profiles,
                                                           kiv::IStreamWrapper::StreamCallbacks& callbacks,
                                                           KZTPowerState::State state) override;
    // A copy of the record InitBaseInfo filled (all zero before), whatever the client type.
    _DeviceBaseInfo GetDeviceInfo(kiv::ClientType clientType) override;
    KZTCapture::DeviceModel DeviceModel(kiv::ClientType clientType) override;
    KZTCapture::Device::PropertyInfo QueryPropertyInfo(KZTCapture::Device::Property property) override;
    float QueryProperty(KZTCapture::Device::Property property) override;
    std::pair<bool, float> QueryPropertyAuto(KZTCapture::Device::Property property) override;
    void SetPropertyAuto(KZTCapture::Device::Property property, int isAuto, float value) override;
    void SetProperty(KZTCapture::Device::Property property, float value) override;
    // 2424 while the library object exists, else 0.
    uint32_t GetSerializedProjectionSize() override;
    // The projection blob of the camera's current modes; empty without the library object.
    std::vector<unsigned char> GetSerializedProjectionData() override;
    // The same with the platform camera switched to the resolution for the reading; afterwards it is
    // back in the chosen resolution (when one was chosen).
    std::vector<unsigned char> GetPlatformCameraSerializedProjectionData(int width, int height,
                                                                         bool rectified) override;
    // 0; -202 without the library's platform camera; -3 with more than ten modes of a kind.
    // Throws kiv::nullptr_exception for a null record.
    kztStatus QueryPlatformCameraInfo(_ZtPlatformCameraInfo* info) override;
    // 0; throws kiv::CameraNotFoundException without a platform camera, kiv::CameraException when
    // the library refuses the mode.
    kztStatus SetPlatformCameraResolution(bool rectified, _ZtResolution resolution) override;
    std::u16string Name(kiv::ClientType clientType) override;
    // Expected "1.0.72.6"; actual the firmware numbers read by the last profile collection.
    bool IsMatchingFirmwareVersion(std::string& expected, std::string& actual) override;
    void RestoreProperties(bool open) override;
    void PrepareSuspend() override;
    // Throws UnsupportedOperationException "no requirement" (-2).
    std::vector<KZTCapture::Device::Property> SupportedProperties() override;
    std::vector<kiv::ProfileInfo> Profiles() override;
    std::vector<KZTCapture::StreamType> SupportedStreamTypes() override;
    // One profile: valid exactly when the set is not synced. Otherwise the camera's pairwise rule
    // for each profile against the others, then its whole-set rule.
    bool IsStreamProfileSetValid(const kiv::ProfileSet& profiles) override;
    // Builds the profile list and the device information, leaving the device closed.
    void OnDeviceConnected(std::shared_ptr<kiv::IHardwareWrapper> hardware) override;
    // Stops capture, then closes the device; always 0.
    kztStatus SuspendDevice() override;
    // With `reinitialise` the device is opened (initHxapiPtrs); else only logged, 0.
    kztStatus ResumeDevice(bool reinitialise) override;
    // The YUY2 colour profiles, smallest first.
    std::vector<kiv::ProfileInfo> DriverProfiles() override;
    // The colour profiles, smallest first (by width, then height).
    std::vector<kiv::ProfileInfo> ColorProfiles() override;

    // Opens the camera: 0, or -201 when it cannot be opened or has no colour camera (the device then
    // stays open). Does nothing while capturing. The wrapper's first successful open records whether
    // a platform camera reports modes (WriteEnhancedAvailable).
    kztStatus initHxapiPtrs();
    // The device information from the location record (null: all zero) and the open camera.
    void InitBaseInfo(std::shared_ptr<kiv::IHardwareWrapper> hardware);
    // Opens the camera, rebuilds the profile list from its modes and suspends it again; a failed
    // open leaves both lists empty.
    void CollectAllProfiles(std::shared_ptr<kiv::IHardwareWrapper> hardware);
    void CloseDevice();
    // Capture stopped, then the device closed; nothing thrown.
    void StopAndClose();
    // DWORD "M710EnhancedAvailable" (1 or 0) in the key kivservice_m710 under HKLM
    // Software\Quorin\TQSDK\Components, created when missing. False when it could not be written.
    static bool WriteEnhancedAvailable(bool available);

    // When the library last handed over a frame group, its grab and its image getters (which copy
    // the pixels into the pool block) returned, in nanoseconds of the platform clock's monotonic
    // time; 0 before the first. Where the service's own share of a frame's way to its clients begins.
    int64_t LastFrameFromLibrary() const { return m_lastFrameFromLibrary.load(std::memory_order_acquire); }

    // The library's frame memory callbacks (context: the wrapper's allocator). None throws; false
    // for a null argument or a failed allocator operation, which is logged at ERROR.
    static bool CreateBufferPoolCallback(int32_t size, void* context);
    static bool GetBufferCallback(void** buffer, void* context);
    static bool ReleaseBufferCallback(void* buffer, void* context);
    static bool ReleaseBufferPoolCallback(int32_t size, void* context);

private:
    friend struct CameraWrapperTestAccess;  // the tests' view of the library objects
    friend class CameraWrapperStream;

    // The caller holds m_cameraMutex in each of these.
    void CollectColorProfiles(std::vector<kiv::ProfileInfo>& out, KZTImage::PixelFormat wanted, int count,
                              bool rectified);
    void CollectLRZProfiles(std::vector<kiv::ProfileInfo>& out, KZTCapture::StreamType type, int count);
    void CloseDeviceLocked();
    // The library's own log at the service's level, in a new file beside this module; throws
    // quorin::win32::Win32Exception when the module's path cannot be found.
    void SetCameraLog();
    void RegisterBufferCallbacks();
    // The firmware numbers of the open camera; zeros when the library's text is not four numbers.
    std::array<uint32_t, 4> ReadFirmwareNumbers();

    // Waits for the capture path to end; called without m_cameraMutex, m_streamMutex and
    // m_profileMutex. A device that went away is closed.
    void StopCapture();
    // Configures the library from the active slots and starts the grab task; false when nothing is
    // active, the device is closed or the library refused to start (m_startStatus says why).
    bool StartCapture();
    void ConfigureLRZ();    // with m_cameraMutex held
    void ConfigureThird();  // with m_cameraMutex held
    void LaunchThread();
    void GrabThread();
    // The grab task's wait after a failed grab or at its end; true when the stop event came.
    bool WaitForStop(DWORD milliseconds);
    // The stream close path: capture stopped, slots reset.
    void onCameraWrapperStreamDestroy();
    // Fills the zeroed blob; width and height -1 ask for no platform resolution. The caller holds
    // m_cameraMutex.
    void UpdateProjectionData(ProjectionData& data, int width, int height, bool rectified);
    std::vector<unsigned char> SerializedProjection(int width, int height, bool rectified);

    std::mutex m_profilesMutex;  // innermost
    std::vector<KZTCapture::StreamType> m_streamTypes;  // GUARDED_BY(m_profilesMutex)
    std::vector<kiv::ProfileInfo> m_profiles;           // GUARDED_BY(m_profilesMutex)

    std::mutex m_cameraMutex;
    HXAPI* m_camera = nullptr;                   // made by the constructor, destroyed by the destructor
    HXThird* m_third = nullptr;                  // GUARDED_BY(m_cameraMutex); null while closed
    HXHardware* m_hardware = nullptr;            // GUARDED_BY(m_cameraMutex)
    HXPlatformCamera* m_platformCamera = nullptr;  // GUARDED_BY(m_cameraMutex)
    bool m_firstOpen = true;                     // GUARDED_BY(m_cameraMutex)
    std::unique_ptr<PropertiesManager> m_properties;  // GUARDED_BY(m_cameraMutex)
    // Both modes' colour calibration, filled while the colour stream is configured.
    std::unique_ptr<CameraSection> m_colorCalibration;  // GUARDED_BY(m_cameraMutex)

    std::mutex m_platformMutex;                  // after m_cameraMutex
    bool m_platformRectified = false;            // GUARDED_BY(m_platformMutex)
    bool m_resolutionChosen = false;             // GUARDED_BY(m_platformMutex)

    std::atomic<bool> m_capturing{false};

    struct StreamSlot {
        kiv::ProfileInfo profile;
        bool active;
    };
    static constexpr StreamSlot kResetSlot{{0, 0, 0, 0, 0, 0, kiv::ClientType{1}}, false};

    std::recursive_mutex m_controlMutex;
    std::mutex m_profileMutex;
    std::array<StreamSlot, 4> m_slots{kResetSlot, kResetSlot, kResetSlot, kResetSlot};  // GUARDED_BY(m_profileMutex)
    std::mutex m_streamMutex;
    std::weak_ptr<CameraWrapperStream> m_stream;  // GUARDED_BY(m_streamMutex)
    std::atomic<KZTPowerState::State> m_powerState{0};
    HANDLE m_stopEvent = nullptr;  // manual reset
    std::thread m_grabThread;      // GUARDED_BY(m_controlMutex)
    std::atomic<int> m_startStatus{0};
    std::atomic<bool> m_deviceLost{false};  // set by the grab task; the next StopCapture closes the device
    std::atomic<bool> m_closedAfterLoss{false};  // closed by that StopCapture; the next stream reopens it
    std::atomic<int64_t> m_lastFrameFromLibrary{0};  // written by the grab task
    std::unique_ptr<SharedMemoryAllocator> m_allocator;

    const uint32_t m_serial;
    bool m_reinitializationRequired = true;      // only logged

    std::mutex m_infoMutex;
    _DeviceBaseInfo m_deviceInfo{};              // GUARDED_BY(m_infoMutex)
    std::array<uint32_t, 4> m_firmware{};        // GUARDED_BY(m_infoMutex)
};

}  // namespace hx7
