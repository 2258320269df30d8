/*
 * Keeps the last known list of usable stream profiles per stream type and tells one subscriber per
 * type when its list changes. An update reads the device's profiles afresh, compares them with the
 * stored lists, stores those that differ and passes them on as video source descriptions. A new
 * subscriber is served at once from the stored list, so it needs no update to learn the current
 * state. The client-streaming calls are separate: they forward a handler to the device's
 * notification extension and keep nothing here. No method takes a lock of its own around the two
 * maps.
 */
#include "ClientNotificationsManager.h"

#include <cstring>

#include "Levels.h"
#include "sourceprovider/TqsdkLog.h"

namespace TavrixCam {

using namespace level;
using Device = KZTCapture::Device;

namespace {
constexpr char kFile[] = "ClientNotificationsManager";

// Null for a null device as well as for a device without the extension, so callers need a single
// test. The pointer carries no hold of its own: it is not released here, and is fetched again for
// each call.
kiv::ClientsNotification* NotificationOf(KZTCapture::Device* device) {
    return device ? static_cast<kiv::ClientsNotification*>(device->QueryInstance(kiv::ClientsNotification::CUID))
                  : nullptr;
}
}  // namespace

// A format counts as usable when it maps to a platform bitmap format other than Unknown.
bool UsableFormat(int32_t sdkFormat) {
    return ToBitmapPixelFormat(static_cast<uint32_t>(sdkFormat)) != ABI::Windows::Graphics::Imaging::BitmapPixelFormat_Unknown;
}

ClientNotificationsManager::ClientNotificationsManager() {
    kiv::ScopeLog trace("TavrixCam::ClientNotificationsManager::ClientNotificationsManager");
}

ClientNotificationsManager::~ClientNotificationsManager() {
    kiv::ScopeLog trace("TavrixCam::ClientNotificationsManager::~ClientNotificationsManager");
}

bool ClientNotificationsManager::SubscribeToAvailableProfilesChangedEvent(KZTCapture::StreamType type,
                                                                          AvailableProfilesCallback callback) {
    kiv::ScopeLog trace("TavrixCam::ClientNotificationsManager::SubscribeToAvailableProfilesChangedEvent");
    // Refusing an empty callback here leaves an earlier subscriber of the type in place.
    if (!callback) {
        TQSDK_LOG(kError, kFile, "Trying to subscribe with null handle");
        return false;
    }
    // One callback per stream type: a second subscription replaces the first.
    m_subscribers[type] = callback;
    // Runs on the caller's thread before the subscription returns. A type no update has filled yet
    // yields an empty list.
    callback(ToVideoSourceDescriptions(m_availableProfiles[type]));
    return true;
}

void ClientNotificationsManager::UnSubscribeToAvailableProfilesChangedEvent(KZTCapture::StreamType type) {
    kiv::ScopeLog trace("TavrixCam::ClientNotificationsManager::UnSubscribeToAvailableProfilesChangedEvent");
    m_subscribers.erase(type);
}

bool ClientNotificationsManager::SubscribeClientStreamingUpdate(
    KZTCapture::Device* device, kiv::ClientsNotification::ClientsStreamingStatusHandler* handler) {
    kiv::ScopeLog trace("TavrixCam::ClientNotificationsManager::SubscribeClientStreamingUpdate");
    kiv::ClientsNotification* notification = NotificationOf(device);
    if (!notification) {
        TQSDK_LOG(kError, kFile, "Failed to create ClientsNotification");
        return false;
    }
    const kztStatus status = notification->SubscribeClientStreamingUpdate(handler);
    // Only negative statuses are failures; zero and positive ones count as subscribed.
    if (status < 0) {
        TQSDK_LOG(kError, kFile, "Failed to Subscribe to ClientStreamingUpdate with handle: %p, Error %d",
                  static_cast<void*>(handler), status);
        return false;
    }
    return true;
}

bool ClientNotificationsManager::UnSubscribeClientStreamingUpdate(
    KZTCapture::Device* device, kiv::ClientsNotification::ClientsStreamingStatusHandler* handler) {
    kiv::ScopeLog trace("TavrixCam::ClientNotificationsManager::UnSubscribeClientStreamingUpdate");
    kiv::ClientsNotification* notification = NotificationOf(device);
    if (!notification) {
        TQSDK_LOG(kError, kFile, "Failed to create ClientsNotification");
        return false;
    }
    const kztStatus status = notification->UnSubscribeClientStreamingUpdate(handler);
    if (status < 0) {
        TQSDK_LOG(kError, kFile, "Failed to UnSubscribe from ClientStreamingUpdate with handle: %p, Error %d",
                  static_cast<void*>(handler), status);
        return false;
    }
    return true;
}

ClientNotificationsManager::ProfileMap ClientNotificationsManager::GetAllAvailableProfiles(KZTCapture::Device* device) {
    kiv::ScopeLog trace("TavrixCam::ClientNotificationsManager::GetAllAvailableProfiles");
    ProfileMap result;
    if (!device) {
        TQSDK_LOG(kError, kFile, "device is null");
        return result;
    }
    // A failed read leaves the holder non-zero.
    float value = 32767.0f;
    device->QueryProperty(Device::PROPERTY_DEVICE_ALLOW_PROFILE_CHANGE, &value);
    // With 1 read, the writes below are 0 then 1; with 0 read, 1 then 0. The first write therefore
    // differs from the value read, and the second puts it back. After a failed read the 32767
    // counts as set, so the property ends at 1.
    const bool flag = value != 0.0f;
    // Each change makes the module re-read its profile list at the current client priority.
    device->SetProperty(Device::PROPERTY_DEVICE_ALLOW_PROFILE_CHANGE, flag ? 0.0f : 1.0f);
    device->SetProperty(Device::PROPERTY_DEVICE_ALLOW_PROFILE_CHANGE, flag ? 1.0f : 0.0f);

    KZTCapture::DeviceInfo info;
    // The query's status is not tested: if it fails without writing, streamTypes stays 0, every
    // type is skipped and the result is empty.
    std::memset(&info, 0, sizeof info);
    device->QueryDeviceInfo(&info);
    for (int j = 7; j >= 0; --j) {
        // Stream types are single bits, tried from 128 (j = 7) down to 1 (j = 0). A streamTypes of
        // 3 reads only types 2 and 1.
        const KZTCapture::StreamType type = 1 << j;
        if (!(info.streamTypes & type)) continue;
        const int32_t count = device->QueryStreamProfileSetCount(type);
        for (int32_t i = 0; i < count; ++i) {
            Device::StreamProfileSet set;
            std::memset(&set, 0, sizeof set);
            // A failed read ends this type only: profiles already gathered are kept and the next
            // type is still read.
            if (device->QueryStreamProfileSet(type, i, &set) < 0) break;
            const StreamProfile& profile = DeviceWrapperBase::Entry(set, type);
            if (UsableFormat(profile.format)) {
                // The entry is created with the first usable profile, so a type without one is
                // absent from the result.
                result[type].push_back(profile);
            } else {
                TQSDK_LOG(kInfo, kFile, "Ignoring invalid/unsupported profile: %S for stream type : %S",
                          StreamProfileToString(profile), DeviceWrapperBase::StreamTypeName(type));
            }
        }
    }
    return result;
}

void ClientNotificationsManager::UpdateAvailableProfiles(KZTCapture::Device* device) {
    kiv::ScopeLog trace("TavrixCam::ClientNotificationsManager::UpdateAvailableProfiles");
    // A null device gives an empty map, so each type that had profiles is then compared with an
    // empty list.
    ProfileMap fresh = GetAllAvailableProfiles(device);
    for (int j = 7; j >= 0; --j) {
        const KZTCapture::StreamType type = 1 << j;
        std::vector<StreamProfile>& now = fresh[type];
        std::vector<StreamProfile>& had = m_availableProfiles[type];
        // The width counts too: a list changed only in width is a change.
        if (SameStreamProfileLists(had, now, true)) {
            TQSDK_LOG(kTrace, kFile, "No changes in available profiles for stream type %S",
                      DeviceWrapperBase::StreamTypeName(type));
            continue;
        }
        TQSDK_LOG(kTrace, kFile, "Changes in available profiles for stream type %S. Had: %d, now: %d",
                  DeviceWrapperBase::StreamTypeName(type), static_cast<int>(had.size()), static_cast<int>(now.size()));
        // Stored before the callback and even without a subscriber, so the next update compares
        // against this list and a later subscriber receives it. The sizes are logged first because
        // this overwrites the old list.
        had = now;
        const auto subscriber = m_subscribers.find(type);
        if (subscriber != m_subscribers.end() && subscriber->second) {
            subscriber->second(ToVideoSourceDescriptions(had));
        } else {
            TQSDK_LOG(kTrace, kFile, "Handle for stream type %S does not exist", DeviceWrapperBase::StreamTypeName(type));
        }
    }
}

}  // namespace TavrixCam
