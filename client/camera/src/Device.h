#pragma once
// One service camera as an SDK capture device: its information, its camera's profile sets, the one
// stream client it starts at the service for the set an application chooses, the reads that the
// service's frames complete, its properties and the projection it publishes.
//
// Threads: application threads, several at once; the service's frames and messages arrive on its
// RPC threads through the stream relay. m_deviceMutex guards the stream state (active stream
// client, current set and mask, pending reads, buffered sample, stored error status, sync-group
// counter, the queriable projection and the attached metadata); m_profileMutex the profile-set
// table. The device mutex is taken before the profile mutex. The mirror mode and the
// allow-profile-change flag are atomics, read by frame threads without a lock. QueryInstance takes
// the device mutex only to make or find the platform-camera extension; QueryDeviceInfo and
// Disconnect take no lock.

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "AttachedMetadata.h"
#include "ClientExtensions.h"
#include "QueriableProjection.h"
#include "Sample.h"
#include "ServiceSide.h"
#include "kzt/KZTBaseImpl.h"
#include "kzt/KZTCapture.h"
#include "kzt/KZTPropertyReset.h"
#include "kzt/KZTScheduler.h"

class KZTSession;

namespace kiv {

class PlatformCameraImpl;
class PowerStateProvider;

class Device : public PropertyResetImpl<KZTBaseImpl<KZTCapture::Device>>, private camera::StreamSink {
  public:
    // A queued read: the sync point its application waits on, the sample its frames fill, and the
    // streams it waits for (0: any stream).
    struct PendingRead {
        std::shared_ptr<KZTSyncPoint> syncPoint;
        std::shared_ptr<ISample> sample;
        uint32_t streams = 0;
    };
    using ProjectionPtr = std::unique_ptr<hx7::HX7QueriableProjection, SdkReleaser>;

    // Reads the profiles; the back end's failure is thrown and no device results.
    Device(std::shared_ptr<ICamera> camera, std::shared_ptr<CaptureDeviceBase> captureDevice,
           const KZTCapture::DeviceInfo& info, KZTSession& session, KZTSchedulerService* scheduler,
           int32_t clientType);
    // Shuts the stream client down at the service before anything else goes; reads still pending
    // are completed with -202.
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
    // A finished SDK sample (a platform camera's), delivered like a frame.
    void OnSample(KZTCapture::Sample& sample);

  protected:
    // Ends the stream client's share at the service, stops frame delivery and drops the back end.
    // Destructors only.
    void Disconnect();

    // Blocks until any stream arrives; reached through ReadStreamsAsync with 0x80000000.
    virtual kztStatus ReadAnyStream(KZTCapture::Sample* sample);
    virtual ProjectionPtr CreateQueriableProjection();
    // The frame's streams (already masked with the current set), with the device mutex held.
    virtual void OnBufferAvailable(uint32_t streams, const std::vector<camera::FramePlane>& infos,
                                   const FrameCaps& caps, const unsigned char* data);
    virtual void FillSampleFromSample(uint32_t streams, const std::shared_ptr<ISample>& target,
                                      KZTCapture::Sample& sample, SyncGroup group);
    virtual void FillSampleFromBuffer(uint32_t streams, const std::shared_ptr<ISample>& target,
                                      const std::vector<camera::FramePlane>& infos, const FrameCaps& caps,
                                      const unsigned char* data, SyncGroup group);

    int32_t MirrorMode() const { return m_mirrorMode.load(); }
    ICamera& CameraObject() const { return *m_camera; }

    // With the device mutex held.
    void EnsureProjection();
    // Fetches the record that the frames' projection serves for the set just accepted.
    void RefreshProjection();
    std::shared_ptr<KZTSyncPoint> MakeSyncPoint(std::vector<void*>& outputs, KZTSyncPoint** out);
    void SignalContext(const PendingRead& read, kztStatus status);
    void SignalSyncPoint(const std::shared_ptr<KZTSyncPoint>& syncPoint, std::vector<void*>& outputs,
                         kztStatus status);

  private:
    // The platform-camera extension, made on the first call; null when the camera has none.
    PlatformCameraImpl* PlatformCamera();
    void OnFrame(const camera::Frame& frame) override;
    void OnServiceMessage(int32_t flag) override;
    // Whether every plane of the streams fits its stream's profile and lies in the frame's bytes.
    bool FrameFits(const camera::Frame& frame, uint32_t streams);
    // Hands the streams to the oldest matching reads or the buffered sample; `fill` imports.
    void Deliver(uint32_t streams, const std::function<void(uint32_t, const std::shared_ptr<ISample>&)>& fill,
                 const std::function<void(uint32_t)>& signalled);
    // Takes every pending read off the list and signals it; a failure is thrown after the rest.
    void CompletePendingReads(kztStatus status);

    KZTCapture::DeviceInfo m_deviceInfo;
    std::shared_ptr<CaptureDeviceBase> m_captureDevice;
    std::shared_ptr<ICamera> m_camera;
    std::unique_ptr<camera::StreamRelay> m_streamRelay;
    ProjectionPtr m_projection;                            // GUARDED_BY(m_deviceMutex)
    std::unique_ptr<AttachedMetadata> m_attachedMetadata;  // GUARDED_BY(m_deviceMutex)
    KZTCapture::Device::StreamProfileSet m_profileSet;     // GUARDED_BY(m_deviceMutex)
    uint32_t m_streamMask = 0;                             // GUARDED_BY(m_deviceMutex)
    KZTSession& m_session;
    KZTSchedulerService* m_scheduler;
    std::shared_ptr<ActiveStreamClientBase> m_activeStreamClient;  // GUARDED_BY(m_deviceMutex)
    SampleFactoryBase m_sampleFactory;                             // GUARDED_BY(m_deviceMutex)
    std::mutex m_deviceMutex;
    std::atomic<int32_t> m_mirrorMode{0};
    std::atomic<bool> m_allowProfileChange{false};
    std::list<PendingRead> m_pendingReads;      // GUARDED_BY(m_deviceMutex), oldest first
    std::optional<kztStatus> m_errorStatus;     // GUARDED_BY(m_deviceMutex)
    std::shared_ptr<ISample> m_bufferedSample;  // GUARDED_BY(m_deviceMutex)
    camera::ProfileTable m_profileSets;         // GUARDED_BY(m_profileMutex)
    std::mutex m_profileMutex;
    uint32_t m_syncGroupCounter = 0;  // GUARDED_BY(m_deviceMutex)
    std::vector<std::shared_ptr<PowerStateProvider>> m_powerStateProviders;  // GUARDED_BY(m_deviceMutex)
    ClientsNotificationImpl m_clientsNotification;
    std::unique_ptr<PlatformCameraImpl> m_platformCamera;  // GUARDED_BY(m_deviceMutex); made on first lookup
    ClientPriority m_clientPriority;
    int32_t m_clientType;
};

}  // namespace kiv
