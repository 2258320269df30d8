#pragma once
// One service camera as an SDK capture device: its information, its camera's profile sets, and
// the one stream client it starts at the service for the set an application chooses.
//
// Threads: application threads, several at once. m_deviceMutex guards the stream state (active
// stream client, current set and mask); m_profileMutex the profile-set table. The device mutex is
// taken before the profile mutex. QueryInstance takes the device mutex only to make or find the
// platform-camera extension; QueryDeviceInfo and Disconnect take no lock.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "ClientExtensions.h"
#include "ServiceSide.h"
#include "kzt/KZTBaseImpl.h"
#include "kzt/KZTCapture.h"
#include "kzt/KZTPropertyReset.h"

class KZTSession;
class KZTSchedulerService;

namespace kiv {

class PlatformCameraImpl;
class PowerStateProvider;

class Device : public PropertyResetImpl<KZTBaseImpl<KZTCapture::Device>> {
  public:
    // Reads the profiles; the back end's failure is thrown and no device results.
    Device(std::shared_ptr<ICamera> camera, std::shared_ptr<CaptureDeviceBase> captureDevice,
           const KZTCapture::DeviceInfo& info, KZTSession& session, KZTSchedulerService* scheduler,
           int32_t clientType);
    // Shuts the stream client down at the service before anything else goes.
    ~Device() override;

    void* QueryInstance(uint32_t cuid) override;
    kztStatus QueryDeviceInfo(KZTCapture::DeviceInfo* info) override;
    KZTProjection* CreateProjection() override;
    int32_t QueryStreamProfileSetCount(KZTCapture::StreamType streams) override;
    kztStatus QueryStreamProfileSet(KZTCapture::StreamType streams, int32_t index,
                                    KZTCapture::Device::StreamProfileSet* set) override;
    int32_t IsStreamProfileSetValid(KZTCapture::Device::StreamProfileSet* set) override;
    kztStatus SetStreamProfileSet(KZTCapture::Device::StreamProfileSet* set) override;
    kztStatus ReadStreamsAsync(KZTCapture::StreamType streams, KZTCapture::Sample* sample,
                               KZTSyncPoint** syncPoint) override;
    kztStatus QueryProperty(Property property, float* value) override;
    kztStatus SetPropertyAuto(Property property, int32_t automatic) override;
    kztStatus SetProperty(Property property, float value) override;
    kztStatus QueryPropertyInfo(Property property, PropertyInfo* info) override;
    kztStatus QueryPropertyAuto(Property property, int32_t* automatic) override;

    // Asks the back end for its profiles (outside every lock) and replaces the table.
    void ReadProfiles();

  protected:
    // Ends the stream client's share at the service and drops the back end. Destructors only.
    void Disconnect();

  private:
    // The platform-camera extension, made on the first call; null when the camera has none.
    PlatformCameraImpl* PlatformCamera();

    KZTCapture::DeviceInfo m_deviceInfo;
    std::shared_ptr<CaptureDeviceBase> m_captureDevice;
    std::shared_ptr<ICamera> m_camera;
    std::shared_ptr<StreamClientHandler> m_streamClientHandler;
    KZTCapture::Device::StreamProfileSet m_profileSet;  // GUARDED_BY(m_deviceMutex)
    uint32_t m_streamMask = 0;                          // GUARDED_BY(m_deviceMutex)
    KZTSession& m_session;
    KZTSchedulerService* m_scheduler;
    std::shared_ptr<ActiveStreamClientBase> m_activeStreamClient;  // GUARDED_BY(m_deviceMutex)
    std::mutex m_deviceMutex;
    bool m_allowProfileChange = false;
    camera::ProfileTable m_profileSets;  // GUARDED_BY(m_profileMutex)
    std::mutex m_profileMutex;
    std::vector<std::shared_ptr<PowerStateProvider>> m_powerStateProviders;  // GUARDED_BY(m_deviceMutex)
    ClientsNotificationImpl m_clientsNotification;
    std::unique_ptr<PlatformCameraImpl> m_platformCamera;  // GUARDED_BY(m_deviceMutex); made on first lookup
    ClientPriority m_clientPriority;
    int32_t m_clientType;
};

}  // namespace kiv
