#pragma once
// One camera as the COM device object, the device list and the service objects hold it. Every
// operation of slot 4 on may throw a CameraStatusException, whose status the COM layer returns.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kiv/CameraSeams.h"
#include "kiv/CoreTypes.h"

namespace kiv {

class ActiveStreamClientBase;

namespace ClientsNotification {

// The streaming status of one device, always copied and compared whole.
struct DeviceStreamingInfo {
    struct Stream {
        uint32_t streamType;
        int32_t numOfClients;   // live clients of any priority
        int32_t numSDKClient;   // those whose priority is not 3
        bool operator==(const Stream&) const = default;
    };
    int32_t deviceModel;
    int32_t numOfStreams;  // entries of `streams` in use; the rest are zero
    Stream streams[8];

    bool operator==(const DeviceStreamingInfo&) const = default;
};
static_assert(sizeof(DeviceStreamingInfo) == 8 + 8 * 12);

}  // namespace ClientsNotification

class CaptureDeviceBase : public ISupportPlatformCamera {
public:
    // A streaming-status subscription lasts while someone holds its handle.
    class IClientStreamingUpdatesSubscription {
    public:
        virtual ~IClientStreamingUpdatesSubscription() = default;
    };

    virtual ~CaptureDeviceBase() = default;
    virtual std::u16string Name(ClientType clientType) const = 0;
    virtual std::vector<ProfileInfo> Profiles(bool adaptive, ClientPriorityType priority, ClientType clientType) = 0;
    virtual std::shared_ptr<ActiveStreamClientBase> AddClient(const StreamStartParameters& request) = 0;
    virtual bool IsStreamProfileSetValid(const ProfileSet& profiles) = 0;
    virtual std::shared_ptr<IClientStreamingUpdatesSubscription> SubscribeClientStreamingUpdate(
        std::function<void(ClientsNotification::DeviceStreamingInfo)> update) = 0;
    virtual ClientsNotification::DeviceStreamingInfo QueryDeviceStreamingInfo() = 0;
    virtual _DeviceBaseInfo GetDeviceInfo(ClientType clientType) const = 0;
    virtual void SetPowerState(uint64_t clientId, KZTCapture::StreamType type, KZTPowerState::State state) = 0;
    virtual KZTPowerState::State QueryPowerState(KZTCapture::StreamType type) = 0;
    virtual kztStatus AttachClient() = 0;
    virtual kztStatus DetachClient() = 0;
    virtual KZTCapture::DeviceModel DeviceModel(ClientType clientType) const = 0;
    virtual KZTCapture::Device::PropertyInfo QueryPropertyInfo(uint32_t property) = 0;
    virtual float QueryProperty(uint32_t property) = 0;
    virtual std::pair<bool, float> QueryPropertyAuto(uint32_t property) = 0;
    virtual void SetPropertyAuto(uint32_t property, int isAuto, float value) = 0;
    virtual void SetProperty(uint32_t property, float value) = 0;
    // size_t: the service answers in 32 bits, a 64-bit client module in 64.
    virtual size_t GetSerializedProjectionSize() = 0;
    virtual std::vector<unsigned char> GetSerializedProjectionData() = 0;
};

}  // namespace kiv
