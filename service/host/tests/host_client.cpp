// A client process of the service tests. Answers one line per command read from stdin:
//   activate      creates the class object as a local server (starting the service when the registry
//                 says so): "<hr>"
//   count         QueryDeviceNum: "<hr> <count>"
//   subscribe     subscribes a device-list callback: "<hr>"
//   waitchange    waits (at most 30 s) for the next device-list change: "changed" or "timeout"
//   sections      asks the class for the server's section source and uses it: "<hr>"
//   release       releases everything it holds: "released"
// Every hr is written in hex.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "platform/com.h"
#include "platform/comobject.h"
#include "platform/comremote.h"
#include "platform/comserver.h"
#include "platform/service_sim.h"
#include "service/ZtServiceMavo.h"
#include "service/ZtServiceMavoProxyStub.h"

namespace {

unsigned Hex(HRESULT hr) { return static_cast<unsigned>(hr); }

class ListChanges final : public platform::com::Object<IZt3dDeviceListChangedCallback> {
public:
    HRESULT OnDeviceListChanged() override {
        std::lock_guard lock(m_mutex);
        ++m_changes;
        m_changed.notify_all();
        return S_OK;
    }
    // Waits for a change after the last one waited for.
    bool WaitNext() {
        std::unique_lock lock(m_mutex);
        const bool changed = m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_changes > m_seen; });
        m_seen = m_changes;
        return changed;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_changes = 0;  // guarded by m_mutex
    int m_seen = 0;     // guarded by m_mutex
};

}  // namespace

int main() {
    RegisterZtServiceMavoProxyStubs();
    platform::com::SetServiceStarter(platform::service::StartServiceForActivation);
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 3;
    IZt3dCamera* camera = nullptr;
    auto* changes = new ListChanges;
    std::string verb;
    while (std::cin >> verb) {
        if (verb == "activate") {
            const HRESULT hr = CoCreateInstance(CLSID_Zt3dCameraM710, nullptr,
                                                CLSCTX_LOCAL_SERVER | CLSCTX_ACTIVATE_32_BIT_SERVER, IID_IZt3dCamera,
                                                reinterpret_cast<void**>(&camera));
            std::printf("%08x\n", Hex(hr));
        } else if (verb == "count") {
            int32_t count = -1;
            const HRESULT hr = camera ? camera->QueryDeviceNum(0, &count) : E_POINTER;
            std::printf("%08x %d\n", Hex(hr), count);
        } else if (verb == "subscribe") {
            std::printf("%08x\n", Hex(camera ? camera->SubscribeToDeviceListChanged(changes) : E_POINTER));
        } else if (verb == "waitchange") {
            std::printf("%s\n", changes->WaitNext() ? "changed" : "timeout");
        } else if (verb == "sections") {
            // The class hands out the server's section source in place of a class object.
            IHxSectionSource* source = nullptr;
            const HRESULT hr = CoCreateInstance(CLSID_Zt3dCameraM710, nullptr, CLSCTX_LOCAL_SERVER, IID_IHxSectionSource,
                                                reinterpret_cast<void**>(&source));
            if (source) {
                platform::com::remote::UseSectionSource(source);
                source->Release();
            }
            std::printf("%08x\n", Hex(hr));
        } else if (verb == "release") {
            platform::com::remote::UseSectionSource(nullptr);
            if (camera) {
                camera->UnsubscribeToDeviceListChanged(changes);
                camera->Release();
            }
            camera = nullptr;
            std::printf("released\n");
        }
        std::fflush(stdout);
    }
    if (camera) camera->Release();
    changes->Release();
    CoUninitialize();
    return 0;
}
