#pragma once
// The profiles available to this component right now per stream type, while other clients of the
// camera stream, and the one subscriber per stream type that hears of their changes. No lock of
// its own: the wrapper calls the updates with its lock held.

#include <map>
#include <vector>

#include "kzt/KZTCameraExtensions.h"
#include "sourceprovider/DeviceWrapper.h"

namespace TavrixCam {

class ClientNotificationsManager {
public:
    using ProfileMap = std::map<KZTCapture::StreamType, std::vector<StreamProfile>>;

    ClientNotificationsManager();
    ~ClientNotificationsManager();

    // Calls the new subscriber at once with the current list (possibly empty).
    bool SubscribeToAvailableProfilesChangedEvent(KZTCapture::StreamType type, AvailableProfilesCallback callback);
    void UnSubscribeToAvailableProfilesChangedEvent(KZTCapture::StreamType type);
    bool SubscribeClientStreamingUpdate(KZTCapture::Device* device,
                                        kiv::ClientsNotification::ClientsStreamingStatusHandler* handler);
    bool UnSubscribeClientStreamingUpdate(KZTCapture::Device* device,
                                          kiv::ClientsNotification::ClientsStreamingStatusHandler* handler);
    // Re-reads and tells each subscriber whose list changed, in descending stream-type order.
    void UpdateAvailableProfiles(KZTCapture::Device* device);
    ProfileMap GetAllAvailableProfiles(KZTCapture::Device* device);

private:
    ProfileMap m_availableProfiles;
    std::map<KZTCapture::StreamType, AvailableProfilesCallback> m_subscribers;
};

// Whether a profile has a bitmap pixel format (the formats a profile list keeps).
bool UsableFormat(int32_t sdkFormat);

}  // namespace TavrixCam
