#pragma once
// The module's SDK capture: counts the service's cameras, describes them, makes their devices and
// forwards the service's device-list changes to SDK handlers. Every answer comes from the service
// at the time of the call.
//
// Threads: application threads, several at once; no lock of its own. Handlers are called on a
// notification thread of their subscription, never inside the service's call.

#include <cstdint>
#include <memory>

#include "ServiceSide.h"
#include "kzt/KZTBaseImpl.h"
#include "kzt/KZTCapture.h"

class KZTSession;
class KZTSchedulerService;

namespace kiv {

class Capture : public KZTBaseImpl<KZTCapture> {
  public:
    // Registers the camera's tags in the session; a one-byte tag item throws std::out_of_range.
    Capture(std::shared_ptr<PlatformBase> platform, std::shared_ptr<ICamera> camera, KZTSession& session,
            KZTSchedulerService* scheduler);

    int32_t QueryDeviceCount() override;
    kztStatus QueryDeviceInfo(int32_t index, KZTCapture::DeviceInfo* info) override;
    KZTCapture::Device* CreateDevice(int32_t index) override;
    kztStatus SubscribeCaptureCallbacks(KZTCapture::Handler* handler) override;
    kztStatus UnsubscribeCaptureCallbacks(KZTCapture::Handler* handler) override;

    int32_t ClientType() const { return m_clientType; }
    int32_t UnblockOEMid() const { return m_unblockOEMid; }

  protected:
    KZTSession& Session() const { return m_session; }
    KZTSchedulerService* Scheduler() const { return m_scheduler; }
    PlatformBase& Platform() const { return *m_platform; }
    const std::shared_ptr<ICamera>& Camera() const { return m_camera; }

  private:
    void RegisterCameraTags();

    KZTSession& m_session;
    KZTSchedulerService* m_scheduler;
    std::shared_ptr<PlatformBase> m_platform;
    std::shared_ptr<ICamera> m_camera;
    int32_t m_unblockOEMid;
    camera::CaptureCallBacksManager m_callbacksManager;
    int32_t m_clientType;
};

}  // namespace kiv
