#pragma once
// What the service process tells its service object: device-interface arrivals and removals with
// their names, power events and the stop. Slot order is fixed as declared.

#include <string>

namespace kiv {

class IService {
public:
    virtual ~IService() = default;
    virtual void OnConnect(std::u16string deviceName) = 0;
    virtual void OnDisconnect(std::u16string deviceName) = 0;
    virtual void OnResume() = 0;
    virtual void OnSuspend() = 0;
    virtual void OnBusQueryRemove() = 0;
    virtual void OnStop() = 0;
};

}  // namespace kiv
