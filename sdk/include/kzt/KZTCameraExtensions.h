#pragma once
// Extensions a camera module's capture device hands out through its QueryInstance: how many of the
// service's clients stream each stream of the camera, and the priority with which the device asks
// the service for streams. The device owns them; callers never release them. Slot orders are fixed.

#include <cstdint>

#include "kzt/KZTDefs.h"

namespace kiv {

class ClientsNotification : public KZTBase {
  public:
    static constexpr uint32_t CUID = 0x44504344;
    static constexpr uint32_t CUID_EX = 0x44504345;

    // Crosses the module boundary by value: 104 bytes, fixed layout. The service fills at most four
    // entries; the rest are zero.
    struct DeviceStreamingInfo {
        struct Stream {
            int32_t kztStreamType;
            int32_t numOfClients;
            int32_t numSDKClient;
        };
        int32_t kztDeviceModel;
        int32_t numOfStreams;  // entries of `streams` in use
        Stream streams[8];
    };

    // Called on the module's threads whenever the service's streaming clients change.
    class ClientsStreamingStatusHandler {
      public:
        virtual ~ClientsStreamingStatusHandler() = default;
        virtual void OnClientStreamingUpdate(DeviceStreamingInfo info) = 0;
    };

    // Subscribing a handler again replaces its subscription; -101 for null, -202 without a camera.
    virtual kztStatus SubscribeClientStreamingUpdate(ClientsStreamingStatusHandler* handler) = 0;
    // No handler call starts after this returns; an unknown handler is no error.
    virtual kztStatus UnSubscribeClientStreamingUpdate(ClientsStreamingStatusHandler* handler) = 0;
    virtual kztStatus QueryDeviceStreamingInfo(DeviceStreamingInfo* info) = 0;

  protected:
    ~ClientsNotification() = default;
};

static_assert(sizeof(ClientsNotification::DeviceStreamingInfo) == 104);

using ClientPriorityType = int32_t;

class IClientPriority : public KZTBase {
  public:
    static constexpr uint32_t CUID = 0x58585043;
    static constexpr uint32_t CUID_EX = 0x58585044;

    // 1 for a new device.
    virtual ClientPriorityType QueryClientPriority() = 0;
    // Any value is stored (the service arbitrates by it); the device's profiles are read again.
    virtual kztStatus SetClientPriority(ClientPriorityType priority) = 0;

  protected:
    ~IClientPriority() = default;
};

}  // namespace kiv
