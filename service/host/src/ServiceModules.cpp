// The two module classes, the choice between them, and the program's entry.

#include <memory>
#include <string>

#include "ModuleLog.h"
#include "hx7/Camera.h"
#include "kiv/Drivers.h"
#include "kiv/Service.h"
#include "platform/strings.h"
#include "service/ZtServiceMavoProxyStub.h"
#include "service/host/MultiCamSeam.h"
#include "service/host/ServiceModule.h"

namespace {

const std::u16string kMultiCameraSwitch = u"-multi-experimental";

class M710ServiceModule final : public CZtServiceMavoModule {
public:
    // The camera is shared: the base class gets one reference, and this class keeps its own for
    // CreateServiceObject.
    explicit M710ServiceModule(const std::shared_ptr<kiv::ICamera>& camera) : CZtServiceMavoModule(camera), m_camera(camera) {}

    // Returns an owning raw pointer, which the base class puts into m_service. The event callback
    // refers back to this module, so the service object must not use it beyond the module's life.
    kiv::IService* CreateServiceObject() override {
        const std::shared_ptr<kiv::IDrivers> drivers = std::make_shared<kiv::DriverM710>(StatusHandle());
        const EventCallback callback = MakeEventCallback();
        return new kiv::Service(m_camera, callback, drivers);
    }

private:
    std::shared_ptr<kiv::ICamera> m_camera;
};

class MultiCamServiceModule final : public CZtServiceMavoModule {
public:
    explicit MultiCamServiceModule(const std::shared_ptr<kiv::ICamera>& camera)
        : CZtServiceMavoModule(camera), m_camera(camera) {}

    kiv::IService* CreateServiceObject() override {
        const std::shared_ptr<kiv::IDrivers> drivers = std::make_shared<kiv::DriverM710>(StatusHandle());
        // release() hands the object over, as the caller takes ownership of the raw pointer.
        return CreateMultiCamService(m_camera, MakeEventCallback(), drivers).release();
    }

private:
    std::shared_ptr<kiv::ICamera> m_camera;
};

}  // namespace

bool SelectsMultiCamera(const std::u16string& commandLineArgument) {
    // A case-sensitive search for the text anywhere in the line, unlike the whole-word test of
    // IsWord: "-multi-experimental2" selects it too.
    return commandLineArgument.find(kMultiCameraSwitch) != std::u16string::npos;
}

std::unique_ptr<CZtServiceMavoModule> MakeServiceModule(const std::u16string& commandLineArgument,
                                                        std::shared_ptr<kiv::ICamera> camera) {
    if (SelectsMultiCamera(commandLineArgument)) return std::make_unique<MultiCamServiceModule>(camera);
    return std::make_unique<M710ServiceModule>(camera);
}

// The arguments alone choose the module, while the full line goes to WinMain for the registration
// words.
int ServiceProgramMain(const std::u16string& commandLine, const std::u16string& fullCommandLine, int showCmd) {
    std::shared_ptr<kiv::ICamera> camera = std::make_shared<hx7::Camera>();
    const std::string text = platform::toUtf8(commandLine);
    MODULE_LOG(tqsdk::LOG_INFO, moduletext::kWinMain, "Service start arguments: %s", text.c_str());
    // Done before the module runs, so the proxies and stubs are in place before any client can
    // connect.
    RegisterZtServiceMavoProxyStubs();
    int result;
    {
        // The inner scope destroys the module, and with it the module's references to the camera,
        // before the local reference is dropped below.
        std::unique_ptr<CZtServiceMavoModule> module = MakeServiceModule(commandLine, camera);
        result = module->WinMain(fullCommandLine, showCmd);
    }
    camera.reset();
    return result;
}
