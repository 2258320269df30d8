#pragma once
// The service's virtual drivers: a camera's profiles and property metadata registered under a driver
// key, capture devices attached to the driver whose device interface arrives, and the question
// whether a device path is such a driver's. Each camera model brings its own implementation.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kiv/CoreTypes.h"
#include "kiv/SdkTypes.h"
#include "platform/types.h"

namespace kiv {

class CaptureDevice;

// Slot order is fixed as declared.
class IDrivers {
public:
    virtual ~IDrivers() = default;
    virtual bool IsDriverDevice(std::u16string devicePath) = 0;
    virtual void AttachDevice(std::shared_ptr<CaptureDevice>& device, int panel, unsigned int driverKey) = 0;
    virtual void AttachDevice(std::shared_ptr<CaptureDevice>& device, int panel) = 0;
    virtual void DetachDevice(unsigned int driverKey) = 0;
    virtual void DetachDevice() = 0;
    virtual bool IsDriverArrival(std::u16string devicePath) = 0;
    virtual void Start() = 0;
    virtual void Stop() = 0;
    virtual void RemoveDriver(unsigned int driverKey) = 0;
    virtual void AddDriver(
        unsigned int driverKey, std::vector<ProfileInfo> profiles,
        std::vector<std::pair<KZTCapture::Device::Property, KZTCapture::Device::PropertyInfo>> properties) = 0;
};

// The M710 serves no virtual driver: every device event is an ordinary one and nothing is changed.
class DriverM710 final : public IDrivers {
public:
    // The handle under which the service receives its device notifications; only kept.
    explicit DriverM710(HANDLE serviceStatusHandle) : m_serviceStatusHandle(serviceStatusHandle) {}

    bool IsDriverDevice(std::u16string devicePath) override;
    void AttachDevice(std::shared_ptr<CaptureDevice>& device, int panel, unsigned int driverKey) override;
    void AttachDevice(std::shared_ptr<CaptureDevice>& device, int panel) override;
    void DetachDevice(unsigned int driverKey) override;
    void DetachDevice() override;
    bool IsDriverArrival(std::u16string devicePath) override;
    void Start() override;
    void Stop() override;
    void RemoveDriver(unsigned int driverKey) override;
    void AddDriver(
        unsigned int driverKey, std::vector<ProfileInfo> profiles,
        std::vector<std::pair<KZTCapture::Device::Property, KZTCapture::Device::PropertyInfo>> properties) override;

private:
    [[maybe_unused]] HANDLE m_serviceStatusHandle;
};

}  // namespace kiv
