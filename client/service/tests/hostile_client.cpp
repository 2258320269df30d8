// A hostile client process of the end-to-end isolation test: it reaches the service's objects over
// COM as any client may and sends what an honest client module never would. It answers one line
// per command read from stdin (every hr in hex, several separated by blanks):
//   unoffered       AddClient with each depth profile the camera never offered (sizes 0, 1, 65535,
//                   4294967295, rates 0 and 1000, a format no depth mode has, 4000 copies of one
//                   profile), then IsStreamProfileSetValid of each: "<hr>... valid <v>..."
//   detach          a device object of its own: DetachClient ten times, then its release: "<hr>..."
//   id <id>         AddClient of the streaming depth profile with that client id, priority 0: "<hr>"
//   power <id>      SetPowerState of depth to 0 for that client id: "<hr>"
//   merged          depth at 90 frames a second, adaptive, priority 1: "<hr>"
//   slow <n> <ms>   <n> streams of the profiles that stream now at priority 0, started 50 ms apart,
//                   whose every frame callback takes <ms>: "<hr>..."
//   fast <n>        <n> streams of them at priority 0 whose callbacks return at once: "<started>
//                   <hr of the first refusal, or 0>"
//   hog             streams the profiles that stream now (no change for anyone) and locks every
//                   buffer it is handed, never unlocking: "<hr>"
//   hog-at0         the same at priority 0, which the SDK client limit does not count: "<hr>"
//   hog-more <n>    the same on <n> more connections of its own (each a camera object and a device
//                   object of its own, and a client id of its own): "<hr>..."
//   locks           "<locks that succeeded> <locks that failed>", over every connection
//   objects <n>     <n> device objects of its own, kept: "<made> <hr of the first refused, or 0>"
//   listeners <n>   <n> device-list listeners whose callbacks take 4.5 s: "<subscribed> <refused>"
//   status-hang <n> <n> streaming-status subscriptions from as many threads, whose callbacks never
//                   return (the first runs inside the subscription's own call): "ok" at once
//   properties <n>  every property that reports a range, at one step past each end, NaN and +-inf,
//                   then at its minimum, maximum and default, <n> times over: "<writes past the
//                   range not refused as values> lr <hr>... lr <hr>..." (the read, the information
//                   and the write of the default of the left/right exposure and gain, 0x2000A and
//                   0x2000B, before the writes and after them)
//   quit            ends the process, holding what it took

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/com.h"
#include "platform/comobject.h"
#include "platform/comsafearray.h"
#include "service/ZtServiceMavo.h"
#include "service/ZtServiceMavoProxyStub.h"

namespace {

constexpr uint32_t kColour = 1, kDepth = 2;

std::string Hex(HRESULT hr) {
    char text[12];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(hr));
    return text;
}

// The profile set in the interface's form: a safe array of VARIANT, each a byte array of one record.
VARIANT Profiles(const std::vector<_ZtProfileInfo>& records) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_ARRAY | VT_VARIANT;
    v.parray = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(records.size()));
    for (size_t i = 0; i < records.size(); ++i) {
        VARIANT& element = static_cast<VARIANT*>(v.parray->pvData)[i];
        element.vt = VT_ARRAY | VT_UI1;
        element.parray = SafeArrayCreateVector(VT_UI1, 0, sizeof(_ZtProfileInfo));
        std::memcpy(element.parray->pvData, &records[i], sizeof(_ZtProfileInfo));
    }
    return v;
}

// Locks every buffer and keeps it.
class Hog final : public platform::com::Object<IZt3dBufferCb> {
  public:
    HRESULT OnBufferAvailable(IZt3dBuffer* buffer, _ZtSampleMetaData*) override {
        const bool locked = buffer && SUCCEEDED(buffer->Lock());
        std::lock_guard lock(m_mutex);
        (locked ? m_locked : m_refused)++;
        return S_OK;
    }
    HRESULT OnServiceMessage(_Zt3dBufferFlag) override { return S_OK; }
    std::string Counts() {
        std::lock_guard lock(m_mutex);
        return std::to_string(m_locked) + " " + std::to_string(m_refused);
    }

