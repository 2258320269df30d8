// The simulated cameras' device nodes, and their registration with the platform.

#include "simcam/Devices.h"

#include "platform/strings.h"
#include "simcam/CameraRegistry.h"
#include "simcam/HostCamera.h"
#include "simcam/VideoCamera.h"

namespace simcam {
namespace {

// Answers device-node queries from the live registries and keeps no state of its own, so each
// query reflects the cameras attached at that moment.
class SimulatedNodes final : public platform::setupapi::DeviceNodeProvider {
public:
    std::vector<platform::setupapi::CameraDevice> cameras() override {
        // Must precede the walk: the description file may attach or detach cameras that the
        // registry does not yet reflect.
        VideoHost::refresh();
        std::vector<platform::setupapi::CameraDevice> out;
        for (const auto& camera : CameraRegistry::instance().present()) {
            platform::setupapi::CameraDevice device;
            device.serial = camera->serial();
            // Interfaces 0, 2 and 4 carry left/right, depth and colour.
            device.interfaceNames = {platform::toUtf16(Camera::friendlyName(Stream::LeftRight)),
                                     platform::toUtf16(Camera::friendlyName(Stream::Depth)),
                                     platform::toUtf16(Camera::friendlyName(Stream::Third))};
            out.push_back(std::move(device));
        }
        return out;
    }
    // Searches the host cameras only; a link that is not in their list yields nullopt.
    std::optional<std::vector<uint8_t>> interfaceLocation(const std::u16string& path) override {
        return HostCameras::locationOf(path);
    }
};

}  // namespace

std::shared_ptr<platform::setupapi::DeviceNodeProvider> DeviceNodes() {
    static const auto provider = std::make_shared<SimulatedNodes>();
    return provider;
}

// Registration.cpp calls this from a global's constructor, when other files' globals may not be
// initialised yet. DeviceEvents and DeviceNodes build their providers as function-local statics,
// so that order does not matter to them.
void RegisterDevices() {
    platform::mf::setCaptureDeviceProvider(CaptureDevices());
    platform::service::setDeviceEventProvider(DeviceEvents());
    platform::setupapi::setDeviceNodeProvider(DeviceNodes());
}

}  // namespace simcam
