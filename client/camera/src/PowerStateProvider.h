#pragma once
// The power state of one stream of one device, registered with the session's power-state service
// under (the camera's implementation id, the stream bit) for the provider's life; each request
// goes to the service with the session's identity.
//
// Threads: whoever the power-state service runs on; members do not change after construction.

#include <cstdint>
#include <memory>

#include "kzt/KZTPowerState.h"

class KZTSession;

namespace kiv {

class CaptureDeviceBase;
class ICamera;

class PowerStateProvider final : public KZTStreamPowerState {
  public:
    // `camera` is the device's member, which outlives the provider.
    PowerStateProvider(const std::shared_ptr<CaptureDeviceBase>& captureDevice, uint32_t streamType,
                       KZTSession& session, const std::shared_ptr<ICamera>& camera);
    ~PowerStateProvider() override;
    PowerStateProvider(const PowerStateProvider&) = delete;
    PowerStateProvider& operator=(const PowerStateProvider&) = delete;

    kztStatus SetState(KZTPowerState::State state) override;
    kztStatus QueryState(KZTPowerState::State* state) override;

  private:
    std::weak_ptr<CaptureDeviceBase> m_captureDevice;
    uint32_t m_streamType;
    KZTSession& m_session;
    const std::shared_ptr<ICamera>& m_camera;
    // The reference taken for the registration, given back after the unregistration: the service
    // keeps this provider's address while it is held.
    KZTPowerStateServiceProvider* m_service = nullptr;
};

}  // namespace kiv
