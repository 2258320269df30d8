// The multi-camera module's service object: the core's multi-camera service over the M710 camera
// wrapper and its plug-in, keyed by unsigned serial numbers. Its constructor starts the drivers
// object and adds every camera present now.

#include "service/host/MultiCamSeam.h"

#include "hx7/CameraWrapper.h"
#include "hx7/MultiCamServicePlugin.h"
#include "kiv/MultiCamService.h"

std::unique_ptr<kiv::IService> CreateMultiCamService(
    const std::shared_ptr<kiv::ICamera>& camera,
    const std::function<void(std::u16string message, unsigned short type)>& eventCallback,
    const std::shared_ptr<kiv::IDrivers>& drivers) {
    return std::make_unique<kiv::MultiCamService<unsigned int, hx7::CameraWrapper, hx7::MultiCamServicePlugin>>(
        camera, eventCallback, drivers);
}
