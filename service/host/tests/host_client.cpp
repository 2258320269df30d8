// A client process of the service tests. Answers one line per command read from stdin:
//   activate      creates the class object as a local server (starting the service when the registry
//                 says so): "<hr>"
//   count         QueryDeviceNum: "<hr> <count>"
//   subscribe     subscribes a device-list callback: "<hr>"
//   waitchange    waits (at most 30 s) for the next device-list change: "changed" or "timeout"
//   sections      asks the class for the server's section source and uses it: "<hr>"
//   stream        opens device 0 and streams its first profile, its pid the client id: "<hr>"
//   frames N      waits (at most 60 s) for N frames, each read in place from its pool's section:
//                 "ok|short <frames> <frames read>" (ok: N arrived and every one was read)
//   unstream      shuts the stream down: "<hr>"
//   release       releases everything it holds: "released"
// Every hr is written in hex.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>

#include "platform/com.h"
#include "platform/oleauto.h"
#include "platform/shm.h"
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

// Reads each frame as a client module does: lock, open and map the pool read-only, read the image's
// first byte past the block header, unmap, unlock.
class FrameReader final : public platform::com::Object<IZt3dBufferCb> {
public:
    HRESULT OnBufferAvailable(IZt3dBuffer* buffer, _ZtSampleMetaData*) override {
        bool read = false;
        if (buffer && SUCCEEDED(buffer->Lock())) {
            int32_t bufId = 0, ctxId = 0;
            BSTR name = nullptr;
            uint32_t size = 0, count = 0;
            if (SUCCEEDED(buffer->GetContext(&bufId, &ctxId, &name, &size, &count)) && name && bufId >= 0 &&
                uint32_t(bufId) < count) {
                HANDLE section = OpenFileMappingW(FILE_MAP_READ, FALSE, name);
                const auto* view = section ? static_cast<const volatile unsigned char*>(
                                                 MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0))
                                           : nullptr;
                if (view) {
                    (void)view[size_t(bufId) * size + 2112];
                    UnmapViewOfFile(const_cast<const unsigned char*>(view));
                    read = true;
                }
                if (section) CloseHandle(section);
            }
            SysFreeString(name);
            buffer->UnLock();
        }
        std::lock_guard lock(m_mutex);
        ++m_frames;
        m_read += read;
        m_changed.notify_all();
        return S_OK;
    }
    HRESULT OnServiceMessage(_Zt3dBufferFlag) override { return S_OK; }
    std::pair<int, int> Await(int frames) {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_frames >= frames; });
        return {m_frames, m_read};
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_frames = 0;  // guarded by m_mutex
    int m_read = 0;    // guarded by m_mutex
};

// The profile set of one profile: a VARIANT array of one byte-array VARIANT holding the record.
VARIANT OneProfile(const _ZtProfileInfo& profile) {
    VARIANT bytes;
    VariantInit(&bytes);
    bytes.vt = VT_ARRAY | VT_UI1;
    bytes.parray = SafeArrayCreateVector(VT_UI1, 0, sizeof profile);
    std::memcpy(bytes.parray->pvData, &profile, sizeof profile);
    VARIANT set;
    VariantInit(&set);
    set.vt = VT_ARRAY | VT_VARIANT;
    set.parray = SafeArrayCreateVector(VT_VARIANT, 0, 1);
    static_cast<VARIANT*>(set.parray->pvData)[0] = bytes;
    return set;
}

}  // namespace

int main() {
    RegisterZtServiceMavoProxyStubs();
    platform::com::SetServiceStarter(platform::service::StartServiceForActivation);
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 3;
    IZt3dCamera* camera = nullptr;
    auto* changes = new ListChanges;
    auto* reader = new FrameReader;
    IZt3dDevice* device = nullptr;
    IZt3dActiveStream* stream = nullptr;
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
        } else if (verb == "stream") {
            HRESULT hr = camera ? camera->GetDevice(0, 0, &device) : E_POINTER;
            IZt3dDataEnum* profiles = nullptr;
            if (SUCCEEDED(hr)) hr = device->GetDataEnum(0, 1, 1, &profiles);
            _ZtProfileInfo first{};
            if (SUCCEEDED(hr)) hr = profiles->GetNext(&first);
            if (profiles) profiles->Release();
            if (hr == S_OK) {
                VARIANT set = OneProfile(first);
                hr = device->AddClient(uint64_t(::getpid()), 0, 0, set, reader, 1, 1, &stream);  // one id a process
                VariantClear(&set);
            }
            std::printf("%08x\n", Hex(hr));
        } else if (verb == "frames") {
            int wanted = 0;
            std::cin >> wanted;
            const auto [frames, read] = reader->Await(wanted);
            std::printf("%s %d %d\n", frames >= wanted && read == frames ? "ok" : "short", frames, read);
        } else if (verb == "unstream") {
            const HRESULT hr = stream ? stream->Shutdown() : E_POINTER;
            if (stream) stream->Release();
            stream = nullptr;
            if (device) device->Release();
            device = nullptr;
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