  private:
    std::mutex m_mutex;
    uint64_t m_locked = 0, m_refused = 0;
};

// Takes its time over every frame, as a slow client's callback does.
class Slow final : public platform::com::Object<IZt3dBufferCb> {
  public:
    explicit Slow(int ms) : m_ms(ms) {}
    HRESULT OnBufferAvailable(IZt3dBuffer*, _ZtSampleMetaData*) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(m_ms));
        return S_OK;
    }
    HRESULT OnServiceMessage(_Zt3dBufferFlag) override { return S_OK; }

  private:
    const int m_ms;
};

// A device-list listener that takes 4.5 s, under the call limit.
class SlowListener final : public platform::com::Object<IZt3dDeviceListChangedCallback> {
  public:
    HRESULT OnDeviceListChanged() override {
        std::this_thread::sleep_for(std::chrono::milliseconds(4500));
        return S_OK;
    }
};

// A streaming-status callback that never returns.
class Stuck final : public platform::com::Object<IZt3dClientsStreamingStatusCb> {
  public:
    HRESULT OnClientStreamingUpdate(_ZtDeviceStreamingInfo) override {
        std::mutex mutex;
        std::condition_variable never;
        std::unique_lock lock(mutex);
        never.wait(lock, [] { return false; });
        return S_OK;
    }
};

class Quiet final : public platform::com::Object<IZt3dBufferCb> {
  public:
    HRESULT OnBufferAvailable(IZt3dBuffer*, _ZtSampleMetaData*) override { return S_OK; }
    HRESULT OnServiceMessage(_Zt3dBufferFlag) override { return S_OK; }
};

std::vector<_ZtProfileInfo> Enumerate(IZt3dDevice* device, int32_t adaptive, uint32_t priority = 1) {
    std::vector<_ZtProfileInfo> out;
    IZt3dDataEnum* profiles = nullptr;
    if (FAILED(device->GetDataEnum(adaptive, priority, 1, &profiles))) return out;
    _ZtProfileInfo record{};
    while (profiles->GetNext(&record) == S_OK) out.push_back(record);
    profiles->Release();
    return out;
}

// The last profile of `type` in the list: for an adaptive caller, the one streaming now.
_ZtProfileInfo Last(const std::vector<_ZtProfileInfo>& profiles, uint32_t type, uint32_t fps = 0) {
    _ZtProfileInfo found{};
    for (const _ZtProfileInfo& p : profiles)
        if (p.streamType == type && (!fps || p.fps == fps)) found = p;
    return found;
}

HRESULT Start(IZt3dDevice* device, uint64_t id, const std::vector<_ZtProfileInfo>& set, int32_t adaptive,
              uint32_t priority, IZt3dBufferCb* callback, std::vector<IZt3dActiveStream*>* kept) {
    VARIANT v = Profiles(set);
    IZt3dActiveStream* stream = nullptr;
    const HRESULT hr = device->AddClient(id, adaptive, 0, v, callback, priority, 1, &stream);
    VariantClear(&v);
    if (stream) kept->push_back(stream);
    return hr;
}

