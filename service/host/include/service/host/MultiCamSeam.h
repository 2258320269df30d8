#pragma once
// The seam through which the multi-camera module builds its service object: the multi-camera
// service of several cameras told apart by serial number, with every camera present at start added.

#include <functional>
#include <memory>
#include <string>

#include "kiv/IService.h"

namespace kiv {
class ICamera;
class IDrivers;
}  // namespace kiv

// Throws what building the service throws.
std::unique_ptr<kiv::IService> CreateMultiCamService(
    const std::shared_ptr<kiv::ICamera>& camera,
    const std::function<void(std::u16string message, unsigned short type)>& eventCallback,
    const std::shared_ptr<kiv::IDrivers>& drivers);
