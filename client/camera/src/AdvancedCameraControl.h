#pragma once
// The advanced camera control factory and its per-camera temperature control: plain SDK objects
// over the module's camera and service-client singletons, made without a session by the exported
// GetKZTAdvancedCameraControlFactory.
//
// Threads: any, several at once. Nothing changes after construction; the counts are atomic.

#include <memory>

#include "kzt/KZTAdvancedCameraControl.h"
#include "kzt/KZTBaseImpl.h"

extern "C" KZT_EXPORT KZTAdvancedCameraControlFactory* GetKZTAdvancedCameraControlFactory();

namespace kiv {

class ICamera;
class PlatformBase;

// Counts the cameras and fills their records; the control creation is the derived class's.
class AdvancedCameraControlFactoryBase : public KZTAddRefImpl<KZTBaseImpl<KZTAdvancedCameraControlFactory>> {
  public:
    AdvancedCameraControlFactoryBase(std::shared_ptr<PlatformBase> platform, std::shared_ptr<ICamera> camera);
    int32_t QueryDeviceCount() override;
    kztStatus QueryDeviceInfo(int32_t index, KZTCapture::DeviceInfo* info) override;

  protected:
    const std::shared_ptr<PlatformBase> m_platform;
    const std::shared_ptr<ICamera> m_camera;
};

}  // namespace kiv

namespace hx7 {

class AdvancedCameraControlFactory final : public kiv::AdvancedCameraControlFactoryBase {
  public:
    using AdvancedCameraControlFactoryBase::AdvancedCameraControlFactoryBase;
    KZTAdvancedCameraControl* CreateAdvancedCameraControl(int32_t index) override;
};

// One camera by its index at the service; it keeps the service client, not the factory.
class AdvancedCameraControl final : public KZTAddRefImpl<KZTBaseImpl<KZTAdvancedCameraControl>> {
  public:
    AdvancedCameraControl(std::shared_ptr<kiv::PlatformBase> platform, int32_t index);
    kztStatus QueryTemperature(void* buffer, int32_t* size) override;

  private:
    const std::shared_ptr<kiv::PlatformBase> m_platform;
    const int32_t m_index;
};

}  // namespace hx7
