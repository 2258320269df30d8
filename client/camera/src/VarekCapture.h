#pragma once
// The enhanced module's capture: the service's devices while the host's platform camera is
// present, each made as a VarekDevice that drives the platform camera too.

#include "Capture.h"

namespace kiv {

class PlatformCameraCapture : public Capture {
  public:
    using Capture::Capture;
};

class VarekCapture final : public PlatformCameraCapture {
  public:
    using PlatformCameraCapture::PlatformCameraCapture;
    // The base's count while the platform camera is detected, else 0 (0 or less passes unchanged).
    int32_t QueryDeviceCount() override;
    // A VarekDevice over the wrapped service device; null for an index outside the gated count, a
    // failed information query or a back end that cannot start.
    KZTCapture::Device* CreateDevice(int32_t index) override;
};

}  // namespace kiv
