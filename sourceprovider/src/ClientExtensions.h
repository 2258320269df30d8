#pragma once
// The client camera module's device extensions as an SDK application sees them: client-streaming
// notification and client priority. Slot orders are fixed; the module answers their ids through
// the device's QueryInstance without adding a hold.

#include <cstdint>

#include "kzt/KZTDefs.h"

namespace kiv {

class ClientsNotification : public KZTBase {
public:
    static constexpr uint32_t CUID = 0x44504344;

    struct DeviceStreamingInfo {
        struct Stream {
            int32_t kztStreamType;
            int32_t numOfClients;
            int32_t numSDKClient;
        };
        int32_t kztDeviceModel;
        int32_t numOfStreams;
        Stream streams[8];
    };

    class ClientsStreamingStatusHandler {
    public:
        virtual ~ClientsStreamingStatusHandler() = default;
        virtual void OnClientStreamingUpdate(DeviceStreamingInfo info) = 0;
    };

    virtual kztStatus SubscribeClientStreamingUpdate(ClientsStreamingStatusHandler* handler) = 0;
    virtual kztStatus UnSubscribeClientStreamingUpdate(ClientsStreamingStatusHandler* handler) = 0;
    virtual kztStatus QueryDeviceStreamingInfo(DeviceStreamingInfo* info) = 0;
    virtual ~ClientsNotification() = default;
};
static_assert(sizeof(ClientsNotification::DeviceStreamingInfo) == 104);

using ClientPriorityType = int32_t;

class IClientPriority : public KZTBase {
public:
    static constexpr uint32_t CUID = 0x58585043;

    virtual ClientPriorityType QueryClientPriority() = 0;
    virtual kztStatus SetClientPriority(ClientPriorityType priority) = 0;
    virtual ~IClientPriority() = default;
};

}  // namespace kiv
