#include "Device.h"

#include <cstring>

#include "ExtensionServiceSide.h"
#include "KztSafeExecute.h"
#include "PlatformCameraImpl.h"
#include "PowerStateProvider.h"
#include "ProfileSets.h"
#include "kiv/ScopeLog.h"

namespace kiv {

using namespace camera;

Device::Device(std::shared_ptr<ICamera> camera, std::shared_ptr<CaptureDeviceBase> captureDevice,
               const KZTCapture::DeviceInfo& info, KZTSession& session, KZTSchedulerService* scheduler,
               int32_t clientType)
    : m_deviceInfo(info),
      m_captureDevice(std::move(captureDevice)),
      m_camera(std::move(camera)),
      m_streamClientHandler(MakeStreamClientHandler()),
      m_session(session),
      m_scheduler(scheduler),
      m_clientsNotification(m_captureDevice),
      m_clientPriority([this] { ReadProfiles(); }),
      m_clientType(clientType) {
    ScopeLog trace(
        "kiv::Device::Device(std::shared_ptr<kiv::ICamera>, std::shared_ptr<kiv::CaptureDeviceBase>, "
        "const KZTCapture::DeviceInfo &, KZTSession &, KZTSchedulerService &, kiv::ClientType)");
    std::memset(&m_profileSet, 0, sizeof m_profileSet);
    m_streamMask = 0;
    ReadProfiles();
}

Device::~Device() { Disconnect(); }

PlatformCameraImpl* Device::PlatformCamera() {
    if (!camera::HasPlatformCamera(*m_camera)) return nullptr;
    std::lock_guard lock(m_deviceMutex);
    // A failed creation stores nothing; the next lookup tries again.
    if (!m_platformCamera)
        m_platformCamera = std::make_unique<PlatformCameraImpl>(m_captureDevice, m_session, m_camera,
                                                                PlatformProjection{});
    return m_platformCamera.get();
}

void Device::Disconnect() {
    // A service that has gone fails the shutdown; the device goes all the same.
    SafeExecuteEx(StatusBody([&] {
        if (m_activeStreamClient) Shutdown(*m_activeStreamClient);
    }));
    m_activeStreamClient.reset();
    m_captureDevice.reset();
}

void* Device::QueryInstance(uint32_t cuid) {
    return SafeExecute<void*, nullptr>([&]() -> void* {
        ScopeLog trace("virtual void *kiv::Device::QueryInstance(uint32_t)");
        if (cuid == 0 || cuid == KZTCapture::Device::CUID || cuid == KZTCapture::Device::CUID_EX)
            return static_cast<KZTCapture::Device*>(this);
        if (cuid == KZTPlatformCamera::CUID) return static_cast<KZTPlatformCamera*>(PlatformCamera());
        if (cuid == ClientsNotification::CUID) return static_cast<ClientsNotification*>(&m_clientsNotification);
        if (cuid == IClientPriority::CUID) return static_cast<IClientPriority*>(&m_clientPriority);
        return nullptr;
    });
}

kztStatus Device::QueryDeviceInfo(KZTCapture::DeviceInfo* info) {
    SafeExecuteEx(StatusBody([&] {
        ScopeLog trace("virtual void kiv::Device::QueryDeviceInfo(KZTCapture::DeviceInfo *)");
        if (info) std::memcpy(info, &m_deviceInfo, sizeof m_deviceInfo);
    }));
    return KZT_STATUS_NO_ERROR;
}

void Device::ReadProfiles() {
    ScopeLog trace("void kiv::Device::ReadProfiles()");
    const int32_t priority = m_clientPriority.QueryClientPriority();
    std::map<uint32_t, std::vector<Profile>> groups =
        GroupByStream(Profiles(*m_captureDevice, m_allowProfileChange, priority, m_clientType));
    std::lock_guard lock(m_profileMutex);
    m_profileSets = BuildProfileSets(*m_camera, std::move(groups));
}

int32_t Device::QueryStreamProfileSetCount(KZTCapture::StreamType streams) {
    return SafeExecute<int, 0>([&]() -> int {
        ScopeLog trace("virtual int kiv::Device::QueryStreamProfileSetCount(KZTCapture::StreamType)");
        std::lock_guard lock(m_profileMutex);
        const auto entry = m_profileSets.find(static_cast<uint32_t>(streams));
        return entry == m_profileSets.end() ? 0 : static_cast<int>(entry->second.size());
    });
}

kztStatus Device::QueryStreamProfileSet(KZTCapture::StreamType streams, int32_t index,
                                        KZTCapture::Device::StreamProfileSet* set) {
    return SafeExecuteEx([&]() -> kztStatus {
        ScopeLog trace(
            "virtual kztStatus kiv::Device::QueryStreamProfileSet(KZTCapture::StreamType, int, "
            "KZTCapture::Device::StreamProfileSet *)");
        if (!set) return KZT_STATUS_HANDLE_INVALID;
        if (index == -1) {
            std::lock_guard lock(m_deviceMutex);
            *set = m_profileSet;
            return KZT_STATUS_NO_ERROR;
        }
        if (index < 0) return KZT_STATUS_ITEM_UNAVAILABLE;
        if (streams == 0) return KZT_STATUS_PARAM_UNSUPPORTED;
        std::lock_guard lock(m_profileMutex);
        const auto entry = m_profileSets.find(static_cast<uint32_t>(streams));
        if (entry == m_profileSets.end() || static_cast<size_t>(index) >= entry->second.size())
            return KZT_STATUS_ITEM_UNAVAILABLE;
        *set = RecordOf(entry->second[static_cast<size_t>(index)]);
        return KZT_STATUS_NO_ERROR;
    });
}

int32_t Device::IsStreamProfileSetValid(KZTCapture::Device::StreamProfileSet* set) {
    return SafeExecute<int, 0>([&]() -> int {
        ScopeLog trace(
            "virtual int kiv::Device::IsStreamProfileSetValid(KZTCapture::Device::StreamProfileSet *)");
        if (!set) return 0;
        const std::optional<Request> request = RequestOf(*set, m_clientType);
        if (!request || request->profiles.empty()) return 0;
        {
            std::lock_guard lock(m_profileMutex);
            if (!FindStoredProfileSet(m_profileSets, request->profiles, request->streams)) return 0;
        }
        if (request->profiles.size() == 1 && request->synced == 0) return 1;
        const bool allSynced = request->synced == static_cast<int>(request->profiles.size());
        if (!allSynced && request->synced != 0) return 0;
        return camera::IsStreamProfileSetValid(*m_captureDevice, request->profiles, allSynced) ? 1 : 0;
    });
}

kztStatus Device::SetStreamProfileSet(KZTCapture::Device::StreamProfileSet* set) {
    return SafeExecuteEx([&]() -> kztStatus {
        ScopeLog trace(
            "virtual kztStatus kiv::Device::SetStreamProfileSet(KZTCapture::Device::StreamProfileSet *)");
        if (!set) return KZT_STATUS_HANDLE_INVALID;
        if (!IsStreamProfileSetValid(set)) return KZT_STATUS_PARAM_UNSUPPORTED;
        std::lock_guard deviceLock(m_deviceMutex);
        if (m_activeStreamClient) return KZT_STATUS_DEVICE_BUSY;
        const std::optional<Request> request = RequestOf(*set, m_clientType);
        if (!request) ThrowStatus("-1", KZT_STATUS_FEATURE_UNSUPPORTED);
        StreamRequest stream;
        {
            std::lock_guard profileLock(m_profileMutex);
            const Combination* stored =
                FindStoredProfileSet(m_profileSets, request->profiles, request->streams);
            if (!stored) ThrowStatus("-1", KZT_STATUS_FEATURE_UNSUPPORTED);
            stream.profiles = *stored;  // the stored values go on, client type and option bits included
        }
        stream.sync = request->synced != 0;
        stream.priority = m_clientPriority.QueryClientPriority();
        stream.clientType = m_clientType;
        stream.adaptive = m_allowProfileChange;
        stream.clientId = reinterpret_cast<uint64_t>(&m_session);
        m_profileSet = *set;
        m_streamMask = request->streams;
        m_activeStreamClient = AddClient(*m_captureDevice, stream, m_streamClientHandler);
        for (uint32_t bit : {1u, 2u, 4u, 8u, 16u})
            if (m_streamMask & bit)
                m_powerStateProviders.push_back(
                    std::make_shared<PowerStateProvider>(m_captureDevice, bit, m_session, m_camera));
        return KZT_STATUS_NO_ERROR;
    });
}

// Projection, reads and properties are the device's other faces; until they are built here they
// answer as a device without them.
KZTProjection* Device::CreateProjection() { return nullptr; }

kztStatus Device::ReadStreamsAsync(KZTCapture::StreamType, KZTCapture::Sample*, KZTSyncPoint**) {
    return KZT_STATUS_FEATURE_UNSUPPORTED;
}
kztStatus Device::QueryProperty(Property, float*) { return KZT_STATUS_FEATURE_UNSUPPORTED; }
kztStatus Device::SetPropertyAuto(Property, int32_t) { return KZT_STATUS_FEATURE_UNSUPPORTED; }
kztStatus Device::SetProperty(Property, float) { return KZT_STATUS_FEATURE_UNSUPPORTED; }
kztStatus Device::QueryPropertyInfo(Property, PropertyInfo*) { return KZT_STATUS_FEATURE_UNSUPPORTED; }
kztStatus Device::QueryPropertyAuto(Property, int32_t*) { return KZT_STATUS_FEATURE_UNSUPPORTED; }

}  // namespace kiv
