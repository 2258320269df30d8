/*
 * Offers one stream's power state to the session's power-state service and passes the requests on
 * to the camera service. The constructor registers the object and the destructor takes the
 * registration back under the same id and stream. In between, SetState and QueryState turn the
 * weak device reference into a strong one for the length of one call, so the device cannot
 * disappear halfway through it.
 */
#include "PowerStateProvider.h"

#include "ExtensionServiceSide.h"
#include "KztSafeExecute.h"
#include "ServiceSide.h"
#include "kiv/ScopeLog.h"
#include "kzt/KZTSession.h"

namespace kiv {

PowerStateProvider::PowerStateProvider(const std::shared_ptr<CaptureDeviceBase>& captureDevice,
                                       uint32_t streamType, KZTSession& session,
                                       const std::shared_ptr<ICamera>& camera)
    : m_captureDevice(captureDevice), m_streamType(streamType), m_session(session), m_camera(camera) {
    ScopeLog trace(
        "kiv::PowerStateProvider::PowerStateProvider(const std::shared_ptr<kiv::CaptureDeviceBase> &, "
        "KZTCapture::StreamType, KZTSession &, const std::shared_ptr<kiv::ICamera> &)");
    const KZTSession::ImplDesc any{};
    void* service = nullptr;
    // A failure here is not reported: m_service stays null, the object can still be called
    // directly, and the destructor finds nothing to unregister or release.
    if (m_session.CreateImpl(&any, 0, KZTPowerStateServiceProvider::CUID, &service) != KZT_STATUS_NO_ERROR ||
        !service)
        return;
    m_service = static_cast<KZTPowerStateServiceProvider*>(service);
    m_service->RegisterProvider(camera::ImplementationId(*m_camera), static_cast<int32_t>(m_streamType),
                                this);
}

PowerStateProvider::~PowerStateProvider() {
    ScopeLog trace("kiv::PowerStateProvider::~PowerStateProvider()");
    if (!m_service) return;
    m_service->UnregisterProvider(camera::ImplementationId(*m_camera), static_cast<int32_t>(m_streamType),
                                  this);
    m_service->Release();
}

kztStatus PowerStateProvider::SetState(KZTPowerState::State state) {
    ScopeLog trace("kztStatus kiv::PowerStateProvider::SetState(KZTPowerState::State)");
    return SafeExecuteEx(StatusBody([&] {
        const std::shared_ptr<CaptureDeviceBase> device(m_captureDevice);  // std::bad_weak_ptr once gone
        camera::SetPowerState(*device, camera::ClientIdentity(&m_session), m_streamType, state);
    }));
}

kztStatus PowerStateProvider::QueryState(KZTPowerState::State* state) {
    ScopeLog trace("kztStatus kiv::PowerStateProvider::QueryState(KZTPowerState::State *)");
    return SafeExecuteEx([&]() -> kztStatus {
        // Tested before the device is looked up, so a null pointer gives this status even when the
        // device is already gone.
        if (!state) return KZT_STATUS_HANDLE_INVALID;
        const std::shared_ptr<CaptureDeviceBase> device(m_captureDevice);
        *state = camera::QueryPowerState(*device, m_streamType);
        return KZT_STATUS_NO_ERROR;
    });
}

}  // namespace kiv
