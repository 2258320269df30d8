// A client process of the COM object tests: connects to the class object offered on the socket
// <fd> and answers one line per command read from stdin:
//   count                 QueryDeviceNum: "<hr> <count>"
//   info                  GetDeviceInfo(0): "<hr> <serial>"
//   open                  two GetDevice(0): "<hr> <hr> <distinct 1|0>"
//   profiles              enumerates the first device's profiles: "<S_OK answers> <last hr> <first format>"
//   set <prop> <value>    SetProperty then QueryProperty: "<hr> <hr> <value read>"
//   bad                   out-of-range index and property: "<GetDevice hr> <null device 1|0> <QueryProperty
//   hr>" subscribe             subscribes one callback twice: "<hr> <hr>"; the callback unsubscribes itself
//                         from inside its first call
//   calls                 "<callback calls> <hr of the unsubscribe inside it>"
// Every hr is written in hex. After "hold" it answers "held" and waits to be killed.

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "platform/comobject.h"
#include "platform/comremote.h"
#include "platform/strings.h"
#include "service/ZtServiceMavo.h"
#include "service/ZtServiceMavoProxyStub.h"

namespace remote = platform::com::remote;

namespace {

unsigned Hex(HRESULT hr) { return static_cast<unsigned>(hr); }

class SelfRemovingCallback final : public platform::com::Object<IZt3dDeviceListChangedCallback> {
  public:
    explicit SelfRemovingCallback(IZt3dCamera* camera) : m_camera(camera) {}
    HRESULT OnDeviceListChanged() override {
        if (calls++ == 0) removed = m_camera->UnsubscribeToDeviceListChanged(this);
        return S_OK;
    }
    std::atomic<int> calls{0};
    std::atomic<HRESULT> removed{E_UNEXPECTED};

  private:
    IZt3dCamera* m_camera;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <fd>\n", argv[0]);
        return 2;
    }
    RegisterZtServiceMavoProxyStubs();
    std::shared_ptr<remote::Connection> connection;
    if (FAILED(remote::Runtime::Process().Attach(std::atoi(argv[1]), remote::Role::Client, nullptr,
                                                 &connection)))
        return 3;
    IZt3dCamera* camera = nullptr;
    if (FAILED(connection->GetPeerObject(IID_IZt3dCamera, reinterpret_cast<void**>(&camera)))) return 4;
    SelfRemovingCallback* callback = new SelfRemovingCallback(camera);  // kept until the process ends
    IZt3dDevice* first = nullptr;
    IZt3dDevice* second = nullptr;
    std::string verb;
    while (std::cin >> verb) {
        if (verb == "count") {
            int32_t count = -1;
            const HRESULT hr = camera->QueryDeviceNum(0, &count);
            std::printf("%08x %d\n", Hex(hr), count);
        } else if (verb == "info") {
            _DeviceBaseInfo info{};
            const HRESULT hr = camera->GetDeviceInfo(0, 0, 1, &info);
            std::printf("%08x %s\n", Hex(hr), platform::toUtf8(info.serial).c_str());
        } else if (verb == "open") {
            const HRESULT a = camera->GetDevice(0, 0, &first);
            const HRESULT b = camera->GetDevice(0, 0, &second);
            std::printf("%08x %08x %d\n", Hex(a), Hex(b), first && second && first != second ? 1 : 0);
        } else if (verb == "profiles") {
            IZt3dDataEnum* profiles = nullptr;
            HRESULT hr = first ? first->GetDataEnum(0, 1, 1, &profiles) : E_POINTER;
            int answers = 0;
            int32_t format = -1;
            while (SUCCEEDED(hr) && profiles) {
                _ZtProfileInfo record{};
                hr = profiles->GetNext(&record);
                if (hr != S_OK) break;
                if (answers++ == 0) format = record.format;
            }
            if (profiles) profiles->Release();
            std::printf("%d %08x %x\n", answers, Hex(hr), static_cast<unsigned>(format));
        } else if (verb == "set") {
            int32_t prop = 0;
            float value = 0;
            std::cin >> prop >> value;
            float read = -1;
            const HRESULT a = first ? first->SetProperty(prop, value) : E_POINTER;
            const HRESULT b = first ? first->QueryProperty(prop, &read) : E_POINTER;
            std::printf("%08x %08x %g\n", Hex(a), Hex(b), read);
        } else if (verb == "bad") {
            IZt3dDevice* none = reinterpret_cast<IZt3dDevice*>(1);
            const HRESULT a = camera->GetDevice(7, 0, &none);
            float read = 0;
            const HRESULT b = first ? first->QueryProperty(0x7FFFFFFF, &read) : E_POINTER;
            std::printf("%08x %d %08x\n", Hex(a), none == nullptr ? 1 : 0, Hex(b));
        } else if (verb == "subscribe") {
            const HRESULT a = camera->SubscribeToDeviceListChanged(callback);
            const HRESULT b = camera->SubscribeToDeviceListChanged(callback);
            std::printf("%08x %08x\n", Hex(a), Hex(b));
        } else if (verb == "calls") {
            std::printf("%d %08x\n", callback->calls.load(), Hex(callback->removed.load()));
        } else if (verb == "hold") {
            std::printf("held\n");
            std::fflush(stdout);
            for (;;) ::pause();
        }
        std::fflush(stdout);
    }
    return 0;
}
