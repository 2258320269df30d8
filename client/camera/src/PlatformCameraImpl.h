#pragma once
// The device's platform-camera extension: the host colour camera's resolutions and focus as the
// service reports them, the resolution the service is to use, and a projection for the pair.
//
// Threads: application threads, several at once, and the device's property setter. The service's
// information is read once, before the object is shared. m_projectionMutex guards the kept
// projection, its metadata id and the mirror mode.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "kzt/KZTBaseImpl.h"
#include "kzt/KZTPlatformCamera.h"
#include "service/ZtServiceMavo.h"

class KZTSession;

namespace kiv {

class CaptureDeviceBase;
class ICamera;

// How the device makes the platform form of its queriable projection and sets its mirror flag.
struct PlatformProjection {
    std::function<KZTBase*(int32_t mirrorMode)> make;  // a new serializable object, or null
    std::function<void(KZTBase& projection, int32_t mirrorMode)> setMirror;
};

class PlatformCameraImpl final : public KZTBaseImpl<KZTPlatformCamera> {
  public:
    // Asks the service for its information: throws CameraNotFoundException when the back end is
    // gone and the service client's exception when the call fails. Any status answered is kept.
    PlatformCameraImpl(const std::weak_ptr<CaptureDeviceBase>& captureDevice, KZTSession& session,
                       std::shared_ptr<ICamera> camera, PlatformProjection projection);
    // Detaches and releases the kept projection.
    ~PlatformCameraImpl() override;
    PlatformCameraImpl(const PlatformCameraImpl&) = delete;
    PlatformCameraImpl& operator=(const PlatformCameraImpl&) = delete;

    int32_t QueryResolutionCount(int32_t rectified) override;
    kztStatus QueryResolution(int32_t rectified, int32_t index, Resolution* resolution) override;
    kztStatus SetResolution(int32_t rectified, Resolution resolution) override;
    int32_t QuerySupportedFocus() override;
    KZTProjection* CreateProjection() override;

    // The device's mirror property; the kept projection follows it.
    void SetMirrorMode(int32_t mirrorMode);

  private:
    // The selected list; empty without valid information.
    const _ZtResolution* List(int32_t rectified, int32_t* count) const;
    // Detaches the kept projection's id, then releases it. Under m_projectionMutex.
    void DropProjection();

    std::weak_ptr<CaptureDeviceBase> m_captureDevice;
    _ZtPlatformCameraInfo m_info{};
    KZTSession& m_session;
    bool m_infoValid = false;
    std::atomic<bool> m_resolutionSet{false};
    std::shared_ptr<ICamera> m_camera;
    PlatformProjection m_projectionMaker;
    std::mutex m_projectionMutex;
    int32_t m_mirrorMode = 0;         // GUARDED_BY(m_projectionMutex)
    KZTBase* m_projection = nullptr;  // GUARDED_BY(m_projectionMutex); owned
    uint32_t m_projectionId = 0;      // GUARDED_BY(m_projectionMutex); 0: not attached
};

}  // namespace kiv