int Run() {
    IZt3dCamera* camera = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_Zt3dCameraM710, nullptr, CLSCTX_LOCAL_SERVER, IID_IZt3dCamera,
                                  reinterpret_cast<void**>(&camera));
    if (FAILED(hr)) return 3;
    IZt3dDevice* device = nullptr;
    if (FAILED(camera->GetDevice(0, 0, &device))) return 4;
    // Asked as the highest priority, the camera's every profile, whatever streams.
    const std::vector<_ZtProfileInfo> all = Enumerate(device, 0, 4);
    const uint64_t own = uint64_t(::getpid());
    auto* hog = new Hog;
    auto* quiet = new Quiet;
    std::vector<IZt3dActiveStream*> kept;  // held until the process ends
    uint64_t nextStream = 0;
    std::string verb;
    while (std::cin >> verb && verb != "quit") {
        std::string answer;
        if (verb == "unoffered") {
            const _ZtProfileInfo depth = Last(all, kDepth, 30);
            std::vector<std::vector<_ZtProfileInfo>> sets;
            for (auto [w, h, fps] : {std::tuple{0u, 0u, 30u}, {1u, 1u, 30u}, {65535u, 65535u, 30u},
                                     {4294967295u, 4294967295u, 30u}, {depth.width, depth.height, 0u},
                                     {depth.width, depth.height, 1000u}}) {
                _ZtProfileInfo p = depth;
                p.width = w, p.height = h, p.fps = fps;
                sets.push_back({p});
            }
            _ZtProfileInfo format = depth;
            format.format = ZT_VIDEO_FORMAT_RGB24;
            sets.push_back({format});
            sets.push_back(std::vector<_ZtProfileInfo>(4000, depth));
            for (const auto& set : sets) answer += (Hex(Start(device, own, set, 0, 2, quiet, &kept))) + " ";
            answer += "valid";
            for (const auto& set : sets) {
                VARIANT v = Profiles(set);
                int32_t valid = -1;
                device->IsStreamProfileSetValid(v, 0, &valid);
                VariantClear(&v);
                answer += " " + std::to_string(valid);
            }
        } else if (verb == "detach") {
            IZt3dDevice* other = nullptr;
            hr = camera->GetDevice(0, 0, &other);
            answer = (Hex(hr));
            if (SUCCEEDED(hr)) {
                for (int i = 0; i < 10; ++i) answer += " " + (Hex(other->DetachClient()));
                other->Release();
            }
        } else if (verb == "id" || verb == "power") {
            uint64_t id = 0;
            std::cin >> id;
            if (verb == "id")
                hr = Start(device, id, {Last(Enumerate(device, 1), kDepth)}, 0, 0, quiet, &kept);
            else
                hr = device->SetPowerState(id, kDepth, 0);
            answer = (Hex(hr));
        } else if (verb == "merged") {
            answer = (Hex(Start(device, own, {Last(all, kDepth, 90)}, 1, 1, quiet, &kept)));
        } else if (verb == "slow" || verb == "fast") {
            int count = 0, ms = 0;
            std::cin >> count;
            if (verb == "slow") std::cin >> ms;
            const std::vector<_ZtProfileInfo> active = Enumerate(device, 1);
            const std::vector<_ZtProfileInfo> set{Last(active, kDepth), Last(active, kColour)};
            int started = 0;
            HRESULT refused = S_OK;
            for (int i = 0; i < count; ++i) {
                auto* callback = verb == "slow" ? static_cast<IZt3dBufferCb*>(new Slow(ms)) : quiet;
                hr = Start(device, (own << 16) + 1 + nextStream++, set, 0, 0, callback, &kept);
                if (verb == "slow") {
                    callback->Release();
                    answer += (i ? " " : "") + Hex(hr);
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
                if (SUCCEEDED(hr)) ++started;
                else if (refused == S_OK) refused = hr;
            }
            if (verb == "fast") answer = std::to_string(started) + " " + Hex(refused);
        } else if (verb == "hog" || verb == "hog-at0") {
            const std::vector<_ZtProfileInfo> active = Enumerate(device, 1);
            answer = (Hex(Start(device, own,
                                              {Last(active, kDepth),
                                               Last(active, kColour)},
                                              0, verb == "hog" ? 1 : 0, hog, &kept)));
        } else if (verb == "hog-more") {
            int count = 0;
            std::cin >> count;
            for (int i = 0; i < count; ++i) {
                IZt3dCamera* another = nullptr;
                IZt3dDevice* on = nullptr;
                hr = CoCreateInstance(CLSID_Zt3dCameraM710, nullptr, CLSCTX_LOCAL_SERVER, IID_IZt3dCamera,
                                      reinterpret_cast<void**>(&another));
                if (SUCCEEDED(hr)) hr = another->GetDevice(0, 0, &on);
                if (SUCCEEDED(hr)) {
                    const std::vector<_ZtProfileInfo> active = Enumerate(on, 1);
                    hr = Start(on, (own << 8) + 1 + i, {Last(active, kDepth), Last(active, kColour)}, 0, 1, hog,
                               &kept);
                }
                answer += (i ? " " : "") + Hex(hr);  // the objects are held until the process ends
            }
        } else if (verb == "properties") {
            int rounds = 0;
            std::cin >> rounds;
            constexpr HRESULT kRefusedValue = static_cast<HRESULT>(0xFFFFFFFEu);  // -2
            constexpr HRESULT kNotSupported = static_cast<HRESULT>(0xFFFFFFFDu);  // -3
            std::vector<int32_t> ids;
            for (int32_t id = 1; id <= 11; ++id) ids.push_back(id);
            for (int32_t id = 0x20000; id <= 0x20016; ++id) ids.push_back(id);
            ids.push_back(0x040003E8);
            const auto leftRight = [&] {
                std::string said = " lr";
                for (int32_t id : {0x2000A, 0x2000B}) {
                    float value = 0, min = 0, max = 0, step = 0, def = 0;
                    int32_t autoCapable = 0;
                    said += " " + Hex(device->QueryProperty(id, &value));
                    said += " " + Hex(device->QueryPropertyInfo(id, &min, &max, &step, &def, &autoCapable));
                    said += " " + Hex(device->SetProperty(id, def));
                }
                return said;
            };
            const std::string first = leftRight();
            int admitted = 0;
            for (int round = 0; round < rounds; ++round)
                for (int32_t id : ids) {
                    float min = 0, max = 0, step = 0, def = 0;
                    int32_t autoCapable = 0;
                    if (FAILED(device->QueryPropertyInfo(id, &min, &max, &step, &def, &autoCapable))) continue;
                    const bool readOnly = device->SetProperty(id, def) == kNotSupported;
                    const float past = std::max(step, 1.0f);
                    for (float value : {min - past, max + past, std::nanf(""), INFINITY, -INFINITY})
                        admitted += device->SetProperty(id, value) != (readOnly ? kNotSupported : kRefusedValue);
                    for (float value : {min, max, def}) device->SetProperty(id, value);
                }
            answer = std::to_string(admitted) + first + leftRight();
        } else if (verb == "locks") {
            answer = hog->Counts();
        } else if (verb == "objects") {
            int count = 0;
            std::cin >> count;
            int made = 0;
            HRESULT refused = S_OK;
            for (int i = 0; i < count; ++i) {
                IZt3dDevice* more = nullptr;
                hr = camera->GetDevice(0, 0, &more);
                if (SUCCEEDED(hr)) {
                    ++made;  // held until the process ends
                } else if (refused == S_OK) {
                    refused = hr;
                }
            }
            answer = std::to_string(made) + " " + Hex(refused);
        } else if (verb == "listeners") {
            int count = 0;
            std::cin >> count;
            int subscribed = 0, refusedCount = 0;
            for (int i = 0; i < count; ++i)
                (SUCCEEDED(camera->SubscribeToDeviceListChanged(new SlowListener)) ? subscribed : refusedCount)++;
            answer = std::to_string(subscribed) + " " + std::to_string(refusedCount);
        } else if (verb == "status-hang") {
            int count = 0;
            std::cin >> count;
            for (int i = 0; i < count; ++i)
                std::thread([device] {
                    IZt3dClientStreamingUpdatesSubscription* subscription = nullptr;
                    device->SubscribeClientStreamingUpdate(new Stuck, &subscription);
                }).detach();
            answer = "ok";
        } else {
            answer = "unknown";
        }
        std::printf("%s\n", answer.c_str());
        std::fflush(stdout);
    }
    for (;;) ::pause();
}

}  // namespace

int main() {
    RegisterZtServiceMavoProxyStubs();
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 2;
    return Run();
}
