#pragma once
// The M710 camera kind: recognises the camera among the host's device nodes and tells whether it
// is fully present and where it sits. Stateless; any thread, any number of instances.

#include <memory>
#include <string>

#include "kiv/CameraSeams.h"

namespace hx7 {

class Camera : public kiv::ICamera {
public:
    // The text is not used.
    std::shared_ptr<kiv::IHardwareWrapper> AllCamerasExist(std::string serial) override;
    // At least three enabled camera nodes whose status reads: the location of the camera's first
    // interface (all zero without one); fewer: null. Never throws; failures are logged at ERROR.
    std::shared_ptr<kiv::IHardwareWrapper> AllCamerasExist() override;
    // True when the hardware-id text names the M710's USB identity, in any case.
    bool IsCameraDevice(std::u16string deviceName) override;
};

// The hardware-id list (NULs included) of the first camera node in enumeration order; empty when
// there is none. Never throws.
std::u16string HX7DevString();

}  // namespace hx7
