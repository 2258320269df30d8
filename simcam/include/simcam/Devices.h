#pragma once
// The simulated cameras as the devices of this host: the providers they give the platform's
// capture-device enumeration, device notifications and device-node sets. A program has them
// registered by linking simcam_devices; tests that stage their own devices replace one provider
// and put it back.

#include <memory>

#include "platform/mfcapture.h"
#include "platform/service_sim.h"
#include "platform/setupapi_sim.h"

namespace simcam {

// The attached cameras' capture sources, then the host cameras.
std::shared_ptr<platform::mf::CaptureDeviceProvider> CaptureDevices();
// Arrival and removal of the cameras' interfaces, from the registry and the description file.
std::shared_ptr<platform::service::DeviceEventProvider> DeviceEvents();
// The cameras on the bus and the host cameras' interfaces.
std::shared_ptr<platform::setupapi::DeviceNodeProvider> DeviceNodes();

// Registers the three with the platform.
void RegisterDevices();

}  // namespace simcam
