// This build has no multi-camera service: the switch selects the module, whose ServiceMain then
// reports this failure (event-log error, the service stops with the failure's code).

#include "service/host/MultiCamSeam.h"

#include "kiv/Exceptions.h"

std::unique_ptr<kiv::IService> CreateMultiCamService(const std::shared_ptr<kiv::ICamera>&,
                                                     const std::function<void(std::u16string, unsigned short)>&,
                                                     const std::shared_ptr<kiv::IDrivers>&) {
    throw kiv::UnsupportedOperationException("the multi-camera service (-multi-experimental) is not available in this build");
}
